#include "internal/runner/joblock/joblock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace vorn::joblock {
namespace {

using testutil::TempDir;

void ExpectInUse(const base::Result<Release>& got) {
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrJobInUse()));
  EXPECT_EQ(got.error().Message(), "job is in use by another runner process");
}

TEST(JobLockTest, TwoHoldersInOneProcessExcludeEachOther) {
  TempDir tmp;
  Locks locks{.dir = (tmp.path() / "locks").string()};
  auto first = locks.TryLock("job_a");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "locks" / "job_a.lock"));
  ExpectInUse(locks.TryLock("job_a"));
  auto other = locks.TryLock("job_b");
  ASSERT_TRUE(other) << "locks of other jobs are independent";

  (*first)();
  (*first)();  // a second call is harmless
  auto again = locks.TryLock("job_a");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "locks" / "job_a.lock")) << "the file stays";
}

TEST(JobLockTest, DroppingTheReleaseOperationReleases) {
  TempDir tmp;
  Locks locks{.dir = tmp.str()};
  {
    auto held = locks.TryLock("job_a");
    ASSERT_TRUE(held);
  }
  EXPECT_TRUE(locks.TryLock("job_a"));
}

TEST(JobLockTest, BadIdsFailAndCreateNothing) {
  TempDir tmp;
  Locks locks{.dir = (tmp.path() / "locks").string()};
  for (const char* id : {"job/../x", "../job_a", "job_a/..", "job_A", "job-a", "job_", ""}) {
    auto got = locks.TryLock(id);
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error().Message(), "invalid job id for folder lock");
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// Another process holds the lock: this one is refused until the holder dies.
TEST(JobLockTest, AnotherProcessHoldsTheLockUntilItDies) {
  TempDir tmp;
  Locks locks{.dir = tmp.str()};
  // The child keeps its lock open until it dies.
  testutil::HoldingChild child([&] {
    static auto held = locks.TryLock("job_a");
    return held.has_value();
  });
  ASSERT_TRUE(child.took());

  ExpectInUse(locks.TryLock("job_a"));

  child.KillAndReap();
  auto got = locks.TryLock("job_a");
  ASSERT_TRUE(got) << got.error().Message();
}

// The runner's own probe of a job's lock never makes a run fail: the run
// waits for it. Anything else holding the lock still refuses the run.
TEST(JobLockTest, RunsWaitForTheRunnersOwnProbeOnly) {
  TempDir tmp;
  Locks locks{tmp.str()};
  auto probe = locks.TryProbe("job_a");
  ASSERT_TRUE(probe) << probe.error().Message();
  ExpectInUse(locks.TryLock("job_a"));

  // Still held when the run gives up: it waited rather than failing.
  auto [short_ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(50));
  auto timed_out = locks.LockWaitingForProbes(short_ctx, "job_a");
  cancel();
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(base::Is(timed_out.error(), base::DeadlineExceeded()));

  std::jthread releaser([release = *probe] { release(); });
  auto run = locks.LockWaitingForProbes(base::Background(), "job_a");
  ASSERT_TRUE(run) << run.error().Message();
  releaser.join();
  // The probe's second release is harmless and does not free the run's lock.
  (*probe)();
  ExpectInUse(locks.TryProbe("job_a"));
  (*run)();

  auto held = locks.TryLock("job_b");
  ASSERT_TRUE(held);
  ExpectInUse(locks.LockWaitingForProbes(base::Background(), "job_b"));
  // A probe that finds the lock taken withdraws at once.
  ExpectInUse(locks.TryProbe("job_b"));
  ExpectInUse(locks.LockWaitingForProbes(base::Background(), "job_b"));
}

// The folder catalog probes every job's lock while runs take theirs: a run
// whose try meets a probe that lets go before the run looks for it tries
// again instead of reporting the job as open elsewhere.
TEST(JobLockTest, ARunNeverFailsOnAProbeThatJustLetGo) {
  TempDir tmp;
  Locks locks{tmp.str()};
  std::atomic<bool> stop{false};
  auto probing = [&] {
    while (!stop.load()) {
      if (auto probe = locks.TryProbe("job_a")) (*probe)();
    }
  };
  std::jthread p1(probing);
  std::jthread p2(probing);
  std::jthread p3(probing);
  int refused = 0;
  for (int i = 0; i < 5000; ++i) {
    auto run = locks.LockWaitingForProbes(base::Background(), "job_a");
    if (!run) {
      ++refused;
      continue;
    }
    (*run)();
  }
  stop = true;
  EXPECT_EQ(refused, 0);
}

}  // namespace
}  // namespace vorn::joblock
