/*
 * Checks the three routes that `add_reindex_routes` registers over an `IndexControl`: foreground
 * and background reindexing, status, and statistics. The fixture calls handlers straight from the
 * route table, so validation errors reach the caller as `HttpError`. `index_lock` is the shared
 * state. The start-up load, background jobs and requests all contend for it, and the
 * lock-collision metric counts refused requests. `LoadGate` document hooks pause a load mid-run,
 * so the busy state can be observed on cue.
 */
#include "index/reindex_routes.h"

#include <gtest/gtest.h>

#include "index/index_fixture.h"
#include "observe/metrics.h"
#include "util/sqlite.h"

namespace sg::index {
namespace {

using testing::TempRoot;
namespace fs = std::filesystem;

// Members are built in declaration order, so `root` exists before `idx` takes its database path
// and `ctl` takes the folder.
class ReindexRoutes : public ::testing::Test {
 protected:
  ReindexRoutes() : ctl(idx, root.scrolls()) { add_reindex_routes(routes, ctl); }

  ~ReindexRoutes() override {
    // A background job may still hold the lock; let it finish before the state goes away.
    EXPECT_TRUE(testing::eventually([&] { return !ctl.index_lock.locked(); }));
  }

  // Routing is bypassed. The first route with this exact path and method is called directly, so a
  // 422 thrown by validation propagates as an exception instead of becoming a response.
  web::Response call(const std::string& method, const std::string& path, web::Pairs query = {}) {
    web::Request req;
    req.method = method;
    req.path = path;
    req.query = std::move(query);
    for (const auto& r : routes.all()) {
      if (r.path == path && std::find(r.methods.begin(), r.methods.end(), method) != r.methods.end()) {
        return r.handler(req);
      }
    }
    ADD_FAILURE() << "no route " << method << " " << path;
    return {};
  }

  Json body(const std::string& method, const std::string& path, web::Pairs query = {}) {
    web::Response r = call(method, path, std::move(query));
    EXPECT_EQ(r.status, 200);
    return Json::parse(r.body);
  }

  // The metric is a running counter shared across cases, so checks compare differences, never
  // absolute values.
  static double collisions() { return metrics::reindex_lock_collisions().plain().value(); }

  TempRoot root;
  ScrollIndex idx{root.db()};
  IndexControl ctl;
  web::Routes routes;
};

// Other cases reach handlers by position: index 0 is `/reindex` and index 2 is `/index/stats`.
TEST_F(ReindexRoutes, RegisteredInOrder) {
  ASSERT_EQ(routes.all().size(), 3u);
  EXPECT_EQ(routes.all()[0].path, "/reindex");
  EXPECT_EQ(routes.all()[0].methods, std::vector<std::string>{"POST"});
  EXPECT_EQ(routes.all()[1].path, "/reindex/status");
  EXPECT_EQ(routes.all()[2].path, "/index/stats");
}

// `image.png` is considered but skipped, giving 3 considered, 1 skipped and 2 added. The key order
// is asserted, so the JSON output must keep insertion order.
TEST_F(ReindexRoutes, ForegroundLoadAnswersStatistics) {
  root.write("RIVO_L025.md", "# Creation\nFenwarden");
  root.write("deep/RIVO_QA127.txt", "# Q\nA");
  root.write("image.png", "not a scroll");

  Json j = body("POST", "/reindex");
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["dir"], root.scrolls());
  EXPECT_EQ(j["pattern"], "**/*");
  EXPECT_EQ(j["added_this_run"], 2);
  EXPECT_EQ(j["docs_total"], 2);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "dir", "pattern", "added_this_run", "docs_total",
                                            "stats"}));
  EXPECT_EQ(j["stats"]["considered"], 3);
  EXPECT_EQ(j["stats"]["skipped"], 1);
  EXPECT_EQ(j["stats"]["fts"], true);
  EXPECT_EQ(ctl.scrolls_loaded(), 2);
  EXPECT_EQ(ctl.index_stats(), j["stats"]);
  EXPECT_FALSE(ctl.index_lock.locked());

  // Unchanged folder: nothing added, everything skipped.
  j = body("POST", "/reindex");
  EXPECT_EQ(j["added_this_run"], 0);
  EXPECT_EQ(j["stats"]["skipped"], j["stats"]["considered"]);

  // "*.md" sees only the .md scroll.
  j = body("POST", "/reindex", {{"pattern", "*.md"}});
  EXPECT_EQ(j["pattern"], "*.md");
  EXPECT_EQ(j["stats"]["considered"], 1);

  Json s = body("GET", "/index/stats");
  std::vector<std::string> skeys;
  for (auto& [k, v] : s.items()) skeys.push_back(k);
  // `last` reports the most recent run, so its pattern is the "*.md" of the previous request.
  EXPECT_EQ(skeys, (std::vector<std::string>{"ok", "fts", "db", "docs", "indexing", "last"}));
  EXPECT_EQ(s["db"], root.db());
  EXPECT_EQ(s["docs"], 2);
  EXPECT_EQ(s["indexing"], false);
  EXPECT_EQ(s["last"]["pattern"], "*.md");
}

