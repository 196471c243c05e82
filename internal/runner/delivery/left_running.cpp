#include "internal/runner/delivery/left_running.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "internal/runner/sysload/tables.h"

namespace vorn::delivery {
namespace {

constexpr base::Duration kPoll = std::chrono::milliseconds(100);

// How far a probed start may lie outside the recorded moments: a second of
// the probe without /proc, a second of /proc's boot time, and a clock step.
constexpr base::Duration kStartSlack = std::chrono::seconds(2);

// An entry's contents are two numbers; anything longer is not one.
constexpr size_t kEntryMax = 64;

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

std::optional<int64_t> Number(std::string_view text) {
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The entry of file name in folder, read without following a link.
std::optional<StartedGit> ReadEntry(int folder, const char* name) {
  const std::optional<int64_t> pid = Number(name);
  if (!pid || *pid <= 1) return std::nullopt;
  const int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[kEntryMax];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0 || static_cast<size_t>(n) == sizeof buf) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(n));
  if (text.ends_with('\n')) text.remove_suffix(1);
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::optional<int64_t> before = Number(text.substr(0, blank));
  const std::optional<int64_t> after = Number(text.substr(blank + 1));
  if (!before || !after || *after < *before) return std::nullopt;
  return StartedGit{
      .pid = *pid, .not_before = base::Time::FromUnixNano(*before), .not_after = base::Time::FromUnixNano(*after)};
}

// Those of gits that run now with their recorded start.
std::vector<StartedGit> StillRunning(const sysload::StartReader& starts, const std::vector<StartedGit>& gits) {
  if (gits.empty()) return {};
  std::vector<int64_t> pids;
  for (const StartedGit& git : gits) pids.push_back(git.pid);
  const std::map<int64_t, base::Time> now = starts(pids);
  std::vector<StartedGit> running;
  for (const StartedGit& git : gits) {
    const auto it = now.find(git.pid);
    if (it != now.end() && SameStart(git, it->second)) running.push_back(git);
  }
  return running;
}

// Waits up to grace for gits to go; those still running.
std::vector<StartedGit> AwaitGone(const base::Context& ctx, const sysload::StartReader& starts,
                                  std::vector<StartedGit> gits, base::Duration grace) {
  const auto until = std::chrono::steady_clock::now() + grace;
  while (!gits.empty()) {
    gits = StillRunning(starts, gits);
    if (gits.empty() || std::chrono::steady_clock::now() >= until) break;
    if (!base::SystemClock().Sleep(ctx, kPoll)) break;
  }
  return gits;
}

}  // namespace

GitRecord::GitRecord(std::string folder) : folder_(std::move(folder)) { ::mkdir(folder_.c_str(), 0700); }

void GitRecord::Started(int64_t pid, base::Time not_before, base::Time not_after) {
  const std::string path = fmt::format("{}/{}", folder_, pid);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = fmt::format("{} {}\n", not_before.UnixNano(), not_after.UnixNano());
  const ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
  // Half an entry names no start; without one the git is waited for.
  if (n != static_cast<ssize_t>(line.size())) ::unlink(path.c_str());
}

void GitRecord::Ended(int64_t pid) { ::unlink(fmt::format("{}/{}", folder_, pid).c_str()); }

std::vector<StartedGit> TakeRecorded(const std::string& folder) {
  std::vector<StartedGit> taken;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return taken;
  const int fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (std::optional<StartedGit> git = ReadEntry(fd, entry->d_name)) taken.push_back(*git);
    ::unlinkat(fd, entry->d_name, 0);
  }
  ::closedir(dir);
  std::sort(taken.begin(), taken.end(), [](const StartedGit& a, const StartedGit& b) { return a.pid < b.pid; });
  return taken;
}

bool SameStart(const StartedGit& git, base::Time start) {
  return !start.Before(git.not_before.Add(-kStartSlack)) && !start.After(git.not_after.Add(kStartSlack));
}

std::vector<int64_t> EndRecorded(const base::Context& ctx, const std::vector<StartedGit>& left, const EndProbes& probes,
                                 base::Duration grace) {
  const std::vector<StartedGit> running = StillRunning(probes.starts, left);
  for (const StartedGit& git : running) probes.signal(git.pid, SIGTERM);
  std::vector<StartedGit> stayed = AwaitGone(ctx, probes.starts, running, grace);
  // Asked afresh, so that an id an ended git left to a new process is never
  // killed.
  stayed = StillRunning(probes.starts, stayed);
  for (const StartedGit& git : stayed) probes.signal(git.pid, SIGKILL);
  (void)AwaitGone(ctx, probes.starts, stayed, grace);
  std::vector<int64_t> pids;
  for (const StartedGit& git : running) pids.push_back(git.pid);
  return pids;
}

std::vector<int64_t> EndRecorded(const base::Context& ctx, const std::vector<StartedGit>& left, base::Duration grace) {
  const EndProbes probes{.starts = sysload::DefaultStarts(),
                         .signal = [](int64_t pid, int sig) { ::kill(static_cast<pid_t>(pid), sig); }};
  return EndRecorded(ctx, left, probes, grace);
}

std::vector<int64_t> EndRecordedGroups(const base::Context& ctx, const std::vector<StartedGit>& left,
                                       base::Duration grace) {
  const EndProbes probes{.starts = sysload::DefaultStarts(), .signal = [](int64_t pid, int sig) {
                           // The leader gone, its group may not be: the
                           // leader's own id is tried when the group is.
                           if (::kill(-static_cast<pid_t>(pid), sig) != 0) ::kill(static_cast<pid_t>(pid), sig);
                         }};
  return EndRecorded(ctx, left, probes, grace);
}

std::vector<int64_t> FindGits(const sysload::Sample& sample, const sysload::CwdReader& cwds, const Self& self,
                              const std::vector<std::string>& folders) {
  std::map<int64_t, int64_t> parents;
  for (const sysload::Proc& p : sample.procs) parents[p.pid] = p.ppid;
  std::vector<int64_t> asked;
  for (const sysload::Proc& p : sample.procs) {
    if (p.uid != self.uid || !sysload::IsGit(p) || FromSelf(p.pid, self.pid, parents)) continue;
    asked.push_back(p.pid);
  }
  std::vector<int64_t> found;
  if (asked.empty()) return found;
  for (const auto& [pid, cwd] : cwds(asked)) {
    if (InAny(cwd, folders)) found.push_back(pid);
  }
  std::sort(found.begin(), found.end());
  return found;
}

base::Result<std::vector<int64_t>> GitsWorkingIn(const std::vector<std::string>& folders) {
  VORN_ASSIGN_OR_RETURN(const sysload::Sample sample, sysload::DefaultReader()());
  return FindGits(sample, sysload::DefaultCwds(), {.pid = ::getpid(), .uid = ::getuid()}, folders);
}

}  // namespace vorn::delivery
