/*
 * Drives a clock that moves only by hand, checking its two time readings and the ways a sleep can
 * end. Blocking sleeps run on a second thread, and the test joins that thread before reading the
 * result it wrote.
 */
#include "internal/base/fake_clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace vorn::base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, MovesOnlyWhenTold) {
  FakeClock clock;
  EXPECT_EQ(FormatRFC3339(clock.Now()), "2024-01-01T00:00:00Z");
  auto mono = clock.Monotonic();
  clock.Advance(90s);
  EXPECT_EQ(FormatRFC3339(clock.Now()), "2024-01-01T00:01:30Z");
  EXPECT_EQ(clock.Monotonic() - mono, 90s);
  clock.SetNow(Time{0, 0, 0});
  EXPECT_EQ(FormatRFC3339(clock.Now()), "1970-01-01T00:00:00Z");
  EXPECT_EQ(clock.Monotonic() - mono, 90s);
}

TEST(FakeClockTest, SleepWakesWhenAdvancedPastWakeUp) {
  FakeClock clock;
  Status result = Fail(Error("unset"));
  std::jthread sleeper([&] { result = clock.Sleep(Background(), 10s); });
  // Sleep counts from the monotonic time at which it registers. If Advance(9s) ran first, the
  // wake-up would be at 19s, the later 1s would not reach it and join would hang.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(9s);
  EXPECT_EQ(clock.Sleepers(), 1u);  // not due yet
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(clock.Sleepers(), 0u);
  EXPECT_EQ(clock.Sleeps(), std::vector<Duration>{10s});
}

TEST(FakeClockTest, SleepEndsWithContextAndZeroSleepReturnsAtOnce) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  Status result;
  std::jthread sleeper([&, ctx = ctx] { result = clock.Sleep(ctx, 1h); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  sleeper.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), Canceled()));
  EXPECT_EQ(clock.Sleepers(), 0u);

  EXPECT_TRUE(clock.Sleep(Background(), 0s).has_value());
  // The zero sleep is recorded too, although it never blocked.
  EXPECT_EQ(clock.Sleeps(), (std::vector<Duration>{1h, 0s}));
  EXPECT_FALSE(clock.WaitForSleepers(1, 1ms));
}

}  // namespace
}  // namespace vorn::base