// Holding the lock in the check itself stands in for any other load. Foreground and background
// requests alike get the same busy answer, each adds one collision, and nothing is loaded or
// stored.
TEST_F(ReindexRoutes, BusyWhileTheLockIsHeld) {
  root.write("RIVO_L025.md", "x");
  ASSERT_TRUE(ctl.index_lock.try_lock());  // e.g. the start-up load
  const double before = collisions();

  for (const char* bg : {"false", "true"}) {
    Json j = body("POST", "/reindex", {{"background", bg}});
    EXPECT_EQ(json::dump_compact(j),
              "{\"ok\":true,\"busy\":true,\"dir\":" + json::dump_compact(root.scrolls()) +
                  ",\"pattern\":\"**/*\"}");
  }
  EXPECT_EQ(collisions(), before + 2);
  EXPECT_EQ(body("GET", "/reindex/status"), (Json{{"ok", true}, {"indexing", true}}));
  // Nothing was loaded and nothing stored.
  EXPECT_EQ(idx.index_stats()["docs"], 0);
  EXPECT_EQ(ctl.scrolls_loaded(), 0);
  EXPECT_TRUE(ctl.index_stats().is_null());

  // Status follows the lock alone: releasing it turns `indexing` false.
  ctl.index_lock.unlock();
  EXPECT_EQ(body("GET", "/reindex/status"), (Json{{"ok", true}, {"indexing", false}}));
}

// The gate pauses the background load at its first document. The answer arrives while the load is
// held, so a background request does not wait for the load to finish.
TEST_F(ReindexRoutes, BackgroundJobHoldsTheLockUntilItEnds) {
  root.write("RIVO_L025.md", "one");
  root.write("RIVO_L028.md", "two");
  idx.index_stats();  // creates the file

  testing::LoadGate gate;
  idx.set_document_hook(gate.hook());
  Json j = body("POST", "/reindex", {{"background", "yes"}, {"pattern", "*.md"}});
  EXPECT_TRUE(gate.wait_until_held());
  EXPECT_EQ(json::dump_compact(j), "{\"ok\":true,\"kicked_off\":true,\"dir\":" +
                                       json::dump_compact(root.scrolls()) + ",\"pattern\":\"*.md\"}");
  EXPECT_EQ(body("GET", "/reindex/status")["indexing"], true);
  const double before = collisions();
  // A second request during the job is refused as busy and counted as one collision.
  EXPECT_EQ(body("POST", "/reindex", {{"background", "true"}})["busy"], true);
  EXPECT_EQ(collisions(), before + 1);

  gate.open();
  ASSERT_TRUE(testing::eventually([&] { return !body("GET", "/reindex/status")["indexing"].get<bool>(); }));
  EXPECT_EQ(ctl.scrolls_loaded(), 2);
  EXPECT_EQ(ctl.index_stats()["added"], 2);
  EXPECT_EQ(ctl.index_stats()["pattern"], "*.md");
}

