// The model's calls end to end: what each outcome leaves (the counter, llm.fail, /status), the
// turn that bounds calls in flight, and asks whose clients leave (plain and streamed), down to
// a flood of abandoned asks under a descriptor limit of 1,024.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/service_fixture.h"
#include "support/closed_port.h"
#include "util/json.h"
#include "util/sqlite.h"

namespace {

using namespace std::chrono_literals;
using sg::Json;
using sgtest::Service;
using sgtest::TempRoot;

// A model endpoint that takes every connection and answers none (or, with `reply`, answers each
// request with it). It counts the connections it holds, the most at once, and all it took.
class HeldModel {
 public:
  explicit HeldModel(std::string reply = "") : reply_(std::move(reply)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 1024) != 0 ||
        ::pipe(wake_) != 0)
      throw std::runtime_error("held model: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~HeldModel() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  Service::Env env() const {
    return {{"LLM_BASE_URL", "http://127.0.0.1:" + std::to_string(port_) + "/v1"},
            {"LLM_MODEL", "m"},
            {"STILLGLASS_LLM_ENABLED", "1"},
            {"LLM_FALLBACK_MODE", "loose"},  // every ask reaches the model
            {"LLM_TIMEOUT_SECS", "300"},
            {"LLM_DEADLINE_SECS", "300"}};
  }
  size_t open() const { return open_.load(); }
  size_t most() const { return most_.load(); }
  size_t taken() const { return taken_.load(); }

 private:
  void loop() {
    std::string pending;
    for (;;) {
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (int fd : held_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) return;
      std::vector<int> still;
      if (fds[1].revents & POLLIN) {
        int c = ::accept(listen_, nullptr, nullptr);
        if (c >= 0) {
          still.push_back(c);
          ++taken_;
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        const int fd = fds[i].fd;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          char buf[8192];
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) {
            ::close(fd);
            continue;
          }
          std::string_view got(buf, static_cast<size_t>(n));
          if (!reply_.empty() && got.find("\r\n\r\n") != std::string_view::npos)
            (void)!::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        }
        still.push_back(fd);
      }
      held_.swap(still);
      open_ = held_.size();
      most_ = std::max(most_.load(), held_.size());
    }
  }

  std::string reply_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  unsigned short port_ = 0;
  std::thread thread_;
  std::vector<int> held_;  // the loop's own
  std::atomic<size_t> open_{0}, most_{0}, taken_{0};
};

// Sends one ask on a connection of its own and leaves it open; -1 when refused.
int send_ask(unsigned short port, const std::string& path, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return fd;
}

// Polls until `done` holds, or gives up after `limit`.
bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

size_t open_descriptors(pid_t pid) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

// The value of one exposition sample, or 0 when absent.
double exposition_sample(const std::string& expo, const std::string& series) {
  size_t pos = expo.find("\n" + series + " ");
  if (pos == std::string::npos) return 0;
  size_t start = pos + series.size() + 2;
  return std::stod(expo.substr(start, expo.find('\n', start) - start));
}

int64_t runs_in(const TempRoot& root) {
  sg::sql::Db d(root / "stillglass-v4.db");
  auto st = d.prepare("SELECT COUNT(*) FROM runs");
  st.step();
  return st.int64(0);
}

constexpr const char* kLanternAsk = R"({"user": "wren", "question": "Who keeps the lanterns of the pond?"})";

