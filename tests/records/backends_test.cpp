// The record stores' behaviour on both back ends: every case here runs once on a SQLite file
// and once on a fresh PostgreSQL database (skipped when no server can start, except under
// scripts/test), through the public interfaces only, and reads the rows back with the back
// end's own SQL.
#include <functional>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "records/insights.h"
#include "records/learning.h"
#include "records/ledger.h"
#include "records/memory.h"
#include "records/pg_database.h"
#include "records/registry.h"
#include "records_fixture.h"
#include "support/pg_server.h"
#include "util/crypto.h"
#include "util/text.h"

namespace both_backends {

using sg::Json;

// Builds a run context in the shape that Ledger::log and Learning::commit read: a user map with an
// id, the intent "define", one retrieval entry, a harmony value, and a final map whose sage text
// is the stored answer. Only the user, sage, harmony and refined query vary between calls.
Json run_context(const std::string& user, const std::string& sage, double harmony,
                 const std::string& refined = "pond meaning") {
  Json ctx = Json::object();
  ctx["user"] = Json{{"id", user}};
  ctx["intent"] = "define";
  ctx["refined_query"] = refined;
  ctx["retrieval"] = Json::array({Json{{"doc_id", "RIVO_L025"}}});
  ctx["harmony"] = harmony;
  ctx["final"] = Json{{"novice", "n"}, {"sage", sage}, {"guiding_question", "Why?"},
                      {"sources", Json::array({"RIVO_L025"})}};
  return ctx;
}

// The parameter is "sqlite" or "postgresql". On SQLite, cfg_.DATABASE_URL stays empty and every
// store is built over the db_ file. On PostgreSQL, SetUp fills the URL with a new database, so
// each test starts with empty tables and ids counting from 1.
class Backends : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgresql") {
      SG_PG_SERVER_OR_SKIP(pg);
      cfg_.DATABASE_URL = pg->new_database();
    }
  }
  // The back end is known only by whether the URL is set. A SQLite run must leave DATABASE_URL
  // empty, or the stores and rows() would go to a server.
  bool on_pg() const { return !cfg_.DATABASE_URL.empty(); }

  // PostgreSQL stores take only the config. SQLite ones also take the file path. Registry and
  // Memory take either the config or the path, never both.
  std::unique_ptr<sg::Ledger> new_ledger() {
    return on_pg() ? std::make_unique<sg::Ledger>(cfg_) : std::make_unique<sg::Ledger>(cfg_, db_);
  }
  std::unique_ptr<sg::Learning> new_learning() {
    return on_pg() ? std::make_unique<sg::Learning>(cfg_)
                   : std::make_unique<sg::Learning>(cfg_, db_);
  }
  sg::Registry registry() { return on_pg() ? sg::Registry(cfg_) : sg::Registry(db_); }
  sg::Memory memory() { return on_pg() ? sg::Memory(cfg_) : sg::Memory(db_); }
  std::unique_ptr<sg::Insights> new_insights() {
    return on_pg() ? std::make_unique<sg::Insights>(cfg_) : std::make_unique<sg::Insights>(cfg_, db_);
  }

  // Every row of `sql` (no parameters), each a list of column values.
  std::vector<Json> rows(const std::string& sql) {
    // On SQLite the rows come from the fixture helper over the same file.
    if (!on_pg()) return rectest::rows(db_, sql);
    // A separate direct connection, so the rows read are what the stores have committed.
    sg::pg::Conn c(cfg_.DATABASE_URL);
    auto r = c.run(sql);
    std::vector<Json> out;
    for (int i = 0; i < r.rows(); ++i) {
      Json row = Json::array();
      // cell_json turns each cell into JSON, so PostgreSQL counts and numbers compare against
      // plain integers and doubles as the SQLite rows do.
      for (int col = 0; col < r.columns(); ++col) row.push_back(sg::records::cell_json(r, i, col));
      out.push_back(std::move(row));
    }
    return out;
  }
  // Returns the first column of the first row, or a null Json when the query returns no rows. An
  // absent row then fails the comparison instead of indexing out of range.
  Json scalar(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? Json() : r[0][0];
  }

  rectest::TempDir dir_;
  // The path exists on both back ends but is only opened when on_pg() is false.
  std::string db_ = dir_.file("stillglass-v4.db");
  sg::EnhancedConfig cfg_;
};

