/*
 * Tests for the traveler registry: turning user tokens into provider, external id and handle,
 * resolving tokens to travelers, merging and forgetting travelers, linking under concurrency, and
 * creating and logging the identity tables. RegistryTest gives each test a fresh database file and
 * creates the tables in SetUp, so every test starts empty. Results are checked by raw SQL reads on
 * the same file through rectest::rows and rectest::scalar, not through registry accessors. The
 * helper set_profile writes profile figures straight into the table, so merge and forget can be
 * checked against known numbers.
 */
#include "records/registry.h"

#include <latch>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "records_fixture.h"
#include "util/regex.h"

namespace {

using rectest::RecordsTest;
using sg::Json;

class RegistryTest : public RecordsTest {
 protected:
  // The tables must exist before any test body runs, because set_profile and count query them
  // directly.
  void SetUp() override { reg_.ensure_tables(); }

  // Writes a profile's figures directly.
  void set_profile(const std::string& tid, int interactions, double mean, const std::string& q) {
    sg::sql::Db db(db_);
    // INSERT OR REPLACE replaces the whole row for that traveler, so unlisted columns such as
    // language_pref go back to their table defaults and tone is always reset to 'warm'.
    db.prepare("INSERT OR REPLACE INTO profiles (traveler_id, tone, interactions, lucidity_avg, "
               "last_q) VALUES (?, 'warm', ?, ?, ?)")
        .bind(1, tid)
        .bind(2, interactions)
        .bind(3, mean)
        .bind(4, q)
        .run();
  }
  // Returns Json, so results compare directly against ints and strings; a query with no row gives
  // null, which fails any numeric comparison.
  Json count(const std::string& sql) { return rectest::scalar(db_, sql); }

  // The base class member db_ is initialised before this member, so the registry always sees the
  // per-test path.
  sg::Registry reg_{db_};
};

TEST(ParseUserToken, Grammar) {
  struct Case {
    const char* token;
    const char* provider;
    const char* external_id;
    std::optional<std::string> handle;
  };
  // Expected grammar: "tg:id=" keeps everything after the first "=", handle providers prefix "@"
  // and lowercase external_id while handle keeps the case, wallet ids are lowercased, blank tokens
  // become anon/anon, surrounding whitespace is trimmed, and an unknown or upper-case prefix
  // becomes anon with the whole token as external_id.
  const Case cases[] = {
      {"tg:id=123456", "telegram", "123456", std::nullopt},
      {"tg:id=a=b", "telegram", "a=b", std::nullopt},
      {"tg:Alice", "telegram", "@alice", "@Alice"},
      {"x:@Bob", "x", "@bob", "@Bob"},
      {"x:Bob", "x", "@bob", "@Bob"},
      {"w:0xAbC", "wallet", "0xabc", std::nullopt},
      {"", "anon", "anon", std::nullopt},
      {"   ", "anon", "anon", std::nullopt},
      {"TG:alice", "anon", "TG:alice", std::nullopt},
      {"fp:1a2b", "anon", "fp:1a2b", std::nullopt},
      {"  tg:id=42 \n", "telegram", "42", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto p = sg::parse_user_token(c.token);
    EXPECT_EQ(p.provider, c.provider);
    EXPECT_EQ(p.external_id, c.external_id);
    EXPECT_EQ(p.handle, c.handle);
  }
  // to_json keeps the key order provider, external_id, handle, and an absent handle prints as
  // null.
  EXPECT_EQ(sg::json::dump(sg::parse_user_token("w:1").to_json()),
            "{\"provider\": \"wallet\", \"external_id\": \"1\", \"handle\": null}");
}

TEST_F(RegistryTest, ResolveCreatesOnceThenFinds) {
  auto first = reg_.resolve_traveler(sg::parse_user_token("tg:Alice"));
  // Traveler ids are expected to be exactly 32 lowercase hex characters.
  static const sg::Regex kHex32("[0-9a-f]{32}");
  EXPECT_TRUE(kHex32.fullmatch(first.traveler_id));
  // The identity from a first resolve has only these five keys, with no id or created_at.
  EXPECT_EQ(sg::json::dump(first.identity),
            "{\"traveler_id\": \"" + first.traveler_id +
                "\", \"provider\": \"telegram\", \"external_id\": \"@alice\", \"handle\": "
                "\"@Alice\", \"verified\": 0}");

  auto again = reg_.resolve_traveler(sg::parse_user_token("tg:Alice"));
  EXPECT_EQ(again.traveler_id, first.traveler_id);
  std::vector<std::string> keys;
  // A later resolve returns the stored row, which adds id and created_at in this column order.
  for (auto it = again.identity.begin(); it != again.identity.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "traveler_id", "provider", "external_id",
                                            "handle", "verified", "created_at"}));
  EXPECT_TRUE(kHex32.fullmatch(again.identity["id"].get<std::string>()));

