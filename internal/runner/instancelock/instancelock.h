// One runner per home folder: an advisory whole-file lock (flock) on the file
// vorn.lock inside the folder. The operating system drops the lock when the
// file is closed or the process ends, so a crashed runner never leaves a
// stale lock behind. The file's content is never read or written.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vorn::instancelock {

// "another vorn is already running as this machine"
const base::Error& ErrAlreadyRunning();

// A held lock; move-only. Release() (or destruction) unlocks and closes.
class Lock {
 public:
  Lock() = default;
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { Release(); }

  bool Held() const { return fd_ >= 0; }
  void Release();

 private:
  friend base::Result<Lock> TryAcquire(const std::string& folder);
  explicit Lock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creates folder (mode 0700, with parents) and vorn.lock in it (mode 0600)
// when missing, and locks the file without waiting. Fails with
// ErrAlreadyRunning() when another holder has it; with the folder or open
// error as it is; with "lock <folder>: <cause>" when flock fails otherwise.
base::Result<Lock> TryAcquire(const std::string& folder);

// Whether a runner holds the lock of folder now, tested without taking it
// for longer than the test. A missing lock file is not held (no runner ever
// started there, and a runner makes the file before it locks). An error when
// the file is there but cannot be opened or tested.
base::Result<bool> Held(const std::string& folder);

// The pause between attempts while another runner holds the lock.
inline constexpr std::chrono::seconds kRetryInterval{5};

// TryAcquire, retried every retry_interval while the lock is held by another.
// on_wait (when given) is called once, the first time the lock is found held.
// Ends with ctx's error when ctx ends while waiting; any other failure of
// TryAcquire is returned at once.
base::Result<Lock> Wait(const base::Context& ctx, const std::string& folder,
                        const std::function<void()>& on_wait = nullptr,
                        base::Duration retry_interval = kRetryInterval);

}  // namespace vorn::instancelock
