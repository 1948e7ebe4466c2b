// POST /ask/stream end to end: the real binary, a fake model endpoint on loopback that streams
// its answer slowly (or not at all), and clients that read the events as they come.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/service_fixture.h"
#include "util/json.h"
#include "util/sqlite.h"
#include "util/text.h"

namespace {

using namespace std::chrono_literals;
using sg::Json;
using sgtest::Service;
using sgtest::TempRoot;
using Clock = std::chrono::steady_clock;

// The model's whole answer; it carries its own guiding question, so the finished answer has no
// randomly chosen one and two asks of the same question answer alike.
const std::vector<std::string> kPieces = {
    "The lantern keepers ", "guard the pond with patience, ", "as the scrolls tell of every evening.\n\n",
    "**Guiding Question:** What does the pond keep?"};

std::string joined_pieces() {
  std::string all;
  for (const auto& p : kPieces) all += p;
  return all;
}

// A model endpoint serving each connection on a thread of its own. A request asking for a
// stream gets kPieces as chat events, one per `gap` (or, with `streams` off, a 400); any
// other gets the whole text as one chat answer. It notes when a client closed a stream early.
class StreamingModel {
 public:
  explicit StreamingModel(std::chrono::milliseconds gap = 20ms, bool streams = true, int repeat = 1)
      : gap_(gap), streams_(streams), repeat_(repeat) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 512) != 0)
      throw std::runtime_error("fake model: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~StreamingModel() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    acceptor_.join();
    std::vector<std::thread> all;
    {
      std::lock_guard lk(mu_);
      all.swap(workers_);
    }
    for (auto& t : all) t.join();
  }

  Service::Env env() const {
    return {{"LLM_BASE_URL", "http://127.0.0.1:" + std::to_string(port_) + "/v1"}, {"LLM_MODEL", "m"},
            {"LLM_API_KEY", "k"}, {"STILLGLASS_LLM_ENABLED", "1"}, {"LLM_FALLBACK_MODE", "loose"},
            {"LLM_TIMEOUT_SECS", "30"}};
  }
  // When the client of the last stream closed it before the end; empty when none did.
  std::optional<Clock::time_point> closed_early() const {
    std::lock_guard lk(mu_);
    return closed_early_;
  }
  int requests() const { return requests_.load(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lk(mu_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // The request's head and body, read whole (the client sends a Content-Length).
  static std::string read_request(int fd) {
    std::string data;
    char buf[8192];
    for (;;) {
      size_t head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t at = data.find("Content-Length: ");
        if (at == std::string::npos) at = data.find("content-length: ");
        size_t length = at == std::string::npos ? 0 : std::stoul(data.substr(at + 16));
        if (data.size() >= head_end + 4 + length) return data.substr(head_end + 4, length);
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return "";
      data.append(buf, static_cast<size_t>(n));
    }
  }

  static bool send_all(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Waits `gap`, watching the connection: false as soon as the client closed it.
  static bool wait_open(int fd, std::chrono::milliseconds gap) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, static_cast<int>(gap.count())) == 0) return true;
    char b;
    return !(p.revents & (POLLRDHUP | POLLHUP | POLLERR)) && ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
  }

  void serve(int fd) {
    const std::string body = read_request(fd);
    requests_++;
    const bool streamed = body.find("\"stream\":true") != std::string::npos;
    if (!streamed) {
      const std::string answer = sg::json::dump_compact(
          Json{{"choices", Json::array({Json{{"message", {{"content", repeated()}}}}})}});
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer);
    } else if (!streams_) {
      send_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                   "Connection: close\r\n\r\n{}");
    } else {
      bool open = send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
      for (int r = 0; r < repeat_ && open; ++r) {
        for (size_t i = 0; i < kPieces.size() && open; ++i) {
          open = wait_open(fd, gap_);
          Json event{{"choices", Json::array({Json{{"delta", {{"content", kPieces[i]}}}}})}};
          open = open && send_all(fd, "data: " + sg::json::dump_compact(event) + "\n\n");
        }
      }
      if (open) send_all(fd, "data: [DONE]\n\n");
      if (!open) {
        std::lock_guard lk(mu_);
        closed_early_ = Clock::now();
      }
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  std::string repeated() const {
    std::string all;
    for (int r = 0; r < repeat_; ++r) all += joined_pieces();
    return all;
  }

  const std::chrono::milliseconds gap_;
  const bool streams_;
  const int repeat_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::optional<Clock::time_point> closed_early_;
};

struct SseEvent {
  std::string name;  // ":" for a comment line
  std::string data;
  Json json() const { return sg::json::parse(data).value_or(Json()); }
};

