#include "net/http_client_lookup_pool.h"

#include <cassert>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace sg::net {

struct LookupPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> waiting;
  std::size_t running = 0;
  std::size_t capacity = 0;  // threads + max_waiting
  bool stopping = false;
};

void LookupPool::work(const std::shared_ptr<State>& st) {
  std::unique_lock lk(st->mu);
  for (;;) {
    st->cv.wait(lk, [&] { return st->stopping || !st->waiting.empty(); });
    if (st->stopping) return;
    std::function<void()> job = std::move(st->waiting.front());
    st->waiting.pop_front();
    ++st->running;
    lk.unlock();
    try {
      job();
    } catch (...) {
      // A failed lookup job has nobody to report to; the thread serves the next one.
    }
    job = nullptr;  // whatever the job holds goes before the slot is given back
    lk.lock();
    --st->running;
  }
}

LookupPool::LookupPool(std::size_t threads, std::size_t max_waiting)
    : state_(std::make_shared<State>()) {
  assert(threads >= 1);
  state_->capacity = threads + max_waiting;
  try {
    for (std::size_t i = 0; i < threads; ++i) std::thread([st = state_] { work(st); }).detach();
  } catch (...) {
    stop();  // the threads already started end instead of waiting for ever
    throw;
  }
}

LookupPool::~LookupPool() { stop(); }

void LookupPool::stop() {
  std::deque<std::function<void()>> dropped;  // destroyed outside the lock
  {
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->waiting);
  }
  state_->cv.notify_all();
}

bool LookupPool::try_post(std::function<void()> job) {
  {
    std::lock_guard lk(state_->mu);
    if (state_->running + state_->waiting.size() >= state_->capacity) return false;
    state_->waiting.push_back(std::move(job));
  }
  state_->cv.notify_one();
  return true;
}

std::size_t LookupPool::in_use() const {
  std::lock_guard lk(state_->mu);
  return state_->running + state_->waiting.size();
}

}  // namespace sg::net
