/*
 * Tracks failures of one named module and decides whether calls may go through. admit hands out an
 * Admission, and the caller reports the outcome with record_success, passing that admission, or
 * with record_failure. Failures count up to the threshold that opens the breaker. Once it is open,
 * calls are refused until recovery_timeout has passed since the last failure, then admitted on
 * probation until enough probation successes close it and clear the count. State, counts and the
 * last failure time are atomics read with relaxed order, and get_status reports them as JSON.
 */
#include "safeguards/circuit_breaker.h"

#include <chrono>

#include "core/event_log.h"
#include "observe/metrics.h"
#include "safeguards/log.h"

namespace sg::safeguards {

const char* state_word(BreakerState s) {
  switch (s) {
    case BreakerState::Closed: return "CLOSED";
    case BreakerState::Open: return "OPEN";
    case BreakerState::HalfOpen: return "HALF_OPEN";
  }
  // Reached only for a value outside the three states.
  return "CLOSED";
}

double system_wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

CircuitBreaker::CircuitBreaker(std::string name, CircuitBreakerConfig cfg, WallClock clock)
    : name_(std::move(name)), cfg_(cfg), clock_(std::move(clock)) {}

CircuitBreaker::Admission CircuitBreaker::admit() {
  switch (state()) {
    case BreakerState::Closed:
      return Admission::Closed;
    case BreakerState::HalfOpen:
      return Admission::Probation;
    case BreakerState::Open:
      break;
  }
  // With recovery_timeout 30 and a last failure at 100, a call at 125 (25 seconds) is refused and
  // one at 131 moves the breaker to half-open.
  const double since = clock_() - last_failure_time_.load(std::memory_order_relaxed);
  if (since <= cfg_.recovery_timeout) return Admission::Refused;
  half_open_attempts_.store(0, std::memory_order_relaxed);
  state_.store(BreakerState::HalfOpen, std::memory_order_relaxed);
  return Admission::Probation;
}

void CircuitBreaker::record_success(Admission how) {
  // A success while closed leaves the failure count alone: only a finished probation clears it.
  if (how != Admission::Probation) return;
  const int attempts = half_open_attempts_.load(std::memory_order_relaxed) + 1;
  half_open_attempts_.store(attempts, std::memory_order_relaxed);
  if (attempts >= cfg_.half_open_max_attempts) {
    state_.store(BreakerState::Closed, std::memory_order_relaxed);
    failures_.store(0, std::memory_order_relaxed);
    half_open_attempts_.store(0, std::memory_order_relaxed);
  }
}

void CircuitBreaker::record_failure(std::string_view error) {
  // The count is cleared only by a completed probation, so during half-open it is still at or
  // above the threshold and one failure reopens the breaker.
  const int failures = failures_.load(std::memory_order_relaxed) + 1;
  failures_.store(failures, std::memory_order_relaxed);
  last_failure_time_.store(clock_(), std::memory_order_relaxed);
  if (failures >= cfg_.failure_threshold) state_.store(BreakerState::Open, std::memory_order_relaxed);
  metrics::module_failures().labels({name_}).inc();
  std::string message = "Circuit breaker " + name_ + " caught exception: ";
  message += error;
  diag(kLogger, Level::Warning, message);
}

Json CircuitBreaker::get_status() const {
  const double last = last_failure_time_.load(std::memory_order_relaxed);
  Json out = Json::object();
  out["name"] = name_;
  out["state"] = state_word(state());
  out["failures"] = failures_.load(std::memory_order_relaxed);
  // Never-failed breakers report an integer 0 rather than 0.0.
  out["last_failure"] = last == 0.0 ? Json(0) : Json(last);
  out["half_open_attempts"] = half_open_attempts_.load(std::memory_order_relaxed);
  return out;
}

}  // namespace sg::safeguards