TEST_P(Backends, LedgerStoresSearchesAndSums) {
  auto ledger = new_ledger();
  // The sage is 14 characters of text, including multi-byte "—" and "é", followed by 300 'x', so
  // 314 characters in all. This is longer than the 240-character snippet checked at the end, and a
  // cut by bytes would give a different length.
  const Json first = run_context("t-1", "Stillness — é " + std::string(300, 'x'), 0.5);
  EXPECT_EQ(ledger->log(first), 1);
  EXPECT_EQ(ledger->log(run_context("t-2", "The POND answers", 1.0, "100% pond")), 2);

  auto stored = rows("SELECT user_id, intent, refined_query, harmony, answer, retrieval_count, "
                     "final_json, ctx_json FROM runs ORDER BY id");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0][0], "t-1");
  EXPECT_EQ(stored[0][1], "define");
  // Columns by index: 0 user_id, 1 intent, 3 harmony, 5 retrieval_count (run_context holds one
  // retrieval entry), 7 ctx_json. The context must round-trip to exactly the dump of what was
  // logged.
  EXPECT_EQ(stored[0][3], 0.5);
  EXPECT_EQ(stored[0][5], 1);
  EXPECT_EQ(stored[0][7], sg::json::dump(first));

  const Json summary = ledger->summary();
  EXPECT_EQ(summary["count"], 2);
  // (0.5 + 1.0) / 2 = 0.75.
  EXPECT_EQ(summary["harmony_avg"], 0.75);
  EXPECT_GT(summary["last_ts"].get<double>(), 1.7e9);
  EXPECT_EQ(summary["backend"], GetParam());
  EXPECT_EQ(summary["db_path"], on_pg() ? "postgresql" : db_);  // never the server's address

  struct Case {
    const char* text;
    int64_t limit;
    std::vector<int64_t> ids;  // newest first
  } cases[] = {
      {"pond", 20, {2, 1}},        // the refined query matches too
      {"the POND", 20, {2}},       // ASCII letters in any case
      {"STILLNESS — É", 20, {}},   // beyond ASCII, case counts
      {"100%", 20, {2}},
      {"1_0", 20, {2}},            // the text's own % and _ are wildcards
      {"pond", 1, {2}},
      {"pond", -1, {2, 1}},        // a negative limit reads all
      {"   ", 20, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each search returns row objects carrying an id. Only the ids and their order are compared.
    const Json found = ledger->query_semantic(c.text, c.limit);
    std::vector<int64_t> ids;
    for (const auto& row : found) ids.push_back(row["id"].get<int64_t>());
    EXPECT_EQ(ids, c.ids);
  }
  const Json hit = ledger->query_semantic("Stillness", 5);
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0]["user_id"], "t-1");
  EXPECT_EQ(hit[0]["harmony"], 0.5);
  // The snippet is measured in characters with sg::text::length, so the multi-byte characters at
  // its start count once each.
  EXPECT_EQ(sg::text::length(hit[0]["snippet"].get<std::string>()), 240u);
}

