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

// Capacity 4, window 10: a full table drops, oldest last message first, exactly the chats
// whose last accepted message left the window, however they arrived.
TEST(RateTable, SmallTableDropsTheIdleChatsOldestFirst) {
  RateTable t(5, 10, 4);
  struct Step {
    const char* chat;
    double now;
    size_t chats_after;  // table size once the message is admitted
  };
  const Step steps[] = {
      {"a", 0, 1},   {"b", 5, 2},  {"c", 10, 3}, {"d", 20, 4},
      {"a", 21, 4},  // a known chat never prunes; a moves behind d
      {"e", 22, 3},  // b (5) and c (10) are idle; a, having spoken at 21, is not
      {"f", 23, 4},  // below the bound again: nothing dropped
      {"g", 31, 4},  // only d (20) goes; a at 21 sits exactly on the window's edge and stays
      {"h", 45, 1},  // every chat is idle
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(t.admit(s.chat, s.now)) << s.chat << " at " << s.now;
    EXPECT_EQ(t.chats(), s.chats_after) << s.chat << " at " << s.now;
  }
}

TEST(RateTable, SmallTableOrdersByTimeWhenTheClockStepsBack) {
  RateTable t(5, 60, 3);
  ASSERT_TRUE(t.admit("late", 1000));
  ASSERT_TRUE(t.admit("early1", 100));  // recorded after "late", but older
  ASSERT_TRUE(t.admit("early2", 990));
  // At 1010 only early1 (100) is idle, though it arrived between two active chats.
  ASSERT_TRUE(t.admit("new", 1010));
  EXPECT_EQ(t.chats(), 3u);
  // At 1055: early2 (990) is idle now, late (1000) sits on the edge, new (1010) is active.
  ASSERT_TRUE(t.admit("newer", 1055));
  EXPECT_EQ(t.chats(), 3u);
  EXPECT_TRUE(t.admit("extra", 1055));  // nothing idle: the table grows past its bound
  EXPECT_EQ(t.chats(), 4u);
}

TEST(RateTable, ChatsThatWereNeverAdmittedAreTheFirstDropped) {
  RateTable t(0, 60, 2);
  EXPECT_FALSE(t.admit("1", 1));
  EXPECT_FALSE(t.admit("2", 1));
  EXPECT_EQ(t.chats(), 2u);
  EXPECT_FALSE(t.admit("3", 1));  // both hold no time: both are idle
  EXPECT_EQ(t.chats(), 1u);
}

}  // namespace
