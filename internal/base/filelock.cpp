/*
 * Takes exclusive flock locks and ties each to a descriptor owned by one FileLock. TryLockFile
 * makes a single attempt; LockFile repeats it until it succeeds, fails for a reason other than
 * contention, or the context ends. A descriptor of -1 means nothing is held, which keeps a
 * moved-from or released object from closing it again.
 */
#include "internal/base/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace vorn::base {

const Error& LockHeld() {
  static const Error err = Error::Sentinel("file is locked by another process");
  return err;
}

FileLock::~FileLock() { Release(); }

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

void FileLock::Release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

Result<FileLock> TryLockFile(const std::filesystem::path& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Wrap(ErrnoError(errno, "open", path.string()), "lock {}", path.string()));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return Fail(Wrap(LockHeld(), "lock {}", path.string()));
    return Fail(ErrnoError(err, "lock", path.string()));
  }
  return FileLock(fd, path);
}

Result<FileLock> LockFile(const Context& ctx, const std::filesystem::path& path, mode_t mode) {
  // flock(2) cannot be interrupted by a context, so poll with a short, growing
  // pause; the holder is another process whose release we cannot observe.
  auto pause = std::chrono::milliseconds(10);
  for (;;) {
    auto lock = TryLockFile(path, mode);
    if (lock || !Is(lock.error(), LockHeld())) return lock;
    // Waiting on Done() lets cancellation cut a pause short. The pauses run 10, 20, 40, 80, 160
    // and then 200 ms, and an attempt always comes before the first context check.
    if (ctx.Done().WaitFor(pause)) return Fail(Wrap(ctx.Err().error(), "lock {}", path.string()));
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
}

}  // namespace vorn::base
