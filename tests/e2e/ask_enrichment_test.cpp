// The enrichment stage and conversation memory end to end: the real binary, a small scroll
// folder, a fake model endpoint, and the run records, stored turns, event lines and metrics it
// leaves behind.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/service_fixture.h"
#include "support/fake_http_server.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/sqlite.h"

namespace {

using sg::Json;
using sgtest::Service;
using sgtest::TempRoot;

// Drives the service binary end to end to check the enrichment stage and conversation memory
// against a small scroll folder. write_scrolls fills the folder before each start, and FakeModel
// stands in for the chat endpoint, keeping every request it gets. The EnrichmentE2E fixture starts
// a Service with the model off unless the extra environment turns it on, then posts asks that each
// wait for their own answer. Only after that wait do tests read the event lines, the newest run's
// ctx_json in stillglass-v4.db, the stored questions in conversation_context.db and the
// sgl_module_health gauges in /metrics. start must run before ask, and each restart resets the
// answer count.
void write_scrolls(const TempRoot& root) {
  const char* moods[] = {"quiet", "patient", "bright", "humble", "steady", "gentle", "old"};
  // i runs 0 to 6, giving RIVO_L200 through RIVO_L206, one mood each; the bound must stay equal to
  // the seven entries of moods.
  for (int i = 0; i < 7; ++i) {
    root.write("lore-scrolls/RIVO_L" + std::to_string(200 + i) + ".md",
               "# Lantern " + std::to_string(i) + "\n\nThe " + moods[i] +
                   " lantern \U0001F30A of Rivoland burns beside the pond in epoch3, and its keepers "
                   "guard it with patience through every evening of the season.\n");
  }
  // The only scroll about the vow, which the vow questions below retrieve.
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
    // The base URL gets "/v1" appended; loose mode lets the model be called even when nothing is
    // cited.
    return {{"LLM_BASE_URL", server.url() + "/v1"}, {"LLM_MODEL", "m"}, {"LLM_API_KEY", "k"},
            {"STILLGLASS_LLM_ENABLED", "1"}, {"LLM_FALLBACK_MODE", "loose"}};
  }
  // The user message of the last chat request.
  std::string last_user_message() const {
    auto reqs = server.requests();
    // Returns "" both when no chat came in and when the last body has no messages array.
    if (reqs.empty()) return "";
    auto body = sg::json::parse(reqs.back().body);
    if (!body || !(*body)["messages"].is_array()) return "";
    // The last message is taken as the user's; a message without content gives "".
    return (*body)["messages"].back().value("content", "");
  }
  sgtest::FakeHttpServer server;
};

class EnrichmentE2E : public ::testing::Test {
 protected:
  // Runs before any start, so the startup index sees the scrolls.
  void SetUp() override { write_scrolls(root); }

  void start(Service::Env extra = {}) {
    // The model stays off unless extra sets STILLGLASS_LLM_ENABLED, as FakeModel::env does with
    // "1"; extra wins on any shared key.
    Service::Env env = {{"STILLGLASS_LLM_ENABLED", "0"}};
    for (auto& [k, v] : extra) env[k] = v;
    svc = std::make_unique<Service>(root.path(), env);
    // A new Service has fresh output, so its answer count begins again at zero.
    answered_ = 0;
    // An ASSERT here leaves only start, so callers go on with whatever svc holds.
    ASSERT_TRUE(svc->wait_for_line("index.startup.ok", std::chrono::seconds(30)));
  }

  // How many asks the current service has answered; ask hands the running count to
  // wait_for_answers.
  size_t answered_ = 0;

  // `conversation`, when given, is the body's conversation id.
  void ask(const std::string& user, const std::string& question, std::vector<std::string> headers = {},
           const std::string& conversation = "") {
    Json body{{"question", question}};
    // Empty user or conversation leaves that key out of the body entirely.
    if (!user.empty()) body["user"] = user;
    if (!conversation.empty()) body["conversation_id"] = conversation;
    auto r = svc->post("/ask", sg::json::dump_compact(body), std::move(headers));
    ASSERT_EQ(r.status, 200) << r.body;
    // Waits on this ask's own count, so its records and events are in before the caller reads
    // them.
    svc->wait_for_answers(++answered_);
  }

