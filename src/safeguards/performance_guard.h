// The performance guard: gives an operation a time budget on the shared worker pool and
// answers a fallback when the budget runs out or the operation fails.
// Thread safety: a guard is an immutable value; it may be copied and called from any thread
// and holds no lock. Each call returns a std::future that is ready by the deadline at the
// latest (plus the fallback's own time). An operation that overruns keeps its worker until it
// ends; its result is then dropped and changes no counter. The deadline is kept by one timer
// thread, so waiting for a budget holds no worker.
#pragma once
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "safeguards/deadline_timer.h"
#include "util/pool.h"

namespace sg::safeguards {
namespace detail {

// Counters and log lines of one guarded call's outcome; they never throw.
void note_in_time(const std::string& module, double elapsed_ms) noexcept;
void note_timeout(const std::string& module, long max_ms) noexcept;
void note_failure(const std::string& module, std::string_view error) noexcept;
double monotonic_seconds();

// Shared by the worker running the operation and the deadline: whichever claims it first
// answers the future.
template <class R>
struct GuardedCall {
  std::atomic<bool> settled{false};
  std::promise<R> promise;

  bool claim() { return !settled.exchange(true, std::memory_order_acq_rel); }
  void answer_with(const std::function<R()>& fallback) {
    try {
      promise.set_value(fallback());
    } catch (...) {
      promise.set_exception(std::current_exception());  // the fallback's own error
    }
  }
};

}  // namespace detail

template <class R>
class PerformanceGuard {
 public:
  // `module_name` labels the metrics and the log lines.
  PerformanceGuard(long max_ms, std::function<R()> fallback, std::string module_name = "unknown")
      : max_ms_(max_ms), fallback_(std::move(fallback)), module_name_(std::move(module_name)) {}

  // Runs `operation` on the worker pool under the budget. The future yields its result
  // (observed in sgl_module_performance_ms), or the fallback's after a timeout (counted in
  // sgl_module_timeouts_total and sgl_performance_violations_total{reason="timeout"}) or after
  // a std::exception (counted in sgl_module_failures_total). A fallback's own exception, and
  // anything not derived from std::exception, comes out of the future uncounted.
  std::future<R> run(std::function<R()> operation) const;

  // Wraps an operation: the wrapper takes the operation's arguments (copied to the worker)
  // and returns run()'s future.
  template <class Operation>
  auto operator()(Operation operation) const {
    return [guard = *this, operation = std::move(operation)](auto... args) {
      return guard.run([operation, args...]() mutable -> R { return operation(args...); });
    };
  }

  long max_ms() const { return max_ms_; }
  const std::string& module_name() const { return module_name_; }

 private:
  long max_ms_;
  std::function<R()> fallback_;
  std::string module_name_;
};

template <class R>
PerformanceGuard<R> performance_aware(long max_ms, std::function<R()> fallback,
                                      std::string module_name = "unknown") {
  return PerformanceGuard<R>(max_ms, std::move(fallback), std::move(module_name));
}

template <class R>
std::future<R> PerformanceGuard<R>::run(std::function<R()> operation) const {
  auto call = std::make_shared<detail::GuardedCall<R>>();
  std::future<R> result = call->promise.get_future();
  const double started = detail::monotonic_seconds();
  std::shared_ptr<DeadlineTimer> timer = shared_deadline_timer();
  const DeadlineTimer::Id deadline = timer->schedule(
      std::chrono::milliseconds(max_ms_),
      [call, fallback = fallback_, module = module_name_, max_ms = max_ms_] {
        if (!call->claim()) return;
        detail::note_timeout(module, max_ms);
        call->answer_with(fallback);
      });
  worker_pool().post([call, timer, deadline, started, operation = std::move(operation),
                      fallback = fallback_, module = module_name_] {
    try {
      R value = operation();
      if (!call->claim()) return;  // too late: the fallback has answered
      timer->cancel(deadline);
      detail::note_in_time(module, (detail::monotonic_seconds() - started) * 1000.0);
      call->promise.set_value(std::move(value));
    } catch (const std::exception& e) {
      if (!call->claim()) return;
      timer->cancel(deadline);
      detail::note_failure(module, e.what());
      call->answer_with(fallback);
    } catch (...) {
      if (!call->claim()) return;
      timer->cancel(deadline);
      call->promise.set_exception(std::current_exception());
    }
  });
  return result;
}

}  // namespace sg::safeguards