TEST_P(Backends, JournalSnapshotIsTheSame) {
  auto learning = new_learning();
  // The first commit carries run id 7, a 5-character answer, harmony 0.4 and a refined query with
  // " vs ", which gives the tags low_harmony, short_answer and compare. The second has 200
  // characters and 0.9, which gives no tag. So avg_harmony is (0.4 + 0.9) / 2 = 0.65, and
  // avg_answer_len is (5 + 200) / 2 = 102.5, cut to 102.
  EXPECT_EQ(learning->commit(run_context("u", "short", 0.4, "compare pond vs lake"), 7), 1);
  EXPECT_EQ(learning->commit(run_context("u", std::string(200, 'a'), 0.9)), 2);
  EXPECT_EQ(sg::json::dump(learning->self_refine(50)),
            "{\"recent\": 2, \"avg_harmony\": 0.65, \"avg_answer_len\": 102, \"top_tags\": "
            "[[\"low_harmony\", 1], [\"short_answer\", 1], [\"compare\", 1]], \"note\": \"Use "
            "tags to inform retrieval depth/series or synthesis cadence.\"}");
  EXPECT_EQ(learning->self_refine(1)["recent"], 1);
  // A limit of 1 reads only the newest entry, and -1 reads every entry.
  EXPECT_EQ(learning->self_refine(-1)["recent"], 2);
  auto stored = rows("SELECT run_id, user_id, answer_len, memo_json FROM learnings ORDER BY id");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0][0], 7);
  // The second commit passed no run id, so the column is NULL on both back ends.
  EXPECT_EQ(stored[1][0], nullptr);
  // The memo's q_tokens come from the refined query, lower-cased, with none of its four words
  // dropped.
  EXPECT_EQ(stored[0][3], "{\"q_tokens\": [\"compare\", \"pond\", \"vs\", \"lake\"], "
                          "\"guiding_question\": \"Why?\", \"sources\": [\"RIVO_L025\"]}");
}

TEST_P(Backends, RegistryResolvesMergesAndForgets) {
  sg::Registry reg = registry();
  reg.ensure_tables();
  const auto alice = sg::parse_user_token("tg:Alice");
  // The first resolve creates the traveler. The repeated one must return the same id.
  const auto first = reg.resolve_traveler(alice);
  EXPECT_EQ(reg.resolve_traveler(alice).traveler_id, first.traveler_id);

  // Figures of both sides add up on a link; the other traveler is gone, its identity moved.
  sg::Memory mem = memory();
  const auto bob = reg.resolve_traveler(sg::parse_user_token("x:Bob"));
  // Alice has one run at 0.9, and Bob has two at 0.3. After the link, interactions are 1 + 2 = 3
  // and lucidity_avg is (0.9 + 0.3 + 0.3) / 3 = 0.5, while last_q stays the destination's "q1".
  mem.update_after_run(first.traveler_id, "q1", "a", 0.9);
  mem.update_after_run(bob.traveler_id, "q2", "a", 0.3);
  mem.update_after_run(bob.traveler_id, "q3", "a", 0.3);
  const auto linked = reg.link(alice, sg::parse_user_token("x:Bob"));
  // The first token's traveler is kept as the destination. merged is true because Bob already had
  // a traveler of his own.
  EXPECT_EQ(linked.traveler_id, first.traveler_id);
  EXPECT_TRUE(linked.merged);
  const Json p = mem.get_profile(first.traveler_id);
  EXPECT_EQ(p["interactions"], 3);
  EXPECT_NEAR(p["lucidity_avg"].get<double>(), 0.5, 1e-12);
  EXPECT_EQ(p["last_q"], "q1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM travelers"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM identities WHERE traveler_id = '" + first.traveler_id + "'"), 2);
  EXPECT_FALSE(reg.merge_travelers(bob.traveler_id, first.traveler_id));  // destination gone

  reg.forget_traveler(first.traveler_id);  // soft: figures zeroed, rows kept
  EXPECT_EQ(mem.get_profile(first.traveler_id)["interactions"], 0);
  // After the soft forget, the traveler, both identities and the profile row are all still
  // counted.
  const auto counts = reg.counts();
  EXPECT_EQ(counts.travelers, 1);
  EXPECT_EQ(counts.identities, 2);
  EXPECT_EQ(counts.profiles, 1);

  // The hard forget by token returns the traveler it removed and deletes the identities, profiles
  // and travelers rows.
  EXPECT_EQ(reg.forget(alice, /*hard=*/true), first.traveler_id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM identities"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM profiles"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM travelers"), 0);
}

TEST_P(Backends, MemoryResolvesTokensAndFoldsRuns) {
  sg::Memory mem = memory();
  // The provider's case, the space after the colon and the leading @ are not part of the key, so
  // both spellings reach one traveler. A new traveler starts with zero interactions.
  const auto x = mem.resolve_user("X: @Runner");
  EXPECT_EQ(mem.resolve_user("x:Runner").id, x.id);
  EXPECT_EQ(x.profile["interactions"], 0);
  // A 32-hex-digit id and a plain "fp:" token each resolve to the token itself.
  const std::string uuid = "0123456789abcdef0123456789ABCDEF";
  EXPECT_EQ(mem.resolve_user(uuid).id, uuid);
  EXPECT_EQ(mem.resolve_user("fp:plain").id, "fp:plain");

  // The question's surrounding spaces are trimmed before storing. The stored JSON escapes every
  // non-ASCII character, as the row checks below show.
  mem.update_after_run(x.id, "  Café – “quiet” water 🌊  ", "The pond 🪞 answers", 0.9);
  mem.update_after_run(x.id, "second", "answer 🌊", 0.6);
  // A 600-character question with an empty answer. last_q keeps its first 500 characters, while
  // last_questions holds all 600.
  mem.update_after_run(x.id, std::string(600, 'q'), "", 0.3);
  const Json p = mem.get_profile(x.id);
  EXPECT_EQ(p["interactions"], 3);
  // lucidity_sum is 0.9 + 0.6 + 0.3 = 1.8 over 3 runs, so the average is 0.6.
  EXPECT_NEAR(p["lucidity_avg"].get<double>(), 0.6, 1e-12);
  EXPECT_EQ(p["last_q"], std::string(500, 'q'));
  EXPECT_TRUE(p["updated_at"].is_string());
  auto m = rows("SELECT last_questions, favorite_symbols, interactions, lucidity_sum "
                "FROM user_memory WHERE user_id = '" + x.id + "'");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0][0], "[\"Caf\\u00e9 \\u2013 \\u201cquiet\\u201d water \\ud83c\\udf0a\", "
                     "\"second\", \"" + std::string(600, 'q') + "\"]");
  EXPECT_EQ(m[0][1], "[\"\\ud83c\\udf0a\", \"\\ud83e\\ude9e\"]");
  EXPECT_EQ(m[0][2], 3);
  EXPECT_NEAR(m[0][3].get<double>(), 1.8, 1e-12);

  // std::nullopt leaves that preference unchanged. The two calls therefore set tone and language
  // one at a time, and both survive.
  mem.set_preferences(x.id, "warm", std::nullopt);
  mem.set_preferences(x.id, std::nullopt, "en");
  EXPECT_EQ(mem.get_profile(x.id)["tone"], "warm");
  EXPECT_EQ(mem.get_profile(x.id)["language_pref"], "en");
  EXPECT_EQ(scalar("SELECT tone || '/' || language_pref FROM user_memory WHERE user_id = '" +
                   x.id + "'"),
            "warm/en");
  // An id with no row gives an empty object, not a profile of zeros.
  EXPECT_EQ(mem.get_profile("nobody-here"), Json::object());
}

