// The metrics registry: the sgl_ metrics, created at load, updated lock-free from any
// thread, and rendered in the Prometheus text exposition format.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace sg::metrics {

// One labelled series of a metric (or the only series of an unlabelled one).
class Child {
 public:
  virtual ~Child() = default;
  virtual void inc(double v = 1.0) = 0;       // counters, gauges
  virtual void dec(double v = 1.0) = 0;       // gauges
  virtual void set(double v) = 0;             // gauges
  virtual void observe(double v) = 0;         // histograms
  virtual double value() const = 0;           // counters, gauges: current value; histograms: sum
};

class Family {
 public:
  virtual ~Family() = default;
  // The series for these label values (in the metric's label order), created on first use.
  virtual Child& labels(const std::vector<std::string>& values) = 0;
  // The series of an unlabelled metric.
  virtual Child& plain() = 0;
};

Family& requests_total();             // sgl_requests_total{route}
Family& request_latency_seconds();    // sgl_request_latency_seconds{route}
Family& inflight_requests();          // sgl_inflight_requests{route}
Family& failures_total();             // sgl_failures_total{route}
Family& llm_fallbacks_total();        // sgl_llm_fallbacks_total
Family& reindex_lock_collisions();    // sgl_reindex_lock_collisions_total
Family& uptime_seconds();             // sgl_uptime_seconds
Family& module_performance_ms();      // MODULE_PERFORMANCE{module}
Family& module_timeouts();            // MODULE_TIMEOUTS{module}
Family& module_failures();            // MODULE_FAILURES{module}
Family& performance_violations();     // PERFORMANCE_VIOLATIONS{module,reason}
Family& privacy_events();             // PRIVACY_EVENTS{type}
Family& context_rejections();         // CONTEXT_REJECTIONS{reason}
Family& module_health();              // MODULE_HEALTH{module}
Family& watch_loads_total();          // sgl_watch_loads_total: loads started by the folder watch
Family& ask_first_delta_seconds();    // sgl_ask_first_delta_seconds: a streamed ask's start to its first text
Family& auth_failures_total();        // sgl_auth_failures_total{route,reason}: operator token refusals
Family& rate_limited_total();         // sgl_rate_limited_total: asks refused by the per-client limit
Family& feedback_total();             // sgl_feedback_total{rating}: answer ratings recorded

double health_status(const std::string& word);  // healthy 1, degraded 0.5, failed 0
double start_ts();                              // START_TS
void update_uptime();                           // sets sgl_uptime_seconds to now - START_TS

// Scope guard around a tracked handler's body; an exception passing through counts a failure.
class TrackRequest {
 public:
  explicit TrackRequest(std::string route);
  ~TrackRequest();
  TrackRequest(const TrackRequest&) = delete;
  TrackRequest& operator=(const TrackRequest&) = delete;

 private:
  std::string route_;
  double start_;
  int uncaught_;
};

// Appends `v` escaped for the exposition: backslash and line feed always, the double quote
// too inside a quoted label value (quote = true).
void append_escaped(std::string& out, std::string_view v, bool quote);

// The exposition of the registry (single process, or merged over PROMETHEUS_MULTIPROC_DIR).
std::string exposition();
constexpr const char* kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// With PROMETHEUS_MULTIPROC_DIR set, writes this process's values to its file now (a writer
// thread also does so shortly after every change). Does nothing in single-process mode.
void flush_process_file();

}  // namespace sg::metrics