// A client of POST /ask/stream that decodes the chunked body and hands out events as they come.
class StreamClient {
 public:
  StreamClient(unsigned short port, const std::string& body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    const std::string req = "POST /ask/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~StreamClient() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The next event, or nullopt when the stream ended (or `timeout` passed).
  std::optional<SseEvent> next(std::chrono::milliseconds timeout = 60s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto e = take_event()) return e;
      if (ended_ || fd_ < 0) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ended_ = true;
        continue;
      }
      raw_.append(buf, static_cast<size_t>(n));
      decode();
    }
  }
  std::vector<SseEvent> all(std::chrono::milliseconds timeout = 60s) {
    std::vector<SseEvent> out;
    while (auto e = next(timeout)) out.push_back(*e);
    return out;
  }
  const std::string& head() const { return head_; }

 private:
  void decode() {
    if (head_.empty()) {
      size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head_ = raw_.substr(0, end + 4);
      raw_.erase(0, end + 4);
      chunked_ = head_.find("Transfer-Encoding: chunked") != std::string::npos;
    }
    if (!chunked_) {
      body_ += raw_;
      raw_.clear();
      return;
    }
    for (;;) {
      size_t line = raw_.find("\r\n");
      if (line == std::string::npos) return;
      size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
      if (raw_.size() < line + 2 + size + 2) return;
      body_ += raw_.substr(line + 2, size);
      raw_.erase(0, line + 2 + size + 2);
      if (size == 0) ended_ = true;
    }
  }

  std::optional<SseEvent> take_event() {
    size_t end = body_.find("\n\n");
    if (end == std::string::npos) return std::nullopt;
    std::string block = body_.substr(0, end);
    body_.erase(0, end + 2);
    SseEvent e;
    for (const auto& line : sg::text::split(block, "\n")) {
      if (line.rfind(":", 0) == 0) e.name = ":";
      else if (line.rfind("event: ", 0) == 0) e.name = line.substr(7);
      else if (line.rfind("data: ", 0) == 0) e.data += line.substr(6);
    }
    return e;
  }

  int fd_ = -1;
  std::string raw_, head_, body_;
  bool chunked_ = true;
  bool ended_ = false;
};

std::vector<std::string> event_names(const std::vector<SseEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

class AskStreamE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write("lore-scrolls/RIVO_L400.md",
               "# Lanterns\n\nThe lantern keepers of Rivoland guard the pond with patience through every "
               "evening of the season.\n");
  }
  void start(Service::Env env) {
    svc = std::make_unique<Service>(root.path(), env);
    ASSERT_TRUE(svc->wait_for_line("index.startup.ok", 30s));
  }
  int count_events(const std::string& evt) const {
    int n = 0;
    for (const auto& l : svc->lines())
      if (l.find("\"evt\": \"" + evt + "\"") != std::string::npos) ++n;
    return n;
  }
  int64_t rows(const std::string& db, const std::string& sql) const {
    sg::sql::Db d(root / db);
    auto st = d.prepare(sql);
    st.step();
    return st.int64(0);
  }

  TempRoot root;
  std::unique_ptr<Service> svc;
};

constexpr const char* kStreamAsk = R"({"user": "sol", "question": "Who guards the pond with patience?"})";

