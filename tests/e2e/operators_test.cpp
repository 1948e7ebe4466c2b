// The operators' routes and the client API end to end: the real binary over a small scroll
// folder and a fixture ledger and journal in its main database.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/service_fixture.h"
#include "records/learning.h"
#include "records/ledger.h"
#include "support/fake_http_server.h"
#include "util/json.h"

namespace {

using sg::Json;
using sgtest::HttpResult;
using sgtest::Service;
using sgtest::TempRoot;

// The configured API key; the refused headers below hold a copy differing only in letter case, the
// key with one extra character and its first five characters, so only the exact value opens the
// keyed routes.
constexpr const char* kKey = "Zq8-vN4Lp-k3yW";

// Two series, one scroll without a series, and one file that is not a scroll.
void write_operator_scrolls(const TempRoot& root) {
  // These four .md files give scrolls_loaded 4 and the arcs {RIVO_L: 2, RIVO_QA: 1, other: 1} that
  // the status test expects; the one under deep/ shows the index walks subfolders.
  root.write("lore-scrolls/RIVO_L001.md", "# The Lantern\n\nThe lantern of Rivoland burns beside the pond.\n");
  root.write("lore-scrolls/RIVO_L002.md", "# The Ledger\n\nTravelers read the ledger by its light.\n");
  root.write("lore-scrolls/deep/RIVO_QA001.md", "# Asked\n\nWho keeps the pond? The patient keepers.\n");
  root.write("lore-scrolls/notes.md", "# Notes\n\nLoose notes of the season.\n");
  // The one file the re-index skips: considered 5 = added 4 + skipped 1 + failed 0.
  root.write("lore-scrolls/data.json", "{}");
}

// A ledger and journal holding two answered runs, written before the service starts.
void write_records(const TempRoot& root) {
  // Both stores open the main database file the service later opens, so its summaries start from
  // these two runs.
  sg::EnhancedConfig cfg;
  sg::Ledger ledger(cfg, root / "stillglass-v4.db");
  sg::Learning learning(cfg, root / "stillglass-v4.db");
  // Two runs, so the ledger summary counts 2.
  for (double harmony : {0.5, 0.7}) {
    Json ctx = Json::object();
    ctx["user"] = Json{{"id", "t-1"}};
    ctx["intent"] = "ask";
    ctx["refined_query"] = "who is rivo";
    ctx["retrieval"] = Json::array();
    ctx["harmony"] = harmony;
    ctx["final"] = Json{{"sage", "Rivo is the people."}};
    // The ledger entry is written first and what log returns goes into commit, tying each journal
    // entry to its ledger row.
    learning.commit(ctx, ledger.log(ctx));
  }
}

// Keys in iteration order; the expected key lists are not alphabetical, so comparing them checks
// the order the service writes its fields in.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> out;
  for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it.key());
  return out;
}

// A body that does not parse becomes an empty Json, so the later comparisons fail instead of
// throwing.
Json body_of(const HttpResult& r) { return sg::json::parse(r.body).value_or(Json()); }

// The value of one exposition sample, or 0 when absent.
double sample(const std::string& expo, const std::string& series) {
  size_t pos = expo.find("\n" + series + " ");
  if (pos == std::string::npos) return 0;
  size_t start = pos + series.size() + 2;
  return std::stod(expo.substr(start, expo.find('\n', start) - start));
}

class OperatorsTest : public ::testing::Test {
 protected:
  // Records are written before any test starts the service.
  void SetUp() override {
    write_operator_scrolls(root);
    write_records(root);
  }

  // With startup_index false the index is not built at startup and nothing is awaited; otherwise
  // start waits up to 30 s for index.startup.ok.
  void start(Service::Env env = {}, bool startup_index = true) {
    if (!startup_index) env["DISABLE_STARTUP_INDEX"] = "1";
    svc = std::make_unique<Service>(root.path(), env);
    if (startup_index) {
      ASSERT_TRUE(svc->wait_for_line("index.startup.ok", std::chrono::seconds(30)));
    }
  }

