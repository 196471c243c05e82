/*
 * Guards a folder with a non-blocking flock on its vorn.lock file, so that one runner at a time
 * works there. TryAcquire makes a single attempt and hands the open descriptor to a Lock, which
 * owns it from then on. Wait repeats that attempt with pauses, and Held probes with a shared lock
 * it drops at once. The ErrAlreadyRunning sentinel sets a busy lock apart from real failures, and
 * Wait retries on nothing else.
 */
#include "internal/runner/instancelock/instancelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/files.h"

namespace vorn::instancelock {

const base::Error& ErrAlreadyRunning() {
  static const base::Error err = base::Error::Sentinel("another vorn is already running as this machine");
  return err;
}

// The source is left at -1, so its destructor does not close the descriptor that now belongs to
// the new Lock.
Lock::Lock(Lock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Lock::Release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

base::Result<Lock> TryAcquire(const std::string& folder) {
  if (auto st = base::MkdirAll(folder, 0700); !st) return base::Fail(st.error());
  const std::string path = folder + "/vorn.lock";
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::ErrnoError(errno, "open", path));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return base::Fail(ErrAlreadyRunning());
    return base::Fail(base::Error::WithDetail(fmt::format("lock {}: {}", folder, std::strerror(err)), base::SysErrno{err}));
  }
  return Lock(fd);
}

base::Result<bool> Held(const std::string& folder) {
  const std::string path = folder + "/vorn.lock";
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENOENT) return false;
  if (fd < 0) return base::Fail(base::ErrnoError(errno, "open", path));
  // A shared lock conflicts only with a runner's exclusive one.
  int rc;
  do {
    rc = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);  // drops the shared lock when it was taken
  if (rc == 0) return false;
  if (err == EWOULDBLOCK) return true;
  return base::Fail(base::ErrnoError(err, "lock", path));
}

base::Result<Lock> Wait(const base::Context& ctx, const std::string& folder, const std::function<void()>& on_wait,
                        base::Duration retry_interval) {
  bool told = false;
  for (;;) {
    auto lock = TryAcquire(folder);
    if (lock || !base::Is(lock.error(), ErrAlreadyRunning())) return lock;
    if (!told) {
      told = true;
      if (on_wait) on_wait();
    }
    // The context is looked at only after a failed attempt, so a context that has already ended
    // still gets one try and one on_wait call.
    if (ctx.Done().WaitFor(retry_interval)) return base::Fail(ctx.Err().error());
  }
}

}  // namespace vorn::instancelock
