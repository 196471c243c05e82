// vorn open: reopens a job's agent conversation interactively in the job's
// worktree, normally inside a tmux session named after the job, while
// holding the job's lock so that the runner starts no turn for it meanwhile.
#pragma once

#include <string>
#include <vector>

#include "cmd/vorn/dispatch.h"
#include "cmd/vorn/workers.h"
#include "internal/runner/localconfig/config.h"

namespace vorn::cmd {

// What `vorn open` runs.
struct OpenTarget {
  std::string job_id;
  std::string dir;                // the job's worktree
  std::string program;            // the agent's program
  std::vector<std::string> args;  // its arguments to resume the conversation
  std::vector<std::string> env;   // extra NAME=value entries; possibly none
};

// vorn open [--no-tmux] <job>.
CommandResult CmdOpen(Args args);

// The job's agent program, worktree and conversation, from the journal, the
// worktree record, the installed agents of config (as env finds them) and
// the session store. Fails for a job that continued in a chat, a missing
// worktree, and an agent that cannot be opened interactively here.
base::Result<OpenTarget> ResolveOpenTarget(const std::string& job_id, const localconfig::Config& config,
                                           const WorkerEnv& env);

// Runs program with args in dir on this process's own terminal and waits
// for it; extra entries (NAME=value) are added to this process's environment
// and win over equal names. A start failure or a non-zero exit is an error.
base::Status RunAttached(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                         const std::vector<std::string>& extra_env);

}  // namespace vorn::cmd
