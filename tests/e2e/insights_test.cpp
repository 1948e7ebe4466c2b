// Answer ids, ratings and the insight reports against the real binary, on a SQLite working
// folder and on a PostgreSQL database (skipped when no server can start, except under
// scripts/test): phrasings grouped into one gap, ratings moving an answer in and out of the
// gaps, the feedback token rules, the reports' guard and query rules, CSV, a hard forget.
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/service_fixture.h"
#include "support/closed_port.h"
#include "support/pg_server.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/sqlite.h"

namespace insights_e2e {

using sg::Json;
using sgtest::Service;
using sgtest::TempRoot;

// Exercises answer ids, ratings and the operator's insight reports against the real binary,
// running each parameterised test once on SQLite and once on PostgreSQL. The Insights fixture
// starts a service over two scrolls, with the model off and an operator token set. Its ask posts a
// question and returns the answer id and feedback token from the headers, rate posts to /feedback,
// and report and group read a report as the operator. The tests assert on gap and top groups,
// scroll counts, refused feedback, report guards and CSV output. A separate test runs without an
// operator token and with a model configured at ClosedPort's port.
constexpr const char* kOperator = "Authorization: Bearer keeper-token-1";
// Caller tokens that must never appear in a report.
constexpr const char* kAlice = "tok-alice-5521";
constexpr const char* kBob = "tok-bob-9034";
constexpr const char* kCarol = "tok-carol-4410";

// Low enough that the weir's scroll answers its question without counting as low harmony.
const std::pair<const std::string, std::string> kThreshold = {"HARMONY_THRESHOLD", "0.2"};

// Compiled on the first call and shared by every later one; answer ids must be exactly 32
// lowercase hex digits.
const std::regex& hex32() {
  static const std::regex re("[0-9a-f]{32}");
  return re;
}
// Feedback tokens must be exactly 64 lowercase hex digits.
const std::regex& hex64() {
  static const std::regex re("[0-9a-f]{64}");
  return re;
}

// An answer's id and the token handed out with it; a rating needs both.
struct Answer {
  std::string id;
  std::string token;
};

// The first scroll answers the weir question; the second answers none of the questions, which is
// what puts it under never_cited.
void write_scrolls(TempRoot& root) {
  root.write("lore-scrolls/RIVO_L400.md",
             "# The Weir\n\nThe keepers of the weir guard the pond with patience and keep their "
             "vow through every evening of the season.\n");
  root.write("lore-scrolls/RIVO_L401.md", "# The Lantern Road\n\nLanterns line the old road north.\n");
}

// RFC 4180 rows: quoted cells may hold commas, doubled quotes and line breaks.
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
  // Starts with one empty row so the first cell has somewhere to go; records end only at CRLF, so
  // a bare line feed stays inside the cell.
  std::vector<std::vector<std::string>> rows(1);
  std::string cell;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Inside quotes, a doubled quote gives one literal quote and a single quote closes the
      // quoting, so the text "a""b" (quotes included) reads as a"b.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') cell += text[++i];
      else if (c == '"') quoted = false;
      else cell += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().push_back(std::move(cell));
      cell.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      rows.back().push_back(std::move(cell));
      cell.clear();
      rows.emplace_back();
      ++i;
    } else {
      cell += c;
    }
  }
  // The CRLF after the last record opens an empty row, which is dropped here.
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

