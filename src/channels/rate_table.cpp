#include "channels/rate_table.h"

#include <chrono>

namespace sg::channels {

bool RateTable::admit(std::string_view chat, double now) {
  std::lock_guard lk(mu_);
  auto it = times_.find(std::string(chat));
  if (it == times_.end()) {
    if (times_.size() >= kMaxChats) drop_idle_chats(now);
    it = times_.emplace(std::string(chat), std::deque<double>{}).first;
  }
  std::deque<double>& times = it->second;
  // A time exactly at the window's edge still counts.
  while (!times.empty() && times.front() < now - window_s_) times.pop_front();
  if (static_cast<long long>(times.size()) >= limit_) return false;
  times.push_back(now);
  return true;
}

void RateTable::drop_idle_chats(double now) {
  std::erase_if(times_, [&](const auto& entry) {
    return entry.second.empty() || entry.second.back() < now - window_s_;
  });
}

size_t RateTable::chats() const {
  std::lock_guard lk(mu_);
  return times_.size();
}

double wall_clock_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace sg::channels
