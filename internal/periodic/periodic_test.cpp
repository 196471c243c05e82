/*
 * Checks when the loop calls op and when it returns, on the real clock and on a fake one. Tests
 * that must act while the loop runs put it on a second thread and follow it through events or the
 * fake clock's sleepers instead of guessing with sleeps.
 */
#include "internal/periodic/periodic.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/fake_clock.h"

namespace vorn::periodic {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An upper bound only: a wait returns as soon as its event closes, so a passing run does not use
// it up.
constexpr auto kDeadline = 10s;

TEST(PeriodicTest, CallsAtOnceThenAfterEachPauseUntilCancelled) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::vector<Clock::time_point> starts;
  std::vector<Clock::time_point> ends;
  base::Status st = periodic::Run(ctx, 0s, 5ms, [&, &cancel = cancel](const base::Context&) {
    starts.push_back(Clock::now());
    ends.push_back(Clock::now());
    // Cancelling inside the third call must prevent a fourth, which makes the count below exact.
    if (starts.size() == 3) cancel();
  });
  EXPECT_TRUE(st);
  ASSERT_EQ(starts.size(), 3u);
  // The pause is measured from the end of one call to the start of the next.
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - ends[i - 1], 5ms);
}

TEST(PeriodicTest, CancelDuringThePauseReturnsAtOnce) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Event first_call;
  std::atomic<int> calls = 0;
  base::Event returned;
  std::jthread loop([&, ctx = ctx] {
    // The pause of a minute is far longer than the 5 seconds allowed below, so only the cancel can
    // explain a prompt return.
    EXPECT_TRUE(periodic::Run(ctx, 0s, 1min, [&](const base::Context&) {
      ++calls;
      first_call.Close();
    }));
    returned.Close();
  });
  // Once the first call has been seen, the loop has nothing ahead of it but the long pause.
  ASSERT_TRUE(first_call.WaitFor(kDeadline));
  const auto t0 = Clock::now();
  cancel();
  ASSERT_TRUE(returned.WaitFor(kDeadline));
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(calls, 1);
}

TEST(PeriodicTest, CancelDuringACallReturnsAfterTheCall) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Event in_call;
  base::Event release;
  base::Event returned;
  std::atomic<int> calls = 0;
  std::jthread loop([&, ctx = ctx] {
    EXPECT_TRUE(periodic::Run(ctx, 0s, 1ms, [&](const base::Context& c) {
      ++calls;
      in_call.Close();
      // Holds the call open so that the cancel surely lands while op is running.
      release.Wait();
      EXPECT_TRUE(c.IsDone());
    }));
    returned.Close();
  });
  ASSERT_TRUE(in_call.WaitFor(kDeadline));
  cancel();
  // This cannot race: op is still blocked on release, so Run cannot have returned.
  EXPECT_FALSE(returned.Closed());
  release.Close();
  ASSERT_TRUE(returned.WaitFor(kDeadline));
  EXPECT_EQ(calls, 1);
}

TEST(PeriodicTest, PausesAreMeasuredOnTheGivenClock) {
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<int> calls = 0;
  std::jthread loop([&, ctx = ctx] {
    EXPECT_TRUE(periodic::Run(
                    ctx, 1h, 24h,
                    [&](const base::Context&) {
                      ++calls;
                      // The next pause must still be 24 hours; a fixed rate would leave only 23
                      // after this hour.
                      clock.Advance(1h);  // a call that takes an hour
                    },
                    clock)
                    .has_value());
  });
  // The loop must be asleep before the clock moves, or the advance could come before the pause it
  // is meant to end.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(clock.Sleeps().back(), 1h);
  EXPECT_EQ(calls, 0);
  clock.Advance(1h);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(calls, 1);
  // The pause starts when the call ends.
  EXPECT_EQ(clock.Sleeps().back(), 24h);
  cancel();
  // After the join no further call is possible, so the last count is final.
  loop.join();
  EXPECT_EQ(calls, 1);
}

TEST(PeriodicTest, EndedContextMeansNoCall) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // With a zero delay the first call is due at once, yet the ended context must win; with an hour,
  // Run must return without waiting it out.
  for (base::Duration first : {base::Duration(0), base::Duration(1h)}) {
    int calls = 0;
    EXPECT_TRUE(periodic::Run(ctx, first, 1ms, [&](const base::Context&) { ++calls; }));
    EXPECT_EQ(calls, 0);
  }
}

}  // namespace
}  // namespace vorn::periodic
