// The machine-load monitor: samples the machine every 5 s and keeps one
// judged snapshot of it (how busy the CPUs are, how much memory is free,
// what the runner and its agents use, the heaviest programs of the owner
// and the programs running inside job folders), and closes a listed program
// when the owner asks.
//
// Sample runs on one task at a time (once as the runner starts, then on the
// "load" loop); Snapshot, Folders, SetLimits and Close may be called from
// any task. The probes run outside the lock; the summary, the
// snapshot and the limits live under it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/protocol/snapshots.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/sysload/probes.h"

namespace vorn::sysload {

// The monitor's probes. read and signal are required; groups and cwds may
// be empty (no recorded agent groups; no session programs).
struct Probes {
  SampleReader read = DefaultReader();
  Signaller signal = Terminate;
  GroupReader groups;
  CwdReader cwds = DefaultCwds();
  FolderTest folders = DefaultFolderTest();
};

// Who the runner is: its process id, user id and the machine's CPU count.
struct Self {
  int64_t pid = 0;
  uint32_t uid = 0;
  int64_t cpus = 0;
  // This process, its user and the machine's logical CPUs.
  static Self Current();
};

// The job folders programs of the owner's were running in at one sample.
struct FolderUse {
  base::Time sampled_at;
  std::set<std::string> jobs;  // job ids
};

class Monitor {
 public:
  // The default probes with these recorded agent groups, for the running
  // process. worktrees is the job-worktree root (empty: no job folders).
  Monitor(GroupReader groups, localconfig::LoadLimits limits, std::string worktrees);
  Monitor(Probes probes, localconfig::LoadLimits limits, std::string worktrees, Self self,
          const base::Clock& clock = base::SystemClock());

  // Samples at once, then 5 s after each sample, until ctx ends.
  base::Status Run(const base::Context& ctx);
  // One sampling step. The first successful one only primes the counters.
  void Sample();
  // A copy of the latest summary judged against the current limits; none
  // before the second successful sample or after a failed one.
  std::optional<protocol::RunnerLoad> Snapshot() const;
  // The job folders in use at the latest sample (the session programs'
  // jobs, none left out); unlike Snapshot, ready from the first successful
  // sample on. None before it or after a failed one.
  std::optional<FolderUse> Folders() const;
  void SetLimits(localconfig::LoadLimits limits);
  // Sends SIGTERM to those of pids that this monitor listed under name a
  // moment ago and that still are that program of the owner's and none of
  // the runner's, its agents', its ancestors' or the system's. Never fails
  // as a call: problems are in the result's error.
  protocol::CloseResult Close(const std::string& name, const std::vector<int64_t>& pids);

 private:
  std::map<int64_t, std::string> SessionsOf(const sysload::Sample& s);
  base::Result<int64_t> CloseChecked(const std::string& name, const std::vector<int64_t>& pids);

  const Probes probes_;
  const std::string worktrees_;
  const Self self_;
  const base::Clock* clock_;
  // Touched only by the sampling task.
  std::optional<std::map<int64_t, std::string>> known_;
  int known_age_ = 0;

  mutable std::mutex mu_;
  localconfig::LoadLimits limits_;                   // guarded by mu_
  std::optional<sysload::Sample> prev_;              // guarded by mu_
  std::vector<double> history_;                      // guarded by mu_
  std::optional<protocol::RunnerLoad> latest_;       // guarded by mu_
  std::optional<FolderUse> folders_;                 // guarded by mu_
  bool failed_ = false;                              // guarded by mu_
  std::optional<protocol::CloseResult> last_close_;  // guarded by mu_
};

// Fills cpu_limit, memory_limit, loaded and reason of load from limits.
void Judge(protocol::RunnerLoad& load, const localconfig::LoadLimits& limits);
// Percent of the memory in use, one decimal; 0 without a total.
double MemoryUsedPercent(const protocol::RunnerLoad& load);
// The first element of folder below root, or "" when folder is not below it.
std::string JobOfDir(std::string_view root, std::string_view folder);
// "512 MB" below 1 GiB, else "1.5 GB".
std::string FormatBytes(int64_t bytes);
// One decimal, halves rounded up.
double Round1(double x);
// A name of more than 60 characters cut to 59 and "…".
std::string Shorten(std::string_view name);

}  // namespace vorn::sysload
