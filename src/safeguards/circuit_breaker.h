// CircuitBreaker: guards one optional stage. It counts the stage's failures, stops calling it
// for a recovery period once too many have failed, answers a fallback meanwhile, and lets the
// stage back in on probation.
// Thread safety: any thread may call any member. execute() holds the breaker's own re-entrant
// lock for the whole call (operation and fallback included), so calls through one breaker run
// one at a time and an operation may call back into its own breaker. get_status() and state()
// take no lock and may see a transition half applied; that is accepted for a status report.
#pragma once
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/json.h"

namespace sg::safeguards {

struct CircuitBreakerConfig {
  int failure_threshold = 3;       // failures at which the breaker opens
  int recovery_timeout = 300;      // seconds after the last failure before a probation call
  int half_open_max_attempts = 2;  // probation successes that close the breaker again
};

enum class BreakerState { Closed, Open, HalfOpen };

// "CLOSED", "OPEN", "HALF_OPEN": the words status reports and the ask pipeline compare.
const char* state_word(BreakerState s);

// Wall-clock seconds since the epoch; injectable so that tests move time instead of sleeping.
using WallClock = std::function<double()>;
double system_wall_clock();

class CircuitBreaker {
 public:
  explicit CircuitBreaker(std::string name, CircuitBreakerConfig cfg = {},
                          WallClock clock = system_wall_clock);
  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;

  // Returns operation(), or fallback() when the breaker is open or the operation throws a
  // std::exception (counted in sgl_module_failures_total{module=name} and logged as a warning).
  // An exception thrown by the fallback reaches the caller, after the counts were changed.
  // Anything not derived from std::exception (a cancellation, a forced unwind) passes through
  // untouched and uncounted. Both callables take no arguments; the fallback's result must
  // convert to the operation's.
  template <class Operation, class Fallback>
  auto execute(Operation&& operation, Fallback&& fallback)
      -> std::decay_t<std::invoke_result_t<Operation&>>;

  // {name, state, failures, last_failure, half_open_attempts}; last_failure is the integer 0
  // before the first failure.
  Json get_status() const;
  BreakerState state() const { return state_.load(std::memory_order_relaxed); }
  const std::string& name() const { return name_; }
  const CircuitBreakerConfig& cfg() const { return cfg_; }

 private:
  enum class Admission { Refused, Closed, Probation };
  Admission admit();  // REQUIRES: mu_ held
  void record_success(Admission how);  // REQUIRES: mu_ held
  void record_failure(std::string_view error);  // REQUIRES: mu_ held

  const std::string name_;
  const CircuitBreakerConfig cfg_;
  const WallClock clock_;
  std::recursive_mutex mu_;
  // Written under mu_, read without it by get_status(); atomics keep those reads well defined.
  std::atomic<BreakerState> state_{BreakerState::Closed};
  std::atomic<int> failures_{0};
  std::atomic<double> last_failure_time_{0.0};
  std::atomic<int> half_open_attempts_{0};
};

template <class Operation, class Fallback>
auto CircuitBreaker::execute(Operation&& operation, Fallback&& fallback)
    -> std::decay_t<std::invoke_result_t<Operation&>> {
  static_assert(!std::is_void_v<std::invoke_result_t<Operation&>>,
                "a guarded operation returns a value");
  std::lock_guard lock(mu_);
  const Admission how = admit();
  if (how == Admission::Refused) return fallback();
  try {
    auto result = operation();
    record_success(how);
    return result;
  } catch (const std::exception& e) {
    record_failure(e.what());
  }
  return fallback();
}

}  // namespace sg::safeguards
