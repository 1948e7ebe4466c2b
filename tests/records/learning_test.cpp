/*
 * Tests Learning's journal on a SQLite file from the RecordsTest fixture. commit derives tags from
 * harmony, answer length, retrieval count, refined query and intent, and stores a memo of query
 * tokens, guiding question and sources. self_refine summarises the newest rows. ctx_with builds
 * the contexts, and column reads one text column by id. Several tests rewrite rows with
 * rectest::exec, to order timestamps or to plant undecodable values, before taking a snapshot. The
 * last test uses a path that cannot be opened and checks the in-memory fallback.
 */
#include "records/learning.h"

#include <gtest/gtest.h>

#include "records_fixture.h"

namespace {

using rectest::RecordsTest;
using sg::Json;

// The answer is answer_len copies of 'a', and the retrieval list holds `retrieval` identical
// entries. Only these and harmony, refined query and intent vary.
Json ctx_with(double harmony, size_t answer_len, size_t retrieval, const std::string& refined,
              const std::string& intent) {
  Json retrieval_list = Json::array();
  for (size_t i = 0; i < retrieval; ++i) retrieval_list.push_back(Json{{"doc_id", "RIVO_L025"}});
  Json ctx = Json::object();
  ctx["user"] = Json{{"id", "t-1"}, {"token", "tok"}, {"profile", Json::object()}};
  ctx["query"] = "q";
  ctx["intent"] = intent;
  ctx["refined_query"] = refined;
  ctx["retrieval"] = std::move(retrieval_list);
  ctx["harmony"] = harmony;
  ctx["final"] = Json{{"novice", "n"}, {"sage", std::string(answer_len, 'a')},
                      {"guiding_question", "What stirs?"}, {"sources", Json::array({"RIVO_L025"})}};
  return ctx;
}

class LearningTest : public RecordsTest {
 protected:
  // Reads the column as a string. It is used for the text columns tags_json, memo_json and
  // user_id.
  std::string column(int64_t id, const std::string& col) {
    return rectest::scalar(db_, "SELECT " + col + " FROM learnings WHERE id = " +
                                    std::to_string(id))
        .get<std::string>();
  }
};

TEST_F(LearningTest, TagsFollowTheirConditionsInOrder) {
  struct Case {
    double harmony;
    size_t answer_len, retrieval;
    const char* refined;
    const char* intent;
    const char* tags;
  };
  // Tags come in a fixed order: low_harmony (harmony below 0.6), short_answer (answer below 160
  // characters), no_retrieval (empty list), compare (from the refined query), then a tag named by
  // the guide or troubleshoot intent. The second row sits just below both boundaries of the first.
  const Case cases[] = {
      {0.6, 160, 1, "pond", "define", "[]"},  // both boundaries hold no tag
      {0.59, 159, 0, "pond", "define", "[\"low_harmony\", \"short_answer\", \"no_retrieval\"]"},
      {0.9, 200, 3, "Lotus COMPARED to pond", "define", "[\"compare\"]"},
      {0.9, 200, 3, "lotus vs pond", "define", "[\"compare\"]"},
      {0.9, 200, 3, "x versus y", "define", "[]"},
      {0.9, 200, 3, "vs lotus", "define", "[]"},  // " vs " needs a space before it
      {0.9, 200, 3, "path", "guide", "[\"guide\"]"},
      {0.1, 200, 0, "why vs how", "troubleshoot",
       "[\"low_harmony\", \"no_retrieval\", \"compare\", \"troubleshoot\"]"},
  };
  sg::Learning learning(sg::EnhancedConfig{}, db_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refined);
    int64_t id = learning.commit(ctx_with(c.harmony, c.answer_len, c.retrieval, c.refined, c.intent));
    EXPECT_EQ(column(id, "tags_json"), c.tags);
  }
}

