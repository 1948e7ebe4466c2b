// A loopback HTTP/1.1 server for tests, on plain POSIX sockets: it records every request and
// answers each with the bytes a handler scripts, optionally slowly or never. Connections are
// served one after another on one thread; a connection left unanswered stays open until the
// server stops.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace sgtest {

// One parsed request as the fake server read it from the socket.
struct Captured {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // Returns the first field with this name. Stored names are lower-cased, so the argument must
  // already be lower case. Values have only their leading spaces removed.
  std::optional<std::string> header(std::string_view lower_name) const {
    for (const auto& [n, v] : headers)
      if (n == lower_name) return v;
    return std::nullopt;
  }
};

struct Reply {
  // Written in order, each after its delay. No pieces: the request is never answered.
  std::vector<std::pair<std::chrono::milliseconds, std::string>> pieces;

  static Reply never() { return {}; }
  // The bytes are sent verbatim in one piece with no delay, which lets a test script malformed or
  // partial answers.
  static Reply raw(std::string bytes) { return Reply{{{std::chrono::milliseconds(0), std::move(bytes)}}}; }
  static Reply status(int code, std::string body, std::string content_type = "application/json",
                      std::string extra_headers = "") {
    // The reason phrase is always "X". Each extra header line must end in CRLF, since it is
    // spliced in verbatim before the Connection field.
    return raw("HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Type: " + content_type +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers +
               "Connection: close\r\n\r\n" + body);
  }
  static Reply json(std::string body) { return status(200, std::move(body)); }
  // A 200 answer whose head comes at once and whose body follows one byte per `gap`.
  static Reply drip(const std::string& body, std::chrono::milliseconds gap) {
    // The head goes as one undelayed piece, then each body byte is its own piece. For example,
    // "{}" with a 50 ms gap gives three pieces and about 100 ms before the body is complete.
    Reply r = raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
    for (const char c : body) r.pieces.emplace_back(gap, std::string(1, c));
    return r;
  }
};

class FakeHttpServer {
 public:
  using Handler = std::function<Reply(const Captured&)>;

  // Port 0 lets the kernel choose a free loopback port, which getsockname then reads back. The
  // pipe lets the destructor interrupt a blocking poll. The thread starts last, after port_ is
  // known.
  explicit FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 || ::pipe(wake_) != 0)
      throw std::runtime_error("fake server: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }

  // Setting the flag and writing to the pipe makes any pending wait_readable return false, so loop
  // exits. Connections held for never() replies are closed only after the join, which is when
  // their clients finally see the close.
  ~FakeHttpServer() {
    stopping_ = true;
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Returns a copy under the lock, because the server thread appends concurrently.
  std::vector<Captured> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  // Waits for fd to become readable; false when the server is stopping or time runs out.
  bool wait_readable(int fd, int timeout_ms = 5000) {
    // Returns false when the wake pipe is readable, even if fd is ready too. POLLHUP counts as
    // readable so that the following recv sees the closed peer.
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) <= 0) return false;
    return !(fds[1].revents & POLLIN) && (fds[0].revents & (POLLIN | POLLHUP));
  }

  std::optional<Captured> read_request(int fd) {
    std::string data;
    char buf[4096];
    size_t head_end;
    // Reads until the blank line that ends the head, waiting at most 5 s each time. Bytes read
    // past the head are kept as the start of the body.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!wait_readable(fd)) return std::nullopt;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      data.append(buf, static_cast<size_t>(n));
    }
    Captured c;
    const std::string head = data.substr(0, head_end);
    size_t pos = head.find("\r\n");
    const std::string line = head.substr(0, pos);
    // The request line is split at its first two spaces into method and target.
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.find(' ', sp1 + 1);
    c.method = line.substr(0, sp1);
    c.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t content_length = 0;
    // pos sits on the CRLF before each header line; lines without a colon are skipped rather than
    // rejected.
    while (pos != std::string::npos && pos < head.size()) {
      const size_t next = head.find("\r\n", pos + 2);
      const std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      pos = next;
      const size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string name = h.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = h.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // Content-Length only sets how much body to wait for: absent means 0, and bytes already read
      // beyond it stay in the body.
      if (name == "content-length") content_length = std::stoul(value);
      c.headers.emplace_back(std::move(name), std::move(value));
    }
    c.body = data.substr(head_end + 4);
    while (c.body.size() < content_length) {
      if (!wait_readable(fd)) return std::nullopt;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      c.body.append(buf, static_cast<size_t>(n));
    }
    return c;
  }

  // Connections are served one at a time on this thread, so a slow or dripped reply delays the
  // next accept.
  void loop() {
    while (!stopping_) {
      // Waits with no timeout; only the wake pipe from the destructor ends the wait and the loop.
      if (!wait_readable(listen_fd_, -1)) return;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      auto req = read_request(fd);
      // A connection that closed or stalled before sending a full request is dropped and never
      // recorded.
      if (!req) {
        ::close(fd);
        continue;
      }
      {
        // The request is recorded before the handler runs and before any reply byte is sent, so a
        // client that got its answer will find its request in requests().
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(*req);
      }
      const Reply reply = handler_(*req);
      if (reply.pieces.empty()) {
        // The socket stays open with no reply; held_ is touched only by this thread and by the
        // destructor after join.
        held_.push_back(fd);
        continue;
      }
      for (const auto& [delay, bytes] : reply.pieces) {
        // Each piece's delay runs before it is written, so the first byte of a delayed piece
        // arrives only after that delay.
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        // A client that gave up ends a slow reply: the server is free for the next test.
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) break;
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  // Written by the destructor and read by the server thread, hence atomic.
  std::atomic<bool> stopping_{false};
  std::vector<int> held_;
  // Guards requests_ only; the remaining fields are set before the thread starts or used by a
  // single thread.
  mutable std::mutex mu_;
  std::vector<Captured> requests_;
  std::thread thread_;
};

}  // namespace sgtest
