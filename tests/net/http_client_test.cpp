#include "net/http_client.h"

#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net/http_client_async.h"
#include "net/http_client_lookup_pool.h"
#include "support/closed_port.h"
#include "support/fake_http_server.h"

namespace {

using namespace std::chrono_literals;
using sg::net::ErrorKind;
using sg::net::HttpError;
using sgtest::Captured;
using sgtest::ClosedPort;
using sgtest::FakeHttpServer;
using sgtest::Reply;

sg::net::Request get(std::string url, std::chrono::milliseconds limit = 5000ms) {
  sg::net::Request req;
  req.url = std::move(url);
  req.timeouts = {limit, limit, limit};
  return req;
}

// Runs fetch and returns the kind of the HttpError it must throw.
ErrorKind fetch_error(const sg::net::Request& req, std::string* message = nullptr) {
  try {
    sg::net::fetch(req);
  } catch (const HttpError& e) {
    if (message) *message = e.what();
    return e.kind();
  }
  ADD_FAILURE() << "no error for " << req.url;
  return ErrorKind::InvalidRequest;
}

// The same through the awaitable form, on a loop of its own.
ErrorKind async_fetch_error(const sg::net::Request& req, std::string* message = nullptr) {
  boost::asio::io_context loop(1);
  std::optional<ErrorKind> kind;
  auto run = [&]() -> boost::asio::awaitable<void> {
    try {
      co_await sg::net::async_fetch(req);
    } catch (const HttpError& e) {
      if (message) *message = e.what();
      kind = e.kind();
    }
  };
  boost::asio::co_spawn(loop, run(), boost::asio::detached);
  loop.run();
  if (!kind) ADD_FAILURE() << "no error for " << req.url;
  return kind.value_or(ErrorKind::InvalidRequest);
}

// A door that jobs wait at until a test opens it. Shared, because a job left behind by a
// finished request may still be waiting when the test ends.
class Gate {
 public:
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Holds every host-name lookup of the client at its start while it lives (or until opened).
class LookupGate {
 public:
  LookupGate() {
    sg::net::testing::set_before_name_lookup([gate = gate_](const std::string&) { gate->wait(); });
  }
  ~LookupGate() {
    gate_->open();
    sg::net::testing::set_before_name_lookup(nullptr);
  }
  void open() { gate_->open(); }