TEST_F(LearningTest, CommitStoresTheRecordAndMemo) {
  sg::Learning learning(sg::EnhancedConfig{}, db_);
  // The answer "Résumé" replaces the generated one. It is 6 characters but more bytes, so
  // answer_len shows how length is counted.
  Json ctx = ctx_with(0.75, 0, 2, "How does the Lotus compare vs the Pond?", "compare");
  ctx["final"] = Json{{"sage", "Résumé"}, {"guiding_question", "Où?"},
                      {"sources", Json::array({"RIVO_L025", "RIVO_QA127"})}};
  EXPECT_EQ(learning.commit(ctx, 7), 1);
  auto r = rectest::rows(db_,
                         "SELECT run_id, user_id, intent, harmony, answer_len, retrieval_count, "
                         "tags_json, memo_json FROM learnings");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], 7);
  EXPECT_EQ(r[0][1], "t-1");
  EXPECT_EQ(r[0][2], "compare");
  EXPECT_DOUBLE_EQ(r[0][3].get<double>(), 0.75);
  EXPECT_EQ(r[0][4], 6);  // characters, not bytes
  EXPECT_EQ(r[0][5], 2);
  EXPECT_EQ(r[0][6], "[\"short_answer\", \"compare\"]");
  // q_tokens lower-case the refined query and drop "how", "does" and "the" and the question mark.
  EXPECT_EQ(r[0][7],
            "{\"q_tokens\": [\"lotus\", \"compare\", \"vs\", \"pond\"], \"guiding_question\": "
            "\"Où?\", \"sources\": [\"RIVO_L025\", \"RIVO_QA127\"]}");

  // Without a run id, a final map or a retrieval list.
  Json bare = Json{{"user", Json{{"id", "t-2"}}}, {"query", "q"}, {"refined_query", nullptr}};
  // With harmony absent, harmony is read as 0.0, which gives low_harmony. No final map gives
  // length 0, hence short_answer. No retrieval list gives no_retrieval. A null refined query gives
  // no tokens.
  EXPECT_EQ(learning.commit(bare), 2);
  auto b = rectest::rows(db_, "SELECT run_id, harmony, answer_len, retrieval_count, tags_json, "
                              "memo_json FROM learnings WHERE id = 2");
  EXPECT_TRUE(b[0][0].is_null());
  EXPECT_DOUBLE_EQ(b[0][1].get<double>(), 0.0);
  EXPECT_EQ(b[0][2], 0);
  EXPECT_EQ(b[0][3], 0);
  EXPECT_EQ(b[0][4], "[\"low_harmony\", \"short_answer\", \"no_retrieval\"]");
  EXPECT_EQ(b[0][5], "{\"q_tokens\": [], \"guiding_question\": \"\", \"sources\": []}");
}

TEST_F(LearningTest, QueryTokens) {
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  };
  // Apostrophes and hyphens inside a word are kept. A leading hyphen or quote is dropped, a
  // trailing quote stays, and "the", "of" and "and" are removed.
  const Case cases[] = {
      {"How does the Lotus compare vs the Pond?", {"lotus", "compare", "vs", "pond"}},
      {"Rivo's PATH-finder, rivo's path", {"rivo's", "path-finder", "rivo's", "path"}},
      {"-lead 'quoted' 42nd", {"lead", "quoted'", "42nd"}},
      {"the of and", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sg::journal_tokens(c.text), c.tokens) << c.text;

  // The memo keeps only the first twelve.
  sg::Learning learning(sg::EnhancedConfig{}, db_);
  std::string twenty;
  // "w1 the w2 the … w20 the" loses every "the", which leaves 20 tokens, of which the memo keeps
  // w1 to w12.
  for (int i = 1; i <= 20; ++i) twenty += "w" + std::to_string(i) + " the ";
  int64_t id = learning.commit(ctx_with(0.9, 200, 1, twenty, "define"));
  auto memo = sg::json::parse(column(id, "memo_json"));
  ASSERT_TRUE(memo);
  ASSERT_EQ((*memo)["q_tokens"].size(), 12u);
  EXPECT_EQ((*memo)["q_tokens"][11], "w12");
}

TEST_F(LearningTest, CommitRejectsAUserThatIsNotAMap) {
  sg::Learning learning(sg::EnhancedConfig{}, db_);
  Json ctx = ctx_with(0.9, 200, 1, "q", "define");
  // A string user makes commit throw.
  ctx["user"] = "abc";
  EXPECT_ANY_THROW(learning.commit(ctx));
  ctx.erase("user");
  // Id 1 shows the failed commit inserted nothing. With no user at all, user_id is stored empty.
  EXPECT_EQ(learning.commit(ctx), 1);
  EXPECT_EQ(column(1, "user_id"), "");
}

TEST_F(LearningTest, SnapshotOfAnEmptyJournal) {
  sg::Learning learning(sg::EnhancedConfig{}, db_);
  EXPECT_EQ(sg::json::dump(learning.self_refine()),
            "{\"recent\": 0, \"avg_harmony\": 0.0, \"avg_answer_len\": 0, \"top_tags\": [], "
            "\"note\": \"Use tags to inform retrieval depth/series or synthesis cadence.\"}");
}

TEST_F(LearningTest, SnapshotCountsTagsInFirstMetOrder) {
  sg::Learning learning(sg::EnhancedConfig{}, db_);
  // Oldest to newest; read newest first, short_answer is met before low_harmony.
  for (int i = 0; i < 3; ++i) learning.commit(ctx_with(0.5, 200, 0, "a", "define"));
  for (int i = 0; i < 2; ++i) learning.commit(ctx_with(0.9, 100, 0, "a", "define"));
  learning.commit(ctx_with(0.9, 100, 1, "a", "define"));
  // Setting ts to the id makes the times distinct and ordered, so "newest first" follows the id.
  rectest::exec(db_, "UPDATE learnings SET ts = id");  // distinct, ordered times

  auto s = learning.self_refine();
  EXPECT_EQ(s["recent"], 6);
  EXPECT_EQ(sg::json::dump(s["top_tags"]),
            "[[\"no_retrieval\", 5], [\"short_answer\", 3], [\"low_harmony\", 3]]");
  // A limit of 1 reads only the newest row, a limit of 0 reads none, and any negative limit reads
  // all.
  EXPECT_EQ(sg::json::dump(learning.self_refine(1)["top_tags"]), "[[\"short_answer\", 1]]");
  EXPECT_EQ(learning.self_refine(0)["recent"], 0);
  EXPECT_EQ(learning.self_refine(-1)["recent"], 6);
}