// The parameter names the record store: sqlite keeps records in the working folder, postgresql in
// a database from pg->new_database().
class Insights : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    write_scrolls(root_);
    Service::Env env = {{"STILLGLASS_LLM_ENABLED", "0"}, {"OPERATOR_TOKEN", "keeper-token-1"}, kThreshold};
    if (GetParam() == "postgresql") {
      SG_PG_SERVER_OR_SKIP(pg);
      env["DATABASE_URL"] = pg->new_database();
    }
    svc_ = std::make_unique<Service>(root_.path(), env);
    // Questions are asked only after the startup index has loaded the scrolls, so the weir
    // question can find its scroll.
    ASSERT_TRUE(svc_->wait_for_line("index.startup.ok", std::chrono::seconds(30)));
  }

  Answer ask(const std::string& user, const std::string& question) {
    auto r = svc_->post("/ask", sg::json::dump_compact(Json{{"user", user}, {"question", question}}));
    EXPECT_EQ(r.status, 200) << r.body;
    // asked_ counts answers across calls, so each wait covers this ask's answer before any report
    // is read.
    EXPECT_TRUE(svc_->wait_for_answers(++asked_));
    Answer a{r.header("x-answer-id").value_or(""), r.header("x-feedback-token").value_or("")};
    EXPECT_TRUE(std::regex_match(a.id, hex32())) << a.id;
    EXPECT_TRUE(std::regex_match(a.token, hex64())) << a.token;
    return a;
  }
  // Returns only the status, so tests can post malformed bodies as well as good ones.
  int rate(const Json& body) { return svc_->post("/feedback", sg::json::dump_compact(body)).status; }
  int rate(const Answer& a, const char* rating) {
    return rate(Json{{"answer_id", a.id}, {"token", a.token}, {"rating", rating}});
  }
  Json report(const std::string& target) {
    auto r = svc_->get(target, {kOperator});
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return sg::json::parse(r.body).value_or(Json());
  }
  // The group of `key` in a report, or null.
  Json group(const char* route, const std::string& key) {
    const Json r = report(route);
    for (const auto& g : r["groups"])
      if (g["key"] == key) return g;
    // A null Json means no group has that key, which tests use to show that a question is absent
    // from a report.
    return Json();
  }
  Json gap(const std::string& key) { return group("/insights/gaps", key); }
  Json top(const std::string& key) { return group("/insights/top", key); }

  TempRoot root_;
  std::unique_ptr<Service> svc_;
  size_t asked_ = 0;
};

