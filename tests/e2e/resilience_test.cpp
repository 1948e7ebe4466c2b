// Hostile and racing requests against the real binary: bodies nested deeply enough to exhaust
// a recursive reader, glob patterns that made the matcher backtrack, a stop during a long load,
// and crossed /memory/link requests.
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/service_fixture.h"
#include "util/json.h"
#include "util/sqlite.h"

namespace {

using sg::Json;
using sgtest::Service;
using sgtest::TempRoot;

// Builds JSON arrays nested `levels` deep, two bytes per level: nested(2) is "[[]]", so
// nested(80000) is 160000 bytes of brackets with no other content.
std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Steps the statement once and reads column 0 of the first row as an integer, so it suits
// single-value queries such as COUNT(*); each call opens its own connection to the file.
long long count_rows(const std::string& db_path, const std::string& sql) {
  sg::sql::Db db(db_path);
  auto st = db.prepare(sql);
  st.step();
  return st.int64(0);
}

// Each test gets a fresh TempRoot holding one scroll from SetUp. Tests that need no start-up load
// call start(); the load test builds its own Service.
class Resilience : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write("lore-scrolls/RIVO_L001.md", "# Lantern\n\nThe lantern burns beside the pond.\n");
  }
  void start(Service::Env env = {}) {
    // emplace leaves any value the caller already put in `env`, so a test can still turn the model
    // or the start-up index back on.
    env.emplace("STILLGLASS_LLM_ENABLED", "0");
    env.emplace("DISABLE_STARTUP_INDEX", "1");
    svc = std::make_unique<Service>(root.path(), env);
  }
  TempRoot root;
  std::unique_ptr<Service> svc;
};

TEST_F(Resilience, DeeplyNestedBodiesAreRefusedOnEveryJsonRoute) {
  start();
  const std::string deep = nested(80000);  // 160 KB, well under the body limit
  struct Case {
    const char* route;
    std::string body;
  };
  const Case cases[] = {
      {"/ask", R"({"x": )" + deep + R"(, "question": "hi"})"},
      {"/ask", R"({"question": "hi", "hint": {"a": )" + deep + "}}"},
      {"/memory/link", R"({"current": "a", "link": )" + deep + "}"},
      {"/memory/forget", R"({"user": )" + deep + "}"},
  };
  for (const auto& c : cases) {
    auto r = svc->post(c.route, c.body);
    // Every case must be refused with exactly one json_invalid detail located at "body", and the
    // /health check afterwards shows the process is still alive.
    ASSERT_EQ(r.status, 422) << c.route;
    auto detail = sg::json::parse(r.body).value_or(Json())["detail"];
    ASSERT_TRUE(detail.is_array() && detail.size() == 1u) << r.body;
    EXPECT_EQ(detail[0]["type"], "json_invalid") << c.route;
    EXPECT_EQ(detail[0]["msg"], "JSON decode error");
    EXPECT_EQ(detail[0]["loc"][0], "body");
    EXPECT_EQ(svc->get("/health").status, 200) << "after " << c.route;
  }
  // Nesting within the limit is an ordinary body.
  EXPECT_EQ(svc->post("/ask", R"({"question": "lantern", "x": )" + nested(500) + "}").status, 200);
  EXPECT_EQ(svc->stop(), 0);
}

TEST_F(Resilience, GlobPatternsAreCappedAndMatchedWithoutBacktracking) {
  // Deep folders: the old matcher's work grew with the pattern's "**" count to the path depth.
  root.write("lore-scrolls/a/b/c/d/e/f/RIVO_L002.md", "# Deep\n\nA deep scroll.\n");
  start();
  std::string stars;
  for (int i = 0; i < 1000; ++i) stars += "**/";
  for (const char* background : {"false", "true"}) {
    auto r = svc->post("/reindex?background=" + std::string(background) + "&pattern=" + stars + "zz", "");
    EXPECT_EQ(r.status, 422) << background;
    EXPECT_NE(r.body.find("string_too_long"), std::string::npos) << r.body;
  }
  EXPECT_EQ(sg::json::parse(svc->get("/reindex/status").body).value_or(Json())["indexing"], false);

  // The longest allowed pattern of "**" runs at once, and finds what it should.
  const std::string longest = stars.substr(0, 1020) + "zz";
  auto none = svc->post("/reindex?pattern=" + longest, "");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(sg::json::parse(none.body).value_or(Json())["added_this_run"], 0);
  auto deep = svc->post("/reindex?pattern=" + stars.substr(0, 1017) + "f/*.md", "");
  ASSERT_EQ(deep.status, 200) << deep.body;
  EXPECT_EQ(sg::json::parse(deep.body).value_or(Json())["added_this_run"], 1);
  EXPECT_EQ(svc->post("/ask", R"({"question": "deep scroll"})").status, 200);
}

