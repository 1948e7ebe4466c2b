// POST /keeper/try against the real binary: the ranking an ask logs, the whole list in the
// index's order, nothing recorded (every table of every SQLite file, the metrics, the model),
// the operator token rules and the bounds of the question.
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/service_fixture.h"
#include "support/fake_http_server.h"
#include "util/json.h"
#include "util/sqlite.h"

namespace keeper_try_e2e {

using sg::Json;
using sgtest::HttpResult;
using sgtest::Service;
using sgtest::TempRoot;

constexpr const char* kToken = "keeper-try-token";
constexpr const char* kQuestion = "Who built the Kingfisher Steps?";
const std::string kBearer = std::string("Authorization: Bearer ") + kToken;

Json parsed(const HttpResult& r) { return sg::json::parse(r.body).value_or(Json()); }

std::string question_body(const std::string& q) { return sg::json::dump_compact(Json{{"question", q}}); }

// More field guides than the debug line previews, all matching the question's words, and the
// scroll that answers it.
void write_scrolls(TempRoot& root) {
  for (int i = 1; i <= 14; ++i)
    root.write("lore-scrolls/guides/RIVO_FG" + std::to_string(i) + ".md",
               "# Field Guide " + std::to_string(i) + "\n\nThe steps of the field by the river; who walks them " +
                   std::string(static_cast<size_t>(i), '.') + " built nothing.\n");
  root.write("lore-scrolls/kingfisher.md",
             "# The Kingfisher Steps\n\nThe Kingfisher Steps were built by the weir keepers in the dry "
             "season.\n");
}

// A model that answers every chat and counts the calls.
struct Model {
  Model()
      : server([this](const sgtest::Captured&) {
          std::lock_guard lk(mu);
          ++calls;
          Json body{{"choices", Json::array({Json{{"message", Json{{"content", "The weir keepers built them."}}}}})}};
          return sgtest::Reply::json(sg::json::dump_compact(body));
        }) {}
  int count() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::mutex mu;
  int calls = 0;
  sgtest::FakeHttpServer server;
};

// Rows of every table of every SQLite file under the root, by "file:table".
std::map<std::string, int64_t> row_counts(const std::string& root) {
  std::map<std::string, int64_t> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().extension() != ".db") continue;
    sg::sql::Db db(e.path().string());
    std::vector<std::string> tables;
    auto list = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
    while (list.step()) tables.push_back(list.text(0));
    for (const auto& t : tables) {
      auto count = db.prepare("SELECT count(*) FROM \"" + t + "\"");
      count.step();
      out[e.path().filename().string() + ":" + t] = count.int64(0);
    }
  }
  return out;
}

// Row counts once the insight rows queued behind earlier asks are written (a report writes
// them first).
std::map<std::string, int64_t> settled_rows(const Service& svc, const std::string& root) {
  EXPECT_EQ(svc.get("/insights/gaps", {kBearer}).status, 200);
  return row_counts(root);
}

// The exposition without the try's own request series, the scrape's, the report's that
// settles the rows, and the uptime.
std::string metrics_without_try(const Service& svc) {
  const std::string text = svc.get("/metrics").body;
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#' || line.find("route=\"keeper_try\"") != std::string::npos ||
        line.find("route=\"metrics\"") != std::string::npos ||
        line.find("route=\"insights_gaps\"") != std::string::npos || line.rfind("sgl_uptime_seconds", 0) == 0)
      continue;
    out += line + "\n";
  }
  return out;
}

// The retriever.debug line of the first retrieval of `q`.
Json debug_line(const Service& svc, const std::string& q) {
  for (const auto& l : svc.lines()) {
    if (l.find("\"evt\": \"retriever.debug\"") == std::string::npos) continue;
    Json j = sg::json::parse(l).value_or(Json());
    if (j.value("q", "") == q) return j;
  }
  return Json();
}

std::string name_of(const std::string& id) { return std::filesystem::path(id).stem().string(); }

