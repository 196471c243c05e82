/*
 * Runs a shell command for each project that has a watchdog configured, at that project's
 * interval, and keeps the outcomes in small JSON files. Pass walks the projects and RunProject
 * handles one of them under a lock, saving a "running" status before the command and the result
 * after it. Snapshot reads the same files back, with any repair reference, to build a catalog. The
 * files are the shared state between runs, and the settings are loaded anew for each pass, run and
 * snapshot.
 */
#include "internal/runner/watchdog/watchdog.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/regex.h"
#include "internal/ghauth/bind.h"
#include "internal/ghauth/gh.h"
#include "internal/periodic/periodic.h"
#include "internal/projectsecrets/secrets.h"
#include "internal/projectsecrets/validate.h"
#include "internal/runner/joblock/joblock.h"

namespace vorn::watchdog {
namespace {

using protocol::WatchdogRun;

// Key gives a fixed-length hex name, so a slash in a project name cannot lead into another folder.
// The different endings keep a project's status and repair files apart.
std::string StatusName(const std::string& project) { return Key(project) + ".json"; }
std::string RepairName(const std::string& project) { return Key(project) + ".repair.json"; }

// A status file with the zero times and no history: what a project that
// never ran has.
base::Result<Status> ReadStatusOrEmpty(const Manager& m, const std::string& project) {
  auto status = m.ReadStatus(project);
  // Just a missing file counts as empty. An unreadable or damaged one is passed on as an error,
  // and RunProject then stops instead of writing over the history.
  if (!status && base::IsNotExist(status.error())) return Status{};
  return status;
}

template <class T>
base::Result<std::string> Indented(const T& value) {
  VORN_ASSIGN_OR_RETURN(std::string text, base::ToJSONIndent(value, "  "));
  return text + "\n";
}

// Eight random bytes give 16 hex digits. They go into the temporary file's name so that two
// writers do not share one; if the random source fails, the clock's nanoseconds stand in.
std::string RandomSuffix() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::to_string(base::Now().UnixNano());
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// The history a new run starts from: the file's recent runs as they are, or
// the file's one finished run when an older file kept no history.
std::vector<WatchdogRun> History(const Status& s) {
  // A run that was started but never finished is not carried over: it enters recent when it ends,
  // and the fallback below asks for both times.
  if (!s.recent.empty()) return s.recent;
  if (!s.started_at.IsZero() && !s.finished_at.IsZero()) return {RunRecord(s)};
  return {};
}

// The outcome of the run's secrets and command, before the context is asked.
// The result word of a run and, for a failure, why: the status file keeps
// only the word, the run's error names the cause too.
struct RunOutcome {
  std::string result;
  std::string cause;
};

// Gives a word for each way the run can end by itself. RunProject replaces it when the context has
// ended, because a stopped run shows up here as a failed command or failed secrets.
RunOutcome Outcome(const Manager& m, const base::Context& run_ctx, const std::string& folder,
                   const std::string& command, const std::string& project) {
  const std::string unavailable(protocol::kWatchdogSecretsUnavailable);
  // An unset hook is a failure and not an empty set of secrets, so the command does not run
  // without values it may need.
  if (!m.secrets) return {unavailable, "this runner cannot fetch project secrets"};
  auto secrets = m.secrets(run_ctx, project);
  if (!secrets) return {unavailable, secrets.error().Message()};
  const base::Status st =
      m.execute ? m.execute(run_ctx, folder, command, *secrets) : Shell(run_ctx, folder, command, *secrets);
  if (st) return {std::string(protocol::kWatchdogPassed), ""};
  return {std::string(protocol::kWatchdogCommandFailed), st.error().Message()};
}

// The catalog item of one allowlisted project.
protocol::ProjectWatchdog Item(const Manager& m, const localconfig::Config& config, const std::string& project) {
  protocol::ProjectWatchdog item{.repo = project, .recent = std::vector<WatchdogRun>{}};
  std::string invalid, status_error, repair_error;
  if (auto settings = config.SettingsFor(project).watchdog) {
    item.configured = true;
    if (auto d = settings->Durations()) {
      item.every = DurationText(d->every);
      item.timeout = DurationText(d->timeout);
    } else {
      invalid = "invalid_configuration";
    }
  }
  if (auto status = m.ReadStatus(project); !status) {
    // No status file is the normal state of a project that has not run yet, so it leaves no error.
    if (!base::IsNotExist(status.error())) status_error = "status_unavailable";
  } else if (!status->started_at.IsZero()) {
    item.last = RunRecord(*status);
    const auto& recent = status->recent;
    // Leaves out the oldest entries when a file holds more than the limit; two runs too many give
    // a skip of 2.
    const size_t skip = recent.size() > kKeptRuns ? recent.size() - kKeptRuns : 0;
    for (size_t i = skip; i < recent.size(); ++i) {
      WatchdogRun run = recent[i];
      // The word comes from a file on disk, so it is narrowed to the known set before it enters
      // the catalog.
      run.result = SafeResult(run.result);
      item.recent->push_back(run);
    }
    // Covers a file with a finished run but no history, as History does for the next run. An
    // unfinished run appears in last alone.
    if (item.recent->empty() && !status->finished_at.IsZero()) item.recent->push_back(*item.last);
  }
  if (auto bytes = base::ReadFile(std::filesystem::path(m.dir) / RepairName(project)); !bytes) {
    if (!base::IsNotExist(bytes.error())) repair_error = "repair_reference_unavailable";
  } else if (auto ref = base::FromJSON<RepairReference>(*bytes); !ref || !ValidRepairJobID(ref->job_id)) {
    // A file that parses but holds a malformed id is treated like an unreadable one, so
    // repair_job_id is set to well-formed ids only.
    repair_error = "repair_reference_unavailable";
  } else {
    item.repair_job_id = ref->job_id;
  }
  // The code lower in the table wins.
  for (const std::string* e : {&invalid, &status_error, &repair_error}) {
    if (!e->empty()) item.error = *e;
  }
  return item;
}

}  // namespace

const base::Error& ErrWatchdogDisabled() {
  static const base::Error err = base::Errorf("watchdog is disabled for this project");
  return err;
}

// SHA-256 of the project name as 64 lowercase or uppercase hex digits, used for the file names
// here and for the lock name in RunProject. Changing it would cut projects off from their stored
// status and repair files.
std::string Key(std::string_view project) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(project.data()), project.size(), digest);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Returns one of the six known words or "unknown"; an empty result also gives "unknown".
std::string SafeResult(std::string_view result) {
  for (std::string_view known :
       {protocol::kWatchdogRunning, protocol::kWatchdogPassed, protocol::kWatchdogCommandFailed,
        protocol::kWatchdogTimedOut, protocol::kWatchdogCancelled, protocol::kWatchdogSecretsUnavailable}) {
    if (result == known) return std::string(result);
  }
  return "unknown";
}

