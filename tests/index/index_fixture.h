// Temporary scroll folders and index files for the index tests.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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

// Holds a load at the first file it looks at until open(): a load in progress on cue, for a
// ScrollIndex document hook.
class LoadGate {
 public:
  ~LoadGate() { open(); }
  std::function<void()> hook() {
    return [this] {
      std::unique_lock<std::mutex> lk(mu_);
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
  bool held_ = false;
  bool open_ = false;
};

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