// Each way a model call can end, as the operator sees it: the counter by outcome, llm.fail
// with the kind of error, and /status's model; the ask answers its fallback all the same.
TEST(ModelCallsE2E, EachOutcomeIsCountedLoggedAndReported) {
  const std::string ok_body = sg::json::dump_compact(
      Json{{"choices", Json::array({Json{{"message", Json{{"content", "The keepers of the pond light every lantern at dusk, "
                                                                      "as the old scrolls of the reeds tell it."}}}}})}});
  const std::string empty_body =
      sg::json::dump_compact(Json{{"choices", Json::array({Json{{"message", Json{{"content", ""}}}}})}});
  auto http_ok = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  struct Case {
    const char* name;
    std::string reply;      // of the held model; empty: it never answers
    bool refused = false;   // no model listening at all
    std::string outcome;
    std::string fail_kind;  // empty: no llm.fail
  };
  const std::vector<Case> cases = {
      {"ok", http_ok(ok_body), false, "ok", ""},
      {"empty answer", http_ok(empty_body), false, "empty", "EmptyAnswer"},
      {"refused connection", "", true, "error", "ConnectError"},
      {"time-out", "", false, "timeout", "ReadTimeout"},
  };
  for (const auto& c : cases) {
    TempRoot root;
    HeldModel model(c.reply);
    auto env = model.env();
    env["DISABLE_STARTUP_INDEX"] = "1";
    env["LLM_TIMEOUT_SECS"] = "1";
    std::optional<sgtest::ClosedPort> closed;
    if (c.refused) {
      closed.emplace();
      env["LLM_BASE_URL"] = "http://127.0.0.1:" + std::to_string(closed->port()) + "/v1";
    }
    Service svc(root.path(), env);
    const Json before = sg::json::parse(svc.get("/status").body).value_or(Json());
    EXPECT_EQ(before["model"], (Json{{"configured", true}, {"last_outcome", nullptr}, {"last_ok_at", nullptr}})) << c.name;

    EXPECT_EQ(svc.post("/ask", kLanternAsk).status, 200) << c.name;
    ASSERT_TRUE(svc.wait_for_answers(1)) << c.name;
    const std::string expo = svc.get("/metrics").body;
    for (const char* o : {"ok", "empty", "error", "timeout"})
      EXPECT_EQ(exposition_sample(expo, std::string("sgl_llm_calls_total{outcome=\"") + o + "\"}"), o == c.outcome ? 1.0 : 0.0)
          << c.name << ": " << o;
    EXPECT_EQ(exposition_sample(expo, "sgl_llm_fallbacks_total"), 0.0) << c.name;
    const Json model_status = sg::json::parse(svc.get("/status").body).value_or(Json())["model"];
    EXPECT_EQ(model_status["configured"], true) << c.name;
    EXPECT_EQ(model_status["last_outcome"], c.outcome) << c.name;
    EXPECT_EQ(model_status["last_ok_at"].is_number(), c.outcome == "ok") << c.name;
    const auto fail = svc.wait_for_line("\"evt\": \"llm.fail\"", c.fail_kind.empty() ? 0ms : 10s);
    if (c.fail_kind.empty()) {
      EXPECT_FALSE(fail) << c.name << ": " << *fail;
    } else {
      ASSERT_TRUE(fail) << c.name;
      EXPECT_EQ(*fail, R"({"evt": "llm.fail", "error": ")" + c.fail_kind + "\"}") << c.name;
    }
    // The pipeline's own line stays: llm.ok, with len 0 when the model gave nothing.
    const auto ok_line = svc.wait_for_line("\"evt\": \"llm.ok\"");
    ASSERT_TRUE(ok_line) << c.name;
    EXPECT_EQ(ok_line->find("\"len\": 0") != std::string::npos, c.outcome != "ok") << c.name << ": " << *ok_line;
  }
}

// Past LLM_MAX_CONCURRENT calls, asks wait for a turn: the model never holds more calls than
// that, and an ask whose deadline passes, waiting or not, answers the rendered fallback.
TEST(ModelCallsE2E, AsksBeyondTheLimitWaitTheirTurnWithinTheDeadline) {
  TempRoot root;
  HeldModel model;
  auto env = model.env();
  env["DISABLE_STARTUP_INDEX"] = "1";
  env["LLM_MAX_CONCURRENT"] = "1";
  env["LLM_DEADLINE_SECS"] = "3";
  Service svc(root.path(), env);
  std::vector<sgtest::HttpResult> answers(2);
  std::vector<std::thread> askers;
  for (auto& a : answers)
    askers.emplace_back([&] { a = sgtest::http_request(svc.port(), "POST", "/ask", kLanternAsk, {"Content-Type: application/json"}); });
  for (auto& t : askers) t.join();
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find("Traveler"), std::string::npos) << a.body;  // the rendered reflection
  }
  EXPECT_EQ(model.most(), 1u);
  EXPECT_NE(svc.get("/metrics").body.find("sgl_llm_calls_total{outcome=\"timeout\"} 2.0"), std::string::npos);
}