WatchdogRun RunRecord(const Status& status) {
  return {.started_at = status.started_at, .finished_at = status.finished_at, .result = SafeResult(status.result)};
}

// Accepts "job_" and 16 characters from a to z and 2 to 7, 20 in all. It is asked both before a
// reference is written and after one is read.
bool ValidRepairJobID(std::string_view id) {
  static const base::Regex re = base::Regex::MustCompile("^job_[a-z2-7]{16}$");
  return re.FullMatch(id);
}

std::string DurationText(base::Duration d) { return base::FormatDuration(d); }

base::Result<Status> Manager::ReadStatus(const std::string& project) const {
  VORN_ASSIGN_OR_RETURN(std::string bytes, base::ReadFile(std::filesystem::path(dir) / StatusName(project)));
  return base::FromJSON<Status>(bytes);
}

base::Status Manager::Write(const std::string& name, std::string_view bytes) const {
  // RecordRepair can come here before any run has created the folder.
  VORN_RETURN_IF_ERROR(base::MkdirAll(dir, 0700));
  base::AtomicOptions options;
  options.mode = 0600;
  options.temp_name = ".status-" + RandomSuffix();
  // The atomic write keeps readers from seeing half a file. Without the syncs, a machine crash may
  // lose the latest write, which costs a status entry and not the project's own data.
  options.sync_file = false;
  options.sync_dir = false;
  return base::WriteFileAtomic(std::filesystem::path(dir) / name, bytes, options);
}

base::Status Manager::Save(const std::string& project, const Status& status) const {
  VORN_ASSIGN_OR_RETURN(std::string bytes, Indented(status));
  return Write(StatusName(project), bytes);
}

