// What an earlier runner left running in a job's folders. The runner's git
// runs in the runner's own process group, so a git running when the runner
// was killed lives on, in a group whose leader has ended, and may still hold
// a lock of the job's git folders: removing that lock under it lets two gits
// write the same file. Such a git is ended before a lock counts as stale.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/runner/sysload/probes.h"

namespace vorn::delivery {

// The processes of sample that an earlier runner left in folders (real
// paths): this user's, neither self nor one of its descendants, in a
// process group whose leader has ended, with their working folder in one of
// folders. cwds is asked only about the processes the rest leaves.
std::vector<int64_t> LeftRunning(const sysload::Sample& sample, const sysload::CwdReader& cwds, int64_t self,
                                 uint32_t uid, const std::vector<std::string>& folders);

// Ends what LeftRunning finds on this machine: SIGTERM first (git removes its
// own locks then), SIGKILL to those still in folders after grace, and waits
// up to grace again for them to go. Returns the processes it signalled;
// fails when the processes cannot be listed.
base::Result<std::vector<int64_t>> EndLeftRunning(const base::Context& ctx, const std::vector<std::string>& folders,
                                                  base::Duration grace);

}  // namespace vorn::delivery
