/*
 * Tests for CircuitBreaker: how it moves between CLOSED, OPEN and HALF_OPEN, and what it logs,
 * counts and returns. Rig hands the breaker a clock lambda that reads Rig::now, so a test moves
 * time by assigning to that field. Scripted steps set the clock, run one call that succeeds or
 * throws, and check whether the operation ran, what came back, and the status afterwards. Further
 * tests cover the failure log and metric, fallbacks that throw, exceptions that are not std
 * errors, calls back into the same breaker, conversion of the result type, and many threads
 * sharing one breaker.
 */
#include "safeguards/circuit_breaker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "observe/metrics.h"

namespace sg::safeguards {
namespace {

constexpr int kOperationValue = 1;
constexpr int kFallbackValue = -1;
// Base clock reading in seconds; every Step::at is an offset from it.
constexpr double kStart = 1'700'000'000.0;

// A breaker on a clock the test moves.
struct Rig {
  double now = kStart;
  // The clock lambda captures this, so the breaker reads whatever now holds at each call.
  CircuitBreaker breaker;
  explicit Rig(std::string name, CircuitBreakerConfig cfg = {})
      : breaker(std::move(name), cfg, [this] { return now; }) {}
};

// The failures metric is process-wide and keyed by breaker name, so each test uses its own name or
// compares against a value read earlier.
double failures_metric(const std::string& name) {
  return metrics::module_failures().labels({name}).value();
}

enum class Outcome { Succeed, Fail };

// One call within a script: the clock offset, what the operation does, and the status expected
// after the call.
struct Step {
  double at;           // seconds after kStart
  Outcome outcome;     // what the operation does if it is called
  bool expect_called;
  const char* state;   // after the call
  int failures;
  int half_open_attempts;
};

struct Script {
  const char* name;
  std::vector<Step> steps;
};

constexpr Outcome S = Outcome::Succeed;
constexpr Outcome F = Outcome::Fail;

// With the default config the scripts expect the breaker to open on the third failure, with
// successes in between not resetting the count. It stays open for 300 s after the last failure: at
// 10 + 300 the call is still refused and at 10 + 301 it half-opens. Two successes on probation
// close it and reset failures to 0. A failure on probation reopens it, raises failures to 4 and
// starts a new 300 s period.
const std::vector<Script> kScripts = {
    {"SuccessesBetweenFailuresDoNotResetTheCount",
     {{0, F, true, "CLOSED", 1, 0},
      {1, S, true, "CLOSED", 1, 0},
      {2, S, true, "CLOSED", 1, 0},
      {3, F, true, "CLOSED", 2, 0},
      {4, S, true, "CLOSED", 2, 0},
      {5, F, true, "OPEN", 3, 0}}},
    {"RecoveryPeriodCountsFromTheLastFailure",
     {{0, F, true, "CLOSED", 1, 0},
      {1, F, true, "CLOSED", 2, 0},
      {10, F, true, "OPEN", 3, 0},
      {10 + 299, S, false, "OPEN", 3, 0},
      {10 + 300, S, false, "OPEN", 3, 0},
      {10 + 301, S, true, "HALF_OPEN", 3, 1}}},
    {"ProbationClosesAfterTwoSuccesses",
     {{0, F, true, "CLOSED", 1, 0},
      {0, F, true, "CLOSED", 2, 0},
      {0, F, true, "OPEN", 3, 0},
      {301, S, true, "HALF_OPEN", 3, 1},
      {302, S, true, "CLOSED", 0, 0},
      {303, F, true, "CLOSED", 1, 0}}},
    {"FailureOnProbationReopensWithAFreshPeriod",
     {{0, F, true, "CLOSED", 1, 0},
      {0, F, true, "CLOSED", 2, 0},
      {0, F, true, "OPEN", 3, 0},
      {301, S, true, "HALF_OPEN", 3, 1},
      {302, F, true, "OPEN", 4, 1},
      {302 + 300, S, false, "OPEN", 4, 1},
      {302 + 301, S, true, "HALF_OPEN", 4, 1},
      {302 + 302, S, true, "CLOSED", 0, 0}}},
};

TEST(CircuitBreakerTest, TransitionScripts) {
  // Each failure writes a warning to stderr; capturing it keeps the output quiet, and the text is
  // not checked here.
  testing::internal::CaptureStderr();
  for (const Script& script : kScripts) {
    // The prefix gives each script its own metric label.
    Rig rig(std::string("script_") + script.name);
    for (size_t i = 0; i < script.steps.size(); ++i) {
      const Step& step = script.steps[i];
      SCOPED_TRACE(std::string(script.name) + " step " + std::to_string(i));
      rig.now = kStart + step.at;
      bool called = false;
      int got = rig.breaker.execute(
          [&] {
            called = true;
            if (step.outcome == Outcome::Fail) throw std::runtime_error("boom");
            return kOperationValue;
          },
          [] { return kFallbackValue; });
      EXPECT_EQ(called, step.expect_called);
      // The operation's value comes back only when it ran and succeeded; a refused call and a
      // failed call both give the fallback's value.
      EXPECT_EQ(got, called && step.outcome == S ? kOperationValue : kFallbackValue);
      Json st = rig.breaker.get_status();
      EXPECT_EQ(st["state"], step.state);
      EXPECT_EQ(st["failures"], step.failures);
      EXPECT_EQ(st["half_open_attempts"], step.half_open_attempts);
      EXPECT_EQ(state_word(rig.breaker.state()), std::string(step.state));
    }
  }
  (void)testing::internal::GetCapturedStderr();
}

TEST(CircuitBreakerTest, FreshStatusHasExactlyTheReportedKeys) {
  Rig rig("fresh");
  // The key order is fixed, and last_failure reads 0 until the first failure.
  EXPECT_EQ(rig.breaker.get_status().dump(),
            R"({"name":"fresh","state":"CLOSED","failures":0,"last_failure":0,)"
            R"("half_open_attempts":0})");
}

TEST(CircuitBreakerTest, FailureIsCountedLoggedAndTimed) {
  Rig rig("counted");
  const double before = failures_metric("counted");
  rig.now = kStart + 12.5;
  testing::internal::CaptureStderr();
  int got = rig.breaker.execute([]() -> int { throw std::runtime_error("disk gone"); },
                                [] { return kFallbackValue; });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, kFallbackValue);
  // The log line names the breaker and quotes the exception message.
  EXPECT_EQ(err, "Circuit breaker counted caught exception: disk gone\n");
  EXPECT_EQ(failures_metric("counted"), before + 1);
  EXPECT_EQ(rig.breaker.get_status()["last_failure"], kStart + 12.5);

