/*
 * Tests for the guards that performance_aware builds, which take a time budget, a fallback and a
 * module name. run returns a future: a value in time is recorded as one histogram observation; a
 * std error is logged, counted as a failure and answered with the fallback. A timeout answers with
 * the fallback while the operation keeps running, and is logged and counted as a timeout and a
 * violation. The metrics are process-wide, so each test uses its own module name and compares
 * counts taken before and after. Gate lets a test hold an operation open until it chooses, and the
 * guard_eventually polls have an upper time limit.
 */
#include "safeguards/performance_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "observe/metrics.h"

namespace sg::safeguards {
namespace {

using namespace std::chrono_literals;

constexpr int kGuardFallback = -1;
constexpr auto kGuardSafety = 10s;  // only reached when the code under test is broken

struct Counts {
  double timeouts, violations, failures, observations;
};

// Observations of a histogram series come from the exposition's _count line.
double observation_count(const std::string& module) {
  const std::string exposition = metrics::exposition();
  const std::string key = "sgl_module_performance_ms_count{module=\"" + module + "\"} ";
  size_t at = exposition.find(key);
  return at == std::string::npos ? 0.0 : std::stod(exposition.substr(at + key.size()));
}

Counts counts(const std::string& module) {
  return {metrics::module_timeouts().labels({module}).value(),
          metrics::performance_violations().labels({module, "timeout"}).value(),
          metrics::module_failures().labels({module}).value(), observation_count(module)};
}

// Polls a condition that another thread makes true; fails the test after kGuardSafety.
template <class Pred>
bool guard_eventually(Pred pred) {
  // Polls every millisecond until the condition holds or kGuardSafety passes.
  const auto until = std::chrono::steady_clock::now() + kGuardSafety;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Lets the test decide when a guarded operation may finish.
struct Gate {
  std::promise<void> open_promise;
  std::shared_future<void> opened = open_promise.get_future().share();
  void open() { open_promise.set_value(); }
  // The wait is bounded, so a gate that is never opened cannot hang the worker for ever; open may
  // be called only once, since a second set_value throws.
  void wait() const { opened.wait_for(kGuardSafety); }
};

TEST(PerformanceGuardTest, OutcomesAndTheirCounters) {
  struct Case {
    const char* module;
    std::function<int()> operation;
    int expect;
    Counts delta;
  };
  // An in-time call adds only an observation; a throwing one adds only a failure, with no
  // observation, and logs "Error in <module>: <message>".
  const Case cases[] = {
      {"pg_in_time", [] { return 7; }, 7, {0, 0, 0, 1}},
      {"pg_throws", []() -> int { throw std::runtime_error("bad input"); }, kGuardFallback,
       {0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    Counts before = counts(c.module);
    auto guard = performance_aware<int>(1000, [] { return kGuardFallback; }, c.module);
    testing::internal::CaptureStderr();
    int got = guard.run(c.operation).get();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.expect);
    Counts after = counts(c.module);
    EXPECT_EQ(after.timeouts - before.timeouts, c.delta.timeouts);
    EXPECT_EQ(after.violations - before.violations, c.delta.violations);
    EXPECT_EQ(after.failures - before.failures, c.delta.failures);
    EXPECT_EQ(after.observations - before.observations, c.delta.observations);
    EXPECT_EQ(err, c.delta.failures ? std::string("Error in ") + c.module + ": bad input\n" : "");
  }
}

TEST(PerformanceGuardTest, InTimeCallLeavesNoDeadlinePending) {
  auto guard = performance_aware<int>(60'000, [] { return kGuardFallback; }, "pg_no_pending");
  EXPECT_EQ(guard.run([] { return 3; }).get(), 3);
  // A call that finishes in time must cancel its deadline on the shared timer, leaving nothing
  // pending.
  EXPECT_EQ(shared_deadline_timer()->pending(), 0u);
}

// 50 ms budget around an operation that takes longer (until the test lets it end): the
// fallback answers while the operation still runs, and its late end changes nothing.
TEST(PerformanceGuardTest, TimeoutAnswersFallbackAndLateEndChangesNothing) {
  for (bool late_throw : {false, true}) {
    const std::string module = late_throw ? "pg_late_throw" : "pg_late_value";
    SCOPED_TRACE(module);
    Counts before = counts(module);
    Gate gate;
    std::atomic<bool> finished{false};
    // Once both copies are released, use_count returns to 1, which is what the later check waits
    // for.
    auto token = std::make_shared<int>(0);  // held by the operation and the fallback
    std::future<int> answer;
    {
      auto guard = performance_aware<int>(50, [token] { return kGuardFallback; }, module);
      answer = guard.run([&gate, &finished, token, late_throw]() -> int {
        gate.wait();
        finished = true;
        if (late_throw) throw std::runtime_error("late");
        return 200;
      });
    }
    testing::internal::CaptureStderr();
    ASSERT_EQ(answer.wait_for(kGuardSafety), std::future_status::ready);
    std::string err = testing::internal::GetCapturedStderr();
    // The fallback answered while the operation was still blocked at the gate.
    EXPECT_FALSE(finished.load());
    EXPECT_EQ(answer.get(), kGuardFallback);
    EXPECT_EQ(err, "Performance timeout in " + module + " after 50ms\n");

    testing::internal::CaptureStderr();
    gate.open();
    ASSERT_TRUE(guard_eventually([&] { return finished.load() && token.use_count() == 1; }))
        << "the late operation or the call's state was never released";
    // A late value and a late throw both stay silent; after they end the counts are one timeout,
    // one violation, no failure and no observation.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    Counts after = counts(module);
    EXPECT_EQ(after.timeouts - before.timeouts, 1);
    EXPECT_EQ(after.violations - before.violations, 1);
    EXPECT_EQ(after.failures - before.failures, 0);
    EXPECT_EQ(after.observations - before.observations, 0);
  }
}

TEST(PerformanceGuardTest, FallbackErrorComesOutOfTheFuture) {
  auto guard = performance_aware<int>(1000, []() -> int { throw std::logic_error("no fallback"); },
                                      "pg_fallback_throws");
  testing::internal::CaptureStderr();
  auto answer = guard.run([]() -> int { throw std::runtime_error("op"); });
  // When the fallback throws, its exception is stored in the future and comes out of get.
  EXPECT_THROW(answer.get(), std::logic_error);
  (void)testing::internal::GetCapturedStderr();
}

TEST(PerformanceGuardTest, NonErrorsPassThroughUncounted) {
  struct Cancelled {};
  const std::string module = "pg_cancelled";
  Counts before = counts(module);
  auto guard = performance_aware<int>(1000, [] { return kGuardFallback; }, module);
  // An exception type that is not a std error leaves through the future and does not add a
  // failure.
  EXPECT_THROW(guard.run([]() -> int { throw Cancelled{}; }).get(), Cancelled);
  EXPECT_EQ(counts(module).failures, before.failures);
}

TEST(PerformanceGuardTest, WrapperKeepsTheOperationsArguments) {
  auto guard = performance_aware<std::string>(1000, [] { return std::string("fallback"); });
  // Without a module name the guard reports "unknown".
  EXPECT_EQ(guard.module_name(), "unknown");
  // Calling the guard with a callable gives a wrapper that takes the same arguments and returns a
  // future.
  auto join = guard([](std::string a, int n) { return a + std::to_string(n); });
  std::string word = "tide";
  auto answer = join(word, 3);
  word = "changed";  // arguments were copied to the worker
  EXPECT_EQ(answer.get(), "tide3");
}

}  // namespace
}  // namespace sg::safeguards
