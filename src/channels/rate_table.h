// The per-chat rate limit of the Telegram bot: for each chat, the wall-clock times of its
// accepted messages within the window. Thread-safe: one lock makes each check-and-append
// atomic, so two updates of one chat never both take the last slot.
#pragma once
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sg::channels {

class RateTable {
 public:
  // Before the table would hold more than this many chats, chats idle for a whole window
  // are dropped, so a flood of distinct chats cannot grow it without bound.
  static constexpr size_t kMaxChats = 100000;

  RateTable(long long limit, double window_s) : limit_(limit), window_s_(window_s) {}
  RateTable(const RateTable&) = delete;
  RateTable& operator=(const RateTable&) = delete;

  // Drops the chat's times more than the window before `now`; when fewer than the limit
  // remain, records `now` and returns true; otherwise records nothing and returns false.
  bool admit(std::string_view chat, double now);

  size_t chats() const;

 private:
  void drop_idle_chats(double now);  // REQUIRES: mu_ held

  const long long limit_;
  const double window_s_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::deque<double>> times_;
};

// Seconds since 1970 with sub-second precision.
double wall_clock_now();

}  // namespace sg::channels
