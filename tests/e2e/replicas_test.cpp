// Two replicas of the real binary on one PostgreSQL database (DATABASE_URL), each with a working
// folder and scroll index of its own over the same scroll folder: one caller's asks alternate
// between them, and the server is killed and started again while asks run. Skipped when no
// PostgreSQL server can start, except under scripts/test.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/service_fixture.h"
#include "support/fake_http_server.h"
#include "support/pg_server.h"
#include "util/json.h"

namespace replicas {

using sg::Json;
using sgtest::Service;
using sgtest::TempRoot;

constexpr const char* kThread = "replica-thread-000000000001";
constexpr const char* kFirst = "Lantern keepers guard the pond with patience";
constexpr const char* kFollowUp = "Do lantern keepers guard the pond with patience?";

void write_lore(const TempRoot& root) {
  const char* moods[] = {"quiet", "patient", "bright", "humble", "steady"};
  for (int i = 0; i < 5; ++i) {
    root.write("lore-scrolls/RIVO_L" + std::to_string(300 + i) + ".md",
               "# Lantern " + std::to_string(i) + "\n\nThe " + moods[i] +
                   " lantern \U0001F30A of Rivoland burns beside the pond in epoch3, and its keepers "
                   "guard it with patience through every evening of the season.\n");
  }
}

// A model endpoint answering every chat with one long enough text, so the model speaks.
struct SteadyModel {
  SteadyModel()
      : server([](const sgtest::Captured&) {
          Json msg{{"content", "The lantern keepers guard the pond with patience, as the scrolls "
                               "tell of every evening of the season."}};
          return sgtest::Reply::json(
              sg::json::dump_compact(Json{{"choices", Json::array({Json{{"message", msg}}})}}));
        }) {}
  sgtest::FakeHttpServer server;
};

class Replicas : public ::testing::Test {
 protected:
  // Starts `n` replicas on a fresh database of the test program's server.
  void start(int n, Service::Env extra = {}) {
    pg_ = sgtest::PgServer::shared();
    ASSERT_NE(pg_, nullptr);
    url_ = pg_->new_database();
    write_lore(root_);
    for (int i = 0; i < n; ++i) {
      Service::Env env = {{"DATABASE_URL", url_}, {"STILLGLASS_LLM_ENABLED", "0"}};
      for (auto& [k, v] : extra) env[k] = v;
      svcs_.push_back(std::make_unique<Service>(root_.path(), env, root_.mkdir("replica" + std::to_string(i))));
    }
    for (auto& s : svcs_) ASSERT_TRUE(s->wait_for_line("index.startup.ok", std::chrono::seconds(30)));
  }

  sgtest::HttpResult ask(int replica, const std::string& question, const std::string& user = "alice") {
    Json body{{"user", user}, {"question", question}, {"conversation_id", kThread}};
    return svcs_[replica]->post("/ask", sg::json::dump_compact(body));
  }

  std::vector<Json> rows(const std::string& sql) {
    sg::pg::Conn c(url_);
    auto r = c.run(sql);
    std::vector<Json> out;
    for (int i = 0; i < r.rows(); ++i) {
      Json row = Json::array();
      for (int col = 0; col < r.columns(); ++col) row.push_back(r.opt_text(i, col).value_or(""));
      out.push_back(std::move(row));
    }
    return out;
  }
  std::string scalar(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? "" : r[0][0].get<std::string>();
  }

  // The values of `field` in every `evt` line of every replica.
  std::vector<Json> event_values(const std::string& evt, const std::string& field) const {
    std::vector<Json> out;
    for (const auto& s : svcs_) {
      for (const auto& l : s->lines()) {
        auto j = sg::json::parse(l);
        if (j && j->is_object() && j->value("evt", "") == evt) out.push_back((*j)[field]);
      }
    }
    return out;
  }

