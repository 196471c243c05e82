#include "cmd/vorn/test_timers.h"

#include <gtest/gtest.h>

namespace vorn::cmd {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(TestTimers, ShortenOnlyTheTimersNamed) {
  StartOptions options;
  ASSERT_TRUE(ApplyTestTimers(" autoupdate=1s, merge-grace=2s,,pull-requests=200ms", options));
  EXPECT_EQ(options.auto_update_loop.first, seconds(1));
  EXPECT_EQ(options.auto_update_loop.every, seconds(1));
  EXPECT_EQ(options.post_merge_grace, seconds(2));
  EXPECT_EQ(options.pr_watch_loop.first, milliseconds(200));
  EXPECT_EQ(options.sweep_loop.first, kSweepLoop.first);
  EXPECT_EQ(options.auto_merge_loop.every, kAutoMergeLoop.every);

  ASSERT_TRUE(ApplyTestTimers("sweep=3s,auto-merge=4s,ready-check=50ms,merge-recheck=60ms", options));
  EXPECT_EQ(options.sweep_loop.every, seconds(3));
  EXPECT_EQ(options.auto_merge_loop.first, seconds(4));
  EXPECT_EQ(options.ready_check, milliseconds(50));
  EXPECT_EQ(options.merge_recheck, milliseconds(60));
  EXPECT_EQ(options.auto_update_loop.first, seconds(1));

  ASSERT_TRUE(ApplyTestTimers("load=500ms", options));
  EXPECT_EQ(options.load_loop.first, kLoadLoop.first);
  EXPECT_EQ(options.load_loop.every, milliseconds(500));
  EXPECT_EQ(options.timing.load_tick, milliseconds(500));

  ASSERT_TRUE(ApplyTestTimers("load=1ms,merge-grace=1ns", options));
  EXPECT_EQ(options.load_loop.every, kTestTimerFloor);
  EXPECT_EQ(options.timing.load_tick, kTestTimerFloor);
  EXPECT_EQ(options.post_merge_grace, kTestTimerFloor);

  ASSERT_TRUE(ApplyTestTimers("mirror=300ms,previews=100ms", options));
  EXPECT_EQ(options.timing.mirror_tick, milliseconds(300));
  EXPECT_EQ(options.timing.previews_tick, milliseconds(100));
  EXPECT_EQ(options.timing.load_tick, kTestTimerFloor);
}

TEST(TestTimers, ABadPairIsNamedAndChangesNothing) {
  struct Case {
    std::string spec, want;
  };
  for (const Case& c : std::vector<Case>{
           {"sweep=1s,swep=1s", R"(VORN_TEST_TIMERS: unknown timer "swep")"},
           {"autoupdate=1s,sweep", R"(VORN_TEST_TIMERS: "sweep" is not name=duration)"},
           {"sweep=soon", R"(VORN_TEST_TIMERS: "soon" is not a positive duration)"},
           {"sweep=0s", R"(VORN_TEST_TIMERS: "0s" is not a positive duration)"},
       }) {
    StartOptions options;
    auto st = ApplyTestTimers(c.spec, options);
    ASSERT_FALSE(st) << c.spec;
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(options.sweep_loop.first, kSweepLoop.first) << c.spec;
    EXPECT_EQ(options.auto_update_loop.first, kAutoUpdateLoop.first) << c.spec;
  }
}

}  // namespace
}  // namespace vorn::cmd