  // Lines that are not JSON objects are skipped; the matches keep the output's order.
  std::vector<Json> events(const std::string& evt) const {
    std::vector<Json> out;
    for (const auto& l : svc->lines()) {
      auto j = sg::json::parse(l);
      if (j && j->is_object() && j->value("evt", "") == evt) out.push_back(*j);
    }
    return out;
  }

  // Each call takes a fresh scrape of /metrics.
  double requests(const std::string& route) const {
    return sample(svc->get("/metrics").body, "sgl_requests_total{route=\"" + route + "\"}");
  }

  // What the service's own stores report, read through a second reader of the same file.
  Json ledger_summary() const {
    // A new Ledger over the same file, so the expected summary reflects exactly the rows the
    // service reads.
    Json s = sg::Ledger(sg::EnhancedConfig{}, root / "stillglass-v4.db").summary();
    s["db_path"] = "stillglass-v4.db";  // the service opens it relative to its working folder
    return s;
  }
  // The expected /learning/summary body for a given limit; the heartbeat embeds it at 20, the
  // route defaults to 50.
  Json learning_summary(int64_t limit) const {
    return sg::Learning(sg::EnhancedConfig{}, root / "stillglass-v4.db").self_refine(limit);
  }

  TempRoot root;
  std::unique_ptr<Service> svc;
};

// The heartbeat body must equal, byte for byte, an object rebuilt from the fixture, with only
// uptime and latency copied from the response.
TEST_F(OperatorsTest, HeartbeatAndSummariesAnswerTheRecordsInKeyOrder) {
  start();
  HttpResult r = svc->get("/heartbeat");
  ASSERT_EQ(r.status, 200) << r.body;
  Json pulse = body_of(r);
  EXPECT_EQ(keys_of(pulse), (std::vector<std::string>{"ok", "uptime_sec", "lat_ms", "queue_depth",
                                                      "scrolls_loaded", "ledger", "learning"}));
  // Only the uptime and the latency figure vary; everything else is fixed by the fixture.
  Json want = Json::object();
  want["ok"] = true;
  want["uptime_sec"] = pulse["uptime_sec"];
  want["lat_ms"] = pulse["lat_ms"];
  want["queue_depth"] = 0;
  // notes.md counts as a scroll; data.json does not.
  want["scrolls_loaded"] = 4;
  want["ledger"] = ledger_summary();
  want["learning"] = learning_summary(20);
  EXPECT_EQ(r.body, sg::json::dump_compact(want));
  EXPECT_EQ(want["ledger"]["count"], 2);
  EXPECT_EQ(want["ledger"]["backend"], "sqlite");
  EXPECT_GE(pulse["lat_ms"].get<double>(), 2.0);
  EXPECT_LT(pulse["lat_ms"].get<double>(), 5.0);

  // One /heartbeat request logs exactly one heartbeat line, carrying the same uptime as the
  // response.
  ASSERT_TRUE(svc->wait_for_count({"\"evt\": \"heartbeat\""}, 1));
  auto beats = events("heartbeat");
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(sg::json::dump(beats[0]),
            sg::json::dump(Json{{"evt", "heartbeat"}, {"scrolls", 4}, {"uptime", pulse["uptime_sec"]}}));

  r = svc->get("/ledger/summary");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, sg::json::dump_compact(ledger_summary()));

  // No query means limit 50; a limit of 0 is accepted.
  const std::vector<std::pair<std::string, int64_t>> limits = {{"", 50}, {"?limit=1", 1}, {"?limit=0", 0}};
  for (const auto& [query, limit] : limits) {
    r = svc->get("/learning/summary" + query);
    EXPECT_EQ(r.status, 200) << query;
    EXPECT_EQ(r.body, sg::json::dump_compact(learning_summary(limit))) << query;
  }
  // With limit 1, recent is 1 though two runs exist.
  EXPECT_EQ(body_of(svc->get("/learning/summary?limit=1"))["recent"], 1);

  // A limit that is not a number is refused with 422, naming the query field.
  r = svc->get("/learning/summary?limit=x");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(body_of(r)["detail"][0]["loc"], Json::parse(R"(["query", "limit"])"));

  // learning_summary counts 4: three in the loop and one for the recent check; the 422 counts
  // neither as a request nor as a failure.
  const std::vector<std::pair<std::string, double>> counted = {
      {"heartbeat", 1}, {"ledger_summary", 1}, {"learning_summary", 4}};
  const std::string expo = svc->get("/metrics").body;
  for (const auto& [route, n] : counted) {
    EXPECT_EQ(sample(expo, "sgl_requests_total{route=\"" + route + "\"}"), n) << route;
    EXPECT_EQ(sample(expo, "sgl_failures_total{route=\"" + route + "\"}"), 0) << route;
  }
}

