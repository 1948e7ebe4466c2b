/*
 * Checks Heartbeat::check, which builds a pulse JSON from the config, an index census and the
 * database path. The tests cover its keys in a fixed order, ledger and learning sections equal to
 * what fresh Ledger and Learning readers report, a latency figure redrawn on each call, and a
 * failing store reported inside its own section. Before each test, the fixture writes two answered
 * runs and indexes two scrolls.
 */
#include "ops/heartbeat.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/records_fixture.h"

namespace sg::ops {
namespace {

// Collects keys in iteration order, so the tests compare key order and not just key sets.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> out;
  for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it.key());
  return out;
}

Json run_ctx(double harmony) {
  Json ctx = Json::object();
  ctx["user"] = Json{{"id", "t-1"}};
  ctx["query"] = "who is rivo";
  ctx["intent"] = "ask";
  ctx["refined_query"] = "who is rivo";
  ctx["retrieval"] = Json::array();
  ctx["harmony"] = harmony;
  ctx["final"] = Json{{"sage", "Rivo is the people."}};
  return ctx;
}

class HeartbeatTest : public ::testing::Test {
 protected:
  // Two answered runs written through the stores the asks use.
  void SetUp() override {
    Ledger ledger(cfg_, db_);
    Learning learning(cfg_, db_);
    // Each harmony value is logged to the ledger and the returned value is committed to learning,
    // giving two runs in each store.
    for (double h : {0.5, 0.7}) learning.commit(run_ctx(h), ledger.log(run_ctx(h)));
    // set_index returns how many documents were indexed.
    ASSERT_EQ(index_.set_index(Json::parse(R"([{"id": "RIVO_L1.md", "text": "a"},
                                               {"id": "RIVO_L2.md", "text": "b"}])")),
              2);
  }

  rectest::TempDir dir_;
  std::string db_ = dir_.file("main.db");
  EnhancedConfig cfg_;
  index::ScrollIndex index_{dir_.file("index.db"), [] { return false; }};
  index::IndexCensus census_{index_};
};

TEST_F(HeartbeatTest, PulseReportsTheRecordsInItsKeyOrder) {
  Heartbeat hb(cfg_, census_, db_);
  Json p = hb.check();
  EXPECT_EQ(keys_of(p), (std::vector<std::string>{"ok", "uptime_sec", "lat_ms", "queue_depth",
                                                  "scrolls_loaded", "ledger", "learning"}));
  EXPECT_EQ(p["ok"], true);
  EXPECT_EQ(p["queue_depth"], 0);
  // Comes from the census over the two indexed scrolls.
  EXPECT_EQ(p["scrolls_loaded"], 2);
  EXPECT_GE(p["uptime_sec"].get<double>(), 0.0);

  Ledger reader(cfg_, db_);
  EXPECT_EQ(p["ledger"], reader.summary());
  EXPECT_EQ(p["ledger"]["count"], 2);
  Learning journal(cfg_, db_);
  // The learning section matches self_refine with 20, which sees both committed runs.
  EXPECT_EQ(p["learning"], journal.self_refine(20));
  EXPECT_EQ(p["learning"]["recent"], 2);
}

TEST_F(HeartbeatTest, LatencyFigureIsDrawnFreshWithinItsRange) {
  Heartbeat hb(cfg_, census_, db_);
  std::vector<double> seen;
  for (int i = 0; i < 50; ++i) {
    const double lat = hb.check()["lat_ms"].get<double>();
    EXPECT_GE(lat, 2.0);
    EXPECT_LE(lat, 5.0);  // a draw just under 5.0 rounds up to it
    // The figure is already rounded to three decimals.
    EXPECT_EQ(lat, round_to(lat, 3));
    seen.push_back(lat);
  }
  std::sort(seen.begin(), seen.end());
  // More than one distinct value among 50 calls shows the figure is drawn on each call and not
  // kept from the first.
  EXPECT_GT(std::unique(seen.begin(), seen.end()) - seen.begin(), 1);
}

TEST_F(HeartbeatTest, FailingStoreGivesItsErrorAndThePulseStillAnswers) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"runs", "ledger"},
      {"learnings", "learning"},
  };
  for (const auto& [table, key] : cases) {
    SCOPED_TRACE(table);
    // Each case uses a fresh database in its own temporary directory, so the other table is intact
    // and only the dropped store's read fails.
    rectest::TempDir dir;
    const std::string db = dir.file("main.db");
    Heartbeat hb(cfg_, census_, db);
    rectest::exec(db, std::string("DROP TABLE ") + table);
    Json p = hb.check();
    EXPECT_EQ(p["ok"], true);
    EXPECT_EQ(keys_of(p[key]), std::vector<std::string>{"error"});
    // The error text names the dropped table.
    EXPECT_NE(p[key]["error"].get<std::string>().find(table), std::string::npos) << p[key];
    const char* other = std::string(key) == "ledger" ? "learning" : "ledger";
    EXPECT_FALSE(p[other].contains("error")) << p[other];
  }
}

}  // namespace
}  // namespace sg::ops
