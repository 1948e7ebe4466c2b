#include "safeguards/deadline_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace sg::safeguards {
namespace {

using namespace std::chrono_literals;

constexpr auto kSafety = 10s;  // only reached when the timer is broken

template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + kSafety;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A nearer deadline scheduled after a far one must not wait behind it; a cancelled callback
// never runs and lets go of what it holds at once.
TEST(DeadlineTimerTest, NearerDeadlineWakesTheTimerAndCancelReleases) {
  DeadlineTimer timer;
  std::atomic<int> far_runs{0};
  std::atomic<int> near_runs{0};
  auto held = std::make_shared<int>(0);
  DeadlineTimer::Id far = timer.schedule(1h, [&far_runs, held] { far_runs.fetch_add(1); });
  timer.schedule(1ms, [&near_runs] { near_runs.fetch_add(1); });
  ASSERT_TRUE(eventually([&] { return near_runs.load() == 1; }));
  EXPECT_EQ(timer.pending(), 1u);
  timer.cancel(far);
  EXPECT_EQ(timer.pending(), 0u);
  EXPECT_EQ(held.use_count(), 1);
  timer.cancel(far);  // a second cancel is harmless
  EXPECT_EQ(far_runs.load(), 0);
}

}  // namespace
}  // namespace sg::safeguards