TEST(KeeperTry, RanksAsTheAskDoesAndRecordsNothing) {
  TempRoot root;
  write_scrolls(root);
  Model model;
  Service svc(root.path(), {{"OPERATOR_TOKEN", kToken},
                            {"LLM_BASE_URL", model.server.url() + "/v1"},
                            {"LLM_MODEL", "m"},
                            {"LLM_API_KEY", "k"}});
  ASSERT_TRUE(svc.wait_for_line("index.startup.ok", std::chrono::seconds(30)));

  // An ask first, so that every store has its tables and the ask's ranking is logged.
  HttpResult asked = svc.post("/ask", question_body(kQuestion), {"X-Conversation-Id: keeper-try-conversation-1"});
  ASSERT_EQ(asked.status, 200) << asked.body;
  ASSERT_TRUE(svc.wait_for_answers(1));
  const Json logged = debug_line(svc, kQuestion);
  ASSERT_TRUE(logged.is_object());
  const int calls = model.count();
  ASSERT_GT(calls, 0);

  svc.get("/metrics");  // the scrape's own series exist before the first snapshot
  const auto rows_before = settled_rows(svc, root.path());
  const std::string metrics_before = metrics_without_try(svc);
  ASSERT_FALSE(rows_before.empty());
  EXPECT_EQ(rows_before.at("stillglass-v4.db:insight_asks"), 1);

  HttpResult tried = svc.post("/keeper/try", question_body(kQuestion), {kBearer});
  ASSERT_EQ(tried.status, 200) << tried.body;
  const Json t = parsed(tried);
  EXPECT_TRUE(t["intent"].is_string());
  EXPECT_TRUE(t["refined_query"].is_string());
  EXPECT_TRUE(t["harmony"].is_number());
  EXPECT_EQ(t["model_allowed"], true);
  const Json& cands = t["candidates"];
  ASSERT_TRUE(cands.is_array());

  // The top ten are the ask's, by name, title and score.
  const Json& preview = logged["top_preview"];
  ASSERT_EQ(preview.size(), 10u);
  ASSERT_GE(cands.size(), preview.size());
  for (size_t i = 0; i < preview.size(); ++i) {
    EXPECT_EQ(cands[i]["name"], name_of(preview[i]["id"].get<std::string>())) << i;
    EXPECT_EQ(cands[i]["title"], preview[i]["title"]) << i;
    EXPECT_EQ(cands[i]["score"], preview[i]["score"]) << i;
  }

  // The whole list: every ranked candidate, by the retriever's score, then the full-text order.
  EXPECT_EQ(cands.size(), logged["final"].get<size_t>());
  EXPECT_EQ(cands.size(), 15u);
  for (size_t i = 1; i < cands.size(); ++i) {
    const double a = cands[i - 1]["score"], b = cands[i]["score"];
    EXPECT_GE(a, b) << i;
    if (a == b) EXPECT_LE(cands[i - 1]["fts_score"].get<double>(), cands[i]["fts_score"].get<double>()) << i;
  }
  bool kingfisher = false;
  for (const auto& c : cands) {
    ASSERT_TRUE(c["fts_score"].is_number()) << c;
    const std::string name = c["name"];
    EXPECT_EQ(c["series"], name.rfind("RIVO_FG", 0) == 0 ? "RIVO_FG" : "") << name;
    if (name == "kingfisher") kingfisher = c["used"] == true;
  }
  EXPECT_TRUE(kingfisher);

  // The used scrolls are the candidates marked used, in the order the draft cited them.
  ASSERT_FALSE(t["used"].empty());
  for (const auto& u : t["used"]) {
    bool marked = false;
    for (const auto& c : cands)
      if (c["name"] == u["name"]) marked = c["used"] == true && c["title"] == u["title"];
    EXPECT_TRUE(marked) << u;
  }
  size_t marked = 0;
  for (const auto& c : cands) marked += c["used"] == true;
  EXPECT_EQ(marked, t["used"].size());

  // The longest question the ask takes is a bounded answer too.
  HttpResult longest = svc.post("/keeper/try", question_body(std::string(16000, 'k')), {kBearer});
  ASSERT_EQ(longest.status, 200);
  EXPECT_LT(longest.body.size(), 64u * 1024);
  HttpResult wordy = svc.post("/keeper/try", question_body([] {
                                std::string q;
                                while (q.size() + 18 <= 16000) q += "kingfisher steps ";
                                return q;
                              }()),
                              {kBearer});
  ASSERT_EQ(wordy.status, 200);
  EXPECT_LE(parsed(wordy)["candidates"].size(), 48u);

  // Nothing recorded: rows, metrics and the model as they were.
  EXPECT_EQ(settled_rows(svc, root.path()), rows_before);
  EXPECT_EQ(metrics_without_try(svc), metrics_before);
  EXPECT_EQ(model.count(), calls);
  EXPECT_NE(svc.get("/metrics").body.find("sgl_requests_total{route=\"keeper_try\"} 3"), std::string::npos);

  // Each name is the one the scroll route finds, never a path.
  for (const auto& c : cands) {
    const std::string name = c["name"];
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    HttpResult scroll = svc.get("/scrolls/" + name);
    ASSERT_EQ(scroll.status, 200) << name;
    EXPECT_EQ(scroll.body.rfind("# " + c["title"].get<std::string>(), 0), 0u) << name;
  }
}