// What a hard forget reads and deletes of the traveler memory: the traveler an ask with the
// token would key, found without creating it, and its rows.
TEST_P(Backends, MemoryFindsAndForgetsTheTravelerAToken) {
  sg::Memory mem = memory();
  // x is the id that every "x:Runner" spelling resolves to. The UUID and "alice" are created too,
  // so they count as known below.
  const std::string x = mem.resolve_user("x:@Runner").id;
  const std::string uuid = "{0123456789abcdef0123456789ABCDEF}";
  mem.resolve_user(uuid);
  mem.resolve_user("alice");
  struct Case {
    const char* token;
    std::optional<std::string> id;
    bool known;
  } cases[] = {
      {"X: Runner", x, true},
      {"tg:Runner", std::nullopt, false},  // another provider's identity, never made
      {" alice ", "alice", true},
      {"bob", "bob", false},               // its own id, though no ask made it yet
      {uuid.c_str(), uuid, true},
      {"", std::nullopt, false},           // every ask with it gets a new traveler
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    // find_user only looks up; the checks after the loop show it creates no traveler.
    const auto found = mem.find_user(c.token);
    ASSERT_EQ(found.has_value(), c.id.has_value());
    if (!found) continue;
    EXPECT_EQ(found->id, *c.id);
    EXPECT_EQ(found->known, c.known);
  }
  EXPECT_FALSE(mem.find_user("bob")->known);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM travelers WHERE id = 'bob'"), 0);  // nothing created

  mem.update_after_run(x, "q", "a", 0.5);
  mem.update_after_run("alice", "q", "a", 0.5);
  // The first call removes alice's user_memory row and returns true. The second finds nothing and
  // returns false.
  EXPECT_TRUE(mem.forget_user_memory("alice"));
  EXPECT_FALSE(mem.forget_user_memory("alice"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM travelers WHERE id = 'alice'"), 1);  // rows stay
  // Unlike forget_user_memory, this removes every row of the traveler, so the token no longer
  // finds it.
  mem.forget_traveler(x);
  EXPECT_FALSE(mem.find_user("x:Runner"));
  for (const char* table : {"user_memory WHERE user_id", "travelers WHERE id",
                            "identities WHERE traveler_id", "profiles WHERE traveler_id"}) {
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table + " = '" + x + "'"), 0) << table;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM travelers"), 2);  // alice and the UUID
}

// A link's merged traveler hands its user memory row on: renamed when the destination has
// none, folded into the destination's otherwise.
TEST_P(Backends, MemoryMovesAMergedTravelersRowToTheDestination) {
  sg::Memory mem = memory();
  // src has nine runs at 0.9 (sum 8.1), and dst has two at 0.3 (sum 0.6). The fold gives 11
  // interactions, a sum of 8.7 and an average of 8.7 / 11.
  for (int i = 0; i < 9; ++i) mem.update_after_run("src", "s" + std::to_string(i), "\U0001F30A", 0.9);
  mem.update_after_run("dst", "d0", "\U0001F343", 0.3);
  mem.update_after_run("dst", "d1", "\U0001F30A", 0.3);
  mem.move_user_memory("src", "dst");
  auto row = rows("SELECT last_questions, favorite_symbols, interactions, lucidity_sum, "
                  "lucidity_avg FROM user_memory WHERE user_id = 'dst'");
  ASSERT_EQ(row.size(), 1u);
  // last_questions keeps ten entries: the source's questions first, then the destination's, so the
  // oldest, "s0", drops out.
  EXPECT_EQ(row[0][0], "[\"s1\", \"s2\", \"s3\", \"s4\", \"s5\", \"s6\", \"s7\", \"s8\", \"d0\", \"d1\"]");
  EXPECT_EQ(row[0][1], "[\"\\ud83c\\udf43\", \"\\ud83c\\udf0a\"]");
  EXPECT_EQ(row[0][2], 11);
  EXPECT_NEAR(row[0][3].get<double>(), 8.7, 1e-9);
  EXPECT_NEAR(row[0][4].get<double>(), 8.7 / 11, 1e-9);
  // The source's row is removed once folded in.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM user_memory WHERE user_id = 'src'"), 0);

  mem.move_user_memory("dst", "fresh");  // no row there yet: the row itself moves
  EXPECT_EQ(scalar("SELECT interactions FROM user_memory WHERE user_id = 'fresh'"), 11);
  mem.move_user_memory("nobody", "fresh");  // nothing to move
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM user_memory"), 1);
}

// Separate instances stand for separate replicas: each has its own connections.
TEST_P(Backends, ConcurrentReplicasLoseNothingAndDuplicateNothing) {
  constexpr int kThreads = 6;
  constexpr int kRunsEach = 5;
  // Resolved before the threads start, so every thread updates one existing traveler.
  const std::string tid = memory().resolve_user("fp:shared").id;
  std::vector<std::string> resolved(kThreads);
  std::vector<std::thread> threads;
  // Each thread builds its own Memory and Registry before the latch, so the resolves and updates
  // start together.
  std::latch go(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      sg::Memory mem = memory();
      sg::Registry reg = registry();
      go.arrive_and_wait();
      // Odd threads resolve through Memory with "tg:NewComer", even ones through Registry with
      // "tg:id=NewComer". Both paths must end on one traveler and one identity row.
      resolved[t] = (t % 2 ? mem.resolve_user("tg:NewComer").id
                           : reg.resolve_traveler(sg::parse_user_token("tg:id=NewComer")).traveler_id);
      // 6 threads × 5 runs gives 30 updates. The counts below must be exactly 30, with no update
      // lost.
      for (int i = 0; i < kRunsEach; ++i) mem.update_after_run(tid, "q", "a", 0.5);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::set<std::string>(resolved.begin(), resolved.end()).size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM identities"), 1);
  EXPECT_EQ(memory().get_profile(tid)["interactions"], kThreads * kRunsEach);
  // The row is keyed "fp:shared" because fp tokens resolve to themselves.
  EXPECT_EQ(scalar("SELECT interactions FROM user_memory WHERE user_id = 'fp:shared'"),
            kThreads * kRunsEach);

  // Crossed links of the same two new tokens: one merges, and no row is left on a traveler
  // that is gone.
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    const auto a = sg::parse_user_token("tg:id=a" + std::to_string(round));
    const auto b = sg::parse_user_token("tg:id=b" + std::to_string(round));
    // Two registries, each with its own connections, link the same pair in opposite orders.
    sg::Registry one = registry(), two = registry();
    sg::Registry::Linked ab, ba;
    std::latch both(2);
    std::thread t1([&] { both.arrive_and_wait(); ab = one.link(a, b); });
    std::thread t2([&] { both.arrive_and_wait(); ba = two.link(b, a); });
    t1.join();
    t2.join();
    // Exactly one side performs the merge, and both report the same surviving traveler.
    EXPECT_NE(ab.merged, ba.merged) << round;
    EXPECT_EQ(ab.traveler_id, ba.traveler_id) << round;
  }
  // No identity or profile may point at a traveler that a merge removed.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM identities WHERE traveler_id NOT IN "
                   "(SELECT id FROM travelers)"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM profiles WHERE traveler_id NOT IN "
                   "(SELECT id FROM travelers)"), 0);
}