TEST_P(Insights, PhrasingsMakeOneGapAndRatingsMoveAnAnswerInAndOut) {
  ask(kAlice, "What is the Glass Moon of Zaraq?");
  ask(kBob, "glass moon zaraq, what is it");
  const Answer weir = ask(kCarol, "Who are the keepers of the weir?");
  // No scroll holds these words; one phrasing gets a draft woven from retrieval's echo of the
  // question, the other none, and both are the same unanswered question.
  ask(kAlice, "Zorblax quintessent vrimble harquad?");
  ask(kBob, "Harquad vrimble, the zorblax QUINTESSENT?");
  // The expected keys show both phrasings reduced to the same lowercase words in sorted order,
  // with words such as the, what and of left out.
  const Json echo = gap("harquad quintessent vrimble zorblax");
  ASSERT_TRUE(echo.is_object());
  EXPECT_EQ(echo["count"], 2);
  EXPECT_EQ(echo["reasons"]["miss"], 2);

  const Json moon = gap("glass moon zaraq");
  ASSERT_TRUE(moon.is_object());
  EXPECT_EQ(moon["count"], 2);
  EXPECT_EQ(moon["askers"], 2);
  EXPECT_EQ(moon["reasons"]["miss"], 2);
  EXPECT_EQ(moon["reasons"]["rated_down"], 0);
  EXPECT_EQ(moon["examples"].size(), 2u);
  EXPECT_LE(moon["first_seen"].get<double>(), moon["last_seen"].get<double>());
  // first_seen is compared as seconds since the Unix epoch; 1.7e9 rules out a zero or unset time.
  EXPECT_GT(moon["first_seen"].get<double>(), 1.7e9);

  const std::string weir_key = "keepers weir";
  EXPECT_TRUE(gap(weir_key).is_null()) << "answered, not rated";
  // A rating returns 204; a thumbs down puts an answered question into the gaps.
  EXPECT_EQ(rate(weir, "down"), 204);
  const Json down = gap(weir_key);
  ASSERT_TRUE(down.is_object());
  EXPECT_EQ(down["reasons"]["rated_down"], 1);
  // The gap lists each scroll the rated answer cited, with how many such answers cited it.
  EXPECT_EQ(down["scrolls"], Json::parse(R"([{"name": "RIVO_L400", "count": 1}])"));
  const Json scrolls = report("/insights/scrolls");
  EXPECT_EQ(scrolls["scrolls"], Json::parse(R"([{"name": "RIVO_L400", "title": "The Weir", "cited": 1, "up": 0, "down": 1}])"));
  EXPECT_EQ(scrolls["never_cited"], Json::parse(R"([{"name": "RIVO_L401", "title": "The Lantern Road"}])"));

  EXPECT_EQ(rate(weir, "up"), 204);  // replaces the thumbs down
  // With the thumbs down replaced, the weir question leaves the gaps but stays in top with one up.
  EXPECT_TRUE(gap(weir_key).is_null());
  EXPECT_EQ(top(weir_key)["up"], 1);
  EXPECT_EQ(top(weir_key)["down"], 0);
  EXPECT_EQ(top("glass moon zaraq")["count"], 2);

  // The caller tokens were sent as user names, so every report, JSON and CSV, is searched for
  // them.
  for (const char* target : {"/insights/gaps", "/insights/top", "/insights/scrolls", "/insights/gaps?format=csv",
                             "/insights/top?format=csv", "/insights/scrolls?format=csv"}) {
    const std::string body = svc_->get(target, {kOperator}).body;
    for (const char* token : {kAlice, kBob, kCarol}) EXPECT_EQ(body.find(token), std::string::npos) << target;
  }

  // A hard forget takes the traveler's rows and ratings; the other asker's stay.
  ASSERT_EQ(svc_->post("/memory/forget", sg::json::dump_compact(Json{{"user", kBob}, {"hard", true}}), {kOperator}).status, 200);
  // Bob asked the moon question once, so after his forget only Alice remains as its asker.
  EXPECT_EQ(gap("glass moon zaraq")["askers"], 1);
  ASSERT_EQ(svc_->post("/memory/forget", sg::json::dump_compact(Json{{"user", kCarol}, {"hard", true}}), {kOperator}).status, 200);
  // Carol's forget takes her only question, so the weir question drops out of top, and rating its
  // answer afterwards gets 404.
  EXPECT_TRUE(top(weir_key).is_null());
  EXPECT_EQ(rate(weir, "down"), 404);
}

TEST_P(Insights, FeedbackTakesOnlyTheAnswersTokenAndStoresNothingElse) {
  const Answer a = ask(kAlice, "Who are the keepers of the weir?");
  const std::string other_key = "another server's key";
  // The token below is an HMAC-SHA256 of this id under a key the service does not use, so it is
  // well formed but must still be refused.
  const std::string foreign_id = sg::uuid4_hex();
  struct Case {
    const char* what;
    Json body;
    int status;
  } cases[] = {
      {"wrong token", {{"answer_id", a.id}, {"token", std::string(64, 'a')}, {"rating", "down"}}, 403},
      {"truncated token", {{"answer_id", a.id}, {"token", a.token.substr(0, 32)}, {"rating", "down"}}, 403},
      {"token of another answer id", {{"answer_id", sg::uuid4_hex()}, {"token", a.token}, {"rating", "down"}}, 403},
      {"another server's id and token",
       {{"answer_id", foreign_id}, {"token", sg::hmac_sha256_hex(other_key, foreign_id)}, {"rating", "down"}}, 403},
      {"rating not up or down", {{"answer_id", a.id}, {"token", a.token}, {"rating", "meh"}}, 422},
      {"no token", {{"answer_id", a.id}, {"rating", "down"}}, 422},
      {"comment too long", {{"answer_id", a.id}, {"token", a.token}, {"rating", "down"}, {"comment", std::string(1001, 'c')}}, 422},
      {"comment not text", {{"answer_id", a.id}, {"token", a.token}, {"rating", "down"}, {"comment", 5}}, 422},
      {"one megabyte comment", {{"answer_id", a.id}, {"token", a.token}, {"rating", "down"}, {"comment", std::string(1 << 20, 'c')}}, 413},
  };
  // 403 is for a token that does not match the id, 422 for a malformed body, and 413 for a body
  // too large to accept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rate(c.body), c.status);
  }
  EXPECT_TRUE(gap("keepers weir").is_null()) << "no refused rating was stored";
  EXPECT_EQ(top("keepers weir")["down"], 0);

  // A comment of 1000 characters is taken where 1001 was refused, so the bound includes 1000.
  const Json comment = {{"answer_id", a.id}, {"token", a.token}, {"rating", "down"}, {"comment", std::string(1000, 'c')}};
  EXPECT_EQ(rate(comment), 204);
  EXPECT_EQ(gap("keepers weir")["reasons"]["rated_down"], 1);
  // Only this accepted rating is counted; none of the refused ones above changed the metric.
  EXPECT_NE(svc_->get("/metrics").body.find("sgl_feedback_total{rating=\"down\"} 1.0"), std::string::npos);

  // A farewell writes no run and gets no id.
  auto bye = svc_->post("/ask", R"({"question": "No further questions, let the pond rest."})");
  ASSERT_EQ(bye.status, 200);
  EXPECT_FALSE(bye.header("x-answer-id"));
  EXPECT_FALSE(bye.header("x-feedback-token"));
}

