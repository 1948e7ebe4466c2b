// What the memory routes and the ask body do to a traveler's records, against the real binary
// on a SQLite working folder and on a PostgreSQL database (skipped when no server can start,
// except under scripts/test): a hard forget with the token the traveler asked with, in every
// token form and after a link; NUL characters and over-long caller tokens refused with 422.
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/service_fixture.h"
#include "support/pg_server.h"
#include "util/json.h"
#include "util/sqlite.h"

namespace traveler_records {

using sg::Json;
using sgtest::Service;
using sgtest::TempRoot;

constexpr const char* kThreadId = "forget-thread-0000000000000001";
// Found in a stored turn only while the traveler who asked it is remembered.
constexpr const char* kMark = "Quillfeather";

class TravelerRecords : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    root_.write("lore-scrolls/RIVO_L400.md",
                "# The Weir\n\nThe keepers of the weir guard the pond with patience and keep their "
                "vow through every evening of the season.\n");
    Service::Env env = {{"STILLGLASS_LLM_ENABLED", "0"}};
    if (GetParam() == "postgresql") {
      SG_PG_SERVER_OR_SKIP(pg);
      url_ = pg->new_database();
      env["DATABASE_URL"] = url_;
    }
    svc_ = std::make_unique<Service>(root_.path(), env);
    ASSERT_TRUE(svc_->wait_for_line("index.startup.ok", std::chrono::seconds(30)));
  }
  bool on_pg() const { return !url_.empty(); }

  // Asks with the body's user (when not empty) and extra headers; returns the traveler id the
  // ask keyed its records by, and the caller token.
  std::pair<std::string, std::string> ask(const std::string& user, const std::string& question,
                                          std::vector<std::string> headers = {}) {
    Json body{{"question", question}, {"conversation_id", kThreadId}};
    if (!user.empty()) body["user"] = user;
    auto r = svc_->post("/ask", sg::json::dump_compact(body), std::move(headers));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(svc_->wait_for_answers(++asked_));
    const Json begin = events("ask.begin").back();
    return {begin["tid"], begin["token"]};
  }
  Json post(const std::string& path, const Json& body) {
    auto r = svc_->post(path, sg::json::dump_compact(body));
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return sg::json::parse(r.body).value_or(Json());
  }
  std::vector<Json> events(const std::string& evt) const {
    std::vector<Json> out;
    for (const auto& l : svc_->lines()) {
      auto j = sg::json::parse(l);
      if (j && j->is_object() && j->value("evt", "") == evt) out.push_back(*j);
    }
    return out;
  }

  // One count with the traveler id bound as $1 / ?1, in the back end's own SQL.
  int64_t count(const std::string& sql, const std::string& tid, const char* file) {
    if (on_pg()) {
      sg::pg::Conn c(url_);
      return c.run(sql, tid).int64(0, 0);
    }
    sg::sql::Db db(root_ / file);
    std::string lite = sql;
    for (size_t at; (at = lite.find("$1::text")) != std::string::npos;) lite.replace(at, 8, "?1");
    auto st = db.prepare(lite);
    st.bind(1, tid);
    st.step();
    return st.int64(0);
  }
  int64_t turns(const std::string& tid) {
    return count("SELECT COUNT(*) FROM conversation_history WHERE substr(traveler_id, 1, length($1::text) + 1) = $1::text || '#'",
                 tid, "conversation_context.db");
  }
  int64_t words(const std::string& tid) {
    return count("SELECT COUNT(*) FROM symbol_usage WHERE traveler_id = $1::text", tid, "conversation_context.db");
  }
  int64_t memories(const std::string& tid) {
    return count("SELECT COUNT(*) FROM user_memory WHERE user_id = $1::text", tid, "stillglass-v4.db");
  }

  // Every byte of the conversation store's files.
  std::string conversation_files() const {
    std::string all;
    for (const auto& f : std::filesystem::directory_iterator(root_.path())) {
      if (f.path().filename().string().rfind("conversation_context.db", 0) != 0) continue;
      std::ifstream in(f.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }

  // Forgets `token` hard and checks that nothing the ask keyed by `tid` is left. `asked`: an
  // ask with the token has a traveler.
  void expect_forgotten(const std::string& token, const std::string& tid, bool asked = true) {
    const size_t before = events("memory.forget").size();
    post("/memory/forget", Json{{"user", token}, {"hard", true}});
    // The event line reaches the captured output on its own time, after the answer.
    ASSERT_TRUE(svc_->wait_for_count({"\"evt\": \"memory.forget\""}, before + 1));
    EXPECT_EQ(turns(tid), 0);
    EXPECT_EQ(words(tid), 0);
    EXPECT_EQ(memories(tid), 0);
    const Json ev = events("memory.forget").back();
    EXPECT_EQ(ev["found"], asked) << ev;
    EXPECT_GE(ev["turns"].get<int64_t>(), 1) << ev;
    EXPECT_GE(ev["words"].get<int64_t>(), 1) << ev;
  }

  TempRoot root_;
  std::string url_;
  std::unique_ptr<Service> svc_;
  size_t asked_ = 0;
};

TEST_P(TravelerRecords, HardForgetWithTheAskingTokenLeavesNothingOfTheTraveler) {
  const auto [bystander, unused] = ask("zed", "Where does the heron keep its vow by the pond?");
  struct Case {
    const char* label;
    std::string user;                  // the body's user
    std::vector<std::string> headers;  // or where else the token came from
  } cases[] = {
      {"plain", "alice", {}},
      {"web page name", "Mira of the Reeds", {}},
      {"telegram handle", "tg:Nadia", {}},
      {"telegram id", "tg:id=Omar", {}},
      {"x handle", "x:Bob", {}},
      {"wallet", "w:0xAbC", {}},
      {"uuid", "0f8fad5b-d9cb-469f-a165-70867728950e", {}},
      {"header", "", {"X-Uid: hdr-caller-7"}},
      {"cookie", "", {"Cookie: theme=dark; sgl_uid=cookie-caller-9"}},
      {"fingerprint", "", {"User-Agent: forget-test/1.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto [tid, token] = ask(c.user, std::string(kMark) + " asks how the keepers keep their vow by the pond",
                                  c.headers);
    ASSERT_EQ(turns(tid), 1);
    ASSERT_GT(words(tid), 0);
    ASSERT_EQ(memories(tid), 1);
    expect_forgotten(token, tid);
  }
  EXPECT_EQ(turns(bystander), 1);
  EXPECT_EQ(memories(bystander), 1);
  if (!on_pg()) {
    const std::string bytes = conversation_files();
    EXPECT_EQ(bytes.find(kMark), std::string::npos);
    EXPECT_NE(bytes.find("heron"), std::string::npos);  // the file is read as it should be
  }
}

// A link files the merged traveler's conversations under the current one, so a hard forget of
// either token reaches them; a token the registry reads as another identity still reaches the
// turns its asks made.
TEST_P(TravelerRecords, HardForgetReachesTheTurnsAfterALink) {
  // The registry's "tg:id=Lena" is the identity the ask made for "tg:Lena".
  const auto [lena, lena_token] = ask("tg:Lena", std::string(kMark) + " and the vow of the pond");
  auto linked = post("/memory/link", Json{{"current", "alice"}, {"link", "tg:id=Lena"}});
  ASSERT_EQ(linked["merged"], true);
  const std::string alice = linked["traveler_id"];
  EXPECT_EQ(turns(lena), 0);
  EXPECT_EQ(turns(alice), 1);
  EXPECT_EQ(memories(lena), 0);
  EXPECT_EQ(memories(alice), 1);
  const auto [again, unused] = ask("tg:Lena", "Does the pond keep the vow?");
  EXPECT_EQ(again, alice);  // the next ask continues where the turns went
  EXPECT_EQ(turns(alice), 2);
  expect_forgotten("tg:Lena", alice);

  const auto [kai, kai_token] = ask("tg:Kai", std::string(kMark) + " and the keepers of the pond");
  linked = post("/memory/link", Json{{"current", "erin"}, {"link", "tg:id=Kai"}});
  ASSERT_EQ(linked["merged"], true);
  expect_forgotten("erin", linked["traveler_id"], /*asked=*/false);  // the current token reaches them

  // "x:carol" is x/@carol to the registry but x/carol to the asks.
  const auto [carol, carol_token] = ask("x:carol", std::string(kMark) + " at the weir with patience");
  post("/memory/link", Json{{"current", "dave"}, {"link", "x:carol"}});
  expect_forgotten("x:carol", carol);
  if (!on_pg()) {
    EXPECT_EQ(conversation_files().find(kMark), std::string::npos);
  }
}

// A NUL in any field the records keep as text is refused before anything runs, on both back
// ends alike (PostgreSQL's text cannot hold it).
TEST_P(TravelerRecords, NulCharactersAreRefusedWith422) {
  struct Case {
    const char* path;
    const char* body;
    const char* field;
  } cases[] = {
      {"/ask", R"({"question": "who\u0000guards the pond?"})", "question"},
      {"/ask", R"({"user": "al\u0000ice", "question": "who guards the pond?"})", "user"},
      {"/ask", R"({"question": "who?", "conversation_id": "abcdefghijklmnop\u0000"})", "conversation_id"},
      {"/ask/stream", R"({"question": "\u0000"})", "question"},
      {"/memory/link", R"({"current": "a\u0000", "link": "b"})", "current"},
      {"/memory/link", R"({"current": "a", "link": "tg:\u0000"})", "link"},
      {"/memory/forget", R"({"user": "x:\u0000", "hard": true})", "user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = svc_->post(c.path, c.body);
    EXPECT_EQ(r.status, 422) << r.body;
    auto detail = sg::json::parse(r.body).value_or(Json())["detail"];
    ASSERT_TRUE(detail.is_array() && !detail.empty()) << r.body;
    EXPECT_EQ(detail[0]["loc"], Json::array({"body", c.field})) << r.body;
  }
  EXPECT_TRUE(events("ask.begin").empty());
}

// A record table held locked far longer than the busy time-out (15 s on PostgreSQL) fails the
// ask after that time-out with 500, on both back ends alike, and the next ask is served.
TEST_P(TravelerRecords, ALockedRecordTableFailsTheAskLikeABusyFile) {
  std::function<void()> release;
  std::thread holder;
  if (on_pg()) {
    std::promise<std::string> locked;
    holder = std::thread([&] {
      sg::pg::Conn c(url_);
      try {
        c.exec("BEGIN; LOCK TABLE runs IN ACCESS EXCLUSIVE MODE");
        locked.set_value(c.run("SELECT pg_backend_pid()::text").text(0, 0));
        c.exec("SELECT pg_sleep(15)");  // ended early below, once the ask has answered
      } catch (const sg::pg::PgError&) {
      }
    });
    const std::string pid = locked.get_future().get();
    release = [&, pid] {
      sg::pg::Conn(url_).run("SELECT pg_terminate_backend($1::int)", pid);
      holder.join();
    };
  } else {
    auto db = std::make_shared<sg::sql::Db>(root_ / "stillglass-v4.db");
    db->exec("BEGIN EXCLUSIVE");
    release = [db] { db->exec("ROLLBACK"); };
  }
  const Json body{{"user", "locked-out"}, {"question", "Who keeps the vow of the pond?"}};
  auto r = svc_->post("/ask", sg::json::dump_compact(body));
  release();
  EXPECT_EQ(r.status, 500) << r.body;
  ask("locked-out", "Who keeps the vow of the pond?");
}

INSTANTIATE_TEST_SUITE_P(Backends, TravelerRecords, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// The caller token is bounded wherever it comes from, and the answer names where.
TEST(CallerTokenBound, HeaderAndCookieTokensAreBoundedLikeTheBodysUser) {
  TempRoot root;
  Service svc(root.path(), {{"DISABLE_STARTUP_INDEX", "1"}, {"STILLGLASS_LLM_ENABLED", "0"}});
  const std::string ok(256, 'h'), long_token(257, 'h');
  struct Case {
    std::string user;
    std::vector<std::string> headers;
    int status;
    Json loc;
    const char* msg;
  } cases[] = {
      {"", {"X-Uid: " + long_token}, 422, Json::array({"header", "x-uid"}), "x-uid must be at most 256 characters"},
      {"", {"x-forwarded-user:  " + long_token + " "}, 422, Json::array({"header", "x-forwarded-user"}),
       "x-forwarded-user must be at most 256 characters"},
      {"", {"Cookie: sgl_sid=" + long_token}, 422, Json::array({"cookie", "sgl_sid"}),
       "sgl_sid must be at most 256 characters"},
      {"", {"X-Uid: " + ok}, 200, nullptr, nullptr},
      {"alice", {"X-Uid: " + long_token}, 200, nullptr, nullptr},  // the body's user wins
      {"guest", {"Cookie: uid=" + long_token}, 422, Json::array({"cookie", "uid"}), "uid must be at most 256 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers[0].substr(0, 20));
    Json body{{"question", "thank you"}};  // a farewell: answers at once when accepted
    if (!c.user.empty()) body["user"] = c.user;
    auto r = svc.post("/ask", sg::json::dump_compact(body), c.headers);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 422) continue;
    EXPECT_EQ(r.body, sg::json::dump_compact(Json{{"detail", Json::array({Json{
                                                  {"loc", c.loc}, {"msg", c.msg}, {"type", "value_error"}}})}}));
  }
}

}  // namespace traveler_records
