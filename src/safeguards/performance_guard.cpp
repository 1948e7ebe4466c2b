/*
 * Holds PerformanceGuard's out-of-line outcome helpers. Each one records metrics and log lines,
 * and swallows any exception so that the worker and timer callbacks calling it cannot throw.
 */
#include "safeguards/performance_guard.h"

#include "core/event_log.h"
#include "observe/metrics.h"
#include "safeguards/log.h"

namespace sg::safeguards::detail {

constexpr const char* kTimeoutReason = "timeout";

void note_in_time(const std::string& module, double elapsed_ms) noexcept {
  try {
    metrics::module_performance_ms().labels({module}).observe(elapsed_ms);
  } catch (...) {
  }
}

void note_timeout(const std::string& module, long max_ms) noexcept {
  try {
    metrics::module_timeouts().labels({module}).inc();
    metrics::performance_violations().labels({module, kTimeoutReason}).inc();
    diag(kLogger, Level::Warning,
         "Performance timeout in " + module + " after " + std::to_string(max_ms) + "ms");
  } catch (...) {
  }
}

void note_failure(const std::string& module, std::string_view error) noexcept {
  try {
    metrics::module_failures().labels({module}).inc();
    std::string message = "Error in " + module + ": ";
    message += error;
    diag(kLogger, Level::Error, message);
  } catch (...) {
  }
}

// Steady-clock seconds. The caller subtracts two readings and multiplies by 1000 to get elapsed
// milliseconds.
double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace sg::safeguards::detail