// Records an ask with a fresh answer id and a fixed harmony of 0.25. It returns the insight so the
// test can sign and rate its answer id.
sg::AskInsight ask_row(sg::Insights& ins, const std::string& user, const std::string& question,
                       uint32_t reasons = 0, std::vector<std::string> scrolls = {}) {
  sg::AskInsight a;
  a.answer_id = ins.new_answer_id();
  a.user_id = user;
  a.question = question;
  a.reasons = reasons;
  a.harmony = 0.25;
  a.scrolls = std::move(scrolls);
  ins.record_ask(a);
  return a;
}

// Collects every row the scan callback hands over, then sorts by ts so tests can index rows in the
// order they were recorded.
std::vector<sg::AskRecord> scanned(sg::Insights& ins, bool unanswered_only, double since = 0.0) {
  std::vector<sg::AskRecord> out;
  ins.scan(since, unanswered_only, [&](sg::AskRecord&& r) { out.push_back(std::move(r)); });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
  return out;
}

TEST_P(Backends, InsightsKeepOneKeyAndRateOnlyWithTheAnswersToken) {
  auto first = new_insights();
  auto second = new_insights();  // a replica starting later reads the key the first stored
  const sg::AskInsight a = ask_row(*first, "t-1", "Who built the Heron Bridge?", 0, {"RIVO_L001", "RIVO_L002"});
  const std::string token = first->token_for(a.answer_id);
  EXPECT_EQ(second->token_for(a.answer_id), token);
  // The token is the hex HMAC-SHA256 of the answer id, keyed by the secret in insight_key. Any
  // instance that reads that row signs identically.
  EXPECT_EQ(token, sg::hmac_sha256_hex(scalar("SELECT secret FROM insight_key").get<std::string>(), a.answer_id));

  std::string head16;
  // Parses the token's first 32 hex digits into 16 raw bytes, the short form that record_feedback
  // accepts.
  for (size_t i = 0; i < 32; i += 2) head16 += static_cast<char>(std::stoi(token.substr(i, 2), nullptr, 16));
  using sg::FeedbackOutcome;
  // The one accepted rating, the Down, runs last, so each earlier case is checked against an ask
  // that has no rating yet.
  struct Case {
    const char* what;
    std::function<FeedbackOutcome()> rate;
    FeedbackOutcome want;
  } cases[] = {
      {"truncated token", [&] { return second->rate(a.answer_id, token.substr(0, 63), sg::Rating::Up); }, FeedbackOutcome::BadToken},
      {"another answer's token", [&] { return second->rate(a.answer_id, second->token_for(second->new_answer_id()), sg::Rating::Up); }, FeedbackOutcome::BadToken},
      {"upper-case id", [&] { return second->rate(sg::text::upper(a.answer_id), token, sg::Rating::Up); }, FeedbackOutcome::BadToken},
      {"prefix of the wrong length", [&] { return second->record_feedback(a.answer_id, head16.substr(0, 15), sg::Rating::Up); }, FeedbackOutcome::BadToken},
      {"a signed id never stored", [&] { std::string id = second->new_answer_id(); return second->rate(id, second->token_for(id), sg::Rating::Up); }, FeedbackOutcome::Unknown},
      {"down, full token", [&] { return second->rate(a.answer_id, token, sg::Rating::Down, std::string("wrong bridge")); }, FeedbackOutcome::Recorded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.rate(), c.want);
  }
  // A Down is stored in insight_asks as -1.
  EXPECT_EQ(scalar("SELECT rating FROM insight_asks"), -1);
  auto rows_now = scanned(*first, true);
  ASSERT_EQ(rows_now.size(), 1u);
  // The rated-down ask is a gap in the unanswered scan. Its key is the group key of the question.
  EXPECT_EQ(rows_now[0].reasons, sg::kReasonRatedDown);
  EXPECT_EQ(rows_now[0].key, "bridge built heron");
  EXPECT_EQ(rows_now[0].scrolls, (std::vector<std::string>{"RIVO_L001", "RIVO_L002"}));

  // The button's 16 bytes replace the thumbs down, and the answer is no gap any more.
  EXPECT_EQ(first->record_feedback(a.answer_id, head16, sg::Rating::Up), FeedbackOutcome::Recorded);
  // After the Up, the unanswered-only scan has no row left.
  EXPECT_TRUE(scanned(*first, true).empty());
  // answer_feedback holds one row, now "up", and the Down's comment is gone.
  EXPECT_EQ(rows("SELECT rating, comment FROM answer_feedback"), (std::vector<Json>{Json::array({"up", nullptr})}));
}

