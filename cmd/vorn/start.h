// `vorn start`: the runner. It reads its flags, credentials, pairing and
// settings, waits for the instance lock, opens the durable stores, builds
// every service in a fixed order, runs the named loops in one supervised
// group and the relay session last, and stops in order (at most 10 s) when
// interrupted, when a loop fails or when the relay session ends.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/vorn/dispatch.h"
#include "cmd/vorn/loops.h"
#include "cmd/vorn/services.h"
#include "cmd/vorn/startconfig.h"
#include "cmd/vorn/workers.h"
#include "internal/base/time.h"
#include "internal/runner/connection/connection.h"

namespace vorn::cmd {

// How long the stop waits for the loops before it gives up on them.
inline constexpr base::Duration kStopGrace = std::chrono::seconds(10);

// Everything `vorn start` takes from outside: the job engine, the optional
// services, and what tests shorten or replace.
struct StartOptions {
  // The job engine, built at its place in the start order. Without one, jobs
  // and commands that arrive are logged and left stored.
  EngineFactory engine;
  Services services;
  // Readiness checks; without them the runner reports no readiness.
  readiness::Check readiness_check;
  // Installs the runner's own skill for the agents (a failure only warns).
  std::function<base::Status()> install_skills;

  // How the worker registry looks at the machine; nullopt: the machine.
  std::optional<WorkerEnv> workers;
  connection::Timing timing;
  base::Duration stop_grace = kStopGrace;
  // How long an agent still running after a stop that gave up on its loops
  // gets between SIGTERM and SIGKILL.
  base::Duration agent_stop_grace = std::chrono::seconds(2);
  base::Duration lock_retry = std::chrono::seconds(5);
  // The pause of the settings watcher; zero: 3 s.
  base::Duration config_every{0};
  // The loops "sweep", "auto-merge", "pull-requests" and "autoupdate".
  LoopTiming sweep_loop = kSweepLoop;
  LoopTiming auto_merge_loop = kAutoMergeLoop;
  LoopTiming pr_watch_loop = kPRWatchLoop;
  LoopTiming auto_update_loop = kAutoUpdateLoop;
  // The load monitor's sampling ("load"); the session sends its snapshot
  // on timing.load_tick.
  LoopTiming load_loop = kLoadLoop;
  // A merged job's clean-up grace in place of its project's; zero: the
  // project's.
  base::Duration post_merge_grace{0};
  // The engine's pauses between reads of a request just marked ready and
  // between merge attempts GitHub is still checking; zero: the engine's own.
  base::Duration ready_check{0};
  base::Duration merge_recheck{0};
  // The longest wait for a git lock a running git may hold ("git-lock");
  // zero: the engine's own.
  base::Duration git_lock_wait{0};
  // The pause between tries of the writes held for a full disk ("held").
  base::Duration held_retry = heldwrites::kHeldRetryEvery;
  EnvLookup env = LookupProcessEnv;
  // Ends the process after a stored command under the fault switch.
  std::function<void()> fault_exit = ExitFaultInjected;
  // Where log records go; null: standard error.
  base::Logger::Sink log_sink;
};

// The options this build runs with: the engine and services wired in.
StartOptions DefaultStartOptions();

// Runs the runner until it stops; the error ends the command with status 1.
// Puts ~/.local/bin first on this process's PATH, so what machine set-up
// installs there is found; nothing when the home is unknown.
void IncludeUserBin();

base::Status RunStart(const base::Context& ctx, Args args, const StartOptions& options);

// The "start" row's handler: RunStart with DefaultStartOptions.
CommandResult CmdStart(const base::Context& ctx, Args args);

// -- Pieces of the start, exposed for tests ------------------------------------

// The relay hello's capability names, in their fixed order.
std::vector<std::string> Capabilities(bool paired, bool self_updater);

// Whether a job's worktree is in use (by a program or a preview), from the
// load monitor's folder answer (nullopt, or one sampled more than 30 s
// before now, counts as in use) and the previews (absent: in use).
bool WorktreeInUse(const std::string& job_id, const std::optional<sysload::FolderUse>& folders,
                   const std::function<std::optional<protocol::RunnerPreviews>()>& previews, base::Time now);

}  // namespace vorn::cmd
