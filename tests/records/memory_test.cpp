/*
 * Tests Memory and its helpers. The tests cover ascii_clean, is_uuid_token, and how resolve_user
 * maps a token to a traveler id: provider tokens become identity rows shared with Registry, other
 * tokens stand as ids, and blank tokens get new UUIDs. They also cover how update_after_run and
 * set_preferences change the profiles and user_memory tables, and how Memory behaves on an
 * unopenable file and under concurrent use. The MemoryTest fixture opens a Ledger on db_ before
 * its Memory, so the file is in write-ahead mode with a connection held open, as in the service.
 */
#include "records/memory.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "records/ledger.h"
#include "records/registry.h"
#include "records_fixture.h"
#include "util/regex.h"
#include "util/text.h"

namespace {

using rectest::RecordsTest;
using sg::Json;

// Full match of the lower-case, hyphenated UUID form with version digit 4 and a variant digit of
// 8, 9, a or b.
bool is_uuid36(const std::string& s) {
  static const sg::Regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return kUuid.fullmatch(s).has_value();
}

class MemoryTest : public RecordsTest {
 protected:
  Json q(const std::string& sql) { return rectest::scalar(db_, sql); }
  std::vector<Json> identities() {
    return rectest::rows(db_, "SELECT traveler_id, provider, external_id, handle, verified "
                              "FROM identities ORDER BY rowid");
  }
  // As in the service: the file carries the write-ahead journal that the ledger sets at
  // start-up, and the ledger keeps a connection to it open all along.
  sg::Ledger ledger_{sg::EnhancedConfig{}, db_};
  // Declared after ledger_, so it is built after the ledger has set the journal mode.
  sg::Memory mem_{db_};
};

TEST(AsciiClean, Rules) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"café", "caf"},                              // composed letters are dropped, not reduced
      {"a–b—c", "a-b-c"},                           // en and em dash
      {"‘x’ “y”", "'x' \"y\""},                     // curly quotes
      {"a\u00A0b", "a b"},                          // no-break space
      {"🌊🪞", ""},                                   // emoji only
      {"ﬁne Ｈello", "fine Hello"},                 // NFKC compatibility forms
  };
  for (const auto& c : cases) EXPECT_EQ(sg::ascii_clean(c.in), c.out) << c.in;
}

// Accepted: hyphenated, braced upper case, bare 32 hex digits and the urn:uuid: prefix. Rejected:
// empty, provider tokens, 35 digits, a non-hex digit, and a valid 32-digit body behind an x:
// prefix.
TEST(UuidToken, Forms) {
  const char* yes[] = {"123e4567-e89b-12d3-a456-426614174000",
                       "{123E4567-E89B-12D3-A456-426614174000}",
                       "123e4567e89b12d3a456426614174000",
                       "urn:uuid:123e4567-e89b-12d3-a456-426614174000"};
  const char* no[] = {"", "fp:0a1b", "123e4567-e89b-12d3-a456-42661417400",
                      "123e4567-e89b-12d3-a456-42661417400g", "x:123e4567e89b12d3a456426614174000"};
  for (auto t : yes) EXPECT_TRUE(sg::is_uuid_token(t)) << t;
  for (auto t : no) EXPECT_FALSE(sg::is_uuid_token(t)) << t;
}

TEST_F(MemoryTest, ProviderTokensNameIdentities) {
  // The x handle loses its @ and is stored as both external id and handle. "TG: 12345" shows that
  // the prefix is matched regardless of case and that the space after the colon is dropped.
  auto bob = mem_.resolve_user("x:@Bob");
  auto tg = mem_.resolve_user("TG: 12345");
  auto ids = identities();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], Json::array({bob.id, "x", "Bob", "Bob", 1}));
  EXPECT_EQ(ids[1], Json::array({tg.id, "telegram", "12345", "12345", 1}));
  EXPECT_TRUE(is_uuid36(bob.id));
  EXPECT_EQ(mem_.resolve_user("x:@@Bob").id, bob.id);  // every leading @ goes; case is kept
  EXPECT_NE(mem_.resolve_user("x:bob").id, bob.id);

  // A fresh profile: defaults, with SQLite's time text.
  static const sg::Regex kTime("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d");
  ASSERT_TRUE(bob.profile["updated_at"].is_string());
  EXPECT_TRUE(kTime.fullmatch(bob.profile["updated_at"].get<std::string>()));
  // updated_at changes from run to run, so it is removed before the other defaults are compared as
  // text.
  bob.profile.erase("updated_at");
  EXPECT_EQ(sg::json::dump(bob.profile),
            "{\"tone\": \"\", \"language_pref\": \"\", \"interactions\": 0, \"lucidity_avg\": 0.0, "
            "\"last_q\": \"\"}");
}