TEST_P(Insights, ReportsNeedTheOperatorTokenAndSaneQueries) {
  for (const char* route : {"/insights/gaps", "/insights/top", "/insights/scrolls"}) {
    SCOPED_TRACE(route);
    // A missing header and a wrong token both give 401.
    EXPECT_EQ(svc_->get(route).status, 401);
    EXPECT_EQ(svc_->get(route, {"Authorization: Bearer not-it"}).status, 401);
    EXPECT_EQ(svc_->get(route, {kOperator}).status, 200);
  }
  struct Case {
    const char* query;
    const char* field;
  } bad[] = {{"days=0", "days"}, {"days=366", "days"}, {"days=x", "days"}, {"limit=-1", "limit"},
             {"limit=501", "limit"}, {"format=xml", "format"}};
  // Read from these cases: days must lie from 1 to 365, limit from 0 to 500, and format may not be
  // xml.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.query);
    auto r = svc_->get(std::string("/insights/top?") + c.query, {kOperator});
    ASSERT_EQ(r.status, 422);
    // A refusal names the offending parameter in loc as ["query", field].
    EXPECT_EQ(sg::json::parse(r.body).value()["detail"][0]["loc"], Json::array({"query", c.field}));
  }
  EXPECT_EQ(report("/insights/top?days=365&limit=500")["days"], 365);
}

TEST_P(Insights, CsvHasAHeaderRowAndQuotesWhatNeedsIt) {
  // Two callers ask the same question, which holds quotes and commas, so top has exactly one row
  // and that row needs quoting.
  ask(kAlice, "Where does the \"Lantern\" road, the old one, lead?");
  ask(kBob, "Where does the \"Lantern\" road, the old one, lead?");
  auto r = svc_->get("/insights/top?format=csv", {kOperator});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type").value_or("").rfind("text/csv", 0), 0u);
  const auto rows = parse_csv(r.body);
  ASSERT_EQ(rows.size(), 2u) << r.body;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"key", "label", "count", "harmony_avg", "up", "down"}));
  EXPECT_EQ(rows[1][1], "Where does the \"Lantern\" road, the old one, lead?");
  EXPECT_EQ(rows[1][2], "2");

  const auto gaps = parse_csv(svc_->get("/insights/gaps?format=csv", {kOperator}).body);
  ASSERT_FALSE(gaps.empty());
  EXPECT_EQ(gaps[0].front(), "key");
  // Every gaps row has as many cells as the header row.
  for (const auto& row : gaps) EXPECT_EQ(row.size(), gaps[0].size());
  const auto scrolls = parse_csv(svc_->get("/insights/scrolls?format=csv", {kOperator}).body);
  ASSERT_FALSE(scrolls.empty());
  EXPECT_EQ(scrolls[0], (std::vector<std::string>{"name", "title", "cited", "up", "down"}));
}

