// The server in-process: graceful stop with a request in flight, and the read time-out that
// frees a connection from a silent client.
#include "http/server.h"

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
#include <future>
#include <mutex>
#include <string>
#include <thread>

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

// Everything the peer sends until it closes (or `timeout` passes).
std::string read_all(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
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

TEST(ServerTest, StopLetsTheInFlightRequestFinishAndClosesIdleConnections) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  web::Routes routes;
  routes.add({"GET"}, "/slow", [&](const web::Request&) {
    {
      std::lock_guard<std::mutex> lock(mu);
      entered = true;
    }
    cv.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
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
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  ::raise(SIGTERM);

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

}  // namespace
}  // namespace sg::http
