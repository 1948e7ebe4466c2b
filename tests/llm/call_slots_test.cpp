#include "llm/call_slots.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using sg::llm::CallSlots;
using Clock = std::chrono::steady_clock;

// One caller in line: what it got, once it got it.
struct Caller {
  std::shared_ptr<sg::net::Cancel> cancel = std::make_shared<sg::net::Cancel>();
  bool done = false;
  std::optional<CallSlots::Slot> slot;
};

void ask_for(boost::asio::io_context& loop, CallSlots& slots, Caller& c, Clock::time_point deadline) {
  boost::asio::co_spawn(
      loop,
      [&slots, &c, deadline]() -> boost::asio::awaitable<void> {
        auto got = co_await slots.acquire(deadline, c.cancel);
        if (got) c.slot.emplace(std::move(*got));
        c.done = true;
      },
      boost::asio::detached);
}

// Slots are handed out at once up to the limit, then in order of arrival as they are given
// back; a caller whose deadline passes or who is cancelled leaves the line with nothing, and
// the slot it would have had goes to the next.
TEST(CallSlots, HandsOutUpToTheLimitThenInOrderOfArrival) {
  CallSlots slots(2);
  boost::asio::io_context loop(1);
  const auto later = Clock::now() + 1h;
  std::vector<Caller> c(6);
  ask_for(loop, slots, c[0], later);
  ask_for(loop, slots, c[1], later);
  ask_for(loop, slots, c[2], later);
  ask_for(loop, slots, c[3], Clock::now() + 20ms);  // gives up first
  ask_for(loop, slots, c[4], later);                // is cancelled
  ask_for(loop, slots, c[5], later);
  loop.poll();
  EXPECT_TRUE(c[0].slot && c[1].slot);
  EXPECT_FALSE(c[2].done || c[3].done || c[4].done || c[5].done);
  EXPECT_EQ(slots.in_flight(), 2u);
  EXPECT_EQ(slots.waiting(), 4u);

  while (!c[3].done) loop.run_one_for(1s);
  EXPECT_FALSE(c[3].slot);
  boost::asio::post(loop, [&] { c[4].cancel->cancel(); });
  while (!c[4].done) loop.run_one_for(1s);
  EXPECT_FALSE(c[4].slot);
  EXPECT_EQ(slots.waiting(), 2u);

  c[0].slot.reset();  // to the first in line
  loop.poll();
  EXPECT_TRUE(c[2].slot);
  EXPECT_FALSE(c[5].done);
  c[1].slot.reset();  // past the two who left, to the last
  loop.poll();
  EXPECT_TRUE(c[5].slot);
  EXPECT_EQ(slots.in_flight(), 2u);
  EXPECT_EQ(slots.waiting(), 0u);
  c[2].slot.reset();
  c[5].slot.reset();
  EXPECT_EQ(slots.in_flight(), 0u);
}

// A slot granted to a caller that is cancelled before it wakes passes on; a caller already
// cancelled never queues.
TEST(CallSlots, ASlotGrantedToACancelledCallerPassesOn) {
  CallSlots slots(1);
  boost::asio::io_context loop(1);
  const auto later = Clock::now() + 1h;
  std::vector<Caller> c(4);
  c[3].cancel->cancel();
  ask_for(loop, slots, c[0], later);
  ask_for(loop, slots, c[1], later);
  ask_for(loop, slots, c[2], later);
  ask_for(loop, slots, c[3], later);
  loop.poll();
  EXPECT_TRUE(c[3].done && !c[3].slot);
  EXPECT_EQ(slots.waiting(), 2u);
  c[0].slot.reset();     // granted to c[1], whose wake is posted
  c[1].cancel->cancel();  // before it runs
  loop.poll();
  EXPECT_TRUE(c[1].done && !c[1].slot);
  EXPECT_TRUE(c[2].slot);
  EXPECT_EQ(slots.in_flight(), 1u);
}

// Callers on loops of other threads (blocking calls run on private loops) wait and are woken
// on their own loop.
TEST(CallSlots, CallersOnOtherLoopsGetTheirTurn) {
  CallSlots slots(1);
  boost::asio::io_context mine(1);
  Caller first;
  ask_for(mine, slots, first, Clock::now() + 1h);
  mine.poll();
  ASSERT_TRUE(first.slot);
  std::vector<Caller> others(3);
  std::vector<std::thread> threads;
  for (auto& o : others)
    threads.emplace_back([&slots, &o] {
      boost::asio::io_context own(1);
      ask_for(own, slots, o, Clock::now() + 1h);
      own.run();
      o.slot.reset();  // each gives its turn to the next
    });
  while (slots.waiting() < others.size()) std::this_thread::sleep_for(1ms);
  first.slot.reset();
  for (auto& t : threads) t.join();
  for (const auto& o : others) EXPECT_TRUE(o.done);
  EXPECT_EQ(slots.in_flight(), 0u);
}

}  // namespace