TEST_P(Backends, InsightRowsCutTheQuestionAddReasonsAndGoWithTheirTraveler) {
  auto ins = new_insights();
  // 600 'q', a space and "é" make 603 characters, which the stored question cuts to
  // kInsightQuestionMax.
  const sg::AskInsight long_one = ask_row(*ins, "t-1", std::string(600, 'q') + " é", sg::kReasonMiss);
  const sg::AskInsight kept = ask_row(*ins, "t-2", "Tides?");
  ins->add_reason(long_one.answer_id, sg::kReasonModelFailed);
  EXPECT_EQ(ins->rate(long_one.answer_id, ins->token_for(long_one.answer_id), sg::Rating::Down), sg::FeedbackOutcome::Recorded);

  auto all = scanned(*ins, false);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(sg::text::length(all[0].question), sg::kInsightQuestionMax);
  // Reason bits accumulate by OR: Miss is given when the ask is recorded, ModelFailed by
  // add_reason, and RatedDown by the rating.
  EXPECT_EQ(all[0].reasons, sg::kReasonMiss | sg::kReasonModelFailed | sg::kReasonRatedDown);
  EXPECT_EQ(all[0].harmony, 0.25);
  EXPECT_EQ(all[1].reasons, 0u);
  EXPECT_TRUE(scanned(*ins, false, all[1].ts + 1.0).empty());  // the period starts after both

  // One ask row of t-1 is removed, together with its feedback row.
  EXPECT_EQ(ins->forget_traveler("t-1"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM answer_feedback"), 0);
  EXPECT_EQ(rows("SELECT user_id FROM insight_asks"), (std::vector<Json>{Json::array({"t-2"})}));
  // With its ask gone, a correctly signed rating finds no answer.
  EXPECT_EQ(ins->rate(long_one.answer_id, ins->token_for(long_one.answer_id), sg::Rating::Up), sg::FeedbackOutcome::Unknown);
  (void)kept;
}

// The name generator uses the parameter, so each test appears once per back end, named by "sqlite"
// or "postgresql".
INSTANTIATE_TEST_SUITE_P(Records, Backends, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// PostgreSQL only: a table locked far longer than the SQLite files' busy time-out fails the
// statement after that time-out, as a busy file does, instead of holding the caller.
TEST(RecordsOnPostgres, ALockedTableFailsTheStatementAfterTheLockTimeout) {
  SG_PG_SERVER_OR_SKIP(pg);
  sg::EnhancedConfig cfg;
  cfg.DATABASE_URL = pg->new_database();
  sg::Ledger ledger(cfg);
  sg::Memory memory(cfg);
  {
    auto c = sg::records::shared_pool(cfg.DATABASE_URL)->lease();
    // Connections leased from the shared pool carry a 5 s lock_timeout and a 30 s
    // statement_timeout.
    EXPECT_EQ(c->run("SHOW lock_timeout").text(0, 0), "5s");
    EXPECT_EQ(c->run("SHOW statement_timeout").text(0, 0), "30s");
  }
  // Carries the holder's backend pid once the lock is held. The main thread waits on it, so no
  // write starts before the lock is taken.
  std::promise<std::string> locked;
  std::thread holder([&] {
    sg::pg::Conn c(cfg.DATABASE_URL);
    try {
      // Both tables are locked in one transaction: the ledger writes to runs, and the memory to
      // user_memory.
      c.exec("BEGIN; LOCK TABLE runs, user_memory IN ACCESS EXCLUSIVE MODE");
      locked.set_value(c.run("SELECT pg_backend_pid()::text").text(0, 0));
      c.exec("SELECT pg_sleep(15)");  // ended early below, once the test has seen enough
    } catch (const sg::pg::PgError&) {
    }
  });
  const std::string pid = locked.get_future().get();
  const Json ctx = run_context("t-1", "sage", 0.5);
  const std::pair<const char*, std::function<void()>> waits[] = {
      {"ledger", [&] { ledger.log(ctx); }},
      {"memory", [&] { memory.update_after_run("t-1", "q", "a", 0.5); }},
  };
  // Each write must throw PgError with SQLSTATE 55P03 once lock_timeout passes, not block for the
  // holder's 15 s sleep.
  for (const auto& [what, wait] : waits) {
    try {
      wait();
      ADD_FAILURE() << what << " wrote through the lock";
    } catch (const sg::pg::PgError& e) {
      EXPECT_EQ(e.sqlstate, "55P03") << what << ": " << e.what();  // lock_not_available
    }
  }
  // Terminating the holder's backend ends its sleep. The PgError this raises is caught inside the
  // thread, so the join returns.
  sg::pg::Conn(pg->url()).run("SELECT pg_terminate_backend($1::int)", pid);
  holder.join();
  EXPECT_GE(ledger.log(ctx), 1);  // the connections that gave up still serve
}

// PostgreSQL only: what a replica does when the server is not there.
TEST(RecordsOnPostgres, AnUnreachableServerStopsTheStartWithTheUrlMasked) {
  sg::EnhancedConfig cfg;
  // The host is a socket directory that does not exist, so the connection cannot be made.
  cfg.DATABASE_URL = "postgresql://sg:Hidden-Pass@/records?host=/nonexistent-sg-pg";
  try {
    sg::Ledger ledger(cfg);
    ADD_FAILURE() << "started on " << ledger.backend();
  } catch (const sg::StartError& e) {
    const std::string msg = e.what();
    // The message must begin with this prefix, with the password shown as ***.
    EXPECT_EQ(msg.rfind("DATABASE_URL: cannot connect to postgresql://sg:***@/records", 0), 0u)
        << msg;
    EXPECT_EQ(msg.find("Hidden"), std::string::npos) << msg;
  }
  cfg.DATABASE_URL = "mysql://sg:Hidden-Pass@db/records";
  // A URL with a mysql scheme also stops construction, here of Memory, with StartError.
  EXPECT_THROW(sg::Memory{cfg}, sg::StartError);
}

}  // namespace both_backends
