#include "internal/runner/delivery/left_running.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string_view>

#include "internal/runner/sysload/tables.h"

namespace vorn::delivery {
namespace {

constexpr base::Duration kPoll = std::chrono::milliseconds(100);

bool Inside(std::string_view path, std::string_view folder) {
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

bool InAny(const std::string& path, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    if (Inside(path, folder)) return true;
  }
  return false;
}

// Whether pid is self or descends from it, following parents (at most as
// many steps as there are processes, which a loop of parents cannot outlast).
bool FromSelf(int64_t pid, int64_t self, const std::map<int64_t, int64_t>& parents) {
  for (size_t step = 0; step <= parents.size() && pid > 1; step++) {
    if (pid == self) return true;
    auto it = parents.find(pid);
    if (it == parents.end()) return false;
    pid = it->second;
  }
  return false;
}

// The processes of pids still working in folders.
std::vector<int64_t> StillIn(const sysload::CwdReader& cwds, const std::vector<int64_t>& pids,
                             const std::vector<std::string>& folders) {
  std::vector<int64_t> still;
  for (const auto& [pid, cwd] : cwds(pids)) {
    if (InAny(cwd, folders)) still.push_back(pid);
  }
  return still;
}

// Waits up to grace for pids to leave folders; those still there.
std::vector<int64_t> AwaitGone(const base::Context& ctx, const sysload::CwdReader& cwds, std::vector<int64_t> pids,
                               const std::vector<std::string>& folders, base::Duration grace) {
  const auto until = std::chrono::steady_clock::now() + grace;
  while (!pids.empty()) {
    pids = StillIn(cwds, pids, folders);
    if (pids.empty() || std::chrono::steady_clock::now() >= until) break;
    if (!base::SystemClock().Sleep(ctx, kPoll)) break;
  }
  return pids;
}

// This machine's probes.
LeftProbes MachineProbes() { return {.cwds = sysload::DefaultCwds(), .starts = sysload::DefaultStarts()}; }

Self ThisProcess() { return {.pid = ::getpid(), .uid = ::getuid()}; }

}  // namespace

GitsInFolders FindGits(const sysload::Sample& sample, const LeftProbes& probes, const Self& self,
                       const std::vector<std::string>& folders) {
  std::map<int64_t, int64_t> parents, groups;
  for (const sysload::Proc& p : sample.procs) {
    parents[p.pid] = p.ppid;
    groups[p.pid] = p.pgid;
  }
  std::vector<int64_t> asked;
  for (const sysload::Proc& p : sample.procs) {
    if (p.uid != self.uid || !sysload::IsGit(p) || FromSelf(p.pid, self.pid, parents)) continue;
    asked.push_back(p.pid);
  }
  if (asked.empty()) return {};
  GitsInFolders found;
  std::vector<int64_t> orphaned;  // in a group whose leader has ended
  for (int64_t pid : StillIn(probes.cwds, asked, folders)) {
    const int64_t group = groups[pid];
    (group > 1 && !groups.contains(group) ? orphaned : found.others).push_back(pid);
  }
  if (orphaned.empty()) return found;
  std::vector<int64_t> timed = orphaned;
  timed.push_back(self.pid);
  const std::map<int64_t, base::Time> starts = probes.starts(timed);
  // Without this runner's own start nothing is known to be older than it.
  const auto own = starts.find(self.pid);
  for (int64_t pid : orphaned) {
    const auto it = starts.find(pid);
    const bool older = it != starts.end() && own != starts.end() && it->second.Before(own->second);
    (older ? found.left : found.others).push_back(pid);
  }
  std::sort(found.others.begin(), found.others.end());
  return found;
}

base::Result<GitsInFolders> EndLeftRunning(const base::Context& ctx, const std::vector<std::string>& folders,
                                           base::Duration grace) {
  const LeftProbes probes = MachineProbes();
  VORN_ASSIGN_OR_RETURN(const sysload::Sample sample, sysload::DefaultReader()());
  const GitsInFolders found = FindGits(sample, probes, ThisProcess(), folders);
  for (int64_t pid : found.left) ::kill(static_cast<pid_t>(pid), SIGTERM);
  std::vector<int64_t> stayed = AwaitGone(ctx, probes.cwds, found.left, folders, grace);
  if (stayed.empty()) return found;
  // Looked at afresh, so that an id an ended git left to a new process is
  // never killed.
  VORN_ASSIGN_OR_RETURN(const sysload::Sample again, sysload::DefaultReader()());
  const std::vector<int64_t> still = FindGits(again, probes, ThisProcess(), folders).left;
  std::erase_if(stayed, [&](int64_t pid) { return std::find(still.begin(), still.end(), pid) == still.end(); });
  for (int64_t pid : stayed) ::kill(static_cast<pid_t>(pid), SIGKILL);
  (void)AwaitGone(ctx, probes.cwds, stayed, folders, grace);
  return found;
}

base::Result<std::vector<int64_t>> GitsWorkingIn(const std::vector<std::string>& folders) {
  VORN_ASSIGN_OR_RETURN(const sysload::Sample sample, sysload::DefaultReader()());
  GitsInFolders found = FindGits(sample, MachineProbes(), ThisProcess(), folders);
  found.others.insert(found.others.end(), found.left.begin(), found.left.end());
  return found.others;
}

}  // namespace vorn::delivery