  EXPECT_EQ(count("SELECT COUNT(*) FROM travelers"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM identities"), 1);
  // The scalar is 0, not null, so creating a traveler also creates its profile row.
  EXPECT_EQ(count("SELECT interactions FROM profiles"), 0);
}

TEST_F(RegistryTest, MergeAddsFiguresAndMovesIdentities) {
  auto dst = reg_.resolve_traveler(sg::parse_user_token("tg:id=1")).traveler_id;
  auto src = reg_.resolve_traveler(sg::parse_user_token("x:@Bob")).traveler_id;
  set_profile(dst, 3, 0.5, "dst question");
  set_profile(src, 1, 0.9, "src question");

  // Expected figures: interactions 3 + 1 = 4, and the mean is weighted by interactions, (3·0.5 +
  // 1·0.9) / 4 = 0.6. last_q keeps the destination's value, the source traveler disappears, and
  // both identities move to dst.
  reg_.merge_travelers(dst, src);
  auto p = rectest::rows(db_, "SELECT interactions, lucidity_avg, last_q, tone FROM profiles");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0][0], 4);
  EXPECT_NEAR(p[0][1].get<double>(), 0.6, 1e-12);
  EXPECT_EQ(p[0][2], "dst question");
  EXPECT_EQ(count("SELECT COUNT(*) FROM travelers"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM identities WHERE traveler_id = '" + dst + "'"), 2);
  EXPECT_EQ(reg_.resolve_traveler(sg::parse_user_token("x:@Bob")).traveler_id, dst);

  reg_.merge_travelers(dst, dst);  // same traveler: nothing changes
  EXPECT_EQ(count("SELECT interactions FROM profiles"), 4);
}

TEST_F(RegistryTest, MergeWithoutFiguresOrProfiles) {
  sg::sql::Db db(db_);
  // These travelers have no identities and no profiles, the case with nothing to add up.
  db.exec("INSERT INTO travelers (id) VALUES ('a'), ('b')");
  reg_.merge_travelers("a", "b");  // neither has a profile: both get defaults, mean stays 0
  auto p = rectest::rows(db_, "SELECT traveler_id, interactions, lucidity_avg FROM profiles");
  ASSERT_EQ(p.size(), 1u);
  // Only the destination's profile remains, so no profile is left behind for 'b'.
  EXPECT_EQ(p[0][0], "a");
  EXPECT_EQ(p[0][1], 0);
  EXPECT_DOUBLE_EQ(p[0][2].get<double>(), 0.0);
}

TEST_F(RegistryTest, SoftForgetZeroesFiguresAndKeepsTheRest) {
  auto tid = reg_.resolve_traveler(sg::parse_user_token("tg:id=7")).traveler_id;
  set_profile(tid, 5, 0.8, "old question");
  rectest::exec(db_, "UPDATE profiles SET language_pref = 'fr'");
  // Soft forget clears interactions, lucidity_avg and last_q, keeps tone and language_pref, and
  // keeps the identity linked to the same traveler.
  reg_.forget_traveler(tid);
  auto p = rectest::rows(db_, "SELECT interactions, lucidity_avg, last_q, tone, language_pref "
                              "FROM profiles");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0][0], 0);
  EXPECT_DOUBLE_EQ(p[0][1].get<double>(), 0.0);
  EXPECT_EQ(p[0][2], "");
  EXPECT_EQ(p[0][3], "warm");
  EXPECT_EQ(p[0][4], "fr");
  EXPECT_EQ(reg_.resolve_traveler(sg::parse_user_token("tg:id=7")).traveler_id, tid);
}