TEST_F(AskStreamE2E, EventsComeInOrderAndDoneIsWhatAskAnswers) {
  StreamingModel model;
  start(model.env());
  StreamClient client(svc->port(), kStreamAsk);
  auto events = client.all();
  EXPECT_NE(client.head().find("Content-Type: text/event-stream"), std::string::npos) << client.head();
  EXPECT_NE(client.head().find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_NE(client.head().find("X-Accel-Buffering: no"), std::string::npos);
  EXPECT_EQ(client.head().find("Content-Encoding"), std::string::npos);
  std::vector<std::string> want = {"meta"};
  for (size_t i = 0; i < kPieces.size(); ++i) want.push_back("delta");
  want.push_back("done");
  ASSERT_EQ(event_names(events), want);
  for (size_t i = 0; i < kPieces.size(); ++i) EXPECT_EQ(events[1 + i].json(), (Json{{"text", kPieces[i]}}));

  auto plain = svc->post("/ask", kStreamAsk);
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(events.back().data, plain.body);
  const Json done = events.back().json();
  // The meta event is the answer's meta and the cited scrolls by name and title, never by path.
  Json meta = events.front().json();
  EXPECT_EQ(meta["sources"], Json::parse(R"([{"name": "RIVO_L400", "title": "Lanterns"}])"));
  // Its answer id and token are the stream's own; /ask sends its own as headers.
  EXPECT_EQ(meta["answer_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(meta["feedback_token"].get<std::string>().size(), 64u);
  EXPECT_NE(meta["answer_id"], plain.header("x-answer-id").value_or(""));
  for (const char* key : {"sources", "answer_id", "feedback_token"}) meta.erase(key);
  EXPECT_EQ(meta, done["meta"]);
  EXPECT_FALSE(done["meta"].contains("sources"));
  EXPECT_EQ(svc->get("/scrolls/RIVO_L400").status, 200);
  EXPECT_NE(done["answer"].get<std::string>().find("guard the pond with patience"), std::string::npos);

  // Both asks ran every stage and left their records; the stream counts as an ask.
  EXPECT_EQ(rows("stillglass-v4.db", "SELECT COUNT(*) FROM runs"), 2);
  EXPECT_EQ(count_events("llm.ok"), 2);
  const std::string metrics = svc->get("/metrics").body;
  EXPECT_NE(metrics.find("sgl_requests_total{route=\"ask\"} 2.0"), std::string::npos);
  EXPECT_NE(metrics.find("sgl_ask_first_delta_seconds_count 1.0"), std::string::npos);

  // A farewell answers with done alone; a refused body is a plain 422.
  StreamClient bye(svc->port(), R"({"question": "thank you"})");
  auto farewell = bye.all();
  ASSERT_EQ(event_names(farewell), std::vector<std::string>{"done"});
  EXPECT_EQ(farewell[0].json()["meta"]["offramp"], true);
  auto refused = svc->post("/ask/stream", R"({"question": 5})");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.header("content-type"), "application/json");
}

TEST_F(AskStreamE2E, EndpointThatDoesNotStreamGivesOneDeltaOfTheWholeAnswer) {
  StreamingModel model(20ms, /*streams=*/false);
  start(model.env());
  StreamClient client(svc->port(), kStreamAsk);
  auto events = client.all();
  ASSERT_EQ(event_names(events), (std::vector<std::string>{"meta", "delta", "done"}));
  EXPECT_EQ(events[1].json()["text"], joined_pieces());
  EXPECT_EQ(model.requests(), 2);  // the stream, then the whole call
  EXPECT_EQ(events.back().data, svc->post("/ask", kStreamAsk).body);
}

TEST_F(AskStreamE2E, FailureAfterTheStreamBeganIsAnErrorEvent) {
  StreamingModel model;
  start([&] {
    auto env = model.env();
    env["LEDGER_DB"] = root / "missing/records.db";  // every ask fails at its records
    return env;
  }());
  StreamClient client(svc->port(), kStreamAsk);
  auto events = client.all();
  ASSERT_EQ(event_names(events), std::vector<std::string>{"error"});
  EXPECT_EQ(events[0].json(), (Json{{"status", 500}, {"detail", "Internal Server Error"}}));
  EXPECT_EQ(svc->post("/ask", kStreamAsk).status, 500);
}

// The client leaves after the first piece: the model's connection is closed within a second,
// the run stays recorded, no turn is stored, and the cancel is logged.
TEST_F(AskStreamE2E, ClientThatLeavesCancelsTheModelAndStoresNoTurn) {
  StreamingModel model(200ms, true, /*repeat=*/20);
  start(model.env());
  StreamClient client(svc->port(),
                      R"({"user": "sol", "question": "Who guards the pond?", "conversation_id": "leaving-thread-00001"})");
  ASSERT_EQ(client.next()->name, "meta");
  auto first = client.next();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->name, "delta");
  const auto left = Clock::now();
  client.close();
  const auto deadline = left + 10s;
  while (!model.closed_early() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(model.closed_early());
  EXPECT_LT(*model.closed_early() - left, 1s);
  ASSERT_TRUE(svc->wait_for_line("ask.stream.cancelled"));
  EXPECT_EQ(rows("stillglass-v4.db", "SELECT COUNT(*) FROM runs"), 1);
  EXPECT_EQ(rows("conversation_context.db", "SELECT COUNT(*) FROM conversation_history"), 0);
  EXPECT_EQ(count_events("conversation.save"), 0);
}

int threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// 200 streams of a slow model at once: each gets its answer, the service holds no thread per
// stream, and /health answers at once meanwhile.
TEST_F(AskStreamE2E, ManyOpenStreamsHoldNoThreadsAndHealthStaysQuick) {
  constexpr int kStreams = 200;
  StreamingModel model(250ms, true, /*repeat=*/2);
  start(model.env());
  const int idle_threads = threads_of(svc->pid());
  std::vector<std::unique_ptr<StreamClient>> clients;
  for (int i = 0; i < kStreams; ++i)
    clients.push_back(std::make_unique<StreamClient>(
        svc->port(), R"({"user": "u)" + std::to_string(i) + R"(", "question": "Who guards the pond?"})"));
  // Every stream is open and waiting on the model once each has its first delta.
  for (auto& c : clients) {
    auto meta = c->next();
    ASSERT_TRUE(meta && meta->name == "meta");
    auto delta = c->next();
    ASSERT_TRUE(delta && delta->name == "delta");
  }
  const int busy_threads = threads_of(svc->pid());
  double slowest = 0;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    EXPECT_EQ(svc->get("/health").status, 200);
    slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  EXPECT_LT(slowest, 0.5);
  EXPECT_LT(busy_threads - idle_threads, 20) << idle_threads << " idle, " << busy_threads << " with open streams";
  std::vector<std::future<std::string>> done;
  for (auto& c : clients)
    done.push_back(std::async(std::launch::async, [&c] {
      auto rest = c->all();
      return rest.empty() ? std::string() : rest.back().name;
    }));
  for (auto& d : done) EXPECT_EQ(d.get(), "done");
}

}  // namespace