TEST_F(OperatorsTest, RitesRunTheSelectedModule) {
  start();
  struct Case {
    std::string query;
    std::string module;  // as logged
    bool pass;
    std::string notes;   // a prefix when it ends in "*"
  };
  // No m runs every module, logged as "all"; an unknown module name passes with empty notes and is
  // logged as given.
  const std::vector<Case> cases = {
      {"", "all", false, "Guide intent=ask; Retriever k=*"},
      {"?m=lucidity", "lucidity", true, "Lucidity ok"},
      {"?m=synthesis", "synthesis", false, "Synthesis: empty draft"},
      {"?m=guide", "guide", true, "Guide intent=ask"},
      {"?m=nothing", "nothing", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    HttpResult r = svc->get("/rites" + c.query);
    ASSERT_EQ(r.status, 200);
    Json j = body_of(r);
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"pass", "notes", "duration"}));
    EXPECT_EQ(j["pass"], c.pass);
    const std::string notes = j["notes"];
    // A trailing "*" makes the expected notes a prefix, since the retriever's notes continue past
    // "k=".
    if (!c.notes.empty() && c.notes.back() == '*') {
      EXPECT_EQ(notes.rfind(c.notes.substr(0, c.notes.size() - 1), 0), 0u) << notes;
    } else {
      EXPECT_EQ(notes, c.notes);
    }
    EXPECT_TRUE(j["duration"].is_number());
  }
  // All modules run in order Guide, Retriever, Synthesis, Lucidity, Resonance, their notes joined
  // by "; ".
  const std::string all = body_of(svc->get("/rites"))["notes"];
  EXPECT_NE(all.find("; Synthesis: empty draft; Lucidity ok; Resonance score="), std::string::npos) << all;

  // Five case calls plus the extra one above make six rites.run lines; the loop checks the first
  // five against their modules.
  ASSERT_TRUE(svc->wait_for_count({"\"evt\": \"rites.run\""}, cases.size() + 1));
  auto runs = events("rites.run");
  ASSERT_EQ(runs.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(sg::json::dump(runs[i]), sg::json::dump(Json{{"evt", "rites.run"}, {"module", cases[i].module}}));
  }
  EXPECT_EQ(requests("rites"), cases.size() + 1);
}

TEST_F(OperatorsTest, BrokenIndexEndsTheRitesAtTheRetriever) {
  // A folder where the index file should be: every use of the index fails.
  start({{"RETRIEVER_DB", root.mkdir("broken-index")}}, /*startup_index=*/false);
  Json r = body_of(svc->get("/rites"));
  EXPECT_EQ(r["pass"], false);
  const std::string notes = r["notes"];
  // The guide runs before the retriever fails, and the failure stops the rites before synthesis.
  EXPECT_EQ(notes.rfind("Guide intent=ask; Exception in rite: ", 0), 0u) << notes;
  EXPECT_EQ(notes.find("Synthesis"), std::string::npos) << notes;

  // The pulse and the status still answer, with nothing loaded.
  HttpResult hb = svc->get("/heartbeat");
  EXPECT_EQ(hb.status, 200);
  EXPECT_EQ(body_of(hb)["scrolls_loaded"], 0);
  EXPECT_EQ(svc->get("/status").status, 200);
}

