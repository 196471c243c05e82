// vorn watchdog: configure a project's scheduled check, run it now, show its
// status, and ask the relay for a repair job when a check finds a breakage.
#pragma once

#include <string>
#include <string_view>

#include "cmd/vorn/dispatch.h"
#include "internal/base/context.h"
#include "internal/base/record.h"
#include "internal/protocol/job.h"
#include "internal/runner/credentials/credentials.h"
#include "internal/runner/watchdog/watchdog.h"

namespace vorn::cmd {

// The "watchdog" row's handler, with the arguments after "watchdog".
CommandResult CmdWatchdog(const base::Context& ctx, Args args);
CommandResult CmdWatchdogRepair(const base::Context& ctx, Args args);
CommandResult CmdWatchdogRepairStatus(const base::Context& ctx, Args args);

// The Manager the commands and the runner share: status files in
// <home>/watchdogs, runner.json read afresh, and the project's watchdog
// secrets fetched from the relay with the machine's credentials (and chat
// key, on a paired machine) on every run. No logger and no change signal.
watchdog::Manager WatchdogManager(const credentials::Credentials& creds);

// Asks the relay for a repair job of the project and returns the job it
// made, checked against the project and this machine.
base::Result<protocol::Job> RequestWatchdogRepair(const base::Context& ctx, const std::string& project,
                                                  const std::string& key, const std::string& agent,
                                                  const credentials::Credentials& creds, const std::string& prompt);

// How a project's latest repair job is doing, from the job journal.
struct RepairProgress {
  std::string job_id;
  std::string repo;
  std::string status;
  std::string work_state;
  std::string pr_url;
  std::string last_action;
  std::string last_action_stage;
};
VORN_RECORD(RepairProgress, ALWAYS(job_id), ALWAYS(repo), ALWAYS(status), ALWAYS(work_state), OMIT_EMPTY(pr_url),
            OMIT_EMPTY(last_action), OMIT_EMPTY(last_action_stage));

base::Result<RepairProgress> ReadRepairProgress(const base::Context& ctx, const std::string& jobs_dir,
                                                const std::string& project, const std::string& job_id);

// The address when it is a plain pull request address on GitHub's web host
// (https, no user, query or fragment, /owner/repo/pull/N), else "".
std::string SafeRepairPR(std::string_view address);

}  // namespace vorn::cmd