  std::vector<Json> events(const std::string& evt) const {
    std::vector<Json> out;
    for (const auto& l : svc->lines()) {
      // Lines that are not JSON objects are skipped; matches come back in log order.
      auto j = sg::json::parse(l);
      if (j && j->is_object() && j->value("evt", "") == evt) out.push_back(*j);
    }
    return out;
  }

  Json last_run_ctx() const {
    sg::sql::Db db(root / "stillglass-v4.db");
    // The highest id is the most recent run.
    auto st = db.prepare("SELECT ctx_json FROM runs ORDER BY id DESC LIMIT 1");
    // A null Json when no run exists or ctx_json does not parse, so tests that index into it then
    // compare against null.
    if (!st.step()) return Json();
    return sg::json::parse(st.text(0)).value_or(Json());
  }

  // The stored questions, oldest first.
  std::vector<std::string> stored_questions() const {
    sg::sql::Db db(root / "conversation_context.db");
    // Ordering by id gives insertion order.
    auto st = db.prepare("SELECT query FROM conversation_history ORDER BY id");
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
  }

  // The value of one sgl_module_health series in /metrics, or "" when it has none.
  std::string health(const std::string& module) const {
    std::string body = svc->get("/metrics").body;
    // The first series for the module wins; the value ends at the newline, so
    // "sgl_module_health{module=\"temporal\"} 1.0" yields "1.0".
    std::string head = "sgl_module_health{module=\"" + module + "\"} ";
    size_t at = body.find(head);
    // Empty when the service has not yet published a gauge for that module.
    if (at == std::string::npos) return "";
    at += head.size();
    return body.substr(at, body.find('\n', at) - at);
  }

  TempRoot root;
  std::unique_ptr<Service> svc;
};

// Both ids are 25 characters of allowed symbols, within the 16 to 128 rule checked below.
constexpr const char* kThreadA = "thread-a-0000000000000001";
constexpr const char* kThreadB = "thread_b_0000000000000002";
constexpr const char* kFirst = "Lantern keepers guard the pond with patience";
constexpr const char* kFollowUp = "Do lantern keepers guard the pond with patience?";
// The shape expected once the first question is woven into the follow-up as context.
constexpr const char* kWoven =
    "Do lantern keepers guard the pond with patience? [Context: Previously: Lantern keepers guard "
    "the pond with patience...]";

TEST_F(EnrichmentE2E, CloseFollowUpIsWovenIntoTheModelsQuestion) {
  FakeModel model;
  start(model.env());
  ask("Alice", kFirst, {}, kThreadA);
  ASSERT_EQ(events("conversation.save").size(), 1u);
  EXPECT_EQ(events("conversation.save")[0]["stored"], true);
  // The first turn of a thread has nothing earlier to weave, so validation rejects with
  // no_relevant_context.
  EXPECT_EQ(last_run_ctx()["context_validation"]["rejection_reason"], "no_relevant_context");

  ask("Alice", kFollowUp, {}, kThreadA);
  Json ctx = last_run_ctx();
  EXPECT_EQ(ctx["context_validation"]["should_use"], true) << ctx["context_validation"];
  // The woven question replaces the asked one in the run record and in what the model receives.
  EXPECT_EQ(ctx["enhanced_query"], kWoven);
  EXPECT_EQ(ctx["enhanced_modules"], (Json{{"temporal", true}, {"symbol", true}, {"conversation", true}}));
  EXPECT_EQ(events("final.preview").back()["enh"], Json::array({"temporal", "symbol", "conversation"}));
  EXPECT_EQ(model.last_user_message(), kWoven);
  // The turn keeps the question as asked, not the woven one.
  EXPECT_EQ(stored_questions(), (std::vector<std::string>{kFirst, kFollowUp}));
}

