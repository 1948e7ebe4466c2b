/*
 * Counts each model call in the llm_calls_total metric under its outcome name and keeps, in one
 * mutex-guarded process-wide record, the latest outcome, its wall-clock time and the time of the
 * latest ok call; model_status copies that record under the same lock and adds whether the shared
 * client is enabled, creating that client from the environment on first use.
 */
#include "llm/model_status.h"

#include <chrono>
#include <mutex>
#include <string>

#include "llm/call_outcome.h"
#include "llm/client.h"
#include "observe/metrics.h"

namespace sg::llm {
namespace {

struct Last {
  std::mutex mu;
  std::string outcome;
  std::optional<double> ok_at;
  std::optional<double> at;
};

Last& last() {
  static Last l;
  return l;
}

// Wall-clock seconds since the system clock's epoch, as a fraction.
double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string_view outcome_name(CallOutcome outcome) {
  switch (outcome) {
    case CallOutcome::Ok: return "ok";
    case CallOutcome::Empty: return "empty";
    case CallOutcome::Error: return "error";
    case CallOutcome::Timeout: return "timeout";
  }
  // Reached only for a value outside the four named cases, which is reported as an error.
  return "error";
}

void record_call(CallOutcome outcome) {
  const std::string name(outcome_name(outcome));
  metrics::llm_calls_total().labels({name}).inc();
  const double now = wall_now();
  Last& l = last();
  std::lock_guard lk(l.mu);
  l.outcome = name;
  l.at = now;
  // Only an ok call moves ok_at, so it may lag behind at.
  if (outcome == CallOutcome::Ok) l.ok_at = now;
}

ModelStatus model_status() {
  ModelStatus s;
  s.configured = shared_llm().enabled();
  Last& l = last();
  std::lock_guard lk(l.mu);
  s.last_outcome = l.outcome;
  s.last_ok_at = l.ok_at;
  s.last_at = l.at;
  return s;
}

}  // namespace sg::llm