TEST_F(OperatorsTest, StatusReportsTheLoadAndItsArcs) {
  // Without a startup index nothing is loaded and the arcs are empty.
  start({}, /*startup_index=*/false);
  HttpResult r = svc->get("/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"scrolls_loaded":0,"indexing":false,"watching":false,"index_stats":{"arcs":{}},)"
                    R"("model":{"configured":false,"last_outcome":null,"last_ok_at":null}})");

  // An empty-body re-index fills the index stats and arcs that the second status reports.
  ASSERT_EQ(svc->post("/reindex", "").status, 200);
  r = svc->get("/status");
  ASSERT_EQ(r.status, 200);
  Json j = body_of(r);
  ASSERT_TRUE(j["index_stats"]["duration_sec"].is_number()) << r.body;
  Json stats = Json::object();
  stats["added"] = 4;
  stats["skipped"] = 1;  // data.json
  stats["failed"] = 0;
  stats["considered"] = 5;
  stats["duration_sec"] = j["index_stats"]["duration_sec"];
  stats["root"] = root / "lore-scrolls";
  stats["pattern"] = "**/*";
  stats["fts"] = true;
  // notes.md has no series, so it falls under "other".
  stats["arcs"] = Json{{"RIVO_L", 2}, {"RIVO_QA", 1}, {"other", 1}};
  Json want = Json::object();
  want["ok"] = true;
  want["scrolls_loaded"] = 4;
  want["indexing"] = false;
  want["watching"] = false;
  want["index_stats"] = stats;
  want["model"] = Json{{"configured", false}, {"last_outcome", nullptr}, {"last_ok_at", nullptr}};
  EXPECT_EQ(r.body, sg::json::dump_compact(want));
  // Two /status requests in this test.
  EXPECT_EQ(requests("status"), 2);
}

TEST_F(OperatorsTest, SafeguardsReportOnAFreshProcess) {
  start({}, /*startup_index=*/false);
  HttpResult r = svc->get("/safeguards/status");
  ASSERT_EQ(r.status, 200);
  std::string want = "{";
  // All three breakers start CLOSED with no failures, in this exact key order.
  for (const char* name : {"temporal", "symbol", "conversation"}) {
    want += std::string("\"") + name + "\":{\"name\":\"" + name +
            "\",\"state\":\"CLOSED\",\"failures\":0,\"last_failure\":0,\"half_open_attempts\":0},";
  }
  want += R"("privacy_filter":"active","confidence_validator":"active"})";
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(requests("safeguards_status"), 1);
}

// ---- client API ------------------------------------------------------------------------

TEST_F(OperatorsTest, ApiWithoutAConfiguredKeyRefusesEveryKeyedRequest) {
  // Both an unset API_KEY and an empty one; "<unset>" only marks the first round, and each round
  // starts its own service.
  for (const char* configured : {"<unset>", ""}) {
    SCOPED_TRACE(configured);
    Service::Env env = {{"APP_NAME", "Lore Desk"}};
    if (std::string(configured) != "<unset>") env["API_KEY"] = configured;
    start(env, /*startup_index=*/false);

    HttpResult r = svc->get("/api/healthz");
    EXPECT_EQ(r.status, 200);
    // The health route needs no key and echoes APP_NAME.
    EXPECT_EQ(r.body, R"({"ok":true,"app":"Lore Desk","version":"v4"})");

    // Every keyed request is refused, including an empty key header against an empty configured
    // key.
    const std::vector<HttpResult> refused = {
        svc->get("/api/diag"),
        svc->get("/api/diag", {"x-api-key: anything"}),
        svc->get("/api/diag", {"x-api-key: "}),
        svc->post("/api/ask", R"({"question": "who is rivo"})", {"x-api-key: "}),
        svc->post("/api/ask", R"({"question": "who is rivo"})"),
    };
    for (const auto& res : refused) {
      EXPECT_EQ(res.status, 401);
      EXPECT_EQ(res.body, R"({"detail":"bad api key"})");
    }
    // Refused asks leave no request series for the ask or api routes.
    const std::string expo = svc->get("/metrics").body;
    EXPECT_EQ(expo.find("route=\"ask\""), std::string::npos);
    EXPECT_EQ(expo.find("route=\"api"), std::string::npos);
    // The service stops here so the next round can start a new one.
    svc.reset();
  }
}

