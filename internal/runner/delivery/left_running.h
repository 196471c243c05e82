// The gits a runner started and the gits at work in a job's folders.
//
// The runner's git runs in the runner's own process group, so a git running
// when the runner was killed lives on and may still hold a lock of a job's
// git folders. The runner keeps a record of every git it starts while that
// git runs (GitRecord, told by gitx); the next runner takes what the killed
// one left there and ends exactly those gits, still alive with the start
// the record names. No other process is ever ended: a git the record does
// not name (the owner's, one a tool or the agent's session started, a
// program merely called git) is only waited for while it may hold a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/gitx/gitx.h"
#include "internal/runner/checks/checks.h"
#include "internal/runner/sysload/probes.h"

namespace vorn::delivery {

// One git a runner started: its process id and the moments between which
// it started.
struct StartedGit {
  int64_t pid = 0;
  base::Time not_before;
  base::Time not_after;
};

// The record kept in a folder of the home: one file per running git, named
// by its process id and holding the two moments in nanoseconds since the
// epoch. A file is written when its git has started and removed once the
// git has been reaped; nothing is flushed to disk (a killed process's
// writes stay, and a machine that went down took its gits with it), so a
// git costs the record two small file operations. A file that cannot be
// written leaves that git unrecorded: it is then waited for, never ended.
//
// The check commands the runner starts are kept the same way, in a folder
// of their own: a command leads its own process group, which is what is
// ended (EndRecordedGroups).
class GitRecord final : public base::StartedProcesses {
 public:
  explicit GitRecord(std::string folder);
  void Started(int64_t pid, base::Time not_before, base::Time not_after) override;
  void Ended(int64_t pid) override;

 private:
  std::string folder_;
};

// Takes what an earlier runner left in folder: reads every entry and removes
// it. Entries that do not parse are removed and skipped. To be called once,
// before this runner's own gits are recorded there.
std::vector<StartedGit> TakeRecorded(const std::string& folder);

// Whether a process whose start the start probe read as start is the
// recorded git: the probe's precision (a second without /proc) and the
// clock's steps allow a little either way, within which a process id is
// never handed out twice.
bool SameStart(const StartedGit& git, base::Time start);

// The probes EndRecorded uses; replaceable.
struct EndProbes {
  sysload::StartReader starts;
  std::function<void(int64_t pid, int sig)> signal;
};

// Ends the recorded gits that still run with their recorded start: SIGTERM
// (git removes its own locks then), SIGKILL to those still running after
// grace, and waits up to grace again for them to go, the probe asked
// afresh before each signal. Returns the ids of those it found running.
std::vector<int64_t> EndRecorded(const base::Context& ctx, const std::vector<StartedGit>& left, const EndProbes& probes,
                                 base::Duration grace);
// With this machine's probes.
std::vector<int64_t> EndRecorded(const base::Context& ctx, const std::vector<StartedGit>& left, base::Duration grace);

// Ends the recorded check commands that still run with their recorded
// start as EndRecorded does, each with its whole process group (the
// command's shell and what it started).
std::vector<int64_t> EndRecordedGroups(const base::Context& ctx, const std::vector<StartedGit>& left,
                                       base::Duration grace);

// The runner as FindGits needs it.
struct Self {
  int64_t pid = 0;
  uint32_t uid = 0;
};

// The gits of self's user in sample (sysload::IsGit) working in folders
// (real paths) by cwds, apart from self and its descendants; ascending.
std::vector<int64_t> FindGits(const sysload::Sample& sample, const sysload::CwdReader& cwds, const Self& self,
                              const std::vector<std::string>& folders);

// The gits other than this runner's own working in folders now, whatever
// started them; fails when the processes cannot be listed.
base::Result<std::vector<int64_t>> GitsWorkingIn(const std::vector<std::string>& folders);

}  // namespace vorn::delivery