  TempRoot root_;
  sgtest::PgServer* pg_ = nullptr;
  std::string url_;
  std::vector<std::unique_ptr<Service>> svcs_;
};

TEST_F(Replicas, OneCallerAlternatingBetweenTwoReplicasIsOneTravelerWithOneConversation) {
  SG_PG_SERVER_OR_SKIP(server);
  SteadyModel model;
  start(2, {{"LLM_BASE_URL", model.server.url() + "/v1"}, {"LLM_MODEL", "m"}, {"LLM_API_KEY", "k"},
            {"STILLGLASS_LLM_ENABLED", "1"}, {"LLM_FALLBACK_MODE", "loose"}});
  if (HasFatalFailure()) return;

  ASSERT_EQ(ask(0, kFirst).status, 200);
  // The follow-up lands on the other replica and is woven with the turn the first one stored.
  ASSERT_EQ(ask(1, kFollowUp).status, 200);
  auto ctx = sg::json::parse(scalar("SELECT ctx_json FROM runs ORDER BY id DESC LIMIT 1"));
  ASSERT_TRUE(ctx);
  EXPECT_EQ((*ctx)["context_validation"]["should_use"], true) << (*ctx)["context_validation"];
  EXPECT_EQ((*ctx)["enhanced_query"],
            "Do lantern keepers guard the pond with patience? [Context: Previously: Lantern "
            "keepers guard the pond with patience...]");

  constexpr int kMore = 4;
  for (int i = 0; i < kMore; ++i) {
    ASSERT_EQ(ask(i % 2, "Tell me of lantern " + std::to_string(i)).status, 200);
  }
  const int asks = 2 + kMore;
  for (auto& s : svcs_) ASSERT_TRUE(s->wait_for_answers(asks / 2));

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM travelers"), "1");
  EXPECT_EQ(scalar("SELECT interactions FROM profiles WHERE traveler_id = 'alice'"), std::to_string(asks));
  EXPECT_EQ(scalar("SELECT interactions FROM user_memory WHERE user_id = 'alice'"), std::to_string(asks));
  EXPECT_EQ(rows("SELECT DISTINCT traveler_id FROM conversation_history").size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_history"), std::to_string(asks));
  for (auto& s : svcs_) {
    auto summary = sg::json::parse(s->get("/ledger/summary").body);
    ASSERT_TRUE(summary);
    EXPECT_EQ((*summary)["count"], asks);
    EXPECT_EQ((*summary)["backend"], "postgresql");
    EXPECT_EQ((*summary)["db_path"], "postgresql");  // no host, user or database name
    auto status = sg::json::parse(s->get("/memory/status").body);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["travelers"], 1);
  }
}

// The server dies while asks run on both replicas and comes back: the replicas answer 500 while
// it is gone and recover by themselves; every answered ask's run is there once, and every
// logged memory update counted once.
TEST_F(Replicas, AServerKilledMidRunLosesNoAnsweredRecordAndDuplicatesNone) {
  SG_PG_SERVER_OR_SKIP(server);
  start(2);
  if (HasFatalFailure()) return;

  std::mutex mu;
  std::map<std::string, int> status_of;  // question -> HTTP status
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, failed{0};
  std::thread asker([&] {
    for (int i = 0; !stop; ++i) {
      const std::string q = "Tell me of lantern keeper " + std::to_string(i);
      const int st = ask(i % 2, q).status;
      (st == 200 ? ok : failed)++;
      std::lock_guard lk(mu);
      status_of[q] = st;
    }
  });
  auto wait_until = [](const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polls the counters
    }
    return cond();
  };
  const bool answered_before = wait_until([&] { return ok >= 4; });
  pg_->kill();
  const bool refused_during = wait_until([&] { return failed >= 4; });
  const int ok_at_restart = ok;
  const bool restarted = pg_->restart();
  const bool answered_after = wait_until([&] { return ok >= ok_at_restart + 6; });
  stop = true;
  asker.join();
  ASSERT_TRUE(answered_before && refused_during && restarted && answered_after)
      << "ok " << ok << ", failed " << failed;

  std::set<std::string> answered;
  for (const auto& [q, st] : status_of) {
    EXPECT_TRUE(st == 200 || st == 500) << q << ": " << st;
    if (st == 200) answered.insert(q);
  }
  std::map<std::string, int> stored;
  for (const auto& row : rows("SELECT ctx_json::json->>'query' FROM runs")) {
    ++stored[row[0].get<std::string>()];
  }
  for (const auto& q : answered) EXPECT_EQ(stored[q], 1) << q;
  for (const auto& [q, n] : stored) EXPECT_EQ(n, 1) << q;  // nothing written twice
  // The ids the replicas logged are the ids stored.
  std::set<std::string> logged;
  for (const auto& id : event_values("ledger.log", "run_id")) logged.insert(sg::json::dump(id));
  std::set<std::string> ids;
  for (const auto& row : rows("SELECT id FROM runs")) ids.insert(row[0].get<std::string>());
  for (const auto& id : logged) EXPECT_EQ(ids.count(id), 1u) << id;

  // An update whose commit the server took but never confirmed counts and logs an error.
  const size_t updated = event_values("memory.update.ok", "tid").size();
  const size_t cut = event_values("memory.update.err", "error").size();
  const size_t counted = std::stoul(scalar("SELECT interactions FROM profiles WHERE traveler_id = 'alice'"));
  EXPECT_GE(counted, updated);
  EXPECT_LE(counted, updated + cut);
}

// No silent fallback to memory: records kept nowhere would be lost without anyone knowing.
TEST(ReplicaStart, AnUnreachableDatabaseStopsTheStartWithThePasswordMasked) {
  TempRoot root;
  write_lore(root);
  try {
    Service svc(root.path(), {{"DATABASE_URL", "postgresql://sg:Pa55-Secret@/records?host=" +
                                                   root.path() + "/no-server&sslpassword=Ss1-Secret"}});
    ADD_FAILURE() << "started on port " << svc.port();
  } catch (const std::runtime_error& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find("DATABASE_URL"), std::string::npos) << msg;
    EXPECT_NE(msg.find("postgresql://sg:***@/records"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("Pa55-Secret"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("Ss1-Secret"), std::string::npos) << msg;
  }
}

}  // namespace replicas