 private:
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// Polls until `done` holds; false when it still does not after a generous while.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool lookups_idle() {
  return eventually([] { return sg::net::testing::name_lookups_in_use() == 0; });
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The refused port of the tests below stays refused, and no other socket can take it, while
// its holder lives.
TEST(ClosedPort, RefusesConnectionsAndCannotBeTaken) {
  ClosedPort closed;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(closed.port());

  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(client);

  int rival = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(rival, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  EXPECT_NE(::bind(rival, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(rival);
}

TEST(HttpClient, SendsTheRequestAsGivenAndReturnsStatusHeadersAndBody) {
  FakeHttpServer server([](const Captured&) {
    return Reply::status(201, "{\"id\":7}", "application/json", "X-Trace: abc\r\n");
  });
  auto req = sg::net::json_request("POST", server.url() + "/v1/items?x=1#frag",
                                   sg::Json{{"b", 2}, {"a", "é"}});
  req.headers.emplace_back("X-Api-Key", "k1");

  const auto res = sg::net::fetch(req);

  EXPECT_EQ(res.status, 201);
  EXPECT_TRUE(res.ok());
  EXPECT_EQ(res.body, "{\"id\":7}");
  EXPECT_EQ(res.header("x-trace"), "abc");
  EXPECT_EQ(res.header("content-type"), "application/json");
  EXPECT_EQ(res.header("missing"), std::nullopt);

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/items?x=1");
  EXPECT_EQ(seen[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("x-api-key"), "k1");
  EXPECT_EQ(seen[0].body, "{\"b\":2,\"a\":\"é\"}");
  EXPECT_EQ(seen[0].header("content-length"), std::to_string(seen[0].body.size()));
}

TEST(HttpClient, EmptyPostCarriesAZeroLengthAndQueryStringsAreEncoded) {
  FakeHttpServer server([](const Captured&) { return Reply::json("{}"); });
  sg::net::Request req = get(server.url() + "/reindex?" +
                             sg::net::query_string({{"pattern", "**/*"}, {"a b", "ü&="}}));
  req.method = "POST";
  EXPECT_EQ(sg::net::fetch(req).status, 200);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/reindex?pattern=%2A%2A%2F%2A&a%20b=%C3%BC%26%3D");
  EXPECT_EQ(seen[0].header("content-length"), "0");
  EXPECT_EQ(seen[0].body, "");
}

TEST(HttpClient, ReadsEveryBodyFraming) {
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       200, "abcde"},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nto the end", 200, "to the end"},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"error status", "HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nboom", 500, "boom"},
  };
  for (const auto& c : cases) {
    FakeHttpServer server([&](const Captured&) { return Reply::raw(c.raw); });
    const auto res = sg::net::fetch(get(server.url() + "/x"));
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
    EXPECT_EQ(res.ok(), c.status < 300) << c.name;
  }
}

TEST(HttpClient, ReturnsRedirectsWithoutFollowingThem) {
  FakeHttpServer server([](const Captured&) {
    return Reply::status(302, "", "text/plain", "Location: /elsewhere\r\n");
  });
  const auto res = sg::net::fetch(get(server.url() + "/start"));
  EXPECT_EQ(res.status, 302);
  EXPECT_FALSE(res.ok());
  EXPECT_EQ(res.header("location"), "/elsewhere");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, ServerThatNeverAnswersTimesOutAfterTheReadLimit) {
  FakeHttpServer server([](const Captured&) { return Reply::never(); });
  const auto t0 = std::chrono::steady_clock::now();
  std::string message;
  EXPECT_EQ(fetch_error(get(server.url() + "/", 300ms), &message), ErrorKind::ReadTimeout);
  const double took = seconds_since(t0);
  EXPECT_GE(took, 0.25);
  EXPECT_LT(took, 60.0);  // without the limit it would wait for ever: only that is told apart
  EXPECT_NE(message.find("0.3s"), std::string::npos) << message;
}

TEST(HttpClient, ReadLimitAppliesToEachWaitNotToTheWholeResponse) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
  // Four gaps of 400 ms add up to more than the 1 s limit, but no single wait comes near it.
  FakeHttpServer steady([&](const Captured&) {
    return Reply{{{0ms, head}, {400ms, "a"}, {400ms, "b"}, {400ms, "c"}, {400ms, "d"}}};
  });
  EXPECT_EQ(sg::net::fetch(get(steady.url(), 1000ms)).body, "abcd");

  FakeHttpServer stalling([&](const Captured&) { return Reply{{{0ms, head}, {4000ms, "abcd"}}}; });
  EXPECT_EQ(fetch_error(get(stalling.url(), 1000ms)), ErrorKind::ReadTimeout);
}

TEST(HttpClient, BrokenExchangesAreTypedErrors) {
  ClosedPort closed;
  EXPECT_EQ(fetch_error(get(closed.url() + "/")), ErrorKind::Connect);

  FakeHttpServer truncated([](const Captured&) {
    return Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..");
  });
  EXPECT_EQ(fetch_error(get(truncated.url())), ErrorKind::Receive);

  FakeHttpServer not_http([](const Captured&) { return Reply::raw("SSH-2.0-OpenSSH\r\n\r\n"); });
  EXPECT_EQ(fetch_error(get(not_http.url())), ErrorKind::Protocol);
}

// getaddrinfo cannot be interrupted: a lookup that hangs must still end the request at the
// connect limit, while the lookup itself is left to finish.
TEST(HttpClient, ConnectLimitCoversASlowNameLookup) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();  // the abandoned lookup thread may outlive this test
  sg::net::testing::set_before_name_lookup([gate](const std::string&) {
    std::unique_lock lk(gate->mu);
    gate->cv.wait(lk, [&] { return gate->open; });
  });
  auto attempt = std::async(std::launch::async, [] {
    std::string message;
    auto kind = fetch_error(get("http://lookup.invalid:8080/", 200ms), &message);
    return std::make_pair(kind, message);
  });
  // The lookup stays stuck until released, so a finished attempt means the limit held.
  const bool ended = attempt.wait_for(60s) == std::future_status::ready;
  {
    std::lock_guard lk(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  ASSERT_TRUE(ended);
  auto [kind, message] = attempt.get();
  EXPECT_EQ(kind, ErrorKind::ConnectTimeout);
  EXPECT_NE(message.find("lookup.invalid:8080"), std::string::npos) << message;
  sg::net::testing::set_before_name_lookup(nullptr);
}

// ---- whole-request deadline and body limit ----------------------------------------------

TEST(HttpClient, DeadlineEndsAResponseThatDripsWithinEveryReadLimit) {
  // Gaps of 200 ms never reach the 5 s read limit, but the 60 bytes take 12 s in all.
  const std::vector<std::pair<const char*, ErrorKind (*)(const sg::net::Request&, std::string*)>> paths = {
      {"blocking", fetch_error}, {"awaitable", async_fetch_error}};
  for (const auto& [name, run] : paths) {
    FakeHttpServer server([](const Captured&) { return Reply::drip(std::string(60, 'x'), 200ms); });
    auto req = get(server.url() + "/", 5000ms);
    req.deadline = 1000ms;
    const auto t0 = std::chrono::steady_clock::now();
    std::string message;
    EXPECT_EQ(run(req, &message), ErrorKind::DeadlineTimeout) << name;
    const double took = seconds_since(t0);
    EXPECT_GE(took, 0.9) << name;
    EXPECT_LT(took, 8.0) << name;  // the whole drip would take 12 s
    EXPECT_NE(message.find("deadline of 1.0s"), std::string::npos) << message;
    EXPECT_NE(message.find("127.0.0.1:" + std::to_string(server.port())), std::string::npos) << message;
  }
}

TEST(HttpClient, RequestWithoutADeadlineGetsThreeTimesItsLongestPhaseLimit) {
  // Gaps of 150 ms stay under the 600 ms limits; the default deadline is 1.8 s.
  FakeHttpServer server([](const Captured&) { return Reply::drip(std::string(60, 'x'), 150ms); });
  std::string message;
  EXPECT_EQ(fetch_error(get(server.url() + "/", 600ms), &message), ErrorKind::DeadlineTimeout);
  EXPECT_NE(message.find("deadline of 1.8s"), std::string::npos) << message;
}

TEST(HttpClient, DeadlineCoversASlowNameLookup) {
  LookupGate gate;
  auto req = get("http://deadline.invalid:8080/", 30000ms);
  req.deadline = 300ms;
  auto attempt = std::async(std::launch::async, [&] {
    std::string message;
    auto kind = fetch_error(req, &message);
    return std::make_pair(kind, message);
  });
  // The lookup stays stuck until released, so a finished attempt means the deadline held.
  const bool ended = attempt.wait_for(20s) == std::future_status::ready;
  gate.open();
  ASSERT_TRUE(ended);
  auto [kind, message] = attempt.get();
  EXPECT_EQ(kind, ErrorKind::DeadlineTimeout);
  EXPECT_NE(message.find("deadline.invalid:8080"), std::string::npos) << message;
}

TEST(HttpClient, ResponseBodyOverTheRequestsLimitFails) {
  constexpr std::uint64_t kLimit = 1000;
  const std::string at_limit(kLimit, 'x');
  const std::string over(kLimit + 1, 'x');
  struct Case {
    const char* name;
    std::string raw;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"at the limit", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + at_limit, true},
      {"declared over", "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n" + over, false},
      {"over until close", "HTTP/1.1 200 OK\r\n\r\n" + over, false},
      {"chunked over",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + at_limit + "\r\n1\r\nx\r\n0\r\n\r\n",
       false},
  };
  // A body handed only to on_body (not kept) is bounded all the same.
  for (const bool keep : {true, false}) {
    for (const auto& c : cases) {
      FakeHttpServer server([&](const Captured&) { return Reply::raw(c.raw); });
      auto req = get(server.url() + "/");
      req.max_body_bytes = kLimit;
      std::string streamed;
      if (!keep) {
        req.keep_body = false;
        req.on_body = [&](int, std::string_view piece) { streamed += piece; };
      }
      if (c.ok) {
        const auto res = sg::net::fetch(req);
        EXPECT_EQ(res.body, keep ? at_limit : "") << c.name;
        if (!keep) EXPECT_EQ(streamed, at_limit) << c.name;
        continue;
      }
      std::string message;
      EXPECT_EQ(fetch_error(req, &message), ErrorKind::Receive) << c.name << " keep=" << keep;
      EXPECT_NE(message.find("larger than 1000 bytes"), std::string::npos) << c.name << ": " << message;
    }
  }
}

// ---- name lookups -----------------------------------------------------------------------

// Slow name servers hold lookup threads; past the pool's bound a request fails at once
// instead of adding a thread, and numeric addresses never queue behind them.
TEST(HttpClient, LookupsPastTheBoundFailAtOnceAndNumericAddressesNeedNone) {
  ASSERT_TRUE(lookups_idle());  // a lookup left by an earlier test may still be ending
  constexpr size_t kBound = sg::net::kNameLookupThreads + sg::net::kNameLookupQueue;
  LookupGate gate;
  {
    boost::asio::io_context loop(1);
    for (size_t i = 0; i < kBound; ++i)
      boost::asio::co_spawn(loop, sg::net::async_fetch(get("http://h" + std::to_string(i) + ".invalid/", 60000ms)),
                            boost::asio::detached);
    loop.poll();  // every request now waits for its lookup
    EXPECT_EQ(sg::net::testing::name_lookups_in_use(), kBound);

    std::string message;
    EXPECT_EQ(fetch_error(get("http://one-more.invalid/", 5000ms), &message), ErrorKind::Connect);
    EXPECT_NE(message.find("name lookup"), std::string::npos) << message;
    EXPECT_NE(message.find("one-more.invalid"), std::string::npos) << message;

    FakeHttpServer numeric([](const Captured&) { return Reply::json("{}"); });
    EXPECT_EQ(sg::net::fetch(get(numeric.url() + "/")).status, 200);
    EXPECT_EQ(sg::net::testing::name_lookups_in_use(), kBound);
  }  // the waiting requests end with their loop
  gate.open();
  // Lookups of requests that ended are skipped, so the pool drains without a name server.
  EXPECT_TRUE(lookups_idle());
}

TEST(LookupPool, RunsUpToItsBoundRefusesTheRestAndTakesWorkAgainOnceFree) {
  Gate gate;
  std::atomic<int> ran{0};
  sg::net::LookupPool pool(2, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(pool.try_post([&] {
      gate.wait();
      ++ran;
    })) << i;
  }
  EXPECT_FALSE(pool.try_post([&] { ++ran; }));
  EXPECT_EQ(pool.in_use(), 3u);

  gate.open();
  EXPECT_TRUE(eventually([&] { return pool.in_use() == 0; }));
  EXPECT_EQ(ran, 3);
  EXPECT_TRUE(pool.try_post([&] { ++ran; }));
  EXPECT_TRUE(eventually([&] { return ran == 4; }));
}

TEST(LookupPool, DestroyingItNeitherWaitsForAStuckJobNorRunsWaitingOnes) {
  auto gate = std::make_shared<Gate>();
  auto started = std::make_shared<std::promise<void>>();
  auto waiting_job = std::make_shared<int>(0);
  {
    sg::net::LookupPool pool(1, 1);
    ASSERT_TRUE(pool.try_post([gate, started] {
      started->set_value();
      gate->wait();
    }));
    started->get_future().wait();
    ASSERT_TRUE(pool.try_post([waiting_job] { *waiting_job = 1; }));
  }  // returns although the first job is stuck
  EXPECT_EQ(waiting_job.use_count(), 1);  // the waiting job was dropped without running
  EXPECT_EQ(*waiting_job, 0);
  gate->open();
}

TEST(HttpClient, RefusesRequestsItCannotSendAsGiven) {
  struct Case {
    std::string url;
    sg::net::Headers headers;
  };
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1/x", {}},
      {"127.0.0.1/x", {}},
      {"http:///x", {}},
      {"http://127.0.0.1:99999/", {}},
      {"http://127.0.0.1:8a/", {}},
      {"http://127.0.0.1/a b", {}},
      {"http://user:s3cret@127.0.0.1/", {}},
      {"http://127.0.0.1/", {{"Authorization", "Bearer s3cret\r\nX-Evil: 1"}}},
      {"http://127.0.0.1/", {{"Bad Name", "v"}}},
  };
  for (const auto& c : cases) {
    auto req = get(c.url);
    req.headers = c.headers;
    std::string message;
    EXPECT_EQ(fetch_error(req, &message), ErrorKind::InvalidRequest) << c.url;
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
  }
}

// ---- asynchronous form ------------------------------------------------------------------

TEST(HttpClientAsync, WaitsWithoutHoldingTheLoopThread) {
  FakeHttpServer slow_reply([](const Captured&) {
    return Reply{{{300ms, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nslow"}}};
  });
  FakeHttpServer fast([](const Captured&) { return Reply::json("fast"); });

  boost::asio::io_context loop(1);
  std::vector<std::string> finished;
  auto run = [&](std::string url) -> boost::asio::awaitable<void> {
    auto res = co_await sg::net::async_fetch(get(std::move(url)));
    finished.push_back(res.body);
  };
  boost::asio::co_spawn(loop, run(slow_reply.url()), boost::asio::detached);
  boost::asio::co_spawn(loop, run(fast.url()), boost::asio::detached);
  loop.run();

  EXPECT_EQ(finished, (std::vector<std::string>{"fast", "slow"}));
}

TEST(HttpClientAsync, ErrorsReachTheAwaitingCoroutine) {
  boost::asio::io_context loop(1);
  ClosedPort closed;
  std::optional<ErrorKind> kind;
  auto run = [&]() -> boost::asio::awaitable<void> {
    try {
      co_await sg::net::async_fetch(get(closed.url()));
    } catch (const HttpError& e) {
      kind = e.kind();
    }
  };
  boost::asio::co_spawn(loop, run(), boost::asio::detached);
  loop.run();
  EXPECT_EQ(kind, ErrorKind::Connect);
}

// The body reaches on_body piece by piece as it arrives, with the status; a cancel from the
// loop (here: from on_body itself) closes the connection and fails the request as cancelled,
// and a request cancelled before it starts never connects.
TEST(HttpClientAsync, BodyPiecesArriveAsTheyComeAndACancelEndsTheRequest) {
  FakeHttpServer drip([](const Captured&) { return Reply::drip("abcdef", 50ms); });
  boost::asio::io_context loop(1);
  std::string seen;
  std::vector<int> statuses;
  std::vector<std::optional<ErrorKind>> kinds;
  auto cancel = std::make_shared<sg::net::Cancel>();
  auto run = [&](std::shared_ptr<sg::net::Cancel> c) -> boost::asio::awaitable<void> {
    auto req = get(drip.url());
    req.on_body = [&](int status, std::string_view piece) {
      statuses.push_back(status);
      seen += piece;
      if (seen.size() >= 3) c->cancel();
    };
    req.cancel = c;
    std::optional<ErrorKind> kind;
    try {
      co_await sg::net::async_fetch(req);
    } catch (const HttpError& e) {
      kind = e.kind();
    }
    kinds.push_back(kind);
  };
  boost::asio::co_spawn(loop, run(cancel), boost::asio::detached);
  loop.run();
  EXPECT_EQ(seen, "abc");
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
  ASSERT_EQ(kinds.size(), 1u);
  EXPECT_EQ(kinds[0], ErrorKind::Cancelled);

  const size_t asked = drip.requests().size();
  loop.restart();
  boost::asio::co_spawn(loop, run(cancel), boost::asio::detached);  // already cancelled
  loop.run();
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_EQ(kinds[1], ErrorKind::Cancelled);
  EXPECT_EQ(drip.requests().size(), asked);
}

// A cancel while the host name is being looked up (no connection to close yet) ends the
// request at once, even against a name server that never answers: the lookup is left to
// finish unobserved and nothing is sent. Requests and lookups under way are counted.
TEST(HttpClientAsync, ACancelDuringTheLookupEndsTheRequest) {
  ASSERT_TRUE(lookups_idle());
  ASSERT_EQ(sg::net::outgoing_in_use(), 0u);
  FakeHttpServer server([](const Captured&) { return Reply::drip("abcdef", 50ms); });
  std::string url = server.url();
  url.replace(url.find("127.0.0.1"), 9, "localhost");
  LookupGate silent_name_server;
  boost::asio::io_context loop(1);
  auto cancel = std::make_shared<sg::net::Cancel>();
  std::optional<ErrorKind> kind;
  auto run = [&]() -> boost::asio::awaitable<void> {
    auto req = get(url, 120000ms);  // a connect limit far past any wait of this test
    req.cancel = cancel;
    try {
      co_await sg::net::async_fetch(req);
    } catch (const HttpError& e) {
      kind = e.kind();
    }
  };
  boost::asio::co_spawn(loop, run(), boost::asio::detached);
  loop.poll();  // the request now waits for its lookup
  EXPECT_EQ(sg::net::outgoing_in_use(), 2u);  // the request, and its lookup
  boost::asio::post(loop, [&] { cancel->cancel(); });
  loop.run();  // without the cancel, this waits out the connect limit
  EXPECT_EQ(kind, ErrorKind::Cancelled);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(sg::net::outgoing_in_use(), 1u);  // the lookup still hangs
  silent_name_server.open();
  EXPECT_TRUE(lookups_idle());
  EXPECT_EQ(sg::net::outgoing_in_use(), 0u);
}

// ---- TLS --------------------------------------------------------------------------------

// A self-signed certificate for the given subject alternative names, with its key.
struct TestCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem;

  explicit TestCert(const char* san) {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
  }
  ~TestCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Answers "ok" over TLS on every connection whose handshake succeeds; remembers the SNI name.
class TlsServer {
 public:
  explicit TlsServer(const TestCert& cert) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert.cert);
    SSL_CTX_use_PrivateKey(ctx_, cert.key);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~TlsServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
  }
  std::string url(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port_) + "/";
  }
  std::string server_name() {
    std::lock_guard<std::mutex> lock(mu_);
    return server_name_;
  }

 private:
  void loop() {
    while (!stopping_) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
          std::lock_guard<std::mutex> lock(mu_);
          server_name_ = sni;
        }
        std::string got;
        char buf[2048];
        while (got.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::string server_name_;
  std::thread thread_;
};

TEST(HttpClientTls, VerifiesTheChainAndTheHostNameByDefault) {
  TestCert cert("IP:127.0.0.1,DNS:stillglass.test");
  TlsServer server(cert);

  auto trusted = get(server.url("127.0.0.1"));
  trusted.tls.extra_ca_pem = cert.pem;
  const auto res = sg::net::fetch(trusted);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "ok");

  std::string message;
  EXPECT_EQ(fetch_error(get(server.url("127.0.0.1")), &message), ErrorKind::Tls);
  EXPECT_NE(message.find("certificate"), std::string::npos) << message;

  auto wrong_name = get(server.url("localhost"));  // resolves here, but the cert does not name it
  wrong_name.tls.extra_ca_pem = cert.pem;
  EXPECT_EQ(fetch_error(wrong_name, &message), ErrorKind::Tls);
  EXPECT_NE(message.find("hostname mismatch"), std::string::npos) << message;
}

TEST(HttpClientTls, SendsTheHostNameAndCanSkipVerification) {
  TestCert cert("DNS:other.test");
  TlsServer server(cert);
  auto req = get(server.url("localhost"));
  req.tls.verify = false;
  EXPECT_EQ(sg::net::fetch(req).body, "ok");
  EXPECT_EQ(server.server_name(), "localhost");
}

}  // namespace