TEST_F(OperatorsTest, ApiWithTheKeyAnswersLikeTheOpenRoutesAndNeverShowsTheKey) {
  // A model that answers 500 to anything; with the model disabled it feeds only the diag's
  // configuration fields.
  sgtest::FakeHttpServer model([](const sgtest::Captured&) { return sgtest::Reply::status(500, "{}"); });
  start({{"API_KEY", kKey},
         {"STILLGLASS_LLM_ENABLED", "0"},
         {"LLM_PROVIDER", "openai"},
         {"LLM_BASE_URL", model.url() + "/v1/"},
         {"LLM_MODEL", "m-1"},
         {"EMBEDDINGS_MODEL", "e-1"}});
  const std::string key_header = std::string("x-api-key: ") + kKey;

  const std::vector<std::vector<std::string>> refused = {
      {},
      {"x-api-key: wrong"},
      {"x-api-key: zQ8-Vn4lP-K3Yw"},  // differs only in letter case
      {std::string("x-api-key: ") + kKey + "x"},
      {std::string("x-api-key: ") + std::string(kKey).substr(0, 5)},
  };
  for (const auto& headers : refused) {
    HttpResult r = svc->get("/api/diag", headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"detail":"bad api key"})");
  }

  // An upper-case header name is accepted, while the value must match exactly.
  HttpResult r = svc->get("/api/diag", {std::string("X-API-KEY: ") + kKey});
  ASSERT_EQ(r.status, 200) << r.body;
  Json diag = body_of(r);
  ASSERT_TRUE(diag["uptime_sec"].is_number());
  Json want = Json::object();
  want["ok"] = true;
  want["llm"] = Json{{"provider", "openai"}, {"base_url", model.url() + "/v1/"}, {"model", "m-1"},
                     {"embeddings_model", "e-1"}};
  want["scrolls_loaded"] = 4;  // before any re-index: the index's own count
  want["uptime_sec"] = diag["uptime_sec"];
  // With no operator token set the diag shows it as empty and the ask rate as 0.
  want["security"] = Json{{"operator_token", ""}, {"ask_rate_per_min", 0}, {"trusted_proxies", Json::array()}};
  EXPECT_EQ(r.body, sg::json::dump_compact(want));

  // Body problems: JSON that does not parse is refused before the key, everything else after.
  EXPECT_EQ(svc->post("/api/ask", "{not json", {"x-api-key: wrong"}).status, 422);
  EXPECT_EQ(svc->post("/api/ask", R"({"user": "x"})", {"x-api-key: wrong"}).status, 401);
  // With the right key, a body lacking the question is refused for its content.
  EXPECT_EQ(svc->post("/api/ask", R"({"user": "x"})", {key_header}).status, 422);

  // The keyed ask must answer exactly as the open route does for the same body.
  const std::string ask = R"({"user": "api-tester", "question": "Thank you!"})";
  HttpResult open = svc->post("/ask", ask);
  HttpResult keyed = svc->post("/api/ask", ask, {key_header});
  ASSERT_EQ(open.status, 200);
  EXPECT_EQ(keyed.status, 200);
  EXPECT_EQ(keyed.body, open.body);
  HttpResult question = svc->post("/api/ask", R"({"question": "Who keeps the pond?"})", {key_header});
  EXPECT_EQ(question.status, 200);
  EXPECT_TRUE(body_of(question)["answer"].is_string()) << question.body;
  EXPECT_EQ(requests("ask"), 3);  // /ask once, /api/ask twice; refusals are not counted

  // Neither the key nor a piece of it appears in any output line or response.
  const std::string key(kKey);
  // The whole key and its two halves, split after the seventh character.
  const std::vector<std::string> pieces = {key, key.substr(0, 7), key.substr(7)};
  // Every output line, stderr, the diag body and both keyed answers are searched.
  std::vector<std::string> outputs = svc->lines();
  outputs.push_back(svc->stderr_text());
  outputs.push_back(diag.dump());
  outputs.push_back(keyed.body);
  outputs.push_back(question.body);
  for (const auto& out : outputs) {
    for (const auto& piece : pieces) EXPECT_EQ(out.find(piece), std::string::npos) << out;
  }
}

}  // namespace
