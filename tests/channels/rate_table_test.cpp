#include "channels/rate_table.h"

#include <gtest/gtest.h>

namespace {

using sg::channels::RateTable;

TEST(RateTable, LimitWithinTheWindowAndAfterIt) {
  RateTable t(3, 60);
  EXPECT_TRUE(t.admit("1", 100));
  EXPECT_TRUE(t.admit("1", 110));
  EXPECT_TRUE(t.admit("1", 120));
  EXPECT_FALSE(t.admit("1", 130));       // the 4th within 60 s
  EXPECT_TRUE(t.admit("2", 130));        // other chats have their own budget
  EXPECT_FALSE(t.admit("1", 160));       // 100 is exactly at the edge: it still counts
  EXPECT_TRUE(t.admit("1", 160.001));    // 100 has left the window; the refusals left no trace
  EXPECT_FALSE(t.admit("1", 161));
  EXPECT_TRUE(t.admit("1", 300));
}

TEST(RateTable, NonPositiveLimitRefusesEverything) {
  RateTable t(0, 60);
  EXPECT_FALSE(t.admit("1", 1));
  EXPECT_FALSE(t.admit("1", 1000));
}

TEST(RateTable, FullTableDropsChatsIdleForAWindowFirst) {
  RateTable t(2, 60);
  for (size_t i = 0; i < RateTable::kMaxChats; ++i)
    ASSERT_TRUE(t.admit(std::to_string(i), i < 10 ? 1000.0 : 100.0));
  EXPECT_EQ(t.chats(), RateTable::kMaxChats);
  EXPECT_TRUE(t.admit("0", 1001));  // a known chat never prunes
  EXPECT_EQ(t.chats(), RateTable::kMaxChats);
  // At 1000, everything recorded at 100 is idle; the ten recent chats and the new one stay.
  EXPECT_TRUE(t.admit("new", 1000));
  EXPECT_EQ(t.chats(), 11u);
  EXPECT_FALSE(t.admit("0", 1002));  // its budget survived the pruning
}

TEST(RateTable, FullTableOfActiveChatsStillAdmitsNewOnes) {
  RateTable t(1, 60);
  for (size_t i = 0; i < RateTable::kMaxChats; ++i) ASSERT_TRUE(t.admit(std::to_string(i), 500));
  EXPECT_TRUE(t.admit("new", 510));
  EXPECT_EQ(t.chats(), RateTable::kMaxChats + 1);
}

}  // namespace
