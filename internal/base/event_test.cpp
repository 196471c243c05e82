/*
 * Checks that closing an Event is seen through its copies and from other threads, and that WaitAny
 * reports the right index or gives up at its deadline. The simple cases close events before
 * waiting, so no timing is involved. The waits that race with a closing thread are bounded by
 * kLong, so a lost wake-up shows up as a failed expectation, not an endless hang.
 */
#include "internal/base/event.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vorn::base {
namespace {

using namespace std::chrono_literals;

constexpr auto kLong = 30s;  // generous bound for things that must happen

std::chrono::steady_clock::time_point In(std::chrono::nanoseconds d) { return std::chrono::steady_clock::now() + d; }

TEST(EventTest, CloseIsSharedByCopiesAndIdempotent) {
  Event a;
  Event b = a;
  EXPECT_FALSE(b.Closed());
  EXPECT_FALSE(b.WaitFor(1ms));
  a.Close();
  a.Close();
  EXPECT_TRUE(b.Closed());
  EXPECT_TRUE(b.WaitFor(0ns));
  b.Wait();  // returns at once
  EXPECT_FALSE(Event() == a);
}

TEST(EventTest, NeverCannotBeClosed) {
  Event never = Event::Never();
  never.Close();
  EXPECT_FALSE(never.Closed());
  EXPECT_FALSE(never.WaitFor(1ms));
}

TEST(EventTest, WaitWakesOnCloseFromAnotherThread) {
  Event e;
  std::jthread closer([e] { e.Close(); });
  EXPECT_TRUE(e.WaitUntil(In(kLong)));
}

TEST(WaitAnyTest, ClosedBeforeWaitReturnsLowestClosedIndex) {
  Event a, b, c;
  b.Close();
  c.Close();
  const Event events[] = {a, b, c};
  EXPECT_EQ(WaitAny(events), 1u);
}

TEST(WaitAnyTest, CloseDuringWaitWakesWaiter) {
  Event a, b, started;
  std::optional<size_t> got;
  std::jthread waiter([&] {
    const Event events[] = {a, b};
    // Shows only that the waiter is running. b may still close before WaitAny blocks, and either
    // order must give index 1.
    started.Close();
    got = WaitAny(events, In(kLong));
  });
  started.Wait();
  b.Close();
  waiter.join();
  EXPECT_EQ(got, 1u);
}

TEST(WaitAnyTest, DeadlinePassesWithNothingClosed) {
  Event a;
  const Event events[] = {a, Event::Never()};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitAny(events, In(20ms)), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  // With no events to watch, only the deadline can end the wait.
  EXPECT_EQ(WaitAny(std::span<const Event>{}, In(1ms)), std::nullopt);
}

TEST(EventTest, DeadlineAfterSaturates) {
  using TP = std::chrono::steady_clock::time_point;
  EXPECT_EQ(DeadlineAfter(std::chrono::nanoseconds::max()), TP::max());
  EXPECT_LT(DeadlineAfter(std::chrono::nanoseconds::min()), std::chrono::steady_clock::now());
  EXPECT_FALSE(Event().WaitFor(std::chrono::nanoseconds::min()));
}

TEST(WaitAnyTest, ManyWaitersAndClosersRace) {
  // Every waiter must wake exactly when one of its events closes; a lost
  // wake-up would hang until the long deadline and fail.
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    Event a, b;
    std::vector<std::optional<size_t>> got(4);
    {
      std::vector<std::jthread> waiters;
      for (auto& g : got) {
        // a and b are captured by value because copies share state; each thread writes its own
        // element of got, so no lock is needed.
        waiters.emplace_back([&, a, b] {
          const Event events[] = {a, b, a};
          g = WaitAny(events, In(kLong));
        });
      }
      std::jthread c1([a] { a.Close(); });
      std::jthread c2([b, round] {
        // In odd rounds b stays open, so a waiter that reported index 1 would fail the Closed()
        // check below.
        if (round % 2 == 0) b.Close();
      });
    }
    // The threads were joined when the block above ended, so got can be read here without a race.
    const Event events[] = {a, b, a};
    for (auto& g : got) {
      ASSERT_TRUE(g.has_value());
      ASSERT_LT(*g, 3u);
      EXPECT_TRUE(events[*g].Closed());
    }
  }
}

}  // namespace
}  // namespace vorn::base
