// Checks on the machine: before a pull request goes to review, the project's
// CI commands run in the job's worktree and their outcome is posted on the
// pushed commit as the commit status "vorn/checks". Failed checks keep the
// pull request a draft; a machine that cannot run them says why in a log
// line and leaves the decision to the pull request's own CI.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/runner/checks/checks.h"
#include "internal/runner/executor/engine_fwd.h"
#include "internal/runner/publish/records.h"

namespace vorn::delivery {

// The project's CI commands: its own ci list when set; else "make ci" when
// the Makefile has a ci target (an assignment such as "ci := x" is none);
// else none.
std::vector<std::string> MachineCICommands(const std::vector<std::string>& project_ci, std::string_view makefile);

// The output of the first failed command that printed anything, as a
// failure text ends with it (OutputTail of its output); empty when none
// printed.
std::string OutputTail(const checks::Report& report);

// Runs the project's CI commands in worktree and posts their outcome on the
// commit the remote job branch holds. Fails only when the run was stopped
// (the context's error) or a command failed.
base::Status CheckOnMachine(executor::Executor& e, const base::Context& ctx, const std::string& project,
                            const std::string& worktree, executor::TurnEmitter& emit, const publish::Request& req);

}  // namespace vorn::delivery