void Manager::Warn(std::string_view message, const std::string& project) const {
  if (log) log->Warn(message, {{"repo", project}});
}

base::Status Manager::RunOnce(const base::Context& ctx, const std::string& project) const {
  // Forcing skips the interval test alone; the lock, the settings and the configured time limit
  // apply as in a scheduled run.
  return RunProject(ctx, project, true);
}

base::Status Manager::RunProject(const base::Context& ctx, const std::string& project, bool forced) const {
  VORN_RETURN_IF_ERROR(ctx.Err());
  VORN_RETURN_IF_ERROR(base::MkdirAll(dir, 0700));
  // Does not wait for the lock: if another run of this project holds it, the call fails and Pass
  // moves on quietly. It is taken before the status is read, so the interval test and the history
  // rest on a file that no other run is changing.
  VORN_ASSIGN_OR_RETURN(joblock::Release release, (joblock::Locks{dir}.TryLock("job_" + Key(project))));
  // Releases the lock on each way out, including the early error returns below.
  struct Unlock {
    joblock::Release& release;
    ~Unlock() { release(); }
  } unlock{release};

  auto cfg = config ? config() : base::Result<localconfig::Config>(base::Failf("no settings"));
  if (!cfg) return base::Failf("could not load watchdog configuration");
  VORN_ASSIGN_OR_RETURN(std::string folder, cfg->ResolveRepo(project));
  const std::optional<localconfig::WatchdogSettings> settings = cfg->SettingsFor(project).watchdog;
  if (!settings) return base::Fail(ErrWatchdogDisabled());
  VORN_ASSIGN_OR_RETURN(localconfig::WatchdogDurations durations, settings->Durations());
  auto previous = ReadStatusOrEmpty(*this, project);
  if (!previous) return base::Failf("could not read watchdog status");
  const base::Time now = base::Now().UTC();
  // The interval counts from start to start. With every set to 10 minutes and a start at 12:00, a
  // run that ends at 12:04 is followed by one from 12:10 on, and a pass at 12:09 returns without
  // an error.
  if (!forced && !previous->started_at.IsZero() && now.Sub(previous->started_at) < durations.every) {
    return base::Ok();
  }

  Status status{.started_at = now, .result = std::string(protocol::kWatchdogRunning), .recent = History(*previous)};
  // The start must be on disk before the command runs. Otherwise each later pass would find the
  // old start time and launch the command again.
  if (!Save(project, status)) return base::Failf("could not save watchdog status; command was not started");
  if (notify) notify();

  // The limit covers fetching the secrets as well as the command itself.
  auto [run_ctx, cancel] = base::WithTimeout(ctx, durations.timeout);
  RunOutcome outcome = Outcome(*this, run_ctx, folder, settings->command, project);
  // Checked after the work, so a command that reported success is still recorded as timed out or
  // cancelled if the context ended first.
  if (const base::Status err = run_ctx.Err(); !err) {
    // The word says it all: the cause above was the run being stopped.
    outcome = {std::string(base::Is(err.error(), base::DeadlineExceeded()) ? protocol::kWatchdogTimedOut
                                                                           : protocol::kWatchdogCancelled),
               ""};
  }
  status.result = outcome.result;
  // Has to follow the Err check above: cancelling earlier would make each finished run look
  // cancelled.
  cancel();

  status.finished_at = base::Now().UTC();
  // finished_at and result must be set by now, as RunRecord copies them into the history entry.
  status.recent.push_back(RunRecord(status));
  if (status.recent.size() > kKeptRuns) {
    // New runs are added at the back, so erasing from the front drops the oldest.
    status.recent.erase(status.recent.begin(), status.recent.end() - kKeptRuns);
  }
  if (!Save(project, status)) return base::Failf("could not save watchdog result");
  if (notify) notify();
  if (status.result == protocol::kWatchdogPassed) return base::Ok();
  if (outcome.cause.empty()) return base::Failf("watchdog {}; use vorn watchdog status {}", status.result, project);
  return base::Failf("watchdog {}: {}; use vorn watchdog status {}", status.result, outcome.cause, project);
}

