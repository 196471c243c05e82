// What an earlier runner left running in a job's folders. The runner's git
// runs in the runner's own process group, so a git running when the runner
// was killed lives on, in a group whose leader has ended, and may still hold
// a lock of the job's git folders: removing that lock under it lets two gits
// write the same file. Such a git is ended before a lock counts as stale.
//
// Only that git is ever ended. Every other program in a job's folders (a
// service the agent started with nohup, the owner's dev server, anything
// started after this runner) is the owner's or the session's, even when its
// group's leader has ended too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/runner/sysload/probes.h"

namespace vorn::delivery {

// The running runner as the selection needs it.
struct Self {
  int64_t pid = 0;
  uint32_t uid = 0;
};

// The probes the selection asks, only about the processes the sample
// leaves in question. A start is compared only with self's start from the
// same call.
struct LeftProbes {
  sysload::CwdReader cwds;
  sysload::StartReader starts;
};

// The gits of this user working in a job's folders, apart from this
// runner's own (itself and its descendants), each list ascending.
struct GitsInFolders {
  // The git an earlier runner left: git or one of its helpers
  // (sysload::IsGit), started before this runner, in a process group whose
  // leader has ended.
  std::vector<int64_t> left;
  // Every other git there: the owner's, or one whose group a live leader
  // still holds, which may be an earlier runner's that this one cannot tell
  // from the owner's. Never ended; a lock may be theirs.
  std::vector<int64_t> others;
};

// The gits of sample working in folders (real paths).
GitsInFolders FindGits(const sysload::Sample& sample, const LeftProbes& probes, const Self& self,
                       const std::vector<std::string>& folders);

// Ends the left gits of FindGits on this machine: SIGTERM first (git
// removes its own locks then), SIGKILL to those still in folders after
// grace, and waits up to grace again for them to go. Returns what it found;
// fails when the processes cannot be listed.
base::Result<GitsInFolders> EndLeftRunning(const base::Context& ctx, const std::vector<std::string>& folders,
                                           base::Duration grace);

// The gits other than this runner's own working in folders now, whatever
// started them; fails when the processes cannot be listed.
base::Result<std::vector<int64_t>> GitsWorkingIn(const std::vector<std::string>& folders);

}  // namespace vorn::delivery
