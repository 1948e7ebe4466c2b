#include "llm/call_slots.h"

#include <algorithm>
#include <cassert>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sg::llm {

namespace asio = boost::asio;

// One coroutine in line. `wake` exists only while it waits and is used on its executor alone;
// a waiter is in the queue exactly while `wake` exists, so a grant always finds its executor
// running.
struct CallSlots::Waiter {
  std::unique_ptr<asio::steady_timer> wake;
  bool granted = false;  // the releasing call handed its slot over
};

CallSlots::CallSlots(std::size_t limit) : limit_(limit) { assert(limit >= 1); }

CallSlots::Slot::~Slot() {
  if (owner_) owner_->release();
}

void CallSlots::release() {
  std::lock_guard lk(mu_);
  if (queue_.empty()) {
    --used_;
    return;
  }
  // The slot passes to the first waiter; `used_` stays as it is.
  std::shared_ptr<Waiter> next = std::move(queue_.front());
  queue_.pop_front();
  next->granted = true;
  asio::post(next->wake->get_executor(), [next] {
    if (next->wake) next->wake->cancel();
  });
}

asio::awaitable<std::optional<CallSlots::Slot>> CallSlots::acquire(std::chrono::steady_clock::time_point deadline,
                                                                   std::shared_ptr<net::Cancel> cancel) {
  if (cancel && cancel->cancelled()) co_return std::nullopt;
  auto w = std::make_shared<Waiter>();
  const auto ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lk(mu_);
    if (used_ < limit_ && queue_.empty()) {
      ++used_;
      co_return Slot(this);
    }
    w->wake = std::make_unique<asio::steady_timer>(ex, deadline);
    queue_.push_back(w);
  }
  bool taken = false;
  {
    // Leaves the line however the wait ends, the frame's destruction included; a slot granted
    // but not taken (the caller was cancelled) passes on to the next in line.
    struct Leave {
      CallSlots& slots;
      Waiter& w;
      net::Cancel* cancel;
      const bool& taken;
      ~Leave() {
        if (cancel) cancel->set_closer(nullptr);
        bool pass_on = false;
        {
          std::lock_guard lk(slots.mu_);
          if (!w.granted) {
            auto& q = slots.queue_;
            q.erase(std::remove_if(q.begin(), q.end(), [&](const auto& p) { return p.get() == &w; }), q.end());
          }
          w.wake.reset();
          pass_on = w.granted && !taken;
        }
        if (pass_on) slots.release();
      }
    } leave{*this, *w, cancel.get(), taken};
    if (cancel) cancel->set_closer([timer = w->wake.get()] { timer->cancel(); });
    boost::system::error_code ec;
    co_await w->wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lk(mu_);
    // A slot granted just as the deadline came is still taken; a cancelled caller takes none.
    taken = w->granted && !(cancel && cancel->cancelled());
  }
  if (taken) co_return Slot(this);
  co_return std::nullopt;
}

std::size_t CallSlots::in_flight() const {
  std::lock_guard lk(mu_);
  return used_;
}

std::size_t CallSlots::waiting() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

}  // namespace sg::llm
