/*
 * Drives the service with fake checks to show that each run replaces the report and notifies, and
 * that the loop runs at once and ends on cancellation.
 */
#include "internal/runner/readiness/readiness.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace vorn::readiness {
namespace {

using namespace std::chrono_literals;

protocol::Readiness Report(int64_t sec) {
  return protocol::Readiness{.checked_at = base::Time::FromUnixNano(sec * 1'000'000'000),
                             .checks = std::vector<protocol::Check>{{.id = "git", .status = "ok"}}};
}

TEST(ReadinessTest, RunNowStoresTheReportAndAlwaysNotifies) {
  int64_t runs = 0;
  int notified = 0;
  // The run count becomes the report's time, so Report(1) and Report(2) differ and Get shows which
  // run it holds.
  Service service([&](const base::Context&) { return Report(++runs); }, [&] { ++notified; });
  EXPECT_EQ(service.Get(), std::nullopt);

  service.RunNow(base::Background());
  EXPECT_EQ(service.Get(), Report(1));
  service.RunNow(base::Background());
  EXPECT_EQ(service.Get(), Report(2));
  EXPECT_EQ(notified, 2) << "unchanged checks notify too";
}

TEST(ReadinessTest, RunChecksAtOnceAndStopsWithTheContext) {
  base::Event ran;
  std::atomic<int> runs = 0;
  Service service(
      [&](const base::Context&) {
        ++runs;
        ran.Close();
        return Report(1);
      },
      nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Starts as a failure, so the last expectations hold only if Run really returned and assigned a
  // success.
  base::Status result = base::Failf("not returned");
  std::jthread loop([&, ctx] { result = service.Run(ctx); });  // the 10-minute period
  ASSERT_TRUE(ran.WaitFor(testutil::kDrivenWait));
  cancel();
  // result is a plain variable written by the loop thread; the join orders that write before the
  // read below.
  loop.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(service.Get());
}

}  // namespace
}  // namespace vorn::readiness
