/*
 * Runs callbacks at their deadlines on one thread started by the constructor. `order_` sorts
 * (deadline, id) pairs, and `entries_` maps each id to its deadline and callback. Both are changed
 * together under `mu_`, so each id in one is in the other. `thread_` is declared last, so every
 * other member exists before run() starts. The destructor joins that thread after setting
 * `stopping_`.
 */
#include "safeguards/deadline_timer.h"

namespace sg::safeguards {

DeadlineTimer::DeadlineTimer() : thread_([this] { run(); }) {}

DeadlineTimer::~DeadlineTimer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

DeadlineTimer::Id DeadlineTimer::schedule(Clock::duration after, std::function<void()> callback) {
  const Clock::time_point when = Clock::now() + after;
  Id id;
  bool earliest;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    order_.emplace(when, id);
    entries_.emplace(id, std::make_pair(when, std::move(callback)));
    // The thread only needs waking when the new deadline comes before the one it is waiting for.
    earliest = order_.begin()->second == id;
  }
  if (earliest) cv_.notify_all();
  return id;
}

void DeadlineTimer::cancel(Id id) {
  // Declared before the lock, so it is destroyed after the lock is released.
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  order_.erase({it->second.first, id});
  dropped = std::move(it->second.second);
  entries_.erase(it);
}

size_t DeadlineTimer::pending() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void DeadlineTimer::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (order_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto [when, id] = *order_.begin();
    if (Clock::now() < when) {
      // The wait can end early, either spuriously or because an earlier entry arrived. Looping
      // back re-reads the front entry.
      cv_.wait_until(lock, when);
      continue;
    }
    order_.erase(order_.begin());
    auto it = entries_.find(id);
    std::function<void()> callback = std::move(it->second.second);
    entries_.erase(it);
    // Unlocked so the callback can call schedule() or cancel() without deadlocking.
    lock.unlock();
    callback();
    callback = nullptr;  // release what it holds before sleeping again
    lock.lock();
  }
}

std::shared_ptr<DeadlineTimer> shared_deadline_timer() {
  static std::shared_ptr<DeadlineTimer> timer = std::make_shared<DeadlineTimer>();
  return timer;
}

}  // namespace sg::safeguards
