// GET /ready against the real binary: 503 with a reason a person can act on while the records,
// the index or the scrolls cannot be used, and 200 again once the folder is mended, without a
// restart, except for the ledger's memory fallback, which only a restart undoes.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/service_fixture.h"
#include "util/json.h"

namespace {

using sg::Json;
using sgtest::HttpResult;
using sgtest::Service;
using sgtest::TempRoot;

Json ready_body(const HttpResult& r) { return sg::json::parse(r.body).value_or(Json()); }

// Asks /ready until `want` holds (results may be up to a second old); returns the last answer.
HttpResult ready_until(const Service& svc, const std::function<bool(const HttpResult&)>& want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  HttpResult r = svc.get("/ready");
  while (!want(r) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r = svc.get("/ready");
  }
  return r;
}

Service::Env base_env(Service::Env extra = {}) {
  Service::Env env = {{"DISABLE_STARTUP_INDEX", "1"}, {"STILLGLASS_LLM_ENABLED", "0"}};
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

TEST(ReadyTest, AHealthyServiceIsReadyAndSaysWhatItChecked) {
  TempRoot root;
  root.mkdir("lore-scrolls");
  Service svc(root.path(), base_env());

  HttpResult r = svc.get("/ready");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  const Json body = ready_body(r);
  EXPECT_EQ(body["ready"], true);
  std::vector<std::string> names;
  for (auto it = body["checks"].begin(); it != body["checks"].end(); ++it) {
    names.push_back(it.key());
    EXPECT_EQ(it.value()["ok"], true) << it.key();
    EXPECT_FALSE(it.value().contains("reason")) << it.key();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"records", "ledger", "index", "scrolls", "startup_load", "model"}));
  EXPECT_EQ(body["checks"]["startup_load"]["state"], "skipped");
  EXPECT_EQ(body["checks"]["model"]["configured"], false);
  EXPECT_EQ(body["checks"]["model"]["last_outcome"], nullptr);

  HttpResult head = svc.head("/ready");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // Liveness keeps its meaning.
  EXPECT_EQ(svc.get("/health").body, R"({"ok":true,"version":"v4"})");
  EXPECT_EQ(svc.stop(), 0);
}

TEST(ReadyTest, AMissingFolderIsUnreadyUntilItIsMended) {
  struct Case {
    const char* setting;
    std::string value;  // relative to the application root, which is the working directory
    const char* check;
    const char* mend;   // the folder to create
    std::string reason;
  };
  TempRoot root;
  const std::vector<Case> cases = {
      {"RETRIEVER_DB", "index-dir/fts.db", "index", "index-dir",
       "RETRIEVER_DB: folder 'index-dir' does not exist"},
      {"SCROLLS_DIR", root / "scrolls-dir", "scrolls", "scrolls-dir",
       "SCROLLS_DIR '" + root / "scrolls-dir" + "' does not exist"},
  };
  root.mkdir("lore-scrolls");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    Service svc(root.path(), base_env({{c.setting, c.value}}));
    HttpResult r = svc.get("/ready");
    ASSERT_EQ(r.status, 503) << r.body;
    Json body = ready_body(r);
    EXPECT_EQ(body["ready"], false);
    EXPECT_EQ(body["checks"][c.check]["ok"], false);
    EXPECT_EQ(body["checks"][c.check]["reason"], c.reason);
    EXPECT_EQ(svc.head("/ready").status, 503);
    // Liveness is not readiness.
    EXPECT_EQ(svc.get("/health").status, 200);

    root.mkdir(c.mend);
    r = ready_until(svc, [](const HttpResult& x) { return x.status == 200; });
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ready_body(r)["checks"][c.check], Json::parse(R"({"ok": true})"));
    EXPECT_EQ(svc.stop(), 0);
  }
}

TEST(ReadyTest, ALedgerThatFellBackToMemoryNeedsARestart) {
  TempRoot root;
  root.mkdir("lore-scrolls");
  const Service::Env env = base_env({{"LEDGER_DB", "ledger-dir/main.db"}});
  {
    Service svc(root.path(), env);
    HttpResult r = svc.get("/ready");
    ASSERT_EQ(r.status, 503) << r.body;
    Json checks = ready_body(r)["checks"];
    EXPECT_EQ(checks["ledger"]["reason"], "runs are kept in memory; fix the folder and restart");
    EXPECT_EQ(checks["records"]["reason"], "LEDGER_DB: folder 'ledger-dir' does not exist");

    // The folder is back: the records can be written again, the ledger still keeps its runs in
    // memory.
    root.mkdir("ledger-dir");
    r = ready_until(svc, [](const HttpResult& x) { return ready_body(x)["checks"]["records"]["ok"] == true; });
    checks = ready_body(r)["checks"];
    EXPECT_EQ(checks["records"]["ok"], true) << r.body;
    EXPECT_EQ(checks["ledger"]["ok"], false);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(svc.stop(), 0);
  }
  Service restarted(root.path(), env);
  HttpResult r = restarted.get("/ready");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ready_body(r)["checks"]["ledger"]["backend"], "sqlite");
  EXPECT_EQ(restarted.stop(), 0);
}

}  // namespace
