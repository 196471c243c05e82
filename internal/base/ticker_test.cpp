/*
 * Drives Ticker mostly on a FakeClock, so that deadlines can be compared exactly and no test waits
 * out a long interval. Where a second thread takes part, WaitForSleepers orders the two: the test
 * acts only once the other side is asleep on the clock. The last test uses the real clock for
 * short ticks and for the far limit.
 */
#include "internal/base/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/fake_clock.h"
#include "internal/base/wakeup.h"

namespace vorn::base {
namespace {

using namespace std::chrono_literals;

TEST(TickerTest, TicksEveryIntervalOnTheGivenClock) {
  FakeClock clock;
  std::atomic<int> ticks = 0;
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread loop([&, ctx = ctx] {
    Ticker ticker(clock, 10s);
    const Event done[] = {ctx.Done()};
    while (!ticker.Wait(done)) ++ticks;
  });
  for (int i = 1; i <= 3; ++i) {
    // Waiting for the sleeper means the loop has counted its last tick and set its next wait, so
    // the checks and Advance below cannot run ahead of it.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(ticks, i - 1);
    EXPECT_EQ(clock.Sleeps().back(), 10s);
    clock.Advance(10s);
  }
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(ticks, 3);
  // Closes ctx.Done(), so Wait returns index 0 and the loop ends; the join below would otherwise
  // block.
  cancel();
  loop.join();
  EXPECT_EQ(ticks, 3);
}

TEST(TickerTest, KeepsTheRateAndDropsMissedTicks) {
  FakeClock clock;
  Ticker ticker(clock, 10s, 0s);
  const Event never[] = {Event::Never()};
  EXPECT_EQ(ticker.Wait(never), std::nullopt);  // the first tick at once
  const auto start = clock.Monotonic();
  EXPECT_EQ(ticker.Next(), start + 10s);

  clock.Advance(4s);  // work took 4 s: the rate holds
  EXPECT_FALSE(ticker.TakeDue());
  EXPECT_EQ(ticker.Next(), start + 10s);

  clock.Advance(31s);  // three ticks missed: one is due, the next a whole interval on
  EXPECT_TRUE(ticker.TakeDue());
  EXPECT_EQ(ticker.Next(), start + 45s);
  EXPECT_FALSE(ticker.TakeDue());

  // The clock stands at start + 35s, so a restart gives 45s again; one second later it gives 46s.
  ticker.Restart();  // a pause from now instead
  EXPECT_EQ(ticker.Next(), start + 45s);
  clock.Advance(1s);
  ticker.Restart();
  EXPECT_EQ(ticker.Next(), start + 46s);
}

TEST(TickerTest, AnEventEndsTheWaitBeforeTheTick) {
  FakeClock clock;
  Ticker ticker(clock, 1h);
  Wakeup wake;
  std::jthread sender([&] {
    // Sends only once Wait is asleep, so the event has to wake a running wait rather than be found
    // closed at the start.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    wake.Send();
  });
  const Event events[] = {Event::Never(), wake.Ready()};
  EXPECT_EQ(ticker.Wait(events), std::optional<size_t>(1));
  EXPECT_TRUE(wake.TryReceive());
  EXPECT_FALSE(wake.TryReceive());  // many sends before a look count as one
  EXPECT_FALSE(ticker.TakeDue());
}

TEST(TickerTest, RealClockAndForeverIntervals) {
  Ticker fast(SystemClock(), 1ms);
  const Event never[] = {Event::Never()};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fast.Wait(never), std::nullopt);

  // Adding this interval to the present would overflow; saturating keeps the deadline at the far
  // end, so the closed event wins.
  Ticker forever(SystemClock(), Duration::max());
  EXPECT_EQ(forever.Next(), std::chrono::steady_clock::time_point::max());
  Event closed;
  closed.Close();
  const Event events[] = {closed};
  EXPECT_EQ(forever.Wait(events), std::optional<size_t>(0));
}

}  // namespace
}  // namespace vorn::base
