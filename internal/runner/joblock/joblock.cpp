#include "internal/runner/joblock/joblock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <memory>
#include <mutex>

#include "internal/base/event.h"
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

// The probes of this process, by lock file: how many are under way and the
// event closed when the last of them has ended.
class Probes {
 public:
  static Probes& Get() {
    static Probes probes;
    return probes;
  }

  void Begin(const std::string& key) {
    std::lock_guard lock(mu_);
    Entry& e = entries_[key];
    if (e.count++ == 0) e.done = base::Event();
  }

  void End(const std::string& key) {
    std::lock_guard lock(mu_);
    ++ended_;
    auto it = entries_.find(key);
    if (it == entries_.end() || --it->second.count > 0) return;
    it->second.done.Close();
    entries_.erase(it);
  }

  // How many probes, of any lock, have ended so far.
  uint64_t Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

  // The event of the probes under way on key, or nullopt when none is.
  std::optional<base::Event> Pending(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second.done;
  }

 private:
  struct Entry {
    int count = 0;
    base::Event done;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
  uint64_t ended_ = 0;                    // guarded by mu_
};

std::string ProbeKey(const std::string& dir, std::string_view job_id) { return dir + "/" + std::string(job_id); }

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

base::Result<Release> Locks::TryProbe(std::string_view job_id) const {
  const std::string key = ProbeKey(dir, job_id);
  Probes::Get().Begin(key);
  auto release = TryLock(job_id);
  if (!release) {
    Probes::Get().End(key);
    return release;
  }
  // Once per probe, however often the caller releases it.
  auto ended = std::make_shared<std::once_flag>();
  return Release([key, ended, inner = std::move(*release)] {
    std::call_once(*ended, [&] {
      inner();
      Probes::Get().End(key);
    });
  });
}

base::Result<Release> Locks::LockWaitingForProbes(const base::Context& ctx, std::string_view job_id) const {
  const std::string key = ProbeKey(dir, job_id);
  while (true) {
    // A probe that held the lock during the try may have ended before we
    // look for it: any probe ending since then means trying again.
    const uint64_t ended = Probes::Get().Ended();
    auto release = TryLock(job_id);
    if (release || !base::Is(release.error(), ErrJobInUse())) return release;
    std::optional<base::Event> probe = Probes::Get().Pending(key);
    if (!probe) {
      if (Probes::Get().Ended() != ended) continue;
      return release;
    }
    const base::Event events[] = {*probe, ctx.Done()};
    if (base::WaitAny(events) == 1) return base::Fail(ctx.Err().error());
  }
}

}  // namespace vorn::joblock