  // A refused call while open counts nothing more.
  rig.breaker.execute([]() -> int { throw std::runtime_error("x"); }, [] { return 0; });
  rig.breaker.execute([]() -> int { throw std::runtime_error("x"); }, [] { return 0; });
  rig.breaker.execute([] { return 1; }, [] { return 0; });
  // The failures at the two calls above bring the count to 3 and open the breaker, so the last
  // call is refused and adds nothing, which gives before + 3.
  EXPECT_EQ(failures_metric("counted"), before + 3);
}

TEST(CircuitBreakerTest, FallbackErrorReachesTheCallerAfterCounting) {
  Rig rig("fallback_throws");
  auto failing_fallback = []() -> int { throw std::logic_error("no fallback"); };
  // The operation's failure is counted first, and then the fallback's exception reaches the caller
  // instead of being swallowed.
  EXPECT_THROW(rig.breaker.execute([]() -> int { throw std::runtime_error("op"); }, failing_fallback),
               std::logic_error);
  EXPECT_EQ(rig.breaker.get_status()["failures"], 1);

  // Open: the fallback's error still reaches the caller, and nothing changes.
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(rig.breaker.execute([]() -> int { throw std::runtime_error("op"); }, failing_fallback),
                 std::logic_error);
  }
  EXPECT_EQ(rig.breaker.state(), BreakerState::Open);
  // While open, a refused call still runs the fallback, so its exception still escapes, and
  // failures stays at 3.
  EXPECT_THROW(rig.breaker.execute([] { return 1; }, failing_fallback), std::logic_error);
  EXPECT_EQ(rig.breaker.get_status()["failures"], 3);
}

