#include "channels/rate_table.h"

#include <cassert>
#include <chrono>
#include <limits>

namespace sg::channels {

namespace {

// The time a chat is ordered by: its last accepted message, or before everything when it has
// none (only with a limit that refuses every message).
double last_accepted(const std::deque<double>& times) {
  return times.empty() ? -std::numeric_limits<double>::infinity() : times.back();
}

}  // namespace

bool RateTable::admit(std::string_view chat, double now) {
  std::lock_guard lk(mu_);
  auto found = index_.find(chat);
  Order::iterator it;
  if (found != index_.end()) {
    it = found->second;
  } else {
    if (order_.size() >= max_chats_) drop_idle_chats(now);
    // A chat without accepted times sorts first, and so does the new entry until it is placed.
    it = order_.emplace(order_.begin(), Chat{std::string(chat), {}});
    index_.emplace(it->id, it);
  }
  std::deque<double>& times = it->times;
  // A time exactly at the window's edge still counts.
  while (!times.empty() && times.front() < now - window_s_) times.pop_front();
  if (static_cast<long long>(times.size()) >= limit_) return false;
  times.push_back(now);
  move_to_its_place(it);
  return true;
}

void RateTable::move_to_its_place(Order::iterator it) {
  const double t = last_accepted(it->times);
  order_.splice(order_.end(), order_, it);
  auto pos = it;
  while (pos != order_.begin() && last_accepted(std::prev(pos)->times) > t) --pos;
  if (pos != it) order_.splice(pos, order_, it);
}

void RateTable::drop_idle_chats(double now) {
  // Sorted by last accepted time, so the idle chats are exactly the front of the list.
  while (!order_.empty()) {
    const Chat& oldest = order_.front();
    if (!oldest.times.empty() && !(oldest.times.back() < now - window_s_)) break;
    index_.erase(oldest.id);
    order_.pop_front();
  }
  assert(index_.size() == order_.size());
}

size_t RateTable::chats() const {
  std::lock_guard lk(mu_);
  return order_.size();
}

double wall_clock_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace sg::channels
