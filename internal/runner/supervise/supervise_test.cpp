#include "internal/runner/supervise/supervise.h"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

namespace vorn::supervise {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

constexpr auto kLong = 10s;  // a deadline no passing test comes near

// A task that returns status once its context ends.
Task UntilDone(base::Status status = base::Ok()) {
  return [status](const base::Context& ctx) {
    ctx.Done().Wait();
    return status;
  };
}

// A task that ignores its context and returns only when released.
Task UntilReleased(base::Event release, std::shared_ptr<std::atomic<bool>> finished = nullptr) {
  return [release, finished](const base::Context&) {
    release.Wait();
    if (finished) finished->store(true);
    return base::Ok();
  };
}

TEST(SuperviseTest, TasksThatAllSucceedEndTheWaitAndCancelTheGroup) {
  auto [group, ctx] = New(base::Background());
  std::atomic<int> ran = 0;
  for (const char* name : {"a", "b", "a"}) {
    group.Go(name, [&ran](const base::Context&) {
      ++ran;
      return base::Ok();
    });
  }
  auto r = group.Wait(kLong);
  EXPECT_TRUE(r.still_running.empty());
  EXPECT_TRUE(r.status);
  EXPECT_EQ(ran, 3);
  EXPECT_TRUE(ctx.IsDone());
}

TEST(SuperviseTest, FirstErrorStopsEveryTaskAndLaterErrorsAreDropped) {
  auto [group, ctx] = New(base::Background());
  group.Go("loop", UntilDone(base::Fail(base::Error("later failure"))));
  group.Go("other", UntilDone());
  group.Go("bad", [](const base::Context&) { return base::Fail(base::Error("boom")); });
  auto r = group.Wait(kLong);
  EXPECT_TRUE(r.still_running.empty());
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "boom");
  ASSERT_FALSE(ctx.Cause());
  EXPECT_EQ(ctx.Cause().error().Message(), "boom");
}

TEST(SuperviseTest, StopOrParentEndGivesTasksTheGrace) {
  for (bool by_parent : {false, true}) {
    auto [parent, cancel_parent] = base::WithCancel(base::Background());
    auto [group, ctx] = New(parent);
    group.Go("quiet", UntilDone());
    group.Go("loud", UntilDone(base::Fail(base::Error("stopped badly"))));
    if (by_parent) {
      cancel_parent();
    } else {
      group.Stop();
    }
    auto r = group.Wait(kLong);
    EXPECT_TRUE(r.still_running.empty());
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().Message(), "stopped badly");
  }
}

TEST(SuperviseTest, GraceRunsOutWithStuckTasksNamedOnceAndLeftRunning) {
  base::Event release;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    auto [group, ctx] = New(base::Background());
    group.Go("zeta", UntilReleased(release, finished));
    group.Go("alpha", UntilReleased(release));
    group.Go("alpha", UntilReleased(release));
    group.Go("polite", UntilDone());
    group.Stop();
    // The stuck tasks make this wait last the whole grace; it must still be
    // long enough for "polite" to return on a loaded machine under a
    // sanitizer (20 ms was not).
    auto r = group.Wait(1s);
    EXPECT_EQ(r.still_running, (Names{"alpha", "zeta"}));
    EXPECT_TRUE(r.status);
    EXPECT_FALSE(finished->load());
    // Leaving the scope must not wait for the stuck tasks.
  }
  release.Close();
}

TEST(SuperviseTest, DestroyingTheGroupStopsAndJoinsItsTasks) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    auto [group, ctx] = New(base::Background());
    group.Go("loop", [finished](const base::Context& c) {
      c.Done().Wait();
      finished->store(true);
      return base::Ok();
    });
  }
  EXPECT_TRUE(finished->load());
}

}  // namespace
}  // namespace vorn::supervise
