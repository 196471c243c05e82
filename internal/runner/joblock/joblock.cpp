#include "internal/runner/joblock/joblock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>

#include "internal/base/files.h"
#include "internal/runner/journal/journal.h"

namespace vorn::joblock {
namespace {

// The open, locked file. Closing it drops the lock.
class Held {
 public:
  explicit Held(int fd) : fd_(fd) {}
  ~Held() { Unlock(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  void Unlock() {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  std::mutex mu_;
  int fd_;
};

}  // namespace

const base::Error& ErrJobInUse() {
  static const base::Error err = base::Error::Sentinel("job is in use by another runner process");
  return err;
}

base::Result<Release> Locks::TryLock(std::string_view job_id) const {
  if (!journal::ValidJobID(job_id)) return base::Failf("invalid job id for folder lock");
  if (auto st = base::MkdirAll(dir, 0700); !st) return base::Fail(st.error());
  const std::string path = (std::filesystem::path(dir) / (std::string(job_id) + ".lock")).string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError(errno, "open", path));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return base::Fail(ErrJobInUse());
    return base::Fail(base::Wrap(base::ErrnoError(err, "flock", path), "lock {}", job_id));
  }
  auto held = std::make_shared<Held>(fd);
  return Release([held] { held->Unlock(); });
}

}  // namespace vorn::joblock