TEST_F(EnrichmentE2E, FollowUpSharingOnlyALoreWordIsRejected) {
  start();
  // The model stays off here; start() gives the default environment.
  ask("Bob", "Tell me about the vow of lantern keepers", {}, kThreadA);
  ask("Bob", "Why does the vow matter tonight?", {}, kThreadA);
  Json ctx = last_run_ctx();
  EXPECT_EQ(ctx["context_validation"]["should_use"], false);
  // The two questions share little beyond the word "vow", and the expected verdict is
  // high_confusion_risk.
  EXPECT_EQ(ctx["context_validation"]["rejection_reason"], "high_confusion_risk");
  EXPECT_FALSE(ctx.contains("enhanced_query"));
  // Without a woven question, only temporal and symbol appear among the enriched modules.
  EXPECT_EQ(events("final.preview").back()["enh"], Json::array({"temporal", "symbol"}));
}

TEST_F(EnrichmentE2E, WhatIsStoredDependsOnTheCallerAndTheQuestion) {
  start();
  struct Case {
    const char* name;
    std::string user, question;
    std::vector<std::string> headers;
    std::string conversation;
    // A null Json here means the ask must log no conversation.save event at all.
    Json stored;                    // the event's `stored`, or null for no event
    std::vector<std::string> rows;  // the stored questions afterwards
  };
  // The stored form of the first case's question, with the e-mail address replaced.
  const std::string kept = "Write to [REDACTED] about the pond";
  const Case cases[] = {
      {"e-mail redacted", "Carol", "Write to carol.k@example.org about the pond", {}, kThreadA, true, {kept}},
      {"short question", "Carol", "??", {}, kThreadA, false, {kept}},
      {"no conversation named", "Carol", "Tell me about the lantern by the pond", {}, "", Json(), {kept}},
      // The id, not the caller token, keeps turns apart: a fingerprinted caller's thread is kept.
      {"fingerprinted caller", "", "Tell me about the lantern by the pond",
       {"X-Forwarded-For: 1.2.3.4", "User-Agent: ua"}, kThreadB, true, {kept, "Tell me about the lantern by the pond"}},
  };
  for (const auto& c : cases) {
    size_t before = events("conversation.save").size();
    ask(c.user, c.question, c.headers, c.conversation);
    auto saves = events("conversation.save");
    // For the case with no conversation id, the count of save events must not change.
    if (c.stored.is_null()) {
      EXPECT_EQ(saves.size(), before) << c.name;
    } else {
      ASSERT_EQ(saves.size(), before + 1) << c.name;
      EXPECT_EQ(saves.back()["stored"], c.stored) << c.name;
      // The save and the ask.begin of the same ask carry the same tid.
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
  // Bound "1" expects no_relevant_context; bound "2" expects no rejection reason, which reads as
  // null.
  for (const Case& c : {Case{"1", "no_relevant_context"}, Case{"2", nullptr}}) {
    // Stops the previous service before its store is removed, so each bound begins with no stored
    // turns.
    svc.reset();
    std::filesystem::remove(root / "conversation_context.db");
    start({{"CONVERSATION_CACHE_TRAVELERS", c.bound}});
    ask("Alice", kFirst, {}, kThreadA);
    {
      sg::sql::Db db(root / "conversation_context.db");
      // With the rows gone, only a cached copy of Alice's turn can weave her follow-up.
      db.exec("DELETE FROM conversation_history");
    }
    // With a bound of one, Bob's ask pushes Alice's cached turn out.
    ask("Bob", "Tell me about the vow", {}, kThreadA);
    ask("Alice", kFollowUp, {}, kThreadA);
    EXPECT_EQ(last_run_ctx()["context_validation"]["rejection_reason"], c.reason) << c.bound;
  }
}

TEST_F(EnrichmentE2E, AllSwitchesOffLeaveOnlyEmptyModulesAndStillSetTheGauges) {
  // Three spellings of off, one per switch: "0", "off" and "no".
  start({{"TEMPORAL_CONTEXT", "0"}, {"SYMBOL_RESONANCE", "off"}, {"CONVERSATION_WEAVE", "no"}});
  // The gauge has no series until an ask has run.
  EXPECT_EQ(health("temporal"), "");  // no series before the first ask
  ask("Dana", kFirst);
  Json ctx = last_run_ctx();
  EXPECT_EQ(ctx["enhanced_modules"], Json::object());
  // With every module off, none of their sections is written to the record.
  for (const char* k : {"temporal_context", "symbol_analysis", "context_validation"}) EXPECT_FALSE(ctx.contains(k)) << k;
  EXPECT_EQ(events("final.preview").back()["enh"], Json::array());
  EXPECT_TRUE(events("conversation.save").empty());
  // Each gauge reads "1.0" even though its module did nothing.
  for (const char* m : {"temporal", "symbol", "conversation"}) EXPECT_EQ(health(m), "1.0") << m;
}

TEST_F(EnrichmentE2E, TemporalStoreInAMissingFolderOpensItsBreaker) {
  // The store's folder does not exist, so each ask's temporal lookup fails.
  start({{"TEMPORAL_DB_PATH", root / "missing/temporal.db"}});
  for (int i = 0; i < 3; ++i) {
    // "" before the first ask, "1.0" after the first and second failures.
    EXPECT_EQ(health("temporal"), i == 0 ? "" : "1.0") << i;
    ask("Erin", "What happened in epoch3?");
    Json ctx = last_run_ctx();
    // The section is still written, with empty epochs and runes, and temporal still counts as
    // enriched.
    EXPECT_EQ(sg::json::dump(ctx["temporal_context"]),
              R"({"query_temporal": {"epochs": [], "runes": []}, "content_temporal": []})");
    EXPECT_EQ(ctx["enhanced_modules"]["temporal"], true);
  }
  // After the third failure the gauge drops to "0.5"; symbol is untouched.
  EXPECT_EQ(health("temporal"), "0.5");
  EXPECT_EQ(health("symbol"), "1.0");
  // The failures log no temporal.err event.
  EXPECT_TRUE(events("temporal.err").empty());

  // The operators' report shows the open breaker and its failures; the others stay closed.
  auto r = svc->get("/safeguards/status");
  ASSERT_EQ(r.status, 200) << r.body;
  Json report = sg::json::parse(r.body).value_or(Json());
  EXPECT_EQ(report["temporal"]["state"], "OPEN");
  // The three failures are counted, matching the three asks above.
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
    // Each case gets its own service, since the switches are read at start.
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
    // A missing key yields keys.size(), so it sorts after every present key.
    auto at = [&](const char* k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
    EXPECT_LT(at("symbol_resonance"), at("you_may_also_want"));
    // Both hook fields must precede temporal_context in the record's key order.
    EXPECT_LT(at("you_may_also_want"), at("temporal_context"));
  }
}

// ---- conversations named by the caller ---------------------------------------------------

std::string id_fault(const char* where) {
  // where goes into the loc array verbatim, so it must already be JSON text.
  return std::string(R"({"detail":[{"loc":[)") + where +
         R"(],"msg":"conversation_id must be 16-128 characters of A-Z, a-z, 0-9, '-' or '_'","type":"value_error"}]})";
}

TEST_F(EnrichmentE2E, ConversationIdsAreCheckedBeforeAnythingRuns) {
  // Every request below therefore carries the x-api-key header.
  start({{"API_KEY", "secret-key"}});
  const std::string body_fault = id_fault(R"("body","conversation_id")");
  const std::string header_fault = id_fault(R"("header","x-conversation-id")");
  struct Case {
    const char* name;
    Json id;  // the body's conversation_id; absent when null
    std::vector<std::string> headers;
    int status;
    std::string body;  // the expected answer of a refusal
  };
  const Case cases[] = {
      {"15 characters", std::string(15, 'a'), {}, 422, body_fault},
      {"129 characters", std::string(129, 'a'), {}, 422, body_fault},
      {"a space", "conversation 0001", {}, 422, body_fault},
      {"a dot", "conversation.0001", {}, 422, body_fault},
      {"a number", 12345678901234567, {}, 422, body_fault},
      {"an object", Json{{"id", "conversation-0001"}}, {}, 422, body_fault},
      {"a short header", nullptr, {"X-Conversation-Id: short"}, 422, header_fault},
      {"an empty header", nullptr, {"x-conversation-id: "}, 422, header_fault},
      // The body's id wins: the header is not even looked at.
      {"a good body over a bad header", "conversation-0001", {"X-Conversation-Id: bad"}, 200, ""},
      {"16 characters", "Az09-_Az09-_Az09", {}, 200, ""},
      {"128 characters", std::string(128, '_'), {}, 200, ""},
      {"a good header", nullptr, {"X-CONVERSATION-ID: conversation-0001", "X-Conversation-Id: bad"}, 200, ""},
  };
  auto runs = [&] {
    sg::sql::Db db(root / "stillglass-v4.db");
    // Creating the table if absent lets the count read zero before any run has made it.
    db.exec("CREATE TABLE IF NOT EXISTS runs (id INTEGER PRIMARY KEY)");
    auto st = db.prepare("SELECT COUNT(*) FROM runs");
    st.step();
    return st.int64(0);
  };
  for (const auto& c : cases) {
    for (const char* route : {"/ask", "/api/ask"}) {
      // A farewell: it would answer at once, were the id not checked first.
      Json body{{"question", c.status == 200 ? "What is the vow?" : "thank you, goodbye"}};
      if (!c.id.is_null()) body["conversation_id"] = c.id;
      auto headers = c.headers;
      headers.push_back("x-api-key: secret-key");
      const size_t begun = events("ask.begin").size();
      const auto before = runs();
      auto r = svc->post(route, sg::json::dump_compact(body), headers);
      EXPECT_EQ(r.status, c.status) << c.name << " " << route << ": " << r.body;
      if (c.status != 422) {
        // Accepted asks still run, so the answer count is advanced and awaited.
        svc->wait_for_answers(++answered_);
        continue;
      }
      EXPECT_EQ(r.body, c.body) << c.name << " " << route;
      // A refusal must happen before ask.begin and leave no run row.
      EXPECT_EQ(events("ask.begin").size(), begun) << c.name << " " << route;
      EXPECT_EQ(runs(), before) << c.name << " " << route;
    }
  }
  // No farewell ever got through, on either route.
  EXPECT_TRUE(events("offramp.early_bow").empty());
}

// One traveler's two threads never see each other's turns; an ask without an id neither reads
// nor stores any; the body's id wins over the header's; the raw ids are kept nowhere.
TEST_F(EnrichmentE2E, ConversationsOfOneTravelerStayApart) {
  start();
  auto reason = [&] { return last_run_ctx()["context_validation"]["rejection_reason"]; };
  ask("Alice", kFirst, {}, kThreadA);
  // tid is the traveler token the service logs; it prefixes every thread's key below.
  const std::string tid = events("ask.begin").back()["tid"];
  ask("Alice", kFollowUp, {}, kThreadB);
  // Thread B has nothing from thread A to weave.
  EXPECT_EQ(reason(), "no_relevant_context");
  // An ask without an id reads no turns; the two saves show it stored none either.
  ask("Alice", kFollowUp);
  EXPECT_EQ(reason(), "no_relevant_context");
  EXPECT_EQ(events("conversation.save").size(), 2u);
  // The body's thread A wins over the header's thread B.
  ask("Alice", kFollowUp, {std::string("X-Conversation-Id: ") + kThreadB}, kThreadA);
  EXPECT_EQ(last_run_ctx()["enhanced_query"], kWoven);
  // With no body id, the header's thread A is used, so three turns end up in thread A.
  ask("Alice", "Do the keepers guard the pond with patience at night?", {std::string("x-conversation-id: ") + kThreadA});
  EXPECT_EQ(last_run_ctx()["context_validation"]["should_use"], true);

  sg::sql::Db db(root / "conversation_context.db");
  auto st = db.prepare("SELECT traveler_id, COUNT(*) FROM conversation_history GROUP BY traveler_id ORDER BY 2");
  std::vector<std::pair<std::string, int64_t>> threads;
  while (st.step()) threads.emplace_back(st.text(0), st.int64(1));
  ASSERT_EQ(threads.size(), 2u);
  // A thread is stored as tid, "#", then the first 32 hex digits of the SHA-256 of its id; B holds
  // one turn, A three.
  EXPECT_EQ(threads[0], std::make_pair(tid + "#" + sg::sha256_hex(kThreadB).substr(0, 32), int64_t{1}));
  EXPECT_EQ(threads[1], std::make_pair(tid + "#" + sg::sha256_hex(kThreadA).substr(0, 32), int64_t{3}));
  // The service is stopped before the root's files are read.
  svc.reset();
  for (const char* id : {kThreadA, kThreadB}) {
    // Only top-level regular files are scanned, for either raw id.
    for (const auto& f : std::filesystem::directory_iterator(root.path())) {
      if (!f.is_regular_file()) continue;
      std::ifstream in(f.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(bytes.find(id), std::string::npos) << f.path();
    }
  }
}

// The privacy filter sees the whole question (an address across the 1,000th character is
// redacted whole), then the turn keeps 1,000 characters; a restarted service weaves from it.
TEST_F(EnrichmentE2E, KeptTurnsAreCutAfterRedactionAndOutliveARestart) {
  start();
  // kFirst is 44 characters, so the address starts at index 996 and ends at 1017, across the
  // 1,000th character.
  const std::string question = std::string(kFirst) + " " + std::string(945, 'x') + " mail keeper.one@example.org " +
                               std::string(200, 'y');
  ask("Gale", question, {}, kThreadA);
  {
    sg::sql::Db db(root / "conversation_context.db");
    auto st = db.prepare("SELECT query FROM conversation_history");
    ASSERT_TRUE(st.step());
    const std::string kept = st.text(0);
    // Redaction comes first, so "[REDACTED]" begins at 996 and the 1,000-character cut keeps only
    // "[RED".
    EXPECT_EQ(kept, (std::string(kFirst) + " " + std::string(945, 'x') + " mail [REDACTED] " +
                     std::string(200, 'y')).substr(0, 1000));
  }
  svc.reset();
  // The fresh service has no cache, so it must weave from the stored, cut turn.
  start();
  ask("Gale", kFollowUp, {}, kThreadA);
  EXPECT_EQ(last_run_ctx()["context_validation"]["should_use"], true) << last_run_ctx()["context_validation"];
}

// A hard forget takes every conversation of the traveler and its word counts; a soft one and
// other travelers keep theirs.
TEST_F(EnrichmentE2E, HardForgetRemovesEveryConversationOfTheTraveler) {
  start();
  // Nadia speaks in two threads; Omar shares thread A's id but is a different traveler.
  ask("tg:Nadia", kFirst, {}, kThreadA);
  const std::string nadia = events("ask.begin").back()["tid"];
  ask("tg:Nadia", "Tell me about the vow of the keepers by the pond", {}, kThreadB);
  ask("tg:Omar", kFirst, {}, kThreadA);
  const std::string omar = events("ask.begin").back()["tid"];
  auto count = [&](const char* sql, const std::string& tid) {
    sg::sql::Db db(root / "conversation_context.db");
    auto st = db.prepare(sql);
    st.bind(1, tid);
    st.step();
    return st.int64(0);
  };
  // Counts turns whose key starts with tid followed by "#", covering every thread of that
  // traveler.
  const char* turns = "SELECT COUNT(*) FROM conversation_history WHERE substr(traveler_id, 1, length(?1) + 1) = ?1 || '#'";
  const char* words = "SELECT COUNT(*) FROM symbol_usage WHERE traveler_id = ?";
  ASSERT_EQ(count(turns, nadia), 2);
  ASSERT_GT(count(words, nadia), 0);
  const auto omar_words = count(words, omar);
  ASSERT_GT(omar_words, 0);

  // The forget requests name "tg:id=..." and are expected to reach the same traveler as the
  // "tg:..." asks.
  auto soft = svc->post("/memory/forget", R"({"user": "tg:id=Omar", "hard": false})");
  ASSERT_EQ(soft.status, 200) << soft.body;
  // The soft forget leaves Omar's turn in place.
  EXPECT_EQ(count(turns, omar), 1);
  auto hard = svc->post("/memory/forget", R"({"user": "tg:id=Nadia", "hard": true})");
  ASSERT_EQ(hard.status, 200) << hard.body;
  EXPECT_EQ(sg::json::parse(hard.body).value_or(Json())["traveler_id"], nadia);
  EXPECT_EQ(count(turns, nadia), 0);
  EXPECT_EQ(count(words, nadia), 0);
  EXPECT_EQ(count(turns, omar), 1);
  // Omar's word counts survive Nadia's hard forget unchanged.
  EXPECT_EQ(count(words, omar), omar_words);
}

}  // namespace