// Takes the projects one after another, so a long command delays those behind it. A failure is
// logged and the walk goes on to the next project.
void Manager::Pass(const base::Context& ctx) const {
  auto cfg = config ? config() : base::Result<localconfig::Config>(base::Failf("no settings"));
  if (!cfg) {
    Warn("could not load watchdog configuration", "");
    return;
  }
  for (const std::string& project : cfg->RepoNames()) {
    if (ctx.IsDone()) return;
    if (!cfg->SettingsFor(project).watchdog) continue;
    const base::Status st = RunProject(ctx, project, false);
    // A lock held by another run is no fault. The disabled error can occur although the line above
    // found settings, because RunProject loads them again and they may have changed in between.
    if (st || base::Is(st.error(), joblock::ErrJobInUse()) || base::Is(st.error(), ErrWatchdogDisabled())) continue;
    Warn("watchdog check failed; use vorn watchdog status", project);
  }
}

base::Status Manager::Run(const base::Context& ctx) const {
  // The passes work on this copy, so later changes to the Manager do not reach them and it need
  // not outlive them.
  const Manager self = *this;
  return periodic::Run(ctx, base::Duration{0}, kPassEvery, [self](const base::Context& c) { self.Pass(c); });
}

// Takes no lock, so it does not wait for a running command; such a project shows its saved
// "running" status.
protocol::WatchdogCatalog Manager::Snapshot() const {
  protocol::WatchdogCatalog catalog{.items = std::vector<protocol::ProjectWatchdog>{}};
  auto cfg = config ? config() : base::Result<localconfig::Config>(base::Failf("no settings"));
  if (!cfg) {
    catalog.error = "configuration_unavailable";
    return catalog;
  }
  for (const std::string& project : cfg->RepoNames()) catalog.items->push_back(Item(*this, *cfg, project));
  return catalog;
}

// Both the project and the id are checked before anything is written. A new reference replaces the
// previous one, and the project needs no watchdog settings for it.
base::Status Manager::RecordRepair(const std::string& project, const std::string& job_id) const {
  auto cfg = config ? config() : base::Result<localconfig::Config>(base::Failf("no settings"));
  if (!cfg) return base::Fail(cfg.error());
  VORN_RETURN_IF_ERROR(cfg->ResolveRepo(project));
  if (!ValidRepairJobID(job_id)) return base::Failf("invalid repair job id");
  VORN_ASSIGN_OR_RETURN(std::string bytes, Indented(RepairReference{job_id}));
  return Write(RepairName(project), bytes);
}

base::Status Shell(const base::Context& ctx, const std::string& folder, const std::string& command,
                   const std::map<std::string, std::string>& secrets) {
  for (const auto& [name, value] : secrets) {
    // Every entry is checked before the command starts, and one bad entry stops the run. The
    // message names neither the variable nor its value, since it can end up in the caller's error.
    if (!projectsecrets::ValidateName(name) || !projectsecrets::ValidateValue(value)) {
      return base::Failf("invalid watchdog environment");
    }
  }
  std::vector<std::string> extra;
  // An empty login adds no GH_TOKEN. Once an account is found, failing to get its token ends the
  // run instead of letting the command go on without it.
  if (const std::string login = ghauth::RepoAccount(ctx, folder); !login.empty()) {
    auto token = ghauth::Token(ctx, login);
    if (!token) return base::Failf("project GitHub account is unavailable");
    extra.push_back("GH_TOKEN=" + *token);
  }
  for (std::string& entry : projectsecrets::Environment(projectsecrets::WithValues(ctx, secrets))) {
    extra.push_back(std::move(entry));
  }
  base::ProcessSpec spec;
  // The command is one argument to sh, so pipes and "&&" in it work and nothing has to be quoted
  // here.
  spec.argv = {"sh", "-c", command};
  spec.env = base::MergeEnv(projectsecrets::StripRelayEnvironment(base::CurrentEnviron()), extra);
  spec.dir = folder;
  // Stopping the run can then reach the processes that sh started, and not just sh itself.
  spec.own_process_group = true;
  spec.kill_grace = base::Duration{0};  // SIGKILL to the group at once
  // What the command prints is not kept, so the error below can give just its exit status.
  spec.keep_output = false;
  spec.pipe_wait = std::chrono::seconds(1);
  VORN_ASSIGN_OR_RETURN(base::ProcessResult result, base::RunProcess(ctx, spec));
  if (result.Success()) return base::Ok();
  return base::Failf("{}", result.StatusText());
}

}  // namespace vorn::watchdog
