/*
 * Runs posted jobs on a fixed set of threads that share one queue under mu_. post appends and
 * wakes one worker, and submit wraps a callable so its result or exception arrives through a
 * future. The destructor sets stopping_ and wakes every worker, and each keeps draining the queue
 * until it is empty, then exits and is joined.
 */
#include "util/pool.h"

#include <algorithm>

namespace sg {

ThreadPool::ThreadPool(size_t threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lk(mu_);
          cv_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
          // The wait ended with the queue empty only when stopping_ is set, so queued jobs still
          // run before the thread exits.
          if (jobs_.empty()) return;
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        // Run outside the lock so other workers and post are not held up.
        job();
      }
    });
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::post(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

ThreadPool& worker_pool() {
  // At least 4 workers even when hardware_concurrency reports 0 or fewer.
  static ThreadPool pool(std::max<size_t>(4, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace sg
