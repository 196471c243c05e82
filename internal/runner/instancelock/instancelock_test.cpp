/*
 * Checks the runner lock against a real file system, with a second holder in the same process and
 * in another one. The single-process tests rely on flock treating two opens of one file as rivals,
 * so no second process is needed to see a conflict. The failure tests put a regular file or a
 * looping link in the way, and the last test kills the holding process while Wait is running.
 */
#include "internal/runner/instancelock/instancelock.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace vorn::instancelock {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits, so a folder whose st_mode is 040700 compares equal to 0700.
  return st.st_mode & 07777;
}

TEST(InstanceLockTest, CreatesFolderAndFileAndExcludesASecondHolder) {
  TempDir dir;
  const auto folder = dir.path() / "home" / "nested";
  auto first = TryAcquire(folder.string());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(folder / "vorn.lock"), 0600u);

  // flock belongs to the open file, so a second open in this process conflicts too.
  auto second = TryAcquire(folder.string());
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrAlreadyRunning()));
  EXPECT_EQ(second.error().Message(), "another vorn is already running as this machine");

  first->Release();
  // The Lock returned here is a temporary, so it is released again at the end of the statement.
  EXPECT_TRUE(TryAcquire(folder.string()));
}

TEST(InstanceLockTest, HeldTellsWhetherARunnerHoldsTheLockWithoutKeepingIt) {
  TempDir dir;
  const std::string folder = dir.str();
  auto missing = Held(folder);
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "vorn.lock"));  // looking makes nothing

  auto lock = TryAcquire(folder);
  ASSERT_TRUE(lock);
  auto held = Held(folder);
  ASSERT_TRUE(held);
  EXPECT_TRUE(*held);
  lock->Release();
  auto free = Held(folder);
  ASSERT_TRUE(free);
  EXPECT_FALSE(*free);
  EXPECT_TRUE(TryAcquire(folder));  // the test took nothing it kept

  // A lock file that cannot be opened is an error, not an answer.
  std::filesystem::remove(dir.path() / "vorn.lock");
  // The link points at itself, so open fails with ELOOP and not ENOENT; Held must report that as
  // an error instead of answering false.
  std::filesystem::create_symlink("vorn.lock", dir.path() / "vorn.lock");
  EXPECT_FALSE(Held(folder));
}

TEST(InstanceLockTest, FolderThatCannotBeMadeFails) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so the failure comes from MkdirAll,
  // before vorn.lock is opened.
  dir.Write("file", "");
  auto got = TryAcquire((dir.path() / "file" / "home").string());
  ASSERT_FALSE(got);
  EXPECT_FALSE(base::Is(got.error(), ErrAlreadyRunning()));
}

TEST(InstanceLockTest, WaitWithEndedContextReportsItAfterTellingOnce) {
  TempDir dir;
  auto held = TryAcquire(dir.str());
  ASSERT_TRUE(held);
  // The context is cancelled before Wait starts, which shows that the first attempt and the
  // on_wait call come before the context is consulted.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  int told = 0;
  auto got = Wait(ctx, dir.str(), [&] { ++told; });
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::Canceled()));
  EXPECT_EQ(told, 1);
}

TEST(InstanceLockTest, WaitReturnsOtherFailuresAtOnce) {
  TempDir dir;
  dir.Write("file", "");
  int told = 0;
  auto got = Wait(base::Background(), (dir.path() / "file").string(), [&] { ++told; });
  ASSERT_FALSE(got);
  EXPECT_EQ(told, 0);
}

// A second process holds the lock until it is killed; the waiter is told
// once, and takes the lock as soon as the holder is gone.
TEST(InstanceLockTest, WaiterTakesTheLockWhenTheOtherProcessEnds) {
  TempDir dir;
  testutil::HoldingChild child([&] {
    // Being static, the Lock outlives the lambda, so the child still holds the descriptor after it
    // has reported success.
    static auto lock = TryAcquire(dir.str());
    return lock.has_value();
  });
  ASSERT_TRUE(child.took());

  auto busy = TryAcquire(dir.str());
  ASSERT_FALSE(busy);
  EXPECT_TRUE(base::Is(busy.error(), ErrAlreadyRunning()));

  std::atomic<int> told = 0;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), testutil::kDrivenWait);
  auto got = Wait(
      ctx, dir.str(),
      [&] {
        ++told;
        // Killing the holder inside on_wait fixes the order of events: the first attempt finds the
        // lock held, and a later one, 5 ms or more afterwards, can take it.
        child.KillAndReap();
      },
      5ms);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->Held());
  EXPECT_EQ(told, 1);
}

}  // namespace
}  // namespace vorn::instancelock
