// Job locks: keep two actors (a job run, `vorn open`, the worktree manager,
// a watchdog check) from working on one job at the same time, across
// processes. Each lock is an advisory whole-file lock (flock) on an empty
// file named by the job id with ".lock"; the file is never deleted, and the
// system drops the lock when the holder releases it or exits.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vorn::joblock {

// "job is in use by another runner process"
const base::Error& ErrJobInUse();

// Gives up the lock. Call it once when done; calling it again does nothing,
// and dropping every copy of it without a call releases the lock as well.
using Release = std::function<void()>;

// A plain value; copies use the same folder.
struct Locks {
  std::string dir;  // the lock folder

  // Takes the job's lock without waiting. Two calls for one id exclude each
  // other whether they come from two processes or from one, since each call
  // opens the file anew. Fails with ErrJobInUse() when another holds it, and
  // with "invalid job id for folder lock" (touching nothing) for a bad id.
  base::Result<Release> TryLock(std::string_view job_id) const;

  // TryLock on behalf of a probe by the runner itself (the folder catalog
  // looks at every job's lock for a moment on each refresh). The probe is
  // announced before the lock is tried and withdrawn after it is released,
  // so that a run of this process that meets it waits instead of failing.
  base::Result<Release> TryProbe(std::string_view job_id) const;

  // TryLock for work that must not fail because of this runner's own probe:
  // while a probe of this process holds or tries the lock, waits for it to
  // end (or for ctx, whose error is then returned) and tries again. A lock
  // held by anything else (another run, a terminal, another process) still
  // fails at once with ErrJobInUse().
  base::Result<Release> LockWaitingForProbes(const base::Context& ctx, std::string_view job_id) const;
};

}  // namespace vorn::joblock