// Each test name takes the store as a suffix, as in
// Records/Insights.CsvHasAHeaderRowAndQuotesWhatNeedsIt/sqlite.
INSTANTIATE_TEST_SUITE_P(Records, Insights, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// Without OPERATOR_TOKEN the reports stay shut while members still rate; the other ways an
// answer reaches a caller carry its id too; a configured model that fails marks the ask.
TEST(InsightsOpen, MembersRateEveryWayWhileReportsStayShut) {
  TempRoot root;
  write_scrolls(root);
  sgtest::ClosedPort model;
  Service svc(root.path(), {{"LLM_BASE_URL", "http://127.0.0.1:" + std::to_string(model.port()) + "/v1"},
                            {"LLM_MODEL", "m"}, {"LLM_API_KEY", "k"}, {"CORS_ORIGINS", "http://page.example"},
                            {"API_KEY", "member-app-key"}, kThreshold});
  ASSERT_TRUE(svc.wait_for_line("index.startup.ok", std::chrono::seconds(30)));
  // With no OPERATOR_TOKEN set, the reports answer 403 even to the bearer token that opens them in
  // the fixture.
  for (const char* route : {"/insights/gaps", "/insights/top", "/insights/scrolls"})
    EXPECT_EQ(svc.get(route, {kOperator}).status, 403) << route;

  const std::string question = R"({"question": "Who are the keepers of the weir?"})";
  auto plain = svc.post("/ask", question, {"Origin: http://page.example"});
  ASSERT_EQ(plain.status, 200);
  // The answer headers are exposed to cross-origin pages, so a browser page can read the id and
  // token and send a rating.
  EXPECT_EQ(plain.header("access-control-expose-headers").value_or(""), "X-Answer-Id, X-Feedback-Token");
  const std::string id = plain.header("x-answer-id").value_or("");
  EXPECT_EQ(svc.post("/feedback", sg::json::dump_compact(Json{{"answer_id", id},
                                                              {"token", plain.header("x-feedback-token").value_or("")},
                                                              {"rating", "down"},
                                                              {"comment", "write to me at someone@example.org"}})).status,
            204);

  // /api/ask takes the member key in x-api-key and still hands out an answer id.
  auto api = svc.post("/api/ask", question, {"x-api-key: member-app-key"});
  ASSERT_EQ(api.status, 200) << api.body;
  EXPECT_TRUE(std::regex_match(api.header("x-answer-id").value_or(""), hex32()));

  auto stream = svc.post("/ask/stream", question);
  ASSERT_EQ(stream.status, 200);
  // The streamed id and token arrive as JSON in the meta event's data line, which is read up to
  // its line feed.
  const size_t at = stream.body.find("event: meta\ndata: ");
  ASSERT_NE(at, std::string::npos) << stream.body;
  const size_t from = at + std::string("event: meta\ndata: ").size();
  const Json meta = sg::json::parse(stream.body.substr(from, stream.body.find('\n', from) - from)).value();
  EXPECT_EQ(svc.post("/feedback", sg::json::dump_compact(Json{{"answer_id", meta["answer_id"]},
                                                              {"token", meta["feedback_token"]},
                                                              {"rating", "up"}})).status,
            204);
  // Waits until all three answers are recorded before reading the database file directly.
  ASSERT_TRUE(svc.wait_for_answers(3));

  sg::sql::Db db((std::filesystem::path(root.path()) / "stillglass-v4.db").string());
  // Joins the plain ask's insight row with its feedback row by answer id.
  auto st = db.prepare("SELECT reasons, comment FROM insight_asks JOIN answer_feedback USING (answer_id) WHERE answer_id = ?");
  st.bind(1, id);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.int64(0), 4) << "model_failed alone: the scroll answered, the model did not";
  // The address in the comment is stored replaced by [REDACTED].
  EXPECT_EQ(st.text(1), "write to me at [REDACTED]");
}

}  // namespace insights_e2e
