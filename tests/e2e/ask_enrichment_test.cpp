// The enrichment stage and conversation memory end to end: the real binary, a small scroll
// folder, a fake model endpoint, and the run records, stored turns, event lines and metrics it
// leaves behind.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/service_fixture.h"
#include "support/fake_http_server.h"
#include "util/json.h"
#include "util/sqlite.h"

namespace {

using sg::Json;
using sgtest::Service;
using sgtest::TempRoot;

void write_scrolls(const TempRoot& root) {
  const char* moods[] = {"quiet", "patient", "bright", "humble", "steady", "gentle", "old"};
  for (int i = 0; i < 7; ++i) {
    root.write("lore-scrolls/RIVO_L" + std::to_string(200 + i) + ".md",
               "# Lantern " + std::to_string(i) + "\n\nThe " + moods[i] +
                   " lantern \U0001F30A of Rivoland burns beside the pond in epoch3, and its keepers "
                   "guard it with patience through every evening of the season.\n");
  }
  root.write("lore-scrolls/RIVO_QA300.md",
             "# The Vow\n\nThe vow of the keepers binds them to the pond \U0001F343 and to the "
             "quiet reading of the ledger.\n");
}

// A model endpoint that answers every chat with one fixed, long enough text and keeps the
// requests.
struct FakeModel {
  FakeModel()
      : server([](const sgtest::Captured&) {
          Json msg{{"content", "The lantern keepers guard the pond with patience, as the scrolls tell of "
                               "every evening of the season."}};
          Json body{{"choices", Json::array({Json{{"message", msg}}})}};
          return sgtest::Reply::json(sg::json::dump_compact(body));
        }) {}
  Service::Env env() const {
    return {{"LLM_BASE_URL", server.url() + "/v1"}, {"LLM_MODEL", "m"}, {"LLM_API_KEY", "k"},
            {"STILLGLASS_LLM_ENABLED", "1"}, {"LLM_FALLBACK_MODE", "loose"}};
  }
  // The user message of the last chat request.
  std::string last_user_message() const {
    auto reqs = server.requests();
    if (reqs.empty()) return "";
    auto body = sg::json::parse(reqs.back().body);
    if (!body || !(*body)["messages"].is_array()) return "";
    return (*body)["messages"].back().value("content", "");
  }
  sgtest::FakeHttpServer server;
};

class EnrichmentE2E : public ::testing::Test {
 protected:
  void SetUp() override { write_scrolls(root); }

  void start(Service::Env extra = {}) {
    Service::Env env = {{"STILLGLASS_LLM_ENABLED", "0"}};
    for (auto& [k, v] : extra) env[k] = v;
    svc = std::make_unique<Service>(root.path(), env);
    answered_ = 0;
    ASSERT_TRUE(svc->wait_for_line("index.startup.ok", std::chrono::seconds(30)));
  }

  size_t answered_ = 0;

  void ask(const std::string& user, const std::string& question, std::vector<std::string> headers = {}) {
    Json body{{"question", question}};
    if (!user.empty()) body["user"] = user;
    auto r = svc->post("/ask", sg::json::dump_compact(body), std::move(headers));
    ASSERT_EQ(r.status, 200) << r.body;
    svc->wait_for_answers(++answered_);
  }

  std::vector<Json> events(const std::string& evt) const {
    std::vector<Json> out;
    for (const auto& l : svc->lines()) {
      auto j = sg::json::parse(l);
      if (j && j->is_object() && j->value("evt", "") == evt) out.push_back(*j);
    }
    return out;
  }

  Json last_run_ctx() const {
    sg::sql::Db db(root / "stillglass-v4.db");
    auto st = db.prepare("SELECT ctx_json FROM runs ORDER BY id DESC LIMIT 1");
    if (!st.step()) return Json();
    return sg::json::parse(st.text(0)).value_or(Json());
  }

  // The stored questions, oldest first.
  std::vector<std::string> stored_questions() const {
    sg::sql::Db db(root / "conversation_context.db");
    auto st = db.prepare("SELECT query FROM conversation_history ORDER BY id");
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
  }

  // The value of one sgl_module_health series in /metrics, or "" when it has none.
  std::string health(const std::string& module) const {
    std::string body = svc->get("/metrics").body;
    std::string head = "sgl_module_health{module=\"" + module + "\"} ";
    size_t at = body.find(head);
    if (at == std::string::npos) return "";
    at += head.size();
    return body.substr(at, body.find('\n', at) - at);
  }

