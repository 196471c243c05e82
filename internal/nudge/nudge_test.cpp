#include "internal/nudge/nudge.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace vorn::nudge {
namespace {

using namespace std::chrono_literals;

TEST(NudgeTest, RaisesBeforeWaitingCoalesceAndAreNotLost) {
  Signal s = New();
  base::Event before = s.NextNotify();
  s.Notify();
  s.Notify();
  // Taken before both raises: already closed, so a wait ends at once.
  EXPECT_TRUE(before.WaitFor(0s));
  // Taken after both: waits for the next raise.
  base::Event after = s.NextNotify();
  EXPECT_FALSE(after.Closed());
  EXPECT_NE(after, before);
  s.Notify();
  EXPECT_TRUE(after.Closed());
}

TEST(NudgeTest, WakesEveryWaiterAndCopiesShareTheSignal) {
  Signal s = New();
  Signal copy = s;
  base::Event ev = s.NextNotify();
  std::vector<std::jthread> waiters;
  std::atomic<int> woken = 0;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      ev.Wait();
      ++woken;
    });
  }
  copy.Notify();
  waiters.clear();  // joins
  EXPECT_EQ(woken, 3);
}

TEST(NudgeTest, AbsentSignalNeverFires) {
  Signal absent;
  absent.Notify();
  base::Event ev = absent.NextNotify();
  EXPECT_FALSE(ev.WaitFor(1ms));
}

}  // namespace
}  // namespace vorn::nudge
