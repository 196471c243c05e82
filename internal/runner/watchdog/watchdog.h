// Project watchdogs: one shell command per project that the runner runs on a
// schedule in the project's folder, keeping only the outcome of each run.
//
// Everything lives in files of the status folder, named by the project key
// (the hex SHA-256 of the project name) so that no project name ever reaches
// a file name:
//   <key>.json          the latest run and the 20 latest outcomes (Status)
//   <key>.repair.json   {"job_id"}: the project's latest repair request
//   job_<key>.lock      the check lock, a job lock over the status folder
// A Manager holds nothing in memory: any number of copies may run at once,
// in one process or several, and the check lock keeps two of them from
// running one project's check at the same time.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/record.h"
#include "internal/base/time.h"
#include "internal/protocol/machine_page.h"
#include "internal/runner/localconfig/config.h"

namespace vorn::watchdog {

// How often the loop looks for due checks (from the end of one pass).
inline constexpr base::Duration kPassEvery = std::chrono::seconds(15);
// Finished runs kept in a status file.
inline constexpr size_t kKeptRuns = 20;

// "watchdog is disabled for this project"
const base::Error& ErrWatchdogDisabled();

// A project's status file. finished_at is the zero time while the run runs.
struct Status {
  base::Time started_at;
  base::Time finished_at;
  std::string result;
  std::vector<protocol::WatchdogRun> recent;  // oldest first
  bool operator==(const Status&) const = default;
};
VORN_RECORD(Status, ALWAYS(started_at), ALWAYS(finished_at), ALWAYS(result), OMIT_EMPTY(recent));

// The repair reference file.
struct RepairReference {
  std::string job_id;
};
VORN_RECORD(RepairReference, ALWAYS(job_id));

using SecretsFunc = std::function<base::Result<std::map<std::string, std::string>>(const base::Context& ctx,
                                                                                   const std::string& project)>;
using ExecuteFunc =
    std::function<base::Status(const base::Context& ctx, const std::string& folder, const std::string& command,
                               const std::map<std::string, std::string>& secrets)>;

struct Manager {
  std::string dir;  // the status folder
  // Read afresh on every use.
  std::function<base::Result<localconfig::Config>()> config;
  SecretsFunc secrets;  // absent: every run is "secrets_unavailable"
  ExecuteFunc execute;  // absent: Shell
  std::optional<base::Logger> log;
  std::function<void()> notify;  // after every status write of a run

  // The "watchdogs" loop: a pass at once, then kPassEvery after each pass
  // ends, until ctx ends (then no error).
  base::Status Run(const base::Context& ctx) const;
  // One pass: every allowlisted project's check that is due, in name order.
  void Pass(const base::Context& ctx) const;
  // One run now, due or not.
  base::Status RunOnce(const base::Context& ctx, const std::string& project) const;
  // The catalog of the console's machine page; always a value.
  protocol::WatchdogCatalog Snapshot() const;
  // The project's status file; a missing file gives the file system's "does
  // not exist" error (base::IsNotExist).
  base::Result<Status> ReadStatus(const std::string& project) const;
  // Remembers job_id as the project's latest repair job.
  base::Status RecordRepair(const std::string& project, const std::string& job_id) const;

 private:
  base::Status RunProject(const base::Context& ctx, const std::string& project, bool forced) const;
  base::Status Save(const std::string& project, const Status& status) const;
  base::Status Write(const std::string& name, std::string_view bytes) const;
  void Warn(std::string_view message, const std::string& project) const;
};

// The project's file key: 64 lower-case hex characters.
std::string Key(std::string_view project);
// The result unchanged when it is one of the six, else "unknown".
std::string SafeResult(std::string_view result);
// A status's run, its result through SafeResult.
protocol::WatchdogRun RunRecord(const Status& status);
// Whether id matches "^job_[a-z2-7]{16}$".
bool ValidRepairJobID(std::string_view id);
// Go's duration text for the catalog: 1h0m0s, 10m0s, 1m30s, 1m0.5s.
std::string DurationText(base::Duration d);

// The default Execute: `sh -c command` in folder, without standard input,
// output discarded, in a process group of its own that is killed when ctx
// ends. The environment is this process's without RELAY_ variables, then
// GH_TOKEN of the folder's bound GitHub account, then the secrets.
base::Status Shell(const base::Context& ctx, const std::string& folder, const std::string& command,
                   const std::map<std::string, std::string>& secrets);

}  // namespace vorn::watchdog
