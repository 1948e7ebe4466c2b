// POST /ask under a slow model, end to end: asks waiting on the model hold no thread that other
// routes need, and each ask still logs its events in the pipeline's order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/service_fixture.h"
#include "util/json.h"

namespace {

using sg::Json;
using sgtest::Service;
using sgtest::TempRoot;

constexpr const char* kModelText =
    "Traveler, the lantern keepers tend the flame each evening, and the pond remembers every "
    "verse they read by its light.";

// A model endpoint that takes any number of calls at once and answers none until released.
class GatedModel {
 public:
  GatedModel() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 128) != 0)
      throw std::runtime_error("gated model: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~GatedModel() {
    release();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& t : calls_) t.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  // Waits until `n` calls are held; false when they do not arrive within `limit`.
  bool wait_for_calls(size_t n, std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return held_ >= n; });
  }
  void release() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  void accept_loop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lk(mu_);
      calls_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string data;
    char buf[4096];
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return (void)::close(c);
      data.append(buf, static_cast<size_t>(n));
    }
    size_t cl = data.find("Content-Length: ");
    size_t want = head_end + 4 + (cl == std::string::npos ? 0 : std::stoul(data.substr(cl + 16)));
    while (data.size() < want) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return (void)::close(c);
      data.append(buf, static_cast<size_t>(n));
    }
    {
      std::unique_lock lk(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return open_; });
    }
    Json body{{"choices", Json::array({Json{{"message", Json{{"content", kModelText}}}}})}};
    std::string text = sg::json::dump_compact(body);
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
    (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  int fd_ = -1;
  unsigned short port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t held_ = 0;
  bool open_ = false;
  std::thread acceptor_;
  std::vector<std::thread> calls_;
};

// Event names logged between this ask's ask.begin and its final.preview, in order.
std::vector<std::string> events_of_last_ask(const std::vector<std::string>& lines) {
  std::vector<std::string> names;
  for (const auto& l : lines) {
    auto j = sg::json::parse(l);
    if (!j || !j->is_object() || !j->contains("evt")) continue;
    std::string evt = (*j)["evt"];
    if (evt == "ask.begin") names.clear();
    names.push_back(evt);
  }
  return names;
}

TEST(AskConcurrencyTest, AsksWaitingOnTheModelDelayNoOtherRoute) {
  TempRoot root;
  GatedModel model;
  // Loose mode calls the model even when nothing is cited, so every ask reaches it.
  Service svc(root.path(), {{"DISABLE_STARTUP_INDEX", "1"},
                            {"STILLGLASS_LLM_ENABLED", "1"},
                            {"LLM_BASE_URL", model.url()},
                            {"LLM_MODEL", "m"},
                            {"LLM_TIMEOUT_SECS", "300"},
                            {"LLM_DEADLINE_SECS", "300"},
                            {"LLM_FALLBACK_MODE", "loose"}});
  constexpr size_t kAsks = 32;
  std::vector<sgtest::HttpResult> answers(kAsks);
  std::vector<std::thread> askers;
  for (size_t i = 0; i < kAsks; ++i) {
    askers.emplace_back([&, i] {
      answers[i] = sgtest::http_request(svc.port(), "POST", "/ask",
                                        R"({"question": "who keeps lantern )" + std::to_string(i) + R"("})",
                                        {"Content-Type: application/json"}, true, 300000);
    });
  }
  bool all_waiting = model.wait_for_calls(kAsks, std::chrono::seconds(120));
  EXPECT_TRUE(all_waiting) << "the model never saw every ask at once";

  // The gate is still closed: these must answer while every ask waits on the model.
  if (all_waiting) {
    auto metrics = svc.get("/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.body.find("sgl_inflight_requests{route=\"ask\"} 32"), std::string::npos);
    EXPECT_EQ(svc.get("/memory/status").status, 200);
    auto bye = svc.post("/ask", R"({"question": "Thank you!"})");
    EXPECT_EQ(bye.status, 200);
    EXPECT_NE(bye.body.find(R"("offramp":true)"), std::string::npos) << bye.body;
  }
  model.release();
  for (auto& t : askers) t.join();
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find("the lantern keepers tend the flame"), std::string::npos) << a.body;
  }

  // One ask alone: its events in the pipeline's order.
  ASSERT_EQ(svc.post("/ask", R"({"question": "hi there"})").status, 200);
  std::vector<std::string> expected = {"ask.begin",       "guide",           "retriever.debug",
                                       "retrieval",       "synth",           "synth.rag_miss",
                                       "retriever.debug", "memory.update.ok", "ledger.log",
                                       "learning.commit.ok", "llm.blocked_no_citation", "llm.ok",
                                       "final.preview"};
  // Standard output may trail the answer: wait for the 33rd final.preview line.
  auto previews = [&] {
    size_t n = 0;
    for (const auto& l : svc.lines()) n += l.rfind(R"({"evt": "final.preview")", 0) == 0;
    return n;
  };
  for (int i = 0; i < 500 && previews() < kAsks + 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(events_of_last_ask(svc.lines()), expected);
  EXPECT_EQ(svc.stop(), 0);
}

}  // namespace