TEST_F(MemoryTest, OtherTokensAreTheirOwnTravelerIds) {
  // An x: token with an empty handle makes no identity and is kept as the id, and surrounding
  // spaces are trimmed from fp tokens.
  EXPECT_EQ(mem_.resolve_user("x:").id, "x:");
  EXPECT_EQ(mem_.resolve_user("  fp:0a1b ").id, "fp:0a1b");
  EXPECT_EQ(q("SELECT COUNT(*) FROM profiles WHERE traveler_id = 'fp:0a1b'"), 1);
  EXPECT_TRUE(identities().empty());

  const std::string braced = "{123E4567-E89B-12D3-A456-426614174000}";
  auto with_braces = mem_.resolve_user(braced);
  auto without = mem_.resolve_user("123E4567-E89B-12D3-A456-426614174000");
  EXPECT_EQ(with_braces.id, braced);
  // The braced and the unbraced spellings become separate travelers, and neither makes an identity
  // row.
  EXPECT_NE(without.id, with_braces.id);
  EXPECT_EQ(with_braces.profile["interactions"], 0);
  EXPECT_TRUE(identities().empty());

  auto a = mem_.resolve_user("");
  auto b = mem_.resolve_user("");
  EXPECT_TRUE(is_uuid36(a.id));
  EXPECT_NE(a.id, b.id);
  // Six travelers: x:, fp:0a1b, the two UUID spellings and the two blank tokens.
  EXPECT_EQ(q("SELECT COUNT(*) FROM travelers"), 6);
}

TEST_F(MemoryTest, SharesIdentityRowsWithTheRegistry) {
  sg::Registry reg(db_);
  auto alice = mem_.resolve_user("tg:Alice");
  // Memory's "tg:Alice" is the same identity the registry spells "tg:id=Alice"; the registry reads
  // "tg:Alice" as another identity.
  EXPECT_EQ(reg.resolve_traveler(sg::parse_user_token("tg:id=Alice")).traveler_id, alice.id);
  EXPECT_NE(reg.resolve_traveler(sg::parse_user_token("tg:Alice")).traveler_id, alice.id);
}

TEST_F(MemoryTest, RunsUpdateProfileAndUserMemory) {
  auto u = mem_.resolve_user("x:@Runner");
  // Lucidity 0.9, 0.6 and 0.3 give a sum of 1.8 and an average of 0.6.
  mem_.update_after_run(u.id, "  Café – “quiet” water 🌊  ", "The pond 🪞 answers", 0.9);
  mem_.update_after_run(u.id, "second", "answer 🌊", 0.6);
  mem_.update_after_run(u.id, "third", "", 0.3);

  auto p = mem_.get_profile(u.id);
  EXPECT_EQ(p["interactions"], 3);
  EXPECT_NEAR(p["lucidity_avg"].get<double>(), 0.6, 1e-12);
  EXPECT_EQ(p["last_q"], "third");

  auto m = rectest::rows(db_, "SELECT tone, language_pref, last_questions, favorite_symbols, "
                              "interactions, lucidity_sum, lucidity_avg, last_seen FROM user_memory");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0][0], "");
  EXPECT_EQ(m[0][1], "");
  // last_questions keeps each question trimmed, with its non-ASCII characters (escaped in the
  // stored JSON). last_q holds the ascii_clean form, as the checks below show.
  EXPECT_EQ(m[0][2], "[\"Caf\\u00e9 \\u2013 \\u201cquiet\\u201d water \\ud83c\\udf0a\", "
                     "\"second\", \"third\"]");
  // Symbols are gathered from both the question and the answer; one that recurs across runs is
  // stored once.
  EXPECT_EQ(m[0][3], "[\"\\ud83c\\udf0a\", \"\\ud83e\\ude9e\"]");
  EXPECT_EQ(m[0][4], 3);
  EXPECT_NEAR(m[0][5].get<double>(), 1.8, 1e-12);
  EXPECT_NEAR(m[0][6].get<double>(), 0.6, 1e-12);
  EXPECT_GT(m[0][7].get<double>(), 1.7e9);

  mem_.update_after_run(u.id, "Café – “quiet” 🌊", "", 0.0);
  // The dash becomes "-", the quotes become plain, and the dropped emoji leaves its preceding
  // space in place.
  EXPECT_EQ(mem_.get_profile(u.id)["last_q"], "Caf - \"quiet\" ");
  mem_.update_after_run(u.id, "🌀🍃", "", 0.0);
  EXPECT_EQ(mem_.get_profile(u.id)["last_q"], "");
  // A question of 600 characters is cut to 500 in last_q.
  mem_.update_after_run(u.id, std::string(600, 'q'), "", 0.0);
  EXPECT_EQ(mem_.get_profile(u.id)["last_q"], std::string(500, 'q'));
}