TEST_F(LearningTest, SnapshotAveragesRoundTiesToEvenAndCutLengths) {
  sg::Learning learning(sg::EnhancedConfig{}, db_);
  learning.commit(ctx_with(0.125, 101, 1, "a", "define"));
  learning.commit(ctx_with(0.0, 200, 1, "a", "define"));
  auto s = learning.self_refine();
  // (0.125 + 0.0) / 2 = 0.0625, rounded to three places with the tie going to even.
  EXPECT_EQ(sg::json::dump(s["avg_harmony"]), "0.062");  // 0.0625 halfway, to even
  EXPECT_EQ(s["avg_answer_len"], 150);                    // 150.5 cut toward zero
}

TEST_F(LearningTest, SnapshotSkipsValuesThatDoNotDecode) {
  sg::Learning learning(sg::EnhancedConfig{}, db_);
  learning.commit(ctx_with(0.5, 100, 1, "a", "define"));
  learning.commit(ctx_with(0.5, 300, 1, "a", "define"));
  // Row 2 keeps its place in "recent", but its tags, harmony and length are skipped. The averages
  // and tags therefore come from row 1 alone: 0.5, 100, low_harmony and short_answer.
  rectest::exec(db_, "UPDATE learnings SET tags_json = 'not json', harmony = 'high', "
                     "answer_len = 'long' WHERE id = 2");
  auto s = learning.self_refine();
  EXPECT_EQ(s["recent"], 2);
  EXPECT_EQ(sg::json::dump(s["top_tags"]), "[[\"low_harmony\", 1], [\"short_answer\", 1]]");
  EXPECT_DOUBLE_EQ(s["avg_harmony"].get<double>(), 0.5);
  EXPECT_EQ(s["avg_answer_len"], 100);
}

TEST_F(LearningTest, TopTagsKeepsEight) {
  sg::Learning learning(sg::EnhancedConfig{}, db_);
  learning.commit(ctx_with(0.9, 200, 1, "a", "define"));
  // Ten tags with "i" twice: "i" leads with 2, then a to g follow in first-met order, and "h"
  // falls past the eighth place.
  rectest::exec(db_, "UPDATE learnings SET tags_json = "
                     "'[\"a\", \"b\", \"c\", \"d\", \"e\", \"f\", \"g\", \"h\", \"i\", \"i\"]'");
  EXPECT_EQ(sg::json::dump(learning.self_refine()["top_tags"]),
            "[[\"i\", 2], [\"a\", 1], [\"b\", 1], [\"c\", 1], [\"d\", 1], [\"e\", 1], "
            "[\"f\", 1], [\"g\", 1]]");
}

TEST_F(LearningTest, InMemoryFallback) {
  // The unopenable path makes Learning fall back to memory. Its snapshot has no "note" field.
  sg::Learning learning(sg::EnhancedConfig{}, rectest::unopenable_path());
  EXPECT_EQ(learning.backend(), "memory");
  EXPECT_EQ(sg::json::dump(learning.self_refine()),
            "{\"recent\": 0, \"avg_harmony\": 0.0, \"avg_answer_len\": 0, \"top_tags\": []}");
  EXPECT_EQ(learning.commit(ctx_with(0.2, 10, 0, "a", "define")), 1);
  Json no_harmony = ctx_with(0.0, 21, 0, "a", "define");
  no_harmony.erase("harmony");
  EXPECT_EQ(learning.commit(no_harmony, 1), 2);
  EXPECT_EQ(learning.commit(ctx_with(0.9, 100, 0, "a", "define")), 3);

  // The newest two entries have a missing harmony, read as 0.0, and 0.9, giving 0.45. Their
  // lengths 21 and 100 give 60.5, cut to 60. This snapshot reports no tags.
  EXPECT_EQ(sg::json::dump(learning.self_refine(2)),
            "{\"recent\": 2, \"avg_harmony\": 0.45, \"avg_answer_len\": 60, \"top_tags\": []}");
  EXPECT_EQ(learning.self_refine(0)["recent"], 0);
  EXPECT_EQ(learning.self_refine(-5)["recent"], 3);
  Json bad = ctx_with(0.9, 100, 0, "a", "define");
  bad["user"] = 5;
  // A numeric user is rejected in memory too.
  EXPECT_ANY_THROW(learning.commit(bad));
}

}  // namespace
