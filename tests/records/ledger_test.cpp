/*
 * Tests the run ledger over SQLite. The tests cover a fresh database's summary and schema, and how
 * log turns a run context into one row of the runs table, with cuts, defaults and a rejected
 * harmony. They also cover what query_semantic matches, the fall-back to an in-memory backend when
 * the file cannot be opened, and distinct ids under concurrent logging. Each test builds its own
 * Ledger on the fixture's db_ path. The rectest helpers then read the rows back over their own
 * connection, so the assertions check the stored columns rather than the ledger's own view of
 * them.
 */
#include "records/ledger.h"

#include <thread>

#include <gtest/gtest.h>

#include "records_fixture.h"
#include "util/text.h"

namespace {

using rectest::RecordsTest;
using sg::Json;

// Builds n copies of s, to make strings that cross the ledger's length cuts; repeat("é", 5000) is
// 5000 characters but 10000 bytes of UTF-8.
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A full run context in the key order the ledger gets it. The sage text becomes the stored answer,
// the two retrieval entries give retrieval_count 2, and harmony defaults to 0.8. Tests change
// single keys of the returned map to vary one column at a time.
Json run_ctx(Json user, std::string sage, double harmony = 0.8) {
  Json ctx = Json::object();
  ctx["user"] = std::move(user);
  ctx["query"] = "What is the Pond?";
  ctx["intent"] = "define";
  ctx["refined_query"] = "pond meaning";
  ctx["retrieval"] = Json::array({Json{{"doc_id", "RIVO_L025"}}, Json{{"doc_id", "RIVO_L028"}}});
  ctx["draft"] = nullptr;
  ctx["harmony"] = harmony;
  ctx["final"] = Json{{"novice", "n"}, {"sage", std::move(sage)}, {"guiding_question", "Why?"},
                      {"sources", Json::array({"RIVO_L025"})}};
  ctx["metrics"] = nullptr;
  return ctx;
}

class LedgerTest : public RecordsTest {};

TEST_F(LedgerTest, FreshDatabaseSummary) {
  sg::Ledger ledger(sg::EnhancedConfig{}, db_);
  EXPECT_EQ(ledger.backend(), "sqlite");
  // The summary is compared as dumped text, so key order and the 0.0 spelling of empty averages
  // and times are part of what is checked; db_path echoes the path given to the constructor.
  EXPECT_EQ(sg::json::dump(ledger.summary()),
            "{\"count\": 0, \"harmony_avg\": 0.0, \"last_ts\": 0.0, \"db_path\": \"" + db_ +
                "\", \"backend\": \"sqlite\"}");
}

TEST_F(LedgerTest, SchemaIndexesAndWriteAheadJournal) {
  sg::Ledger ledger(sg::EnhancedConfig{}, db_);
  auto idx = rectest::rows(db_,
                           "SELECT name FROM sqlite_master WHERE type = 'index' AND "
                           "tbl_name = 'runs' AND sql IS NOT NULL ORDER BY name");
  // The filter sql IS NOT NULL leaves out SQLite's automatic indexes, which have no SQL text, so
  // only the three named indexes count; ORDER BY name fixes the order checked below.
  ASSERT_EQ(idx.size(), 3u);
  EXPECT_EQ(idx[0][0], "idx_runs_text");
  EXPECT_EQ(idx[1][0], "idx_runs_ts");
  EXPECT_EQ(idx[2][0], "idx_runs_user");
  // The journal mode is read over a separate connection; write-ahead mode is kept in the file
  // itself, so this shows the ledger switched it on.
  EXPECT_EQ(rectest::scalar(db_, "PRAGMA journal_mode"), "wal");
}

TEST_F(LedgerTest, LogStoresTheColumnsOfTheContext) {
  sg::Ledger ledger(sg::EnhancedConfig{}, db_);
  Json ctx = run_ctx(Json{{"id", "t-1"}, {"token", "tok"}, {"profile", Json::object()}},
                     "Stillness — é");
  EXPECT_EQ(ledger.log(ctx), 1);
  auto r = rectest::rows(db_,
                         "SELECT user_id, intent, refined_query, harmony, answer, "
                         "retrieval_count, final_json, ctx_json, ts FROM runs");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], "t-1");
  EXPECT_EQ(r[0][1], "define");
  EXPECT_EQ(r[0][2], "pond meaning");
  EXPECT_DOUBLE_EQ(r[0][3].get<double>(), 0.8);
  EXPECT_EQ(r[0][4], "Stillness — é");
  // retrieval_count is the length of the retrieval array (two entries), not of the final map's
  // sources list (one entry).
  EXPECT_EQ(r[0][5], 2);
  EXPECT_EQ(r[0][6], "{\"novice\": \"n\", \"sage\": \"Stillness — é\", \"guiding_question\": "
                     "\"Why?\", \"sources\": [\"RIVO_L025\"]}");
  EXPECT_EQ(r[0][7], sg::json::dump(ctx));  // whole map, key order kept, non-ASCII as is
  // Checks that a seconds-since-epoch wall-clock time was stored, not zero.
  EXPECT_GT(r[0][8].get<double>(), 1.7e9);
}