TEST_F(MemoryTest, KeepsTheLastTenQuestions) {
  auto u = mem_.resolve_user("fp:ten");
  // Eleven questions keep q2 to q11, so the oldest is dropped. The blank question still counts as
  // a twelfth interaction in both tables.
  for (int i = 1; i <= 11; ++i) mem_.update_after_run(u.id, "q" + std::to_string(i), "a", 0.5);
  mem_.update_after_run(u.id, "   ", "a", 0.5);  // counts, adds no question
  EXPECT_EQ(q("SELECT last_questions FROM user_memory"),
            "[\"q2\", \"q3\", \"q4\", \"q5\", \"q6\", \"q7\", \"q8\", \"q9\", \"q10\", \"q11\"]");
  EXPECT_EQ(q("SELECT interactions FROM user_memory"), 12);
  EXPECT_EQ(q("SELECT interactions FROM profiles"), 12);
}

TEST_F(MemoryTest, FavoriteSymbolsAreDistinctAndCapped) {
  auto u = mem_.resolve_user("fp:sym");
  std::string many;
  for (char32_t cp = 0x1F300; cp < 0x1F300 + 20; ++cp) sg::text::append_cp(many, cp);
  // Twenty distinct symbols in the question plus ☀ in the answer, yet only 16 are kept from one
  // run.
  mem_.update_after_run(u.id, many, "☀☀", 0.0);  // 16 taken from one run
  auto first = sg::json::parse(q("SELECT favorite_symbols FROM user_memory").get<std::string>());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 16u);
  std::string more;
  for (char32_t cp = 0x1FA00; cp < 0x1FA00 + 12; ++cp) sg::text::append_cp(more, cp);
  // Twelve more symbols bring the list to 24, all distinct.
  mem_.update_after_run(u.id, more, "", 0.0);
  auto second = sg::json::parse(q("SELECT favorite_symbols FROM user_memory").get<std::string>());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 24u);
  EXPECT_EQ(std::set<std::string>(second->begin(), second->end()).size(), 24u);
}

TEST_F(MemoryTest, TravelerWithoutProfileRow) {
  // A traveler with no profile row still gets a user_memory row, and no profile is created for it.
  mem_.update_after_run("nobody", "hello", "world", 0.7);
  EXPECT_EQ(q("SELECT COUNT(*) FROM profiles"), 0);
  EXPECT_EQ(q("SELECT interactions FROM user_memory WHERE user_id = 'nobody'"), 1);
  EXPECT_TRUE(mem_.get_profile("nobody").empty());
  EXPECT_TRUE(mem_.get("").empty());
}

TEST_F(MemoryTest, UndecodableStoredListFailsTheUpdate) {
  auto u = mem_.resolve_user("fp:bad");
  mem_.update_after_run(u.id, "one", "", 0.5);
  rectest::exec(db_, "UPDATE user_memory SET last_questions = 'oops'");
  // The stored list is not JSON, so the update throws and the interaction count stays at 1.
  EXPECT_ANY_THROW(mem_.update_after_run(u.id, "two", "", 0.5));
  EXPECT_EQ(q("SELECT interactions FROM user_memory"), 1);
}

TEST_F(MemoryTest, Preferences) {
  auto u = mem_.resolve_user("fp:prefs");
  // std::nullopt leaves a field as it is, and a first call creates the user_memory row with the
  // other defaults.
  mem_.set_preferences(u.id, "warm", std::nullopt);
  EXPECT_EQ(mem_.get(u.id)["tone"], "warm");
  EXPECT_EQ(rectest::rows(db_, "SELECT tone, language_pref, last_questions, favorite_symbols, "
                               "interactions FROM user_memory")[0],
            Json::array({"warm", "", "[]", "[]", 0}));
  mem_.set_preferences(u.id, std::nullopt, "fr");
  mem_.set_preferences(u.id, std::nullopt, std::nullopt);
  auto p = mem_.get(u.id);
  EXPECT_EQ(p["tone"], "warm");
  EXPECT_EQ(p["language_pref"], "fr");
  EXPECT_EQ(rectest::rows(db_, "SELECT tone, language_pref FROM user_memory")[0],
            Json::array({"warm", "fr"}));
  mem_.set_preferences(u.id, "calm", "en");
  EXPECT_EQ(mem_.get(u.id)["tone"], "calm");
  EXPECT_EQ(mem_.get(u.id)["language_pref"], "en");

  mem_.set_preferences("new-one", "bright", std::nullopt);  // creates traveler and profile
  EXPECT_EQ(mem_.get("new-one")["tone"], "bright");
}

