// The per-chat rate limit of the Telegram bot: for each chat, the wall-clock times of its
// accepted messages within the window. Thread-safe: one lock makes each check-and-append
// atomic, so two updates of one chat never both take the last slot.
//
// Chats are kept in a list ordered by their last accepted message (a chat that never had one
// first) beside a hash index, so the chats idle for a whole window are always the front of the
// list. Checking for them, and dropping each one, costs O(1) whatever the table's size; a chat
// is dropped at most once per insertion, so a new chat costs O(1) amortised. Times that arrive
// in order (the wall clock) append at the back; a time earlier than the latest one recorded
// walks back past the chats recorded after it.
#pragma once
#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sg::channels {

class RateTable {
 public:
  // Before the table would hold more than `max_chats` chats, the chats idle for a whole window
  // are dropped, so a flood of distinct chats cannot grow it without bound. When none is idle
  // the new chat is still admitted and the table grows past the bound.
  static constexpr size_t kMaxChats = 100000;

  RateTable(long long limit, double window_s, size_t max_chats = kMaxChats)
      : limit_(limit), window_s_(window_s), max_chats_(max_chats) {}
  RateTable(const RateTable&) = delete;
  RateTable& operator=(const RateTable&) = delete;

  // Drops the chat's times more than the window before `now`; when fewer than the limit
  // remain, records `now` and returns true; otherwise records nothing and returns false.
  bool admit(std::string_view chat, double now);

  size_t chats() const;

 private:
  struct Chat {
    std::string id;
    std::deque<double> times;  // accepted times, oldest first
  };
  using Order = std::list<Chat>;

  void drop_idle_chats(double now);        // REQUIRES: mu_ held
  void move_to_its_place(Order::iterator it);  // REQUIRES: mu_ held

  const long long limit_;
  const double window_s_;
  const size_t max_chats_;
  mutable std::mutex mu_;
  // Ordered by last accepted time, ascending; the index's keys view each entry's `id`.
  Order order_;
  std::unordered_map<std::string_view, Order::iterator> index_;
};

// Seconds since 1970 with sub-second precision.
double wall_clock_now();

}  // namespace sg::channels
