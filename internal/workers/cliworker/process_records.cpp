/*
 * Keeps a small file for each running agent, so that a later runner can stop agents that an
 * earlier one left behind. Started writes the job's record, Ended removes it, and KillLeftovers
 * goes through what remains in the folder. KillLeftovers must run before this runner starts its
 * agents: it treats each record it finds as a leftover and would stop live ones too. With an empty
 * folder name, Started and Ended do nothing.
 */
#include "internal/workers/cliworker/process_records.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/process.h"

namespace vorn::cliworker {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSuffix = ".pid";
constexpr auto kProbeEvery = std::chrono::milliseconds(50);
constexpr auto kPsLimit = std::chrono::seconds(10);

// Splits at runs of white space and returns views into s; blank input gives an empty list.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < s.size()) {
    at = s.find_first_not_of(" \t\r\n\v\f", at);
    if (at == std::string_view::npos) break;
    size_t end = s.find_first_of(" \t\r\n\v\f", at);
    if (end == std::string_view::npos) end = s.size();
    out.push_back(s.substr(at, end - at));
    at = end;
  }
  return out;
}

// The process still leads its group and runs the recorded program; else
// its id may have been reused by something unrelated.
bool LeadsGroupRunning(const ProcessRecord& rec) {
  // Also covers a process that no longer exists: getpgid then returns -1, which is not a recorded
  // id.
  if (::getpgid(rec.pid) != rec.pid) return false;
  base::ProcessSpec spec;
  // The equals sign after "command" gives the column an empty heading, so ps prints just the
  // command line.
  spec.argv = {"ps", "-o", "command=", "-p", std::to_string(rec.pid)};
  spec.own_process_group = false;
  spec.timeout = kPsLimit;
  spec.kill_grace = base::Duration::zero();
  auto r = base::RunProcess(base::Background(), spec);
  // Searches the whole command line because the record holds the bare file name, while ps may show
  // a full path or an interpreter in front of it.
  return r && r->Success() && r->stdout_data.find(rec.program) != std::string::npos;
}

// SIGTERM to the group, probes every 50 ms until it is gone, SIGKILL once
// the grace period has passed.
void StopGroup(pid_t pgid, base::Duration grace) {
  ::kill(-pgid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    // Signal 0 delivers nothing and only tests for existence. ESRCH means that no process of the
    // group is left; other errors do not count as gone.
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return;
    std::this_thread::sleep_for(kProbeEvery);
  }
  ::kill(-pgid, SIGKILL);
}

}  // namespace

// "4321 agent\n" gives process 4321 and "agent"; a missing or additional field gives nothing.
std::optional<ProcessRecord> ParseProcessRecord(std::string_view content) {
  const auto fields = Fields(content);
  if (fields.size() != 2) return std::nullopt;
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), pid);
  // The end check refuses "4321x". Ids of 1 and below are refused because StopGroup negates the
  // id: kill with -1 would signal every process the runner may reach, and with 0 the runner's own
  // group. The upper bound keeps the cast to pid_t exact.
  if (ec != std::errc() || end != fields[0].data() + fields[0].size() || pid <= 1 || pid > INT32_MAX) {
    return std::nullopt;
  }
  return ProcessRecord{static_cast<pid_t>(pid), std::string(fields[1])};
}

void ProcessRecords::Started(const std::string& job_id, pid_t pid, const std::string& program) const {
  if (dir_.empty()) return;
  // A folder that cannot be made is not reported; the agent runs on without a record.
  if (!base::MkdirAll(dir_, 0700)) return;
  const std::string name = fs::path(program).filename().string();
  // Replaced whole, since the load monitor and a starting runner read the
  // folder at any time. Not synced: the agents do not outlive the machine.
  (void)base::WriteFileAtomic(fs::path(dir_) / (job_id + std::string(kSuffix)), fmt::format("{} {}\n", pid, name),
                              {.mode = 0600, .sync_file = false, .sync_dir = false});
}

void ProcessRecords::Ended(const std::string& job_id) const {
  if (dir_.empty()) return;
  std::error_code ec;
  // The error code is ignored, so a record that is already gone is fine.
  fs::remove(fs::path(dir_) / (job_id + std::string(kSuffix)), ec);
}

std::vector<std::string> ProcessRecords::KillLeftovers() const {
  std::vector<std::string> stopped;
  std::vector<fs::path> records;
  std::error_code ec;
  // A folder that is missing sets ec, which ends the loop at once and leaves nothing to stop.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    // Paths are gathered first because the next loop deletes files, which should not happen while
    // the folder is being iterated.
    if (it->path().filename().string().ends_with(kSuffix)) records.push_back(it->path());
  }
  std::ranges::sort(records);
  for (const fs::path& file : records) {
    auto content = base::ReadFile(file);
    // Removed before the checks, so that an unreadable or outdated record is not met again at the
    // next start.
    fs::remove(file, ec);
    if (!content) continue;
    auto rec = ParseProcessRecord(*content);
    if (!rec || !LeadsGroupRunning(*rec)) continue;
    // Groups are stopped one after another, so the call can take up to the grace period for each
    // of them.
    StopGroup(rec->pid, stop_grace_);
    const std::string name = file.filename().string();
    // The job id is the file name without its suffix: "job-7.pid" gives "job-7".
    stopped.push_back(name.substr(0, name.size() - kSuffix.size()));
  }
  return stopped;
}

}  // namespace vorn::cliworker