TEST_F(LedgerTest, LogCutsAndDefaults) {
  struct Case {
    const char* name;
    Json ctx;
    std::string user_id, intent, answer, final_json;
    double harmony;
    int64_t retrieval_count;
  };
  // The answer is 5000 characters and the expected column holds 4000 of them, so the cut counts
  // characters, not bytes.
  const std::string long_answer = repeat("é", 5000);
  // A plain string user is stored as the user_id as it is; with no final map the answer is empty
  // and final_json is {}.
  Json no_final = Json{{"user", "abc"}, {"query", "q"}};
  // The user id of 250 characters is cut to 200, and the intent of 150 two-byte characters is cut
  // to 100. A null harmony is stored as 0.0, an empty retrieval gives count 0, and an empty sage
  // falls back to the novice text.
  Json novice_only = Json{{"user", Json{{"id", repeat("u", 250)}}},
                          {"intent", repeat("ñ", 150)},
                          {"harmony", nullptr},
                          {"retrieval", Json::array()},
                          {"final", Json{{"sage", ""}, {"novice", "plain"}}}};
  const std::vector<Case> cases = {
      {"long answer", run_ctx(Json{{"id", "t"}}, long_answer), "t", "define",
       repeat("é", 4000), "", 0.8, 2},
      {"plain user, no final", no_final, "abc", "", "", "{}", 0.0, 0},
      {"novice fallback and cuts", novice_only, repeat("u", 200), repeat("ñ", 100), "plain",
       "{\"sage\": \"\", \"novice\": \"plain\"}", 0.0, 0},
  };
  sg::Ledger ledger(sg::EnhancedConfig{}, db_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = ledger.log(c.ctx);
    auto r = rectest::rows(db_, "SELECT user_id, intent, answer, final_json, harmony, "
                                "retrieval_count FROM runs WHERE id = " + std::to_string(id));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][0], c.user_id);
    EXPECT_EQ(r[0][1], c.intent);
    EXPECT_EQ(r[0][2], c.answer);
    // An empty expected final_json skips the check for the long-answer case, whose final map is
    // checked after the loop.
    if (!c.final_json.empty()) {
      EXPECT_EQ(r[0][3], c.final_json);
    }
    EXPECT_DOUBLE_EQ(r[0][4].get<double>(), c.harmony);
    EXPECT_EQ(r[0][5], c.retrieval_count);
  }
  // The answer column is cut; the stored final map is not.
  auto fj = rectest::scalar(db_, "SELECT final_json FROM runs WHERE id = 1").get<std::string>();
  EXPECT_TRUE(sg::text::contains(fj, long_answer));
}

TEST_F(LedgerTest, LogRejectsAHarmonyThatIsNotANumber) {
  sg::Ledger ledger(sg::EnhancedConfig{}, db_);
  Json ctx = run_ctx(Json{{"id", "t"}}, "x");
  ctx["harmony"] = "high";
  EXPECT_ANY_THROW(ledger.log(ctx));
  // The bad harmony throws before any insert, so no partial row is left.
  EXPECT_EQ(rectest::scalar(db_, "SELECT COUNT(*) FROM runs"), 0);
}

