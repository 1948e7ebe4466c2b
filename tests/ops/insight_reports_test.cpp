// The insight reports over hand-made asks: grouping, ranking, labels and examples, reasons,
// ratings, cited and never-cited scrolls, limits, and the CSV form.
#include <gtest/gtest.h>

#include "ops/insight_reports.h"

namespace {

using sg::AskRecord;
using sg::Json;
using sg::ops::GroupReport;
using sg::ops::ScrollReport;

// Builds an AskRecord. By default it has no reasons, a rating of 0, no cited scrolls and a harmony
// of 0.5.
AskRecord asked(const std::string& key, const std::string& question, const std::string& user, double ts,
                uint32_t reasons = 0, int rating = 0, std::vector<std::string> scrolls = {}, double harmony = 0.5) {
  AskRecord r;
  r.key = key;
  r.question = question;
  r.user_id = user;
  r.ts = ts;
  r.reasons = reasons;
  r.rating = rating;
  r.scrolls = std::move(scrolls);
  r.harmony = harmony;
  return r;
}

TEST(GroupReport, GapsRankGroupsAndSumUpEachOne) {
  GroupReport report(true);
  // Tides: four asks by three travelers, the label the most frequent phrasing.
  report.add(asked("tides", "Tides?", "t1", 100, sg::kReasonMiss, 0, {"RIVO_B"}));
  report.add(asked("tides", "what are tides", "t2", 300, sg::kReasonMiss | sg::kReasonLowHarmony, 0, {"RIVO_A", "RIVO_B"}));
  report.add(asked("tides", "what are tides", "t2", 200, sg::kReasonRatedDown, -1, {"RIVO_A"}));
  report.add(asked("tides", "TIDES", "t3", 50, sg::kReasonMiss));
  report.add(asked("tides", "tides, please", "t3", 60, sg::kReasonMiss));
  // Two groups of one ask: the more recent ranks first.
  report.add(asked("moon", "moon?", "t1", 10, sg::kReasonModelFailed));
  report.add(asked("weir", "weir?", "t1", 20, sg::kReasonModelFailed));

  // At most two groups. Tides ranks first with five asks. Of the two single-ask groups, weir (ts
  // 20) is more recent than moon (ts 10), so moon is cut.
  const Json gaps = report.gaps(30, 2);
  EXPECT_EQ(gaps["days"], 30);
  ASSERT_EQ(gaps["groups"].size(), 2u);
  const Json& tides = gaps["groups"][0];
  EXPECT_EQ(tides["key"], "tides");
  EXPECT_EQ(tides["label"], "what are tides");
  EXPECT_EQ(tides["count"], 5);
  // Three distinct user ids: t1, t2 and t3.
  EXPECT_EQ(tides["askers"], 3);
  // The smallest and largest ts among the group's asks: 50 and 300.
  EXPECT_EQ(tides["first_seen"], 50.0);
  EXPECT_EQ(tides["last_seen"], 300.0);
  // The label first, then ties by text; at most three.
  EXPECT_EQ(tides["examples"], Json::parse(R"(["what are tides", "TIDES", "Tides?"])"));
  // Counted per reason bit, so the ask with miss and low harmony adds to both: four asks carry
  // kReasonMiss. All four reason keys appear, zeros included.
  EXPECT_EQ(tides["reasons"], Json::parse(R"({"miss": 4, "low_harmony": 1, "model_failed": 0, "rated_down": 1})"));
  // RIVO_A and RIVO_B are each cited by two asks, and the tie is broken by name.
  EXPECT_EQ(tides["scrolls"], Json::parse(R"([{"name": "RIVO_A", "count": 2}, {"name": "RIVO_B", "count": 2}])"));
  EXPECT_EQ(gaps["groups"][1]["key"], "weir");
  // A large limit returns all three groups.
  EXPECT_TRUE(report.gaps(30, 500)["groups"].size() == 3);
}

TEST(GroupReport, TopAveragesHarmonyAndCountsThumbs) {
  GroupReport report(false);
  report.add(asked("weir", "weir?", "t1", 1, 0, 1, {}, 0.75));
  report.add(asked("weir", "weir?", "t2", 2, sg::kReasonRatedDown, -1, {}, 0.25));
  report.add(asked("weir", "weir?", "t3", 3, 0, 0, {}, 0.5));
  report.add(asked("", "who is it?", "t1", 4));  // only stop words: one group of its own
  const Json top = report.top(7, 50);
  ASSERT_EQ(top["groups"].size(), 2u);
  // harmony_avg is (0.75+0.25+0.5)/3 = 0.5. up counts the rating of 1 and down the rating of -1;
  // the rating of 0 counts in neither.
  EXPECT_EQ(top["groups"][0], Json::parse(R"({"key": "weir", "label": "weir?", "count": 3, "harmony_avg": 0.5, "up": 1, "down": 1})"));
  EXPECT_EQ(top["groups"][1]["label"], "who is it?");
}

TEST(ScrollReport, CitedWithTheirThumbsAndTheRestNeverCited) {
  ScrollReport report;
  report.add(asked("a", "a", "t1", 1, 0, 1, {"RIVO_B", "GONE"}));
  report.add(asked("b", "b", "t1", 2, 0, -1, {"RIVO_B"}));
  report.add(asked("c", "c", "t1", 3, 0, 0, {"RIVO_A"}));
  const std::vector<std::pair<std::string, std::string>> indexed = {
      {"RIVO_A", "Alpha"}, {"RIVO_B", "Beta"}, {"RIVO_C", "Gamma"}, {"RIVO_D", "Delta"}};

  // Cited scrolls rank by citations, with ties broken by name, so GONE precedes RIVO_A. GONE is
  // not in the index and gets an empty title. Thumbs come from the ratings of the asks that cite
  // each scroll.
  const Json all = report.report(30, 50, indexed);
  EXPECT_EQ(all["scrolls"], Json::parse(R"([
      {"name": "RIVO_B", "title": "Beta", "cited": 2, "up": 1, "down": 1},
      {"name": "GONE", "title": "", "cited": 1, "up": 1, "down": 0},
      {"name": "RIVO_A", "title": "Alpha", "cited": 1, "up": 0, "down": 0}])"));
  // Indexed scrolls with no citation, in index order.
  EXPECT_EQ(all["never_cited"], Json::parse(R"([{"name": "RIVO_C", "title": "Gamma"}, {"name": "RIVO_D", "title": "Delta"}])"));

  // The limit cuts each of the two lists on its own.
  const Json cut = report.report(30, 1, indexed);
  EXPECT_EQ(cut["scrolls"].size(), 1u);
  EXPECT_EQ(cut["never_cited"].size(), 1u);
}

TEST(InsightCsv, HeaderRowThenQuotedCellsWhereNeeded) {
  GroupReport report(true);
  report.add(asked("k", "Say \"hi\", then\nleave", "t1", 1.5, sg::kReasonMiss, 0, {"RIVO_A"}));
  // Rows end in CRLF. A cell holding a quote, comma or newline is wrapped in quotes with its inner
  // quotes doubled. The scrolls cell is written as "name (count)".
  EXPECT_EQ(sg::ops::gaps_csv(report.gaps(30, 50)),
            "key,label,count,askers,first_seen,last_seen,examples,miss,low_harmony,model_failed,rated_down,scrolls\r\n"
            "k,\"Say \"\"hi\"\", then\nleave\",1,1,1.5,1.5,\"Say \"\"hi\"\", then\nleave\",1,0,0,0,RIVO_A (1)\r\n");
  // The 38 characters cover the 35-character header, its CRLF and the first row's key.
  EXPECT_EQ(sg::ops::top_csv(report.top(30, 50)).substr(0, 38), "key,label,count,harmony_avg,up,down\r\nk");

  ScrollReport scrolls;
  // With no asks, the never-cited scroll is still written as a row with zero counts, and its title
  // is quoted because of its comma.
  EXPECT_EQ(sg::ops::scrolls_csv(scrolls.report(30, 50, {{"RIVO_A", "Alpha, first"}})),
            "name,title,cited,up,down\r\nRIVO_A,\"Alpha, first\",0,0,0\r\n");
}

}  // namespace