// A stream waiting for a turn ends when its client leaves, and a plain ask whose client leaves
// ends its model call; what ran stays recorded.
TEST(ModelCallsE2E, AsksWhoseClientsLeaveEndTheirCalls) {
  TempRoot root;
  HeldModel model;
  auto env = model.env();
  env["DISABLE_STARTUP_INDEX"] = "1";
  env["LLM_MAX_CONCURRENT"] = "1";
  Service svc(root.path(), env);
  const int holder = send_ask(svc.port(), "/ask", kLanternAsk);
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(within(30s, [&] { return model.open() == 1; }));
  const int waiting = send_ask(svc.port(), "/ask/stream", kLanternAsk);
  ASSERT_GE(waiting, 0);
  ASSERT_TRUE(svc.wait_for_count({"\"evt\": \"ledger.log\""}, 2, 30s));  // it has reached its wait
  ::close(waiting);
  EXPECT_TRUE(svc.wait_for_line("\"evt\": \"ask.stream.cancelled\"", 30s));
  EXPECT_EQ(model.taken(), 1u);
  EXPECT_EQ(model.open(), 1u);  // the holder's call goes on
  ::close(holder);
  EXPECT_TRUE(within(30s, [&] { return model.open() == 0; }));
  EXPECT_TRUE(svc.wait_for_line("\"evt\": \"ask.cancelled\"", 30s));
  EXPECT_EQ(runs_in(root), 2);  // what ran stays recorded
  EXPECT_EQ(model.taken(), 1u);
}

// 1,100 asks whose clients all leave at once, against a model that never answers, under a
// limit of 1,024 descriptors: the model never holds more calls than the limit on calls in
// flight, the calls end with their clients, the descriptors come back, and /health and a
// farewell answer at once.
TEST(ModelCallsE2E, AbandonedAsksGiveBackTheirDescriptors) {
  constexpr size_t kAsks = 1100;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < kAsks + 256) GTEST_SKIP() << "needs " << kAsks + 256 << " descriptors";
  if (own.rlim_cur != RLIM_INFINITY && own.rlim_cur < kAsks + 256) {
    own.rlim_cur = std::min<rlim_t>(own.rlim_max, kAsks + 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  }
  TempRoot root;
  HeldModel model;
  auto env = model.env();
  env["DISABLE_STARTUP_INDEX"] = "1";
  Service svc(root.path(), env, "", 30s, Service::Limits{1024, 1024});
  std::vector<int> clients;
  for (size_t i = 0; i < kAsks; ++i) {
    const int fd = send_ask(svc.port(), "/ask",
                            R"({"user": "u)" + std::to_string(i) + R"(", "question": "Who keeps the lanterns?"})");
    if (fd >= 0) clients.push_back(fd);
  }
  ASSERT_TRUE(within(60s, [&] { return model.open() == 64; })) << model.open();
  for (int fd : clients) ::close(fd);  // every client leaves at once

  EXPECT_TRUE(within(60s, [&] { return model.open() == 0; })) << model.open();
  EXPECT_TRUE(within(60s, [&] { return open_descriptors(svc.pid()) < 128; })) << open_descriptors(svc.pid());
  EXPECT_EQ(model.most(), 64u);
  EXPECT_EQ(sgtest::http_request(svc.port(), "GET", "/health", "", {}, true, 5000).status, 200);
  const auto bye = sgtest::http_request(svc.port(), "POST", "/ask", R"({"question": "Thank you!"})",
                                        {"Content-Type: application/json"}, true, 5000);
  EXPECT_EQ(bye.status, 200);
  EXPECT_NE(bye.body.find(R"("offramp":true)"), std::string::npos) << bye.body;
  EXPECT_EQ(svc.stop(), 0) << svc.stderr_text().substr(0, 2000);
}

}  // namespace
