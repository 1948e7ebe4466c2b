/*
 * Tests for RunCtx and the record shapes it carries. to_dict is expected to list the declared
 * fields in a fixed order, even when unset, followed by extra keys added with set in the order
 * each was first set. The returned map is a copy, and the constructor rejects a non-object user or
 * a non-text query. RetrievalChunk is checked for its serialised key order and a round trip
 * through from_json.
 */
#include "core/run_ctx.h"

#include <gtest/gtest.h>

#include "util/json.h"

using sg::Json;

TEST(RunCtx, MapFormKeepsDeclaredThenExtraOrder) {
  sg::RunCtx a(Json{{"id", "t1"}, {"token", "x"}, {"profile", Json::object()}}, "q");
  a.set("temporal_context", Json::object());
  a.set("provenance", Json::array());
  // Setting an existing extra key replaces its value but leaves it where it was first placed.
  a.set("temporal_context", Json{{"k", 1}});  // keeps its first place
  a.retrieval = Json::array();
  Json d = a.to_dict();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // Fields never assigned still appear; metrics stays null.
  EXPECT_EQ(keys, (std::vector<std::string>{"user", "query", "intent", "refined_query", "retrieval",
                                            "draft", "harmony", "final", "metrics",
                                            "temporal_context", "provenance"}));
  EXPECT_TRUE(d["metrics"].is_null());
  EXPECT_TRUE(d["retrieval"].is_array());
  EXPECT_EQ(d["temporal_context"]["k"], 1);

  // Setting the same two extras in the reverse order puts temporal_context last, so extras follow
  // set order, not a fixed list.
  sg::RunCtx b(Json::object(), "q");
  b.set("provenance", Json::array());
  b.set("temporal_context", Json::object());
  Json e = b.to_dict();
  EXPECT_EQ(std::prev(e.end()).key(), "temporal_context");
}

TEST(RunCtx, MapFormIsACopyAndConstructionValidates) {
  sg::RunCtx c(Json::object(), "q");
  c.draft = Json{{"text", "t"}, {"trace", sg::DraftTrace{}.to_json()}};
  Json d = c.to_dict();
  // Editing the returned map must not reach the stored draft.
  d["draft"]["text"] = "changed";
  EXPECT_EQ(c.draft["text"], "t");
  // A default DraftTrace serialises to empty graph_stats and chosen_paths with used and dropped
  // null, using ", " and ": " separators.
  EXPECT_EQ(sg::json::dump(c.to_dict()["draft"]["trace"]),
            "{\"graph_stats\": {}, \"chosen_paths\": [], \"used\": null, \"dropped\": null}");
  // An array user and a number query each throw invalid_argument from the constructor.
  EXPECT_THROW(sg::RunCtx(Json::array(), "q"), std::invalid_argument);
  EXPECT_THROW(sg::RunCtx(Json::object(), 5), std::invalid_argument);
}

TEST(RecordShapes, RetrievalChunkKeysInOrder) {
  sg::RetrievalChunk c;
  c.doc_id = "SYNTH://echo";
  c.span = {0, 3};
  c.epoch = "E?";
  c.score = 0.5;
  c.symbols = {"\U0001FA9E"};
  c.text = "abc";
  // ts, never assigned, is written as 0.0 between span and epoch.
  EXPECT_EQ(sg::json::dump(c.to_json()),
            "{\"doc_id\": \"SYNTH://echo\", \"span\": [0, 3], \"ts\": 0.0, \"epoch\": \"E?\", "
            "\"score\": 0.5, \"symbols\": [\"\U0001FA9E\"], \"text\": \"abc\"}");
  auto back = sg::RetrievalChunk::from_json(c.to_json());
  EXPECT_EQ(back.text, "abc");
  EXPECT_EQ(back.span.second, 3);
}
