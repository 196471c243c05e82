/*
 * Checks the catalog with discover functions that return prepared lists, so no agent program runs.
 * The merge and the comparison are tested directly on hand-built lists, and the refresh through
 * what it returns and which list it leaves stored. The loop test is the only one with a second
 * thread; it counts calls under a mutex and waits for them on a condition variable.
 */
#include "internal/runner/catalog/catalog.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace vorn::catalog {
namespace {

using namespace std::chrono_literals;
using protocol::Agent;
using protocol::AgentUsage;
using protocol::UsageWindow;

base::Time At(int64_t sec) { return base::Time::FromUnixNano(sec * 1'000'000'000); }

AgentUsage GoodUsage(std::string plan, double used, int64_t fetched) {
  return AgentUsage{.plan = std::move(plan),
                    .windows = std::vector<UsageWindow>{{.label = "5h", .used_percent = used}},
                    .fetched_at = At(fetched)};
}

// Carries no windows, and its fetch time of 99 differs from the good ones, so a merge that kept
// the failed fetch's time would show up in the comparison.
AgentUsage FailedUsage(std::string error) {
  return AgentUsage{.fetched_at = At(99), .error = std::move(error), .needs_login = true};
}

TEST(CatalogTest, RefreshStoresOnlyChanges) {
  Agents next;
  Catalog catalog([&](const base::Context&) { return next; });
  // Nothing discovered equals the initial empty list, so even the first refresh reports no change.
  EXPECT_FALSE(catalog.Refresh(base::Background()));
  EXPECT_TRUE(catalog.Snapshot()->empty());

  next = {Agent{.name = "claude", .models = std::vector<std::string>{"opus"}}};
  EXPECT_TRUE(catalog.Refresh(base::Background()));
  auto stored = catalog.Snapshot();
  EXPECT_EQ(*stored, next);

  EXPECT_FALSE(catalog.Refresh(base::Background()));
  // Compares the pointers, not the contents: an equal result must not replace the stored object.
  EXPECT_EQ(catalog.Snapshot(), stored) << "an unchanged refresh keeps the same list";

  next[0].models = std::vector<std::string>{};
  EXPECT_TRUE(catalog.Refresh(base::Background())) << "an empty list differs from an absent one";
}

TEST(CatalogTest, SameComparesEveryField) {
  const Agents base_list = {Agent{.name = "claude", .usage = GoodUsage("max", 10, 1)}};
  EXPECT_TRUE(Same({}, {}));
  EXPECT_TRUE(Same(base_list, base_list));
  Agents refetched = base_list;
  // Only the fetch time moves, from 1 to 2, and that alone must make the lists differ.
  refetched[0].usage->fetched_at = At(2);
  EXPECT_FALSE(Same(base_list, refetched));
  Agents no_models = base_list;
  no_models[0].models = std::vector<std::string>{};
  EXPECT_FALSE(Same(base_list, no_models));
  EXPECT_FALSE(Same(base_list, {}));
}

TEST(CatalogTest, KeepLastGoodShowsTheLastKnownLimitsWithTheNewError) {
  const Agents stored = {
      Agent{.name = "claude", .usage = GoodUsage("pro", 10, 1)},
      Agent{.name = "claude", .usage = GoodUsage("max", 20, 2)},  // the last one wins
      Agent{.name = "codex", .usage = GoodUsage("plus", 30, 3)},
  };
  // An error together with windows does not count as failed, so the stored "plus" entry for codex
  // must not replace this "team" usage.
  AgentUsage both = GoodUsage("team", 50, 5);
  both.error = "partial";
  const Agents fresh = {
      Agent{.name = "codex", .usage = both},                          // error with windows: as it is
      Agent{.name = "claude", .usage = FailedUsage("rate limited")},  // failed: keeps the old limits
      Agent{.name = "cursor", .usage = FailedUsage("no login")},      // nothing good before
      Agent{.name = "echo"},
  };

  Agents got = KeepLastGood(stored, fresh);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], fresh[0]);
  // Plan, windows and fetch time 2 come from the second stored claude entry; the error and the
  // login flag come from the failed fetch.
  AgentUsage want = GoodUsage("max", 20, 2);
  want.error = "rate limited";
  want.needs_login = true;
  EXPECT_EQ(got[1].usage, want);
  EXPECT_EQ(got[2], fresh[2]);
  EXPECT_EQ(got[3], fresh[3]);
}

TEST(CatalogTest, RunRefreshesEveryIntervalUntilCancelled) {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  Catalog catalog([&](const base::Context&) {
    std::lock_guard lock(mu);
    ++calls;
    cv.notify_all();
    // The version follows the call count, so each pass yields a list that differs from the stored
    // one.
    return Agents{Agent{.name = "echo", .version = std::to_string(calls)}};
  });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread loop([&, ctx] { catalog.Run(ctx, 1ms); });
  {
    // The wait releases mu while it sleeps, which lets the discover function take it and count up
    // to three.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, testutil::kDrivenWait, [&] { return calls >= 3; }));
  }
  cancel();
  // Once the loop has ended, no refresh can still be storing a list when the snapshot is read.
  loop.join();
  EXPECT_EQ(catalog.Snapshot()->size(), 1u);
}

}  // namespace
}  // namespace vorn::catalog