// The service builds its memory at start-up: a file that cannot be opened must not stop the
// start. Each operation then fails with SQLite's error, until the file can be opened.
TEST_F(MemoryTest, UnopenableFileFailsEachOperationUntilItCanBeOpened) {
  const std::filesystem::path folder = std::filesystem::path(dir_.path()) / "later";
  const std::string path = (folder / "main.db").string();
  std::optional<sg::Memory> mem;
  ASSERT_NO_THROW(mem.emplace(path));
  // Every operation must throw SqliteError with SQLite's open error. This includes a UUID token,
  // which must not be handed back as an id without storage.
  const std::function<void()> operations[] = {
      [&] { mem->resolve_user("x:@Bob"); },
      [&] { mem->resolve_user("123e4567-e89b-12d3-a456-426614174000"); },  // no silent fallback
      [&] { mem->get_profile("fp:1"); },
      [&] { mem->set_preferences("fp:1", "warm", std::nullopt); },
      [&] { mem->update_after_run("fp:1", "q", "a", 0.5); },
  };
  for (size_t i = 0; i < std::size(operations); ++i) {
    try {
      operations[i]();
      ADD_FAILURE() << "operation " << i << " did not throw";
    } catch (const sg::sql::SqliteError& e) {
      EXPECT_STREQ(e.what(), "unable to open database file") << "operation " << i;
    }
  }
  // No failed attempt created the file.
  EXPECT_FALSE(std::filesystem::exists(path));

  // Once the folder exists, the same object creates its tables and works, without a restart.
  std::filesystem::create_directory(folder);
  auto bob = mem->resolve_user("x:@Bob");
  mem->update_after_run(bob.id, "hello", "world", 0.5);
  EXPECT_EQ(mem->get_profile(bob.id)["interactions"], 1);
  EXPECT_EQ(rectest::scalar(path, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
                                  "name IN ('user_memory', 'travelers', 'identities', 'profiles')"),
            4);
}

TEST_F(MemoryTest, ConstructionCreatesTheTables) {
  const std::string fresh = dir_.file("fresh.db");
  sg::Memory mem(fresh);
  EXPECT_EQ(rectest::scalar(fresh, "SELECT group_concat(name, ',') FROM (SELECT name FROM "
                                   "sqlite_master WHERE type = 'table' ORDER BY name)"),
            "identities,profiles,travelers,user_memory");
}

TEST_F(MemoryTest, ConcurrentUpdatesOfOneTravelerAllCount) {
  ASSERT_EQ(q("PRAGMA journal_mode"), "wal");
  auto u = mem_.resolve_user("x:@Busy");
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Eight threads each make 50 updates through their own Memory, so 400 updates at lucidity 0.5
    // give a sum of 200 and an average of 0.5.
    threads.emplace_back([&, t] {
      sg::Memory mem(db_);  // as the pipeline does: a fresh component per question
      for (int i = 0; i < kEach; ++i) {
        mem.update_after_run(u.id, "t" + std::to_string(t) + "-" + std::to_string(i), "a", 0.5);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(q("SELECT interactions FROM profiles"), kThreads * kEach);
  EXPECT_EQ(q("SELECT interactions FROM user_memory"), kThreads * kEach);
  EXPECT_NEAR(q("SELECT lucidity_sum FROM user_memory").get<double>(), 200.0, 1e-9);
  EXPECT_NEAR(q("SELECT lucidity_avg FROM profiles").get<double>(), 0.5, 1e-9);
}

TEST_F(MemoryTest, ConcurrentResolvesOfOneNewTokenMakeOneIdentity) {
  // A file without tables: the constructions race to create them as well.
  const std::string fresh = dir_.file("fresh.db");
  // The ledger puts the fresh file into write-ahead mode before eight threads race to build the
  // tables and resolve one new token. The race must end with exactly one identity, one traveler
  // and one profile.
  sg::Ledger ledger(sg::EnhancedConfig{}, fresh);
  constexpr int kThreads = 8;
  std::vector<std::string> tids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { tids[t] = sg::Memory(fresh).resolve_user("tg:@Fresh").id; });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::set<std::string>(tids.begin(), tids.end()).size(), 1u);
  EXPECT_EQ(rectest::scalar(fresh, "SELECT COUNT(*) FROM identities"), 1);
  EXPECT_EQ(rectest::scalar(fresh, "SELECT COUNT(*) FROM travelers"), 1);
  EXPECT_EQ(rectest::scalar(fresh, "SELECT COUNT(*) FROM profiles"), 1);
}

}  // namespace