TEST_F(Resilience, StopDuringALoadDoesNotWaitForIt) {
  constexpr int kScrolls = 6000;
  for (int i = 0; i < kScrolls; ++i) {
    root.write("lore-scrolls/RIVO_Q" + std::to_string(10000 + i) + ".md",
               "# Scroll " + std::to_string(i) + "\n\nA patient keeper tends lantern " +
                   std::to_string(i) + ".\n");
  }
  // DISABLE_STARTUP_INDEX is not set here, so the service starts loading all 6000 scrolls on its
  // own.
  svc = std::make_unique<Service>(root.path(), Service::Env{{"STILLGLASS_LLM_ENABLED", "0"}});
  const std::string index_db = root / "stillglass-v4-fts.db";
  // Stop once the start-up load has written its first documents.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  long long docs = 0;
  // Polls every 5 ms for up to 60 s. Until the index file and its docs table exist, the query
  // fails and the catch keeps the count at 0.
  while (docs == 0 && std::chrono::steady_clock::now() < until) {
    try {
      docs = count_rows(index_db, "SELECT count(*) FROM docs");
    } catch (const std::exception&) {
      // not created yet
    }
    if (docs == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(docs, 0);
  EXPECT_EQ(svc->stop(std::chrono::seconds(60)), 0);
  // A stop that waited for the load would have let it index every scroll.
  EXPECT_LT(count_rows(index_db, "SELECT count(*) FROM docs"), kScrolls);
}

TEST_F(Resilience, CrossedLinksLeaveEveryRowOnAnExistingTraveler) {
  start();
  constexpr int kRounds = 60;
  const std::string db = root / "stillglass-v4.db";
  for (int round = 0; round < kRounds; ++round) {
    const std::string a = "tg:id=a" + std::to_string(round);
    const std::string b = "tg:id=b" + std::to_string(round);
    sgtest::HttpResult ab, ba;
    // The latch makes both threads wait until each has arrived, so the two opposite link requests
    // are sent as close together as possible.
    std::latch go(2);
    std::thread one([&] {
      go.arrive_and_wait();
      ab = svc->post("/memory/link", R"({"current": ")" + a + R"(", "link": ")" + b + R"("})");
    });
    std::thread two([&] {
      go.arrive_and_wait();
      ba = svc->post("/memory/link", R"({"current": ")" + b + R"(", "link": ")" + a + R"("})");
    });
    one.join();
    two.join();
    ASSERT_EQ(ab.status, 200) << ab.body;
    ASSERT_EQ(ba.status, 200) << ba.body;
    for (const auto* r : {&ab, &ba}) {
      const Json answer = sg::json::parse(r->body).value_or(Json::object());
      const std::string tid = answer.value("traveler_id", "");
      // If the answer has no traveler_id, tid is "" and the count is 0, so a missing id fails here
      // just as a dangling one does.
      EXPECT_EQ(count_rows(db, "SELECT count(*) FROM travelers WHERE id = '" + tid + "'"), 1)
          << "round " << round << ": " << r->body;
    }
  }
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM identities WHERE traveler_id NOT IN "
                           "(SELECT id FROM travelers)"), 0);
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM profiles WHERE traveler_id NOT IN "
                           "(SELECT id FROM travelers)"), 0);
  // Each round's pair of crossed links must end as one traveler: 60 rounds use 120 ids and should
  // leave exactly 60 traveler rows.
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM travelers"), kRounds);
}

}  // namespace
