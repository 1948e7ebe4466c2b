// DeadlineTimer: one background thread that runs callbacks when their deadlines pass, so that
// waiting for a time budget holds no worker thread.
// Thread safety: schedule() and cancel() may be called from any thread, callbacks included.
// Callbacks run one at a time on the timer's thread, outside its lock; they must not throw and
// must not hold the last reference to the timer.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace sg::safeguards {

class DeadlineTimer {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = uint64_t;

  DeadlineTimer();
  ~DeadlineTimer();  // pending callbacks are dropped unrun
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  Id schedule(Clock::duration after, std::function<void()> callback);
  // Drops a pending callback (and what it holds) at once; no effect once it has started.
  void cancel(Id id);
  size_t pending() const;

 private:
  void run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Id next_id_ = 1;
  std::set<std::pair<Clock::time_point, Id>> order_;
  std::map<Id, std::pair<Clock::time_point, std::function<void()>>> entries_;
  std::thread thread_;
};

// The process-wide timer. Holders of the pointer keep it alive, so work that outlives static
// destruction (a late pool job) can still cancel through it.
std::shared_ptr<DeadlineTimer> shared_deadline_timer();

}  // namespace sg::safeguards
