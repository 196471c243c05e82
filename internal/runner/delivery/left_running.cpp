#include "internal/runner/delivery/left_running.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string_view>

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

}  // namespace

std::vector<int64_t> LeftRunning(const sysload::Sample& sample, const sysload::CwdReader& cwds, int64_t self,
                                 uint32_t uid, const std::vector<std::string>& folders) {
  std::map<int64_t, int64_t> parents;
  std::set<int64_t> alive;
  for (const sysload::Proc& p : sample.procs) {
    parents[p.pid] = p.ppid;
    alive.insert(p.pid);
  }
  std::vector<int64_t> asked;
  for (const sysload::Proc& p : sample.procs) {
    if (p.uid != uid || p.pgid <= 1 || alive.contains(p.pgid) || FromSelf(p.pid, self, parents)) continue;
    asked.push_back(p.pid);
  }
  if (asked.empty()) return {};
  return StillIn(cwds, asked, folders);
}

base::Result<std::vector<int64_t>> EndLeftRunning(const base::Context& ctx, const std::vector<std::string>& folders,
                                                  base::Duration grace) {
  const sysload::CwdReader cwds = sysload::DefaultCwds();
  VORN_ASSIGN_OR_RETURN(const sysload::Sample sample, sysload::DefaultReader()());
  const std::vector<int64_t> left = LeftRunning(sample, cwds, ::getpid(), ::getuid(), folders);
  for (int64_t pid : left) ::kill(static_cast<pid_t>(pid), SIGTERM);
  const std::vector<int64_t> stayed = AwaitGone(ctx, cwds, left, folders, grace);
  for (int64_t pid : stayed) ::kill(static_cast<pid_t>(pid), SIGKILL);
  (void)AwaitGone(ctx, cwds, stayed, folders, grace);
  return left;
}

}  // namespace vorn::delivery
