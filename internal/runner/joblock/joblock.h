// Job locks: keep two actors (a job run, `vorn open`, the worktree manager,
// a watchdog check) from working on one job at the same time, across
// processes. Each lock is an advisory whole-file lock (flock) on an empty
// file named by the job id with ".lock"; the file is never deleted, and the
// system drops the lock when the holder releases it or exits.
#pragma once

#include <functional>
#include <string>
#include <string_view>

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
};

}  // namespace vorn::joblock