TEST_F(LedgerTest, SqliteSearchCoversAnswerAndRefinedQueryOnly) {
  sg::Ledger ledger(sg::EnhancedConfig{}, db_);
  Json a = run_ctx(Json{{"id", "t1"}}, "The Lotus opens " + repeat("x", 300));
  Json b = run_ctx(Json{{"id", "t2"}}, "Quiet water", 0.4);
  b["refined_query"] = "LOTUS pond";
  Json c = run_ctx(Json{{"id", "t3"}}, "Étang");
  c["query"] = "lotus only in the question";
  c["refined_query"] = "nothing";
  ledger.log(a);
  ledger.log(b);
  ledger.log(c);

  // A query of only spaces matches nothing; the query "  lotus " below is trimmed before matching.
  EXPECT_TRUE(ledger.query_semantic("   ").empty());
  auto hits = ledger.query_semantic("  lotus ");
  // a matches on its answer, and b matches on its refined query "LOTUS pond" despite the case; c
  // has the word only in its question.
  ASSERT_EQ(hits.size(), 2u);  // the question is not searched
  EXPECT_EQ(hits[0]["id"], 2);  // newest first
  EXPECT_EQ(hits[1]["id"], 1);
  EXPECT_EQ(hits[0]["user_id"], "t2");
  EXPECT_EQ(hits[0]["intent"], "define");
  EXPECT_DOUBLE_EQ(hits[0]["harmony"].get<double>(), 0.4);
  // a's answer is 316 characters, and its snippet is cut to 240.
  EXPECT_EQ(sg::text::length(hits[1]["snippet"].get<std::string>()), 240u);
  std::vector<std::string> keys;
  for (auto it = hits[0].begin(); it != hits[0].end(); ++it) keys.push_back(it.key());
  // Hit maps keep this key order.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "ts", "user_id", "intent", "harmony", "snippet"}));

  EXPECT_EQ(ledger.query_semantic("étang").size(), 0u);  // LIKE folds ASCII letters only
  EXPECT_EQ(ledger.query_semantic("Étang").size(), 1u);
  // % matches every row, and the limit of 2 keeps the newest two, ids 3 and 2.
  auto all = ledger.query_semantic("%", 2);  // the text's own % is a wildcard
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["id"], 3);
  EXPECT_EQ(all[1]["id"], 2);
}

TEST_F(LedgerTest, FallsBackToMemoryWhenTheFileCannotBeOpened) {
  sg::Ledger ledger(sg::EnhancedConfig{}, rectest::unopenable_path());
  EXPECT_EQ(ledger.backend(), "memory");
  EXPECT_EQ(sg::json::dump(ledger.summary()),
            "{\"count\": 0, \"harmony_avg\": 0.0, \"last_ts\": 0.0, \"db_path\": \":memory:\", "
            "\"backend\": \"memory\"}");

  Json a = run_ctx(Json{{"id", "t1"}}, "Quiet water", 0.9);
  Json b = run_ctx(Json{{"id", "t2"}}, "Still pond", 0.0);
  b["query"] = "Where is the ÉTANG?";
  b.erase("harmony");
  EXPECT_EQ(ledger.log(a), 1);
  EXPECT_EQ(ledger.log(b), 2);

  auto s = ledger.summary();
  EXPECT_EQ(s["count"], 2);
  // (0.9 + 0) / 2 = 0.45.
  EXPECT_DOUBLE_EQ(s["harmony_avg"].get<double>(), 0.45);  // absent harmony counts as 0
  EXPECT_GT(s["last_ts"].get<double>(), 1.7e9);

  // The whole context is searched, ignoring the case of every letter.
  auto hits = ledger.query_semantic("étang");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["id"], 2);
  EXPECT_EQ(hits[0]["user_id"], "t2");
  // The missing harmony counted as 0 in the summary, but the hit reports it as null.
  EXPECT_TRUE(hits[0]["harmony"].is_null());
  // The match came from the question, yet the snippet is the sage answer.
  EXPECT_EQ(hits[0]["snippet"], "Still pond");
  EXPECT_EQ(ledger.query_semantic("T1").size(), 1u);  // the user map is searched too
  // "define" is the intent of both contexts; the limit of 1 caps the hits at one.
  EXPECT_EQ(ledger.query_semantic("define", 1).size(), 1u);
  EXPECT_TRUE(ledger.query_semantic("").empty());
}

TEST_F(LedgerTest, ConcurrentLogsGetDistinctIds) {
  sg::Ledger ledger(sg::EnhancedConfig{}, db_);
  // Four threads log 25 runs each into one shared Ledger; after sorting, the ids must be exactly 1
  // to 100, with no gaps and no repeats.
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  std::vector<std::vector<int64_t>> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread pushes only into its own ids[t], so the vectors need no lock; only the ledger
      // is shared.
      for (int i = 0; i < kEach; ++i) ids[t].push_back(ledger.log(run_ctx(Json{{"id", "c"}}, "a")));
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int64_t> all;
  for (auto& v : ids) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{kThreads * kEach});
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], static_cast<int64_t>(i + 1));
}

}  // namespace
