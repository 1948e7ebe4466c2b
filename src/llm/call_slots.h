// CallSlots: at most `limit` model calls in flight at once; the others wait for a slot in the
// order they asked, each only until its own deadline or its cancel. A wait holds no thread.
//
// Thread rules: acquire() may be awaited from coroutines on any executors at once (the request
// loop, a blocking call's private loop), as long as each executor runs its handlers one at a
// time. A Slot may be released (destroyed) on any thread. The slots must outlive every Slot and
// every wait.
#pragma once
#include <utility>  // before Asio, which uses std::exchange without including it

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "net/http_client.h"

namespace sg::llm {

class CallSlots {
 public:
  // REQUIRES: limit >= 1.
  explicit CallSlots(std::size_t limit);
  CallSlots(const CallSlots&) = delete;
  CallSlots& operator=(const CallSlots&) = delete;

  // A held slot; handed to the next waiter when destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class CallSlots;
    explicit Slot(CallSlots* owner) : owner_(owner) {}
    CallSlots* owner_;
  };

  // A slot, at once when one is free and nobody waits, else after waiting in line. nullopt
  // when `deadline` passes first or `cancel` (may be null) fires; a cancel must come on the
  // awaiting coroutine's executor, which it wakes at once.
  boost::asio::awaitable<std::optional<Slot>> acquire(std::chrono::steady_clock::time_point deadline,
                                                      std::shared_ptr<net::Cancel> cancel);

  std::size_t limit() const { return limit_; }
  std::size_t in_flight() const;
  std::size_t waiting() const;

 private:
  struct Waiter;
  void release();

  const std::size_t limit_;
  mutable std::mutex mu_;
  std::size_t used_ = 0;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace sg::llm
