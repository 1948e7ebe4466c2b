#include "security/ask_limiter.h"

#include <gtest/gtest.h>

namespace {

using sg::security::AskLimiter;

struct ManualClock {
  double now = 1000.0;
  AskLimiter::Clock fn() {
    return [this] { return now; };
  }
};

TEST(AskLimiter, AllowsItsCountPerMinuteThenSaysHowLongToWait) {
  ManualClock clock;
  AskLimiter limiter(3, 100, clock.fn());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.admit("a"), 0) << i;
  EXPECT_EQ(limiter.admit("a"), 20);  // one ask's share of the minute
  EXPECT_EQ(limiter.admit("b"), 0);   // per client
  clock.now += 19.5;
  EXPECT_EQ(limiter.admit("a"), 1);   // rounded up, never 0
  clock.now += 0.5;
  EXPECT_EQ(limiter.admit("a"), 0);
  EXPECT_EQ(limiter.admit("a"), 20);
  // A client quiet for a minute has its whole budget again, not more.
  clock.now += 600;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.admit("a"), 0) << i;
  EXPECT_GT(limiter.admit("a"), 0);
}

TEST(AskLimiter, SpreadAsksAtTheRatePassForever) {
  ManualClock clock;
  AskLimiter limiter(60, 100, clock.fn());
  for (int i = 0; i < 60; ++i) EXPECT_EQ(limiter.admit("c"), 0);
  for (int i = 0; i < 1000; ++i) {
    clock.now += 1.0;
    ASSERT_EQ(limiter.admit("c"), 0) << i;
    ASSERT_EQ(limiter.admit("c"), 1) << i;
  }
}

TEST(AskLimiter, OffAdmitsEverything) {
  AskLimiter limiter(0, 100);
  EXPECT_FALSE(limiter.enabled());
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(limiter.admit("a"), 0);
  EXPECT_EQ(limiter.clients(), 0u);
}

TEST(AskLimiter, DropsTheLeastRecentlySeenClientBeyondItsBound) {
  ManualClock clock;
  AskLimiter limiter(1, 3, clock.fn());
  for (const char* c : {"a", "b", "c"}) EXPECT_EQ(limiter.admit(c), 0);
  EXPECT_GT(limiter.admit("a"), 0);  // seen again (refused), so "b" is now the oldest
  EXPECT_EQ(limiter.admit("d"), 0);
  EXPECT_EQ(limiter.clients(), 3u);
  EXPECT_EQ(limiter.admit("b"), 0);  // forgotten, so admitted afresh; "c" goes
  EXPECT_GT(limiter.admit("a"), 0);  // still remembered
  EXPECT_GT(limiter.admit("d"), 0);
  EXPECT_EQ(limiter.clients(), 3u);
}

}  // namespace