  TempRoot root;
  std::unique_ptr<Service> svc;
};

constexpr const char* kFirst = "Lantern keepers guard the pond with patience";
constexpr const char* kFollowUp = "Do lantern keepers guard the pond with patience?";
constexpr const char* kWoven =
    "Do lantern keepers guard the pond with patience? [Context: Previously: Lantern keepers guard "
    "the pond with patience...]";

TEST_F(EnrichmentE2E, CloseFollowUpIsWovenIntoTheModelsQuestion) {
  FakeModel model;
  start(model.env());
  ask("Alice", kFirst);
  ASSERT_EQ(events("conversation.save").size(), 1u);
  EXPECT_EQ(events("conversation.save")[0]["stored"], true);
  EXPECT_EQ(last_run_ctx()["context_validation"]["rejection_reason"], "no_relevant_context");

  ask("Alice", kFollowUp);
  Json ctx = last_run_ctx();
  EXPECT_EQ(ctx["context_validation"]["should_use"], true) << ctx["context_validation"];
  EXPECT_EQ(ctx["enhanced_query"], kWoven);
  EXPECT_EQ(ctx["enhanced_modules"], (Json{{"temporal", true}, {"symbol", true}, {"conversation", true}}));
  EXPECT_EQ(events("final.preview").back()["enh"], Json::array({"temporal", "symbol", "conversation"}));
  EXPECT_EQ(model.last_user_message(), kWoven);
  // The turn keeps the question as asked, not the woven one.
  EXPECT_EQ(stored_questions(), (std::vector<std::string>{kFirst, kFollowUp}));
}

TEST_F(EnrichmentE2E, FollowUpSharingOnlyALoreWordIsRejected) {
  start();
  ask("Bob", "Tell me about the vow of lantern keepers");
  ask("Bob", "Why does the vow matter tonight?");
  Json ctx = last_run_ctx();
  EXPECT_EQ(ctx["context_validation"]["should_use"], false);
  EXPECT_EQ(ctx["context_validation"]["rejection_reason"], "high_confusion_risk");
  EXPECT_FALSE(ctx.contains("enhanced_query"));
  EXPECT_EQ(events("final.preview").back()["enh"], Json::array({"temporal", "symbol"}));
}

TEST_F(EnrichmentE2E, WhatIsStoredDependsOnTheCallerAndTheQuestion) {
  start();
  struct Case {
    const char* name;
    std::string user, question;
    std::vector<std::string> headers;
    Json stored;                    // the event's `stored`, or null for no event
    std::vector<std::string> rows;  // the stored questions afterwards
  };
  const Case cases[] = {
      {"e-mail redacted", "Carol", "Write to carol.k@example.org about the pond", {}, true,
       {"Write to [REDACTED] about the pond"}},
      {"short question", "Carol", "??", {}, false, {"Write to [REDACTED] about the pond"}},
      {"fingerprinted caller", "", "Tell me about the lantern by the pond",
       {"X-Forwarded-For: 1.2.3.4", "User-Agent: ua"}, Json(), {"Write to [REDACTED] about the pond"}},
  };
  for (const auto& c : cases) {
    size_t before = events("conversation.save").size();
    ask(c.user, c.question, c.headers);
    auto saves = events("conversation.save");
    if (c.stored.is_null()) {
      EXPECT_EQ(saves.size(), before) << c.name;
      EXPECT_EQ(events("ask.begin").back()["token"].get<std::string>().rfind("fp:", 0), 0u) << c.name;
    } else {
      ASSERT_EQ(saves.size(), before + 1) << c.name;
      EXPECT_EQ(saves.back()["stored"], c.stored) << c.name;
      EXPECT_EQ(saves.back()["tid"], events("ask.begin").back()["tid"]) << c.name;
    }
    EXPECT_EQ(stored_questions(), c.rows) << c.name;
  }
}

TEST_F(EnrichmentE2E, CacheBoundDropsTheLeastRecentlyUsedTraveler) {
  // Alice's stored turn is deleted behind the service's back: only her cached copy can weave
  // her follow-up, and Bob's turn pushes her out of a cache of one.
  struct Case {
    const char* bound;
    Json reason;
  };
  for (const Case& c : {Case{"1", "no_relevant_context"}, Case{"2", nullptr}}) {
    svc.reset();
    std::filesystem::remove(root / "conversation_context.db");
    start({{"CONVERSATION_CACHE_TRAVELERS", c.bound}});
    ask("Alice", kFirst);
    {
      sg::sql::Db db(root / "conversation_context.db");
      db.exec("DELETE FROM conversation_history");
    }
    ask("Bob", "Tell me about the vow");
    ask("Alice", kFollowUp);
    EXPECT_EQ(last_run_ctx()["context_validation"]["rejection_reason"], c.reason) << c.bound;
  }
}

TEST_F(EnrichmentE2E, AllSwitchesOffLeaveOnlyEmptyModulesAndStillSetTheGauges) {
  start({{"TEMPORAL_CONTEXT", "0"}, {"SYMBOL_RESONANCE", "off"}, {"CONVERSATION_WEAVE", "no"}});
  EXPECT_EQ(health("temporal"), "");  // no series before the first ask
  ask("Dana", kFirst);
  Json ctx = last_run_ctx();
  EXPECT_EQ(ctx["enhanced_modules"], Json::object());
  for (const char* k : {"temporal_context", "symbol_analysis", "context_validation"}) EXPECT_FALSE(ctx.contains(k)) << k;
  EXPECT_EQ(events("final.preview").back()["enh"], Json::array());
  EXPECT_TRUE(events("conversation.save").empty());
  for (const char* m : {"temporal", "symbol", "conversation"}) EXPECT_EQ(health(m), "1.0") << m;
}

TEST_F(EnrichmentE2E, TemporalStoreInAMissingFolderOpensItsBreaker) {
  start({{"TEMPORAL_DB_PATH", root / "missing/temporal.db"}});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(health("temporal"), i == 0 ? "" : "1.0") << i;
    ask("Erin", "What happened in epoch3?");
    Json ctx = last_run_ctx();
    EXPECT_EQ(sg::json::dump(ctx["temporal_context"]),
              R"({"query_temporal": {"epochs": [], "runes": []}, "content_temporal": []})");
    EXPECT_EQ(ctx["enhanced_modules"]["temporal"], true);
  }
  EXPECT_EQ(health("temporal"), "0.5");
  EXPECT_EQ(health("symbol"), "1.0");
  EXPECT_TRUE(events("temporal.err").empty());

