/*
 * Checks the process-wide metrics registry through its text exposition: the fourteen HELP/TYPE
 * blocks in order, zero samples for unlabelled counters, the TrackRequest guard's counting on
 * success, failure and unwinding, cumulative histogram buckets with escaped labels, label-count
 * checks, updates from many threads, and the /metrics route. The sample helper reads one value out
 * of the rendered text by its exact series name. The registry is shared by the whole process, so
 * counts build up across tests; each test uses route or label values of its own to keep its
 * expectations apart.
 */
#include "observe/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "observe/metrics_http.h"

namespace sg::metrics {
namespace {

// The value of one sample line ("name{labels} value"), or -1 when absent.
double sample(const std::string& expo, const std::string& series) {
  // Scans every occurrence of the series name followed by a space and accepts only one that starts
  // a line. So "sgl_llm_fallbacks_total" is not read from "# HELP sgl_llm_fallbacks_total LLM
  // ...", where the name follows a space.
  size_t pos = 0;
  while ((pos = expo.find(series + " ", pos)) != std::string::npos) {
    if (pos == 0 || expo[pos - 1] == '\n') {
      size_t start = pos + series.size() + 1;
      // The value runs from just after the space up to the line's newline. A series that never
      // appears returns -1 instead.
      return std::stod(expo.substr(start, expo.find('\n', start) - start));
    }
    pos += series.size();
  }
  return -1;
}

TEST(MetricsTest, AllFourteenMetricsWithHelpAndTypeInOrder) {
  std::string expo = exposition();
  const char* expected[][3] = {
      {"sgl_requests_total", "counter", "Total HTTP requests by route"},
      {"sgl_request_latency_seconds", "histogram", "HTTP request latency (s) by route"},
      {"sgl_inflight_requests", "gauge", "In-flight requests by route"},
      {"sgl_failures_total", "counter", "Failed requests by route"},
      {"sgl_llm_fallbacks_total", "counter", "LLM fallbacks due to weak/empty output"},
      {"sgl_reindex_lock_collisions_total", "counter", "Reindex attempts blocked by lock"},
      {"sgl_uptime_seconds", "gauge", "Process uptime in seconds"},
      {"sgl_module_performance_ms", "histogram", "Module performance in ms"},
      {"sgl_module_timeouts_total", "counter", "Module timeouts"},
      {"sgl_module_failures_total", "counter", "Module failures"},
      {"sgl_performance_violations_total", "counter", "Module performance violations"},
      {"sgl_privacy_events_total", "counter", "Privacy events"},
      {"sgl_context_rejections_total", "counter", "Context rejections"},
      {"sgl_module_health", "gauge", "Module health status"},
  };
  // Each block must be found at or after the previous one, which forces the fourteen into the
  // listed order.
  size_t last = 0;
  for (const auto& e : expected) {
    std::string block = std::string("# HELP ") + e[0] + " " + e[2] + "\n# TYPE " + e[0] + " " + e[1] + "\n";
    size_t at = expo.find(block);
    ASSERT_NE(at, std::string::npos) << e[0];
    EXPECT_GE(at, last) << e[0];
    last = at;
  }
  // Unlabelled counters have their 0 sample; labelled metrics have none before first use.
  EXPECT_EQ(sample(expo, "sgl_llm_fallbacks_total"), 0.0);
  EXPECT_EQ(sample(expo, "sgl_reindex_lock_collisions_total"), 0.0);
  EXPECT_EQ(expo.find("sgl_module_health{"), std::string::npos);
  EXPECT_GT(start_ts(), 1.6e9);
  // health_status maps the three status words to 1, 0.5 and 0, the values module_health is set to.
  EXPECT_EQ(health_status("healthy"), 1.0);
  EXPECT_EQ(health_status("degraded"), 0.5);
  EXPECT_EQ(health_status("failed"), 0.0);
}

TEST(MetricsTest, TrackRequestCountsSuccessAndFailureAndPassesTheErrorOn) {
  const std::string r = "track_test";
  {
    TrackRequest t(r);
    // While the guard lives, the route's in-flight gauge reads 1. It is back at 0 once the guard
    // ends.
    EXPECT_EQ(inflight_requests().labels({r}).value(), 1.0);
  }
  std::string expo = exposition();
  EXPECT_EQ(sample(expo, "sgl_requests_total{route=\"track_test\"}"), 1.0);
  // A labelled series has no line until its first use, so -1 shows the successful request added
  // nothing to failures.
  EXPECT_EQ(sample(expo, "sgl_failures_total{route=\"track_test\"}"), -1);  // never failed yet
  EXPECT_EQ(sample(expo, "sgl_inflight_requests{route=\"track_test\"}"), 0.0);
  EXPECT_EQ(sample(expo, "sgl_request_latency_seconds_count{route=\"track_test\"}"), 1.0);

  // The guard is still alive when the exception leaves the body, so it records a failure and lets
  // the exception reach EXPECT_THROW.
  auto body = [&] {
    TrackRequest t(r);
    throw std::logic_error("handler failed");
  };
  EXPECT_THROW(body(), std::logic_error);
  // An exception already in flight when the guard is created is not this body's failure: a
  // guard made and ended inside a destructor run by unwinding counts a success.
  struct TracksDuringUnwinding {
    const std::string& route;
    ~TracksDuringUnwinding() {
      EXPECT_EQ(std::uncaught_exceptions(), 1);
      TrackRequest t(route);
    }
  };
  try {
    TracksDuringUnwinding during{r};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  expo = exposition();
  // Three requests so far: the plain one, the throwing one and the one made during unwinding. Only
  // the throwing one is a failure, and all three reach the latency histogram and its +Inf bucket.
  EXPECT_EQ(sample(expo, "sgl_requests_total{route=\"track_test\"}"), 3.0);
  EXPECT_EQ(sample(expo, "sgl_failures_total{route=\"track_test\"}"), 1.0);
  EXPECT_EQ(sample(expo, "sgl_inflight_requests{route=\"track_test\"}"), 0.0);
  EXPECT_EQ(sample(expo, "sgl_request_latency_seconds_count{route=\"track_test\"}"), 3.0);
  EXPECT_EQ(sample(expo, "sgl_request_latency_seconds_bucket{route=\"track_test\",le=\"+Inf\"}"), 3.0);
}

TEST(MetricsTest, HistogramBucketsAreCumulativeAndLabelsEscaped) {
  Child& h = module_performance_ms().labels({"we\"ird\\mod\nule"});
  // Cumulative counts: 0.001 and 0.005 both fall in le="0.005" because the bound is inclusive. 0.3
  // adds at 0.5, 7.0 adds at 7.5, and 50.0 counts only at +Inf. The sum is
  // 0.001+0.005+0.3+7.0+50.0 = 57.306.
  for (double v : {0.001, 0.005, 0.3, 7.0, 50.0}) h.observe(v);
  std::string expo = exposition();
  const std::string l = R"(module="we\"ird\\mod\nule")";
  EXPECT_EQ(sample(expo, "sgl_module_performance_ms_bucket{" + l + ",le=\"0.005\"}"), 2.0);
  EXPECT_EQ(sample(expo, "sgl_module_performance_ms_bucket{" + l + ",le=\"0.25\"}"), 2.0);
  EXPECT_EQ(sample(expo, "sgl_module_performance_ms_bucket{" + l + ",le=\"0.5\"}"), 3.0);
  EXPECT_EQ(sample(expo, "sgl_module_performance_ms_bucket{" + l + ",le=\"7.5\"}"), 4.0);
  EXPECT_EQ(sample(expo, "sgl_module_performance_ms_bucket{" + l + ",le=\"10.0\"}"), 4.0);
  EXPECT_EQ(sample(expo, "sgl_module_performance_ms_bucket{" + l + ",le=\"+Inf\"}"), 5.0);
  EXPECT_EQ(sample(expo, "sgl_module_performance_ms_count{" + l + "}"), 5.0);
  EXPECT_DOUBLE_EQ(sample(expo, "sgl_module_performance_ms_sum{" + l + "}"), 57.306);

  performance_violations().labels({"temporal", "timeout"}).inc();
  module_health().labels({"symbol"}).set(health_status("degraded"));
  expo = exposition();
  EXPECT_EQ(sample(expo, R"(sgl_performance_violations_total{module="temporal",reason="timeout"})"), 1.0);
  EXPECT_EQ(sample(expo, R"(sgl_module_health{module="symbol"})"), 0.5);
  // This metric takes two label values, so a single value is rejected.
  EXPECT_THROW(performance_violations().labels({"only-one"}), std::invalid_argument);
}

// 8 threads times 5000 increments must total exactly 40000 while a scraper renders at the same
// time. The three module_timeouts labels are also created concurrently.
TEST(MetricsTest, ConcurrentUpdatesAreNotLost) {
  constexpr int kThreads = 8, kEach = 5000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([] {
      for (int i = 0; i < kEach; ++i) {
        privacy_events().labels({"text_sanitization"}).inc();
        module_timeouts().labels({"m" + std::to_string(i % 3)}).inc();
      }
    });
  }
  std::thread scraper([] {
    for (int i = 0; i < 50; ++i) (void)exposition();
  });
  for (auto& th : ts) th.join();
  scraper.join();
  EXPECT_EQ(privacy_events().labels({"text_sanitization"}).value(), kThreads * kEach);
}

TEST(MetricsTest, MetricsRouteSetsUptimeAndCountsItself) {
  web::Routes routes;
  add_metrics_routes(routes);
  ASSERT_EQ(routes.all().size(), 1u);
  const web::Route& route = routes.all()[0];
  EXPECT_EQ(route.path, "/metrics");
  EXPECT_EQ(route.methods, std::vector<std::string>{"GET"});
  web::Request req;
  web::Response first = route.handler(req);
  web::Response second = route.handler(req);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.content_type, "text/plain; version=0.0.4; charset=utf-8");
  // The scrape renders while its own guard is open, so it sees itself in flight.
  EXPECT_EQ(sample(first.body, "sgl_inflight_requests{route=\"metrics\"}"), 1.0);
  // Each scrape renders inside its own scope: it counts only the scrapes finished before it.
  EXPECT_EQ(sample(first.body, "sgl_requests_total{route=\"metrics\"}"), -1);
  // The second scrape counts the first one, which finished before it.
  EXPECT_EQ(sample(second.body, "sgl_requests_total{route=\"metrics\"}"), 1.0);
  // Set at each scrape: a later scrape shows more (two back to back may read the same clock).
  const double first_uptime = sample(first.body, "sgl_uptime_seconds");
  EXPECT_GT(first_uptime, 0.0);
  // Polls every 2 ms, for at most 10 s, until a scrape shows a larger uptime than the first.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  double later = first_uptime;
  while (later <= first_uptime && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    later = sample(route.handler(req).body, "sgl_uptime_seconds");
  }
  EXPECT_GT(later, first_uptime);
  // metrics_app serves the same content type as the route.
  EXPECT_EQ(metrics_app(req).content_type, kExpositionContentType);
}

}  // namespace
}  // namespace sg::metrics
