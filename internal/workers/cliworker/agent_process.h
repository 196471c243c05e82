// One agent program run for one turn: a supervised child in its own process
// group, with its own environment, read line by line, stopped when the turn
// is cancelled or when the program falls silent.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vorn::cliworker {

// Longest output line kept, on either stream; longer lines are skipped.
inline constexpr size_t kMaxAgentLine = 8 * 1024 * 1024;

// The error of a run that the silence watch stopped: "the agent printed
// nothing for too long and was stopped".
const base::Error& ErrSilent();

struct AgentRun {
  // Each complete non-empty standard-output line, in order, on the task
  // that reads the output; the run's emitter calls are made from here.
  std::function<void(std::string_view line)> on_line;
  // Lines (of either stream) for which this answers true do not count as
  // output for the silence watch; absent: every line counts.
  std::function<bool(std::string_view line)> idle_line;
  // A standard-output line over kMaxAgentLine was skipped.
  std::function<void()> on_dropped;
  std::string program;  // a name looked up on PATH, or a path
  std::vector<std::string> args;
  std::string dir;
  // Written to standard input; "" gives the null device.
  std::string stdin_text;
  // Extra NAME=value entries (see AgentEnv).
  std::vector<std::string> env;
  // The silence limit, asked again on every tick of the watch; 0 or less
  // when asked at the start means no watch, later only no limit this tick.
  std::function<base::Duration()> stall_after;
  // Called with the process id (which is also its group id) once started.
  std::function<void(pid_t pid)> on_start;
  // Called once the program has exited and its group was killed.
  std::function<void()> on_exit;
  // SIGTERM, then SIGKILL after this long, when cancelled or silent.
  base::Duration kill_grace = std::chrono::seconds(5);
};

struct AgentExit {
  // The last 20 non-blank standard-error lines, trimmed, joined by line
  // feeds, with the project's secrets redacted. A backtrace's frames and
  // the notes about RUST_BACKTRACE are left out, so the error line that
  // came before them stays the last line.
  std::string stderr_tail;
  // ctx's error when ctx ended; ErrSilent() when the silence watch stopped
  // the program; otherwise the exit status ("exit status 1") or nothing. A
  // start failure is returned as it is, with an empty tail.
  base::Status status;
};

// Runs the program to its end. The child's extra environment is, in order:
// the GitHub account bound to dir, the project secrets ctx carries, then
// run.env; it inherits the runner's environment without the relay's
// settings and the runner's own variables. What the program leaves running
// in its group is killed when it exits; descendants holding the output
// pipes open are cut off a second later.
AgentExit RunAgentProcess(const base::Context& ctx, const AgentRun& run);

// The child's environment: inherited without RUNNER_NO_BROWSER, the
// variables beginning QUORVANE_ or VORN_, and those the extra entries name
// again; then the extra entries, the last of a name winning.
std::vector<std::string> AgentEnv(const std::vector<std::string>& inherited, const std::vector<std::string>& extra);

}  // namespace vorn::cliworker
