// Temporary scroll folders and index files for the index tests.
#pragma once
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace sg::index::testing {

namespace fs = std::filesystem;

// A fresh folder holding lore-scrolls/ and the index file; removed at the end.
class TempRoot {
 public:
  TempRoot() {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("sg-index-") + (info ? info->name() : "x") + "-" +
                       std::to_string(::getpid()) + "-" + std::to_string(counter++);
    path_ = fs::temp_directory_path() / name;
    fs::remove_all(path_);
    fs::create_directories(path_ / "lore-scrolls");
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  fs::path path() const { return path_; }
  std::string scrolls() const { return (path_ / "lore-scrolls").string(); }
  std::string db() const { return (path_ / "index.db").string(); }

  // Writes a file below the scroll folder (folders created as needed) and returns its path.
  fs::path write(const std::string& rel, const std::string& content) const {
    fs::path p = path_ / "lore-scrolls" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    return p;
  }
  // Makes a symbolic link below the scroll folder (folders created as needed) to `target`.
  fs::path link(const std::string& rel, const std::string& target) const {
    fs::path p = path_ / "lore-scrolls" / rel;
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
    return p;
  }

 private:
  fs::path path_;
};

// Sets a file's modification time to exactly `sec` + `nsec`.
inline void set_mtime(const fs::path& p, time_t sec, long nsec = 0) {
  struct timespec times[2];
  times[0].tv_sec = sec;
  times[0].tv_nsec = nsec;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

inline struct timespec mtime_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim;
}

// Holds a load at the `at`-th file it looks at (the first by default) until open(): a load in
// progress on cue, for a ScrollIndex document hook.
class LoadGate {
 public:
  ~LoadGate() { open(); }
  std::function<void()> hook(int at = 1) {
    return [this, at] {
      std::unique_lock<std::mutex> lk(mu_);
      if (++calls_ < at) return;
      held_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return open_; });
    };
  }
  // True once a load waits at the gate (false after 10 s without one).
  bool wait_until_held() {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return held_; });
  }
  void open() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool held_ = false;
  bool open_ = false;
};

// Runs `body` where folder permissions bind: as the user "nobody" in a child process when the
// tests run as root (who reads every folder), after handing `tree` to that user; in this
// process otherwise. Returns what `body` reports as wrong, "" when everything held.
inline std::string as_unprivileged(const fs::path& tree, const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  constexpr uid_t kNobody = 65534;
  (void)!::lchown(tree.c_str(), kNobody, kNobody);
  for (const auto& e : fs::recursive_directory_iterator(tree))
    (void)!::lchown(e.path().c_str(), kNobody, kNobody);
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      out = "cannot become nobody";
    } else {
      try {
        out = body();
      } catch (const std::exception& e) {
        out = std::string("threw: ") + e.what();
      }
    }
    std::fflush(stdout);
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "the child did not end normally";
  return out;
}

// Polls `cond` every few milliseconds for up to 10 s; true when it became true.
inline bool eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace sg::index::testing