TEST(CircuitBreakerTest, NonErrorsPassThroughUncounted) {
  struct Cancelled {};
  Rig rig("cancelled");
  // Cancelled does not derive from std::exception; it escapes execute without using the fallback
  // or the count.
  EXPECT_THROW(rig.breaker.execute([]() -> int { throw Cancelled{}; }, [] { return 0; }), Cancelled);
  EXPECT_EQ(rig.breaker.get_status()["failures"], 0);
  EXPECT_EQ(failures_metric("cancelled"), 0);
}

TEST(CircuitBreakerTest, OperationMayCallBackIntoItsOwnBreaker) {
  Rig rig("reentrant");
  // The inner call on the same breaker must not block, and the outer result is 41 + 1 = 42.
  int got = rig.breaker.execute(
      [&] { return rig.breaker.execute([] { return 41; }, [] { return 0; }) + 1; },
      [] { return 0; });
  EXPECT_EQ(got, 42);
}

TEST(CircuitBreakerTest, ResultTypesConvertFromTheFallback) {
  Rig rig("json");
  // The fallback returns a braced Json value, which must convert to the operation's result type.
  Json got = rig.breaker.execute([]() -> Json { throw std::runtime_error("x"); },
                                 [] { return Json{{"relevant", false}}; });
  EXPECT_EQ(got, (Json{{"relevant", false}}));
}

// Many threads through one breaker: calls never overlap, and no count is lost.
TEST(CircuitBreakerConcurrencyTest, CallsAreSerialisedAndCounted) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 400;
  CircuitBreakerConfig never_opens;
  // A threshold of 2^30 keeps the breaker closed, so every call reaches the operation.
  never_opens.failure_threshold = 1 << 30;
  Rig rig("many_threads", never_opens);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> failed{0};
  std::atomic<bool> done{false};

  testing::internal::CaptureStderr();  // one warning per failure
  // This thread only reads the status while the workers write it; what it reads is not checked.
  std::thread reader([&] {
    while (!done.load()) (void)rig.breaker.get_status();  // lock-free reads beside the writers
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        rig.breaker.execute(
            [&] {
              // fetch_add returns the previous value, so a nonzero result means another call was
              // inside the operation at the same time.
              if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
              // About one call in three fails, spread across threads by the (t + i) % 3 pattern.
              const bool fail = (t + i) % 3 == 0;
              inside.fetch_sub(1);
              if (fail) {
                failed.fetch_add(1);
                throw std::runtime_error("x");
              }
              return 1;
            },
            [] { return 0; });
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  reader.join();
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(overlaps.load(), 0);
  // Both the status count and the metric must equal the exact number of failures, so no increment
  // may be lost between threads.
  EXPECT_EQ(rig.breaker.get_status()["failures"], failed.load());
  EXPECT_EQ(failures_metric("many_threads"), failed.load());
}

TEST(CircuitBreakerConcurrencyTest, OpensAfterExactlyThreeFailuresUnderContention) {
  Rig rig("contended");
  std::atomic<int> calls{0};
  std::atomic<int> fallbacks{0};
  std::vector<std::thread> threads;
  testing::internal::CaptureStderr();
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        rig.breaker.execute(
            [&]() -> int {
              calls.fetch_add(1);
              throw std::runtime_error("x");
            },
            [&] { return fallbacks.fetch_add(1); });
      }
    });
  }
  for (auto& th : threads) th.join();
  (void)testing::internal::GetCapturedStderr();
  // The clock never moves from kStart, so the breaker never half-opens: only 3 calls reach the
  // operation, and all 800 calls, the 3 failed ones included, end in the fallback.
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(fallbacks.load(), 800);
  EXPECT_EQ(rig.breaker.state(), BreakerState::Open);
}

}  // namespace
}  // namespace sg::safeguards