// Without a token set the route stays shut; with one, it needs it; bad bodies answer 422 as
// the ask's do.
TEST(KeeperTry, TokenRulesAndBadBodies) {
  TempRoot root;
  write_scrolls(root);
  {
    Service open(root.path(), {{"DISABLE_STARTUP_INDEX", "1"}});
    for (const std::vector<std::string>& headers : {std::vector<std::string>{}, std::vector<std::string>{kBearer}}) {
      HttpResult r = open.post("/keeper/try", question_body(kQuestion), headers);
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, R"({"detail":"Set OPERATOR_TOKEN to use this route"})");
    }
  }
  Service svc(root.path(), {{"DISABLE_STARTUP_INDEX", "1"}, {"OPERATOR_TOKEN", kToken}});
  for (const std::vector<std::string>& headers :
       {std::vector<std::string>{}, std::vector<std::string>{"Authorization: Bearer wrong"}}) {
    HttpResult r = svc.post("/keeper/try", question_body(kQuestion), headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"detail":"Operator token required"})");
  }

  struct Bad {
    std::string body;
    std::string loc;  // the field the 422 names
  } bad[] = {
      {"", "body"},
      {"{not json", "body"},
      {"[]", "body"},
      {"{}", "question"},
      {R"({"question": 7})", "question"},
      {R"({"question": "a\u0000b"})", "question"},
      {question_body(std::string(16001, 'q')), "question"},
      {R"({"q": "Who built the Kingfisher Steps?"})", "question"},
  };
  for (const auto& b : bad) {
    HttpResult r = svc.post("/keeper/try", b.body, {kBearer});
    EXPECT_EQ(r.status, 422) << b.body.substr(0, 40);
    const Json detail = parsed(r)["detail"];
    ASSERT_TRUE(detail.is_array() && !detail.empty()) << r.body;
    EXPECT_NE(detail.dump().find(b.loc), std::string::npos) << r.body;
    if (b.loc == "question") EXPECT_EQ(detail[0]["loc"], Json::array({"body", "question"})) << r.body;
  }
  // The same bounds as the ask's: a question the ask refuses, the try refuses alike.
  const std::string too_long = question_body(std::string(16001, 'q'));
  EXPECT_EQ(parsed(svc.post("/keeper/try", too_long, {kBearer}))["detail"],
            parsed(svc.post("/ask", too_long))["detail"]);
}

}  // namespace keeper_try_e2e