  // The operators' report shows the open breaker and its failures; the others stay closed.
  auto r = svc->get("/safeguards/status");
  ASSERT_EQ(r.status, 200) << r.body;
  Json report = sg::json::parse(r.body).value_or(Json());
  EXPECT_EQ(report["temporal"]["state"], "OPEN");
  EXPECT_EQ(report["temporal"]["failures"], 3);
  EXPECT_TRUE(report["temporal"]["last_failure"].is_number_float());
  EXPECT_EQ(report["symbol"]["state"], "CLOSED");
  EXPECT_EQ(report["conversation"]["state"], "CLOSED");
  EXPECT_EQ(report["privacy_filter"], "active");
}

TEST_F(EnrichmentE2E, ExperimentalHooksAttachTheirFieldsOnlyWhenSwitchedOn) {
  struct Case {
    Service::Env env;
    bool attached;
  };
  const Case cases[] = {
      {{{"V4_EXPERIMENTAL", "1"}, {"SYMBOL_RESONANCE", "1"}}, true},
      {{{"SYMBOL_RESONANCE", "1"}}, false},
  };
  for (const auto& c : cases) {
    svc.reset();
    start(c.env);
    ask("Finn", "Tell me about the lantern by the pond");
    Json ctx = last_run_ctx();
    ASSERT_FALSE(ctx["retrieval"].empty());
    EXPECT_EQ(ctx.contains("symbol_resonance"), c.attached);
    EXPECT_EQ(ctx.contains("you_may_also_want"), c.attached);
    if (!c.attached) continue;
    EXPECT_TRUE(ctx["symbol_resonance"].contains("insights"));
    ASSERT_TRUE(ctx["you_may_also_want"].is_array());
    for (const auto& s : ctx["you_may_also_want"])
      for (const auto& chunk : ctx["retrieval"]) EXPECT_NE(s["doc_id"], chunk["doc_id"]);
    // The hook fields come before the stage's own, in the record's key order.
    std::vector<std::string> keys;
    for (auto it = ctx.begin(); it != ctx.end(); ++it) keys.push_back(it.key());
    auto at = [&](const char* k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
    EXPECT_LT(at("symbol_resonance"), at("you_may_also_want"));
    EXPECT_LT(at("you_may_also_want"), at("temporal_context"));
  }
}

}  // namespace