TEST_F(RegistryTest, HardForgetRemovesEverything) {
  auto tid = reg_.resolve_traveler(sg::parse_user_token("w:0xA")).traveler_id;
  // A second identity is inserted by hand, so the test shows that a hard forget removes every
  // identity of the traveler, not only the resolved one.
  sg::sql::Db(db_).exec("INSERT INTO identities (id, traveler_id, provider, external_id) "
                        "VALUES ('i2', '" + tid + "', 'anon', 'tok')");
  reg_.forget_traveler(tid, true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM travelers"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM identities"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM profiles"), 0);
  // "0xa" matches the stored lowercase id of "0xA", so getting a different traveler shows that the
  // old identity is gone.
  EXPECT_NE(reg_.resolve_traveler(sg::parse_user_token("w:0xa")).traveler_id, tid);
}

TEST_F(RegistryTest, ForgettingAnUnknownTokenLeavesAZeroedProfileAndAGoneTravelerNone) {
  // Forgetting a token nobody has used yet first creates its traveler, then returns that id with a
  // zeroed profile.
  const std::string tid = reg_.forget(sg::parse_user_token("tg:id=new"), false);
  EXPECT_EQ(count("SELECT interactions FROM profiles WHERE traveler_id = '" + tid + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM travelers WHERE id = '" + tid + "'"), 1);
  // Hard forget by token finds the same traveler and removes its profile as well.
  reg_.forget(sg::parse_user_token("tg:id=new"), true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM profiles"), 0);

  reg_.forget_traveler(tid);  // a traveler that no longer exists gets no profile back
  EXPECT_EQ(count("SELECT COUNT(*) FROM profiles"), 0);
}

TEST_F(RegistryTest, MergeIntoAGoneDestinationMovesNothing) {
  auto gone = reg_.resolve_traveler(sg::parse_user_token("tg:id=1")).traveler_id;
  auto src = reg_.resolve_traveler(sg::parse_user_token("tg:id=2")).traveler_id;
  reg_.forget_traveler(gone, true);
  // merge_travelers reports false when the destination no longer exists, and the source keeps its
  // traveler row and its identity.
  EXPECT_FALSE(reg_.merge_travelers(gone, src));
  EXPECT_EQ(count("SELECT COUNT(*) FROM identities WHERE traveler_id = '" + src + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM profiles WHERE traveler_id = '" + gone + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM travelers WHERE id = '" + src + "'"), 1);
}

// A->B and B->A at the same moment: whichever runs second finds both tokens on one traveler.
TEST_F(RegistryTest, CrossedLinksLeaveEveryRowOnAnExistingTraveler) {
  // Each round uses new tokens, so rounds do not affect each other and each should add exactly one
  // traveler.
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    const auto a = sg::parse_user_token("tg:id=a" + std::to_string(round));
    const auto b = sg::parse_user_token("tg:id=b" + std::to_string(round));
    sg::Registry::Linked ab, ba;
    // The latch releases both threads together, so the two links run as close to the same moment
    // as possible.
    std::latch go(2);
    std::thread one([&] { go.arrive_and_wait(); ab = reg_.link(a, b); });
    std::thread two([&] { go.arrive_and_wait(); ba = reg_.link(b, a); });
    one.join();
    two.join();
    EXPECT_NE(ab.merged, ba.merged) << round;  // exactly one of them merges
    EXPECT_EQ(ab.traveler_id, ba.traveler_id) << round;
    // The shared id must name a traveler that still exists, not one that the other link merged
    // away.
    EXPECT_EQ(count("SELECT COUNT(*) FROM travelers WHERE id = '" + ab.traveler_id + "'"), 1);
  }
  // One traveler and one profile per round, and no identity or profile points at a removed
  // traveler.
  EXPECT_EQ(count("SELECT COUNT(*) FROM travelers"), kRounds);
  EXPECT_EQ(count("SELECT COUNT(*) FROM identities WHERE traveler_id NOT IN "
                  "(SELECT id FROM travelers)"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM profiles WHERE traveler_id NOT IN "
                  "(SELECT id FROM travelers)"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM profiles"), kRounds);
}

// Eight threads resolve the same unseen handle at once; every thread must get the same id, with
// one row in each table.
TEST_F(RegistryTest, ConcurrentResolvesOfOneNewTokenShareOneIdentity) {
  constexpr int kThreads = 8;
  std::vector<std::string> tids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      tids[t] = reg_.resolve_traveler(sg::parse_user_token("tg:NewComer")).traveler_id;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::set<std::string>(tids.begin(), tids.end()).size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM identities"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM travelers"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM profiles"), 1);
}

// ensure_identity_tables returns true or false and writes a JSON event line to stdout for each
// outcome.
TEST(EnsureIdentityTables, LogsTheOutcome) {
  rectest::TempDir dir;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(sg::ensure_identity_tables(sg::Registry(dir.file("main.db"))));
  // The folder of this path does not exist, so the call fails and the error event carries an error
  // text.
  EXPECT_FALSE(sg::ensure_identity_tables(sg::Registry(rectest::unopenable_path())));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("{\"evt\": \"memory.ensure_tables.ok\"}\n"), std::string::npos) << out;
  EXPECT_NE(out.find("{\"evt\": \"memory.ensure_tables.err\", \"error\": \""), std::string::npos)
      << out;
  // Exactly three tables are created in the usable file.
  auto tables = rectest::rows(dir.file("main.db"),
                              "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  ASSERT_EQ(tables.size(), 3u);
  EXPECT_EQ(tables[0][0], "identities");
  EXPECT_EQ(tables[1][0], "profiles");
  EXPECT_EQ(tables[2][0], "travelers");
}

}  // namespace
