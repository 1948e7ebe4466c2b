// LookupPool: a fixed number of threads for the HTTP client's blocking host-name lookups, with
// a bounded queue in front of them. getaddrinfo cannot be interrupted, so a slow name server
// holds a thread for as long as it takes; the pool caps how many threads that can be and turns
// work away at once when it is full, instead of letting threads pile up with every call.
//
// Thread rules: try_post may be called from any thread at once. Jobs run on the pool's own
// threads, one job per thread at a time, in the order they were accepted. The threads are
// detached and share the pool's state, so destroying the pool never waits for a job that is
// stuck in a lookup: queued jobs are dropped and each thread ends after its current job. A job
// must therefore own (or share) everything it touches.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>

namespace sg::net {

class LookupPool {
 public:
  // REQUIRES: threads >= 1. Starts the threads at once; throws std::system_error when the
  // system refuses one.
  LookupPool(std::size_t threads, std::size_t max_waiting);
  ~LookupPool();
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  // Accepts `job` when fewer than threads + max_waiting jobs are running or waiting, and runs
  // it on a pool thread; otherwise returns false at once and `job` is never run. An exception
  // leaving a job is swallowed (the thread stays in the pool).
  bool try_post(std::function<void()> job);

  // Jobs accepted and not yet finished (running or waiting).
  std::size_t in_use() const;

 private:
  struct State;
  static void work(const std::shared_ptr<State>& st);
  void stop();

  std::shared_ptr<State> state_;
};

}  // namespace sg::net
