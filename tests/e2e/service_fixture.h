// Runs the real stillglass binary for end-to-end tests: a temporary application root, port 0
// on loopback (the service reports the port it bound in its "server.listening" event), a chosen
// environment; polls /health until it answers, collects standard output lines, and stops it
// with SIGTERM.
//
//   sgtest::TempRoot root;                         // empty root; add files with root.write()
//   root.write("web/index.html", "<h1>hi</h1>");
//   sgtest::Service svc(root.path(), {{"DISABLE_STARTUP_INDEX", "1"}});
//   auto r = svc.get("/health");                   // r.status, r.header("content-type"), r.body
//   svc.post("/ask", R"({"question": "who?"})");
//   svc.wait_for_line("index.startup");            // polls captured stdout
//   int code = svc.stop();                         // SIGTERM, waits, returns the exit status
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#ifndef STILLGLASS_BIN
#error "STILLGLASS_BIN must name the binary under test"
#endif

namespace sgtest {

// A fresh folder under the system temp folder, removed with everything in it at the end.
class TempRoot {
 public:
  TempRoot() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
      auto p = base / ("sg-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
      if (std::filesystem::create_directory(p)) {
        path_ = p.string();
        return;
      }
    }
    throw std::runtime_error("cannot create a temporary folder");
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes a file (creating its folders) relative to the root; returns its full path.
  std::string write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << content;
    return p.string();
  }
  std::string mkdir(const std::string& rel) const {
    auto p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p);
    return p.string();
  }

 private:
  std::string path_;
};

struct HttpResult {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(const std::string& lower_name) const {
    for (const auto& [k, v] : headers) {
      if (k == lower_name) return v;
    }
    return std::nullopt;
  }
};

inline std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One HTTP/1.1 exchange on a fresh connection ("Connection: close"). `raw_headers` are
// extra "Name: value" lines. Returns status 0 when the connection fails.
inline HttpResult http_request(unsigned short port, const std::string& method, const std::string& target,
                               const std::string& body = "",
                               const std::vector<std::string>& raw_headers = {},
                               bool add_host = true, int timeout_ms = 30000) {
  HttpResult out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return out;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return out;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (add_host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : raw_headers) req += h + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "Connection: close\r\n\r\n";
  req += body;
  size_t sent = 0;
  while (sent < req.size()) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse early (413); read what it answered
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[16384];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) return out;
  std::string head = raw.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  size_t sp = status_line.find(' ');
  out.status = std::atoi(status_line.c_str() + sp + 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      out.headers.emplace_back(lower(line.substr(0, colon)), v);
    }
    pos = e + 2;
  }
  out.body = raw.substr(head_end + 4);
  if (auto cl = out.header("content-length"); cl && method != "HEAD") {
    size_t n = static_cast<size_t>(std::stoull(*cl));
    if (out.body.size() > n) out.body.resize(n);
  }
  return out;
}

class Service {
 public:
  using Env = std::map<std::string, std::string>;

  // Descriptor limits the binary starts with (RLIMIT_NOFILE); unset keeps the test's own.
  struct Limits {
    rlim_t soft = 0;
    rlim_t hard = 0;
  };

