// The server in-process: graceful stop with a request in flight, the read time-out that frees
// a connection from a silent client, asynchronous routes beside blocking ones, the cap on
// open connections, and the refusals of a request's head (its size limits and Host).
#include "http/server.h"

#include "net/http_client.h"
#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sg::http {
namespace {

int connect_to(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the peer sends until `needle` has arrived (an empty one never does), it closes, or
// `timeout` passes.
std::string read_until(int fd, const std::string& needle, std::chrono::milliseconds timeout) {
  std::string out;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (needle.empty() || out.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Everything the peer sends until it closes (or `timeout` passes).
std::string read_all(int fd, std::chrono::milliseconds timeout) { return read_until(fd, "", timeout); }

// A one-way gate between the test and a handler.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls until nothing accepts on `port` any more.
bool refused_within(unsigned short port, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = connect_to(port);
    if (fd < 0) return true;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Starts a server on a detached thread (it lives until the test process ends); returns its port.
unsigned short start(web::Routes routes, ServerOptions opts) {
  auto port = std::make_shared<std::promise<unsigned short>>();
  opts.port = 0;
  opts.on_listening = [port](unsigned short p) { port->set_value(p); };
  std::thread([routes = std::move(routes), opts] { serve(routes, opts); }).detach();
  return port->get_future().get();
}

std::string get(unsigned short port, const std::string& target) {
  int fd = connect_to(port);
  if (fd < 0) return "";
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out = read_all(fd, std::chrono::seconds(30));
  ::close(fd);
  return out;
}

// Sends `bytes`, ends the sending side and returns everything the server answers.
std::string exchange(unsigned short port, const std::string& bytes) {
  int fd = connect_to(port);
  if (fd < 0) return "";
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string out = read_all(fd, std::chrono::seconds(30));
  ::close(fd);
  return out;
}

unsigned short local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Polls (up to `limit`) until the server has taken every byte sent on `client` off its socket:
// the receive queue of the server's end, as /proc/net/tcp lists it, is empty. The next bytes
// sent then reach the server in a read of their own.
void wait_until_read(int client, unsigned short server_port, std::chrono::seconds limit) {
  const unsigned short client_port = local_port(client);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
      unsigned local = 0, remote = 0, queued = 0;
      if (std::sscanf(line.c_str(), " %*d: %*8s:%x %*8s:%x %*x %*x:%x", &local, &remote, &queued) != 3) continue;
      if (local == server_port && remote == client_port && queued == 0) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The status code of a raw answer, 0 when there is none.
int status_of(const std::string& raw) {
  if (raw.rfind("HTTP/1.", 0) != 0 || raw.size() < 12) return 0;
  return std::atoi(raw.c_str() + 9);
}

std::string body_of(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  return end == std::string::npos ? "" : raw.substr(end + 4);
}

TEST(ServerTest, StopLetsTheInFlightRequestFinishAndClosesIdleConnections) {
  Gate entered, stopped;
  web::Routes routes;
  routes.add({"GET"}, "/slow", [&](const web::Request&) {
    entered.open();
    stopped.wait();  // still running when the stop begins
    return web::json_response(Json{{"done", true}});
  });
  std::promise<unsigned short> port_promise;
  std::atomic<bool> shutdown_ran{false};
  ServerOptions opts;
  opts.port = 0;
  opts.on_listening = [&](unsigned short p) { port_promise.set_value(p); };
  opts.on_shutdown = [&] { shutdown_ran = true; };
  std::future<int> result = std::async(std::launch::async, [&] { return serve(routes, opts); });
  unsigned short port = port_promise.get_future().get();

  int idle = connect_to(port);
  ASSERT_GE(idle, 0);
  int busy = connect_to(port);
  ASSERT_GE(busy, 0);
  std::string req = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(busy, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  ASSERT_TRUE(entered.wait());
  ::raise(SIGTERM);
  EXPECT_TRUE(refused_within(port, std::chrono::seconds(30)));  // the stop has begun
  stopped.open();

  std::string answer = read_all(busy, std::chrono::seconds(10));
  EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("{\"done\":true}"), std::string::npos);
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  EXPECT_EQ(read_all(idle, std::chrono::seconds(10)), "");  // closed without an answer
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  EXPECT_TRUE(shutdown_ran);
  EXPECT_LT(connect_to(port), 0);  // no longer accepting
  ::close(idle);
  ::close(busy);
}

TEST(ServerTest, HandlersOverrunningTheStopKeepTheirRouteTable) {
  Gate entered;
  // The handler still waits on this after the test returns: it shares it.
  auto finish = std::make_shared<Gate>();
  auto probe = std::make_shared<int>(0);
  std::weak_ptr<int> handler_state = probe;
  std::future<int> result;
  unsigned short port = 0;
  int busy = -1;
  {
    web::Routes routes;  // the caller's table, gone once serve returns as in the application
    routes.add({"GET"}, "/overrun", [&entered, finish, probe](const web::Request&) {
      entered.open();
      finish->wait();
      return web::json_response(Json::object());
    });
    probe.reset();
    std::promise<unsigned short> port_promise;
    ServerOptions opts;
    opts.port = 0;
    opts.stop_grace = std::chrono::seconds(0);
    opts.on_listening = [&](unsigned short p) { port_promise.set_value(p); };
    result = std::async(std::launch::async, [&routes, opts] { return serve(routes, opts); });
    port = port_promise.get_future().get();
    busy = connect_to(port);
    ASSERT_GE(busy, 0);
    std::string req = "GET /overrun HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(busy, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    ASSERT_TRUE(entered.wait());
    ::raise(SIGTERM);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  // The server has returned and the caller's table is gone; the running handler's is not.
  EXPECT_FALSE(handler_state.expired());
  finish->open();
  EXPECT_EQ(result.get(), 0);
  ::close(busy);
}

TEST(ServerTest, SilentAndSlowClientsAreDisconnected) {
  web::Routes routes;
  routes.add({"POST"}, "/echo", [](const web::Request& r) { return web::json_response(Json{{"n", r.body.size()}}); });
  std::promise<unsigned short> port_promise;
  ServerOptions opts;
  opts.port = 0;
  opts.first_request_timeout = std::chrono::seconds(1);
  opts.body_timeout = std::chrono::seconds(1);
  opts.on_listening = [&](unsigned short p) { port_promise.set_value(p); };
  std::thread([&] { serve(routes, opts); }).detach();  // lives until the test process ends
  unsigned short port = port_promise.get_future().get();

  int silent = connect_to(port);
  ASSERT_GE(silent, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_all(silent, std::chrono::seconds(10)), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ::close(silent);

  int slow = connect_to(port);
  std::string partial = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly a few bytes";
  ASSERT_EQ(::send(slow, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_all(slow, std::chrono::seconds(10)), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ::close(slow);

  int fine = connect_to(port);
  std::string ok = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc";
  ASSERT_EQ(::send(fine, ok.data(), ok.size(), 0), static_cast<ssize_t>(ok.size()));
  EXPECT_NE(read_all(fine, std::chrono::seconds(10)).find("{\"n\":3}"), std::string::npos);
  ::close(fine);
}

TEST(ServerTest, AsynchronousRoutesWaitWithoutHoldingHandlerThreads) {
  Gate release;
  std::mutex mu;
  std::vector<web::Respond> waiting;
  std::condition_variable arrived;
  web::Routes routes;
  routes.add_async({"GET"}, "/wait", [&](const web::Request&, web::Respond respond) {
    std::lock_guard<std::mutex> lock(mu);
    waiting.push_back(std::move(respond));
    arrived.notify_all();
  });
  routes.add_async({"GET"}, "/later", [&](const web::Request& req, web::Respond respond) {
    std::thread([&release, respond, path = req.path] {  // answers from another thread
      release.wait();
      respond(web::json_response(Json{{"path", path}}));
    }).detach();
  });
  routes.add_async({"GET"}, "/throws", [](const web::Request&, web::Respond) { throw web::HttpError(409, "busy"); });
  routes.add_async({"GET"}, "/drops", [](const web::Request&, web::Respond) {});
  routes.add({"GET"}, "/blocking", [](const web::Request&) { return web::json_response(Json{{"ok", true}}); });
  ServerOptions opts;
  opts.handler_threads = 1;
  unsigned short port = start(std::move(routes), opts);

  // More waiting asynchronous requests than handler threads: a blocking route still answers.
  constexpr size_t kWaiting = 4;
  std::vector<std::future<std::string>> answers;
  for (size_t i = 0; i < kWaiting; ++i) answers.push_back(std::async(std::launch::async, [port] { return get(port, "/wait"); }));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return waiting.size() == kWaiting; }));
  }
  EXPECT_NE(get(port, "/blocking").find("{\"ok\":true}"), std::string::npos);
  EXPECT_NE(get(port, "/throws").find("HTTP/1.1 409"), std::string::npos);
  EXPECT_NE(get(port, "/drops").find("HTTP/1.1 500"), std::string::npos);
  auto later = std::async(std::launch::async, [port] { return get(port, "/later"); });
  release.open();
  EXPECT_NE(later.get().find("{\"path\":\"/later\"}"), std::string::npos);
  {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& respond : waiting) {
      respond(web::json_response(Json{{"n", 1}}));
      respond(web::json_response(Json{{"n", 2}}));  // a second answer is ignored
    }
  }
  for (auto& a : answers) {
    std::string raw = a.get();
    EXPECT_NE(raw.find("{\"n\":1}"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("{\"n\":2}"), std::string::npos) << raw;
  }
}

TEST(ServerTest, ConnectionsOverTheCapAreClosedAtOnce) {
  web::Routes routes;
  routes.add({"GET"}, "/ping", [](const web::Request&) { return web::json_response(Json{{"pong", true}}); });
  ServerOptions opts;
  opts.max_connections = 2;
  unsigned short port = start(std::move(routes), opts);

  int a = connect_to(port), b = connect_to(port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // A third connection is closed without an answer, long before any time-out.
  EXPECT_EQ(get(port, "/ping"), "");
  ::close(a);
  // Once a place is free again, requests are served.
  std::string answer;
  for (int i = 0; i < 500 && answer.empty(); ++i) {
    answer = get(port, "/ping");
    if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(answer.find("{\"pong\":true}"), std::string::npos);
  ::close(b);
}

// Outgoing calls hold descriptors too: while one is under way it takes a place under the cap.
TEST(ServerTest, OutgoingCallsCountAgainstTheConnectionCap) {
  web::Routes routes;
  routes.add({"GET"}, "/ping", [](const web::Request&) { return web::json_response(Json{{"pong", true}}); });
  ServerOptions opts;
  opts.max_connections = 2;
  unsigned short port = start(std::move(routes), opts);

  ASSERT_EQ(net::outgoing_in_use(), 0u);
  std::optional<sgtest::FakeHttpServer> silent(std::in_place, [](const sgtest::Captured&) { return sgtest::Reply::never(); });
  auto call = std::async(std::launch::async, [url = silent->url()] {
    net::Request req;
    req.url = url + "/";
    req.timeouts = net::Timeouts::uniform(60);
    try {
      net::fetch(req);
    } catch (const net::HttpError&) {
      // Ends when the silent server goes away.
    }
  });
  for (int i = 0; i < 3000 && net::outgoing_in_use() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(net::outgoing_in_use(), 1u);
  int a = connect_to(port);
  ASSERT_GE(a, 0);
  EXPECT_EQ(get(port, "/ping"), "");  // one client and one outgoing call fill the cap
  silent.reset();
  call.get();
  EXPECT_EQ(net::outgoing_in_use(), 0u);
  EXPECT_NE(get(port, "/ping").find("{\"pong\":true}"), std::string::npos);
  ::close(a);
}

// While a request is handled the server watches its connection: a client that closes it is
// gone, which a listening handler hears at once; a handler that does not listen still answers a
// client that only finished sending; and bytes of the next request read meanwhile are kept.
TEST(ServerTest, AClientLeavingWhileItsRequestIsHandledIsNoticed) {
  std::mutex mu;
  std::condition_variable cv;
  bool listening = false;
  std::promise<void> heard;
  Gate release;
  web::Routes routes;
  routes.add_async({"GET"}, "/listen", [&](const web::Request& req, web::Respond respond) {
    req.client_gone->on_gone([&heard, respond] {
      heard.set_value();
      respond(web::json_response(Json{{"late", true}}));  // nobody reads it
    });
    std::lock_guard lk(mu);
    listening = true;
    cv.notify_all();
  });
  routes.add({"GET"}, "/after-eof", [](const web::Request& req) {
    for (int i = 0; i < 6000 && !req.client_gone->gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return web::json_response(Json{{"gone", req.client_gone->gone()}});
  });
  routes.add({"GET"}, "/slow", [&](const web::Request&) {
    release.wait();
    return web::json_response(Json{{"slow", true}});
  });
  routes.add({"GET"}, "/ping", [](const web::Request&) { return web::json_response(Json{{"pong", true}}); });
  unsigned short port = start(std::move(routes), ServerOptions{});

  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  const std::string listen = "GET /listen HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)!::send(fd, listen.data(), listen.size(), MSG_NOSIGNAL);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return listening; }));
  }
  ::close(fd);
  EXPECT_EQ(heard.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  const std::string raw = exchange(port, "GET /after-eof HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_of(raw), 200) << raw;
  EXPECT_EQ(body_of(raw), "{\"gone\":true}");

  fd = connect_to(port);
  ASSERT_GE(fd, 0);
  const std::string slow = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, slow.data(), slow.size(), MSG_NOSIGNAL);
  wait_until_read(fd, port, std::chrono::seconds(10));
  (void)!::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL);
  wait_until_read(fd, port, std::chrono::seconds(10));  // taken in while /slow is handled
  release.open();
  const std::string both = read_all(fd, std::chrono::seconds(30));
  ::close(fd);
  const size_t first = both.find("{\"slow\":true}");
  EXPECT_NE(first, std::string::npos) << both;
  EXPECT_NE(both.find("{\"pong\":true}", first), std::string::npos) << both;
}

// The head of a request is refused by what overflowed (the target, or the header fields) and
// by Host: HTTP/1.1 requires exactly one, HTTP/1.0 may omit it.
TEST(ServerTest, RequestHeadsAreRefusedByWhatIsWrongWithThem) {
  web::Routes routes;
  routes.add({"GET"}, "/ping", [](const web::Request&) { return web::json_response(Json{{"pong", true}}); });
  ServerOptions opts;
  ASSERT_EQ(opts.header_limit, 16u * 1024);  // the sizes below are chosen against it
  unsigned short port = start(std::move(routes), opts);

  const std::string big(20000, 'a');
  std::string many_fields;  // 20 KB of small fields
  for (int i = 0; i < 200; ++i) {
    many_fields += "X-Field-" + std::to_string(1000 + i) + ": " + std::string(84, 'v') + "\r\n";
  }
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    const char* body;  // refusals carry their reason phrase
  };
  const Case cases[] = {
      {"over-long target", "GET /" + big + " HTTP/1.1\r\nHost: x\r\n\r\n", 414, "URI Too Long"},
      {"over-long method", std::string(20000, 'G') + " /ping HTTP/1.1\r\nHost: x\r\n\r\n", 400, "Bad Request"},
      {"huge first field, still arriving", "GET /ping HTTP/1.1\r\nX-Big: " + big, 431,
       "Request Header Fields Too Large"},
      {"huge field after Host", "GET /ping HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", 431,
       "Request Header Fields Too Large"},
      {"too many fields in all", "GET /ping HTTP/1.1\r\nHost: x\r\n" + many_fields + "\r\n", 431,
       "Request Header Fields Too Large"},
      {"HTTP/1.1 without Host", "GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n", 400, "Bad Request"},
      {"HTTP/1.1 absolute form without Host", "GET http://x/ping HTTP/1.1\r\nConnection: close\r\n\r\n", 400,
       "Bad Request"},
      {"two Host fields", "GET /ping HTTP/1.1\r\nHost: x\r\nHost: y\r\nConnection: close\r\n\r\n", 400,
       "Bad Request"},
      {"HTTP/1.0 with two Host fields", "GET /ping HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", 400, "Bad Request"},
      {"HTTP/1.0 without Host", "GET /ping HTTP/1.0\r\n\r\n", 200, "{\"pong\":true}"},
      {"HTTP/1.1 with Host", "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "{\"pong\":true}"},
  };
  for (const auto& c : cases) {
    std::string raw = exchange(port, c.bytes);
    EXPECT_EQ(status_of(raw), c.status) << c.name << ": " << raw.substr(0, 200);
    EXPECT_EQ(body_of(raw), c.body) << c.name;
  }
}

// The header limit holds for the whole head, however it is cut into reads. On a kept-alive
// connection whose read buffer has grown, a first read can carry most of a head; the fields
// parsed from it still count once a second read brings the rest.
TEST(ServerTest, HeaderLimitCountsTheWholeHeadAcrossReads) {
  web::Routes routes;
  routes.add({"GET"}, "/ping", [](const web::Request&) { return web::json_response(Json{{"pong", true}}); });
  ServerOptions opts;
  opts.header_limit = 4096;
  unsigned short port = start(std::move(routes), opts);

  auto fields = [](size_t from, size_t count) {  // of 1000 bytes each
    std::string out;
    for (size_t i = from; i < from + count; ++i) {
      std::string name = "X-F" + std::to_string(i) + ": ";
      out += name + std::string(1000 - name.size() - 2, 'f') + "\r\n";
    }
    return out;
  };
  // A request with a head near the limit, answered; then on the same connection the request
  // line and `first` fields, read by the server before `second` more and the head's end are sent.
  auto second_request = [&](size_t first, size_t second) {
    int fd = connect_to(port);
    if (fd < 0) return std::string();
    std::string primer = "GET /ping HTTP/1.1\r\nHost: x\r\n" + fields(0, 3) + "\r\n";
    (void)!::send(fd, primer.data(), primer.size(), MSG_NOSIGNAL);
    EXPECT_NE(read_until(fd, "{\"pong\":true}", std::chrono::seconds(30)).find("{\"pong\":true}"), std::string::npos);
    std::string head = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + fields(0, first);
    std::string rest = fields(first, second) + "\r\n";
    (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    wait_until_read(fd, port, std::chrono::seconds(10));
    (void)!::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string out = read_all(fd, std::chrono::seconds(30));
    ::close(fd);
    return out;
  };
  EXPECT_EQ(status_of(second_request(2, 1)), 200);  // about 3.1 KB
  std::string over = second_request(3, 3);           // about 6.1 KB, each read under the limit
  EXPECT_EQ(status_of(over), 431) << over.substr(0, 200);
  EXPECT_EQ(body_of(over), "Request Header Fields Too Large");
}

// A streamed body goes out piece by piece as the producer writes it: chunked for HTTP/1.1 and
// delimited by closing for 1.0, never compressed, with the keep-alive piece while idle; a client
// that leaves is noticed at once, while nothing is being written, and later pieces are dropped.
TEST(ServerTest, StreamedBodiesGoOutAsTheyAreWritten) {
  std::mutex mu;
  std::condition_variable made;
  std::vector<std::shared_ptr<web::BodyStream>> streams;
  std::atomic<int> gone{0};
  web::Routes routes;
  routes.add_async({"GET"}, "/stream", [&](const web::Request&, web::Respond respond) {
    auto s = std::make_shared<web::BodyStream>(": idle\n\n", std::chrono::milliseconds(300));
    s->on_client_gone([&gone] { gone++; });
    web::Response r;
    r.content_type = "text/event-stream";
    r.stream = s;
    respond(std::move(r));
    std::lock_guard<std::mutex> lock(mu);
    streams.push_back(s);
    made.notify_all();
  });
  ServerOptions opts;
  opts.stack.gzip_min_size = 1;
  unsigned short port = start(std::move(routes), opts);
  auto open_stream = [&](const std::string& version) {
    size_t had = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      had = streams.size();
    }
    int fd = connect_to(port);
    std::string req = "GET /stream HTTP/" + version + "\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n";
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(made.wait_for(lock, std::chrono::seconds(30), [&] { return streams.size() > had; }));
    return std::make_pair(fd, streams.back());
  };

  auto [fd, s] = open_stream("1.1");
  s->write("one\n");
  std::string got = read_until(fd, "one\n\r\n", std::chrono::seconds(30));
  EXPECT_EQ(status_of(got), 200) << got;
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  EXPECT_EQ(got.find("Content-Encoding"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\n4\r\none\n\r\n"), std::string::npos) << got;
  s->write("two");
  EXPECT_NE(read_until(fd, "two\r\n", std::chrono::seconds(30)).find("3\r\ntwo\r\n"), std::string::npos);
  EXPECT_NE(read_until(fd, ": idle\n\n", std::chrono::seconds(30)).find("8\r\n: idle\n\n\r\n"), std::string::npos);
  s->write("end");
  s->close();
  got = read_all(fd, std::chrono::seconds(30));  // the server closes after the last chunk
  EXPECT_NE(got.find("3\r\nend\r\n0\r\n\r\n"), std::string::npos) << got;
  ::close(fd);
  EXPECT_EQ(gone.load(), 0);

  auto [fd10, s10] = open_stream("1.0");
  s10->write("plain");
  s10->close();
  got = read_all(fd10, std::chrono::seconds(30));
  ::close(fd10);
  EXPECT_EQ(got.find("chunked"), std::string::npos) << got;
  EXPECT_EQ(body_of(got), "plain");

  auto [left, s2] = open_stream("1.1");
  s2->write("hello");
  read_until(left, "hello", std::chrono::seconds(30));
  ::close(left);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (gone.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(gone.load(), 1);
  EXPECT_TRUE(s2->client_gone());
  s2->write("nobody listens");
  s2->close();
}

}  // namespace
}  // namespace sg::http