// "maybe" is not accepted as a boolean. The 422 is raised before the handler runs, so the lock is
// never taken.
TEST_F(ReindexRoutes, BadBooleanIsRefusedBeforeTheHandler) {
  try {
    call("POST", "/reindex", {{"background", "maybe"}});
    FAIL() << "expected a 422";
  } catch (const web::HttpError& e) {
    EXPECT_EQ(e.status, 422);
  }
  EXPECT_FALSE(ctl.index_lock.locked());
}

TEST_F(ReindexRoutes, OverlongPatternIsRefusedAndTheLongestAllowedRuns) {
  root.write("RIVO_L025.md", "one");
  std::string longest;
  for (int i = 0; i < 300; ++i) longest += "**/";
  longest += std::string(1024 - longest.size() - 3, '*') + ".md";
  ASSERT_EQ(longest.size(), 1024u);
  EXPECT_EQ(body("POST", "/reindex", {{"pattern", longest}})["added_this_run"], 1);

  try {
    call("POST", "/reindex", {{"pattern", longest + "d"}});
    FAIL() << "expected a 422";
  } catch (const web::HttpError& e) {
    EXPECT_EQ(e.status, 422);
    EXPECT_EQ(e.detail, Json::parse(R"([{"loc": ["query", "pattern"],
        "msg": "String should have at most 1024 characters", "type": "string_too_long"}])"));
  }
  EXPECT_FALSE(ctl.index_lock.locked());
}

// When opening the index throws in the foreground, the lock must still be released and no load
// count recorded. The statistics route then reports `ok: false` with an error string instead of
// throwing.
TEST_F(ReindexRoutes, ForegroundFailureReleasesTheLockAndStoresNothing) {
  // A folder in place of the database file: opening the index fails.
  fs::create_directories(root.path() / "broken.db");
  ScrollIndex broken((root.path() / "broken.db").string());
  IndexControl bad(broken, root.scrolls());
  web::Routes r;
  add_reindex_routes(r, bad);
  web::Request req;
  req.method = "POST";
  req.path = "/reindex";
  EXPECT_ANY_THROW(r.all()[0].handler(req));
  EXPECT_FALSE(bad.index_lock.locked());
  EXPECT_EQ(bad.scrolls_loaded(), 0);

  Json s = Json::parse(r.all()[2].handler(web::Request{}).body);
  EXPECT_EQ(s["ok"], false);
  EXPECT_TRUE(s["error"].is_string());
}

// When disabled, start-up only logs a skipped event and leaves the lock free. When enabled, it
// takes the lock before returning, so a reindex is busy even before the load reaches the gate. The
// start-up load uses the "*.md" pattern.
TEST_F(ReindexRoutes, StartupLoadHoldsTheLock) {
  root.write("RIVO_L057.md", "# Lirren");
  ::testing::internal::CaptureStdout();
  start_startup_index(ctl, /*disabled=*/true);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("{\"evt\": \"index.startup.skipped\"}"),
            std::string::npos);
  EXPECT_FALSE(ctl.index_lock.locked());

  testing::LoadGate gate;
  idx.set_document_hook(gate.hook());
  start_startup_index(ctl, /*disabled=*/false);
  EXPECT_TRUE(ctl.index_lock.locked());  // taken before start-up returns
  EXPECT_EQ(body("POST", "/reindex")["busy"], true);
  EXPECT_TRUE(gate.wait_until_held());
  EXPECT_EQ(body("POST", "/reindex")["busy"], true);
  gate.open();
  ASSERT_TRUE(testing::eventually([&] { return !ctl.index_lock.locked(); }));
  EXPECT_EQ(idx.index_stats()["docs"], 1);
  EXPECT_EQ(idx.last_stats().pattern, "*.md");
}

}  // namespace
}  // namespace sg::index