  // Starts the binary with APP_ROOT = app_root, HOST 127.0.0.1 and PORT 0, the given variables
  // added to (or overriding) the test's own environment, and the working directory `cwd`
  // (default: app_root). Throws when /health does not answer within `start_timeout`.
  Service(const std::string& app_root, const Env& env = {}, std::string cwd = "",
          std::chrono::milliseconds start_timeout = std::chrono::seconds(30),
          std::optional<Limits> nofile = std::nullopt) {
    Env full;
    full["APP_ROOT"] = app_root;
    full["HOST"] = "127.0.0.1";
    full["PORT"] = "0";
    for (const auto& [k, v] : env) full[k] = v;
    if (cwd.empty()) cwd = app_root;
    spawn(full, cwd, nofile);
    auto deadline = std::chrono::steady_clock::now() + start_timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (exited()) {
        join_readers();  // a constructor that throws runs no destructor to join them
        throw std::runtime_error("stillglass exited during start: " + stderr_text());
      }
      if (port_ == 0) port_ = listening_port();
      if (port_ != 0 && http_request(port_, "GET", "/health", "", {}, true, 1000).status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    stop();
    throw std::runtime_error("stillglass did not answer /health in time");
  }

  ~Service() {
    if (pid_ > 0 && !exited()) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    join_readers();
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  unsigned short port() const { return port_; }
  pid_t pid() const { return pid_; }

  HttpResult get(const std::string& target, const std::vector<std::string>& headers = {}) const {
    return http_request(port_, "GET", target, "", headers);
  }
  HttpResult head(const std::string& target, const std::vector<std::string>& headers = {}) const {
    return http_request(port_, "HEAD", target, "", headers);
  }
  HttpResult post(const std::string& target, const std::string& body,
                  std::vector<std::string> headers = {}) const {
    headers.push_back("Content-Type: application/json");
    return http_request(port_, "POST", target, body, headers);
  }
  HttpResult request(const std::string& method, const std::string& target, const std::string& body = "",
                     const std::vector<std::string>& headers = {}, bool add_host = true) const {
    return http_request(port_, method, target, body, headers, add_host);
  }

  // Standard output lines seen so far.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return out_lines_;
  }
  // Waits until `count` standard output lines contain one of `needles`.
  bool wait_for_count(std::initializer_list<std::string_view> needles, size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t n = 0;
      for (const auto& l : lines()) {
        for (auto needle : needles) {
          if (l.find(needle) != std::string::npos) {
            ++n;
            break;
          }
        }
      }
      if (n >= count) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Waits until the last event line of `asks` answered asks has been captured: the lines are
  // written before the answer but reach the captured output on their own time.
  bool wait_for_answers(size_t asks) const {
    return wait_for_count({"\"evt\": \"final.preview\"", "\"evt\": \"offramp.early_bow\""}, asks);
  }
  std::string stderr_text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return err_text_;
  }
  // Waits until standard error holds `needle`: lines written while a request ends reach the
  // captured text on their own time.
  bool wait_for_stderr(std::string_view needle,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (stderr_text().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // Waits until a standard output line contains `needle`; returns that line.
  std::optional<std::string> wait_for_line(const std::string& needle,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (const auto& l : lines()) {
        if (l.find(needle) != std::string::npos) return l;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Sends SIGTERM and waits for the exit (SIGKILL after `timeout`); returns the exit status,
  // or 128 + signal number when it was killed by a signal.
  int stop(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    if (pid_ <= 0) return status_;
    if (!exited()) {
      ::kill(pid_, SIGTERM);
      auto deadline = std::chrono::steady_clock::now() + timeout;
      while (!exited() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!exited()) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
        record(st);
      }
    }
    join_readers();
    return status_;
  }

 private:
  // The port of the "server.listening" event, or 0 before it is printed.
  unsigned short listening_port() const {
    static const std::string kEvent = R"({"evt": "server.listening")";
    static const std::string kKey = R"("port": )";
    for (const auto& l : lines()) {
      if (l.rfind(kEvent, 0) != 0) continue;
      size_t at = l.find(kKey);
      if (at != std::string::npos) return static_cast<unsigned short>(std::atoi(l.c_str() + at + kKey.size()));
    }
    return 0;
  }

  void spawn(const Env& env, const std::string& cwd, std::optional<Limits> nofile) {
    int out_pipe[2], err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      if (!env.count(key)) env_strings.push_back(kv);
    }
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string bin = STILLGLASS_BIN;
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(out_pipe[1], 1);
      ::dup2(err_pipe[1], 2);
      ::close(out_pipe[0]);
      ::close(err_pipe[0]);
      ::close(out_pipe[1]);
      ::close(err_pipe[1]);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      if (nofile) {
        rlimit rl{nofile->soft, nofile->hard};
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(125);
      }
      char* argv[] = {bin.data(), nullptr};
      ::execve(bin.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_reader_ = std::thread([this, fd = out_pipe[0]] { read_stream(fd, true); });
    err_reader_ = std::thread([this, fd = err_pipe[0]] { read_stream(fd, false); });
  }

  void read_stream(int fd, bool is_stdout) {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mu_);
      if (!is_stdout) {
        err_text_.append(buf, static_cast<size_t>(n));
        continue;
      }
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        out_lines_.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
    if (is_stdout && !pending.empty()) {
      std::lock_guard<std::mutex> lock(mu_);
      out_lines_.push_back(pending);
    }
    ::close(fd);
  }

  bool exited() {
    if (done_) return true;
    int st;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) record(st);
    return done_;
  }

  void record(int st) {
    done_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  void join_readers() {
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }

  unsigned short port_ = 0;
  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = -1;
  mutable std::mutex mu_;
  std::vector<std::string> out_lines_;
  std::string err_text_;
  std::thread out_reader_, err_reader_;
};

}  // namespace sgtest
