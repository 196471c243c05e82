/*
 * Checks that a lock excludes other holders, inside one process and across two, and that it ends
 * on release or when its process dies. Contention within the process works because each
 * TryLockFile call opens the file anew. The cross-process case uses two pipes to order the steps
 * of parent and child.
 */
#include "internal/base/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace vorn::base {
namespace {

using testutil::TempDir;

TEST(FileLockTest, SecondHolderIsRefusedUntilRelease) {
  TempDir tmp;
  auto path = tmp.path() / "vorn.lock";
  auto first = TryLockFile(path);
  ASSERT_TRUE(first) << first.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = TryLockFile(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), LockHeld())) << second.error().Message();

  FileLock moved = std::move(*first);
  EXPECT_FALSE(first->Held());
  EXPECT_TRUE(moved.Held());
  EXPECT_FALSE(TryLockFile(path));
  moved.Release();
  EXPECT_FALSE(moved.Held());
  // The temporary result gives the lock up again at the end of this statement.
  EXPECT_TRUE(TryLockFile(path));
}

TEST(FileLockTest, LockOfAnotherProcessEndsWhenItDies) {
  TempDir tmp;
  auto path = tmp.path() / "job.lock";
  int ready[2];
  int hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    // Opened after the fork, so the lock belongs to the child alone and no parent descriptor keeps
    // it alive.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    char c;
    (void)!::read(hold[0], &c, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char ok = 0;
  // Blocks until the child has tried to take the lock, so the attempt below cannot run too early.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  auto held = TryLockFile(path);
  ASSERT_FALSE(held);
  EXPECT_TRUE(Is(held.error(), LockHeld()));

  ::close(hold[1]);
  int status;
  // Once the child is reaped its descriptors are closed, so the lock must be free.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  EXPECT_TRUE(TryLockFile(path));
}

TEST(FileLockTest, BlockingLockWaitsForReleaseOrContext) {
  TempDir tmp;
  auto path = tmp.path() / "vorn.lock";
  auto holder = TryLockFile(path);
  ASSERT_TRUE(holder);

  auto [short_ctx, cancel_short] = WithTimeout(Background(), std::chrono::milliseconds(50));
  // Attempts fall at about 0, 10 and 30 ms; the context then ends during the 40 ms pause.
  auto timed_out = LockFile(short_ctx, path);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(Is(timed_out.error(), DeadlineExceeded())) << timed_out.error().Message();
  cancel_short();

  Event acquired;
  std::jthread waiter([&] {
    auto lock = LockFile(Background(), path);
    EXPECT_TRUE(lock);
    acquired.Close();
  });
  holder->Release();
  EXPECT_TRUE(acquired.WaitFor(std::chrono::seconds(60)));
}

}  // namespace
}  // namespace vorn::base
