// The command and prompt steps of a project's own pipeline: filling the step
// variables, expanding and policing each command, running command steps
// through the check runner and wording their failures, and building the
// prompt of a phase's follow-up turn.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/plugins/placeholders.h"
#include "internal/protocol/plugin_records.h"
#include "internal/runner/checks/checks.h"
#include "internal/runner/publish/records.h"
#include "internal/workers/emitter.h"

namespace vorn::delivery {

// The step variables of one phase run, taken by value.
using PlaceholderValues = plugins::PlaceholderValues;

// The request's base branch; else the branch checked out in the project's own
// checkout ("HEAD" when detached); "main" when git fails there or says nothing.
std::string WorkBase(const base::Context& ctx, const publish::Request& req);

// The paths changed in the worktree since it left base (against origin/<base>
// when that remote branch exists), plus untracked files git does not ignore;
// deletions, the notes folder and paths that no longer exist left out. Sorted.
std::vector<std::string> ChangedFiles(const base::Context& ctx, const std::string& worktree, const std::string& base);

// The paths inside folder, relative to it; an empty folder keeps them all.
std::vector<std::string> FilesUnder(const std::vector<std::string>& paths, const std::string& folder);

// The step's expanded shell command, or skip=true when it names
// {changed_files} and nothing changed under its folder.
struct StepCommandText {
  std::string command;
  bool skip = false;
};
StepCommandText StepCommand(const protocol::PipelineStep& step, const PlaceholderValues& vars);

// Whether the policy lets the expanded command of a step run.
base::Status AllowCommand(const std::string& command, const protocol::PipelineStep& step,
                          const protocol::PluginPolicy& policy);

// The failure to report for a step: its owner's message put in front; a warn
// step logs it instead and reports none.
base::Status StepFailure(const base::Error& err, workers::Emitter& emit, const protocol::PipelineStep& step);

// Runs one command step in the worktree. runner may be null (the runner cannot
// run commands). A cancellation comes back unchanged, never as a step failure.
base::Status RunCommandStep(const base::Context& ctx, const std::string& worktree, checks::Runner* runner,
                            workers::Emitter& emit, const protocol::PipelineStep& step, const PlaceholderValues& vars,
                            const protocol::PluginPolicy& policy);

// Runs the command steps in order (prompt and builtin steps are passed over)
// and returns the first error.
base::Status RunCommands(const base::Context& ctx, const std::string& worktree, checks::Runner* runner,
                         const std::vector<protocol::PipelineStep>& steps, workers::Emitter& emit,
                         const PlaceholderValues& vars, const protocol::PluginPolicy& policy);

// The prompt that asks the agent to review its own change against base.
std::string SelfReviewPrompt(const std::string& base);

// The follow-up prompt of a phase's prompt steps, and whether it needs the
// owner's browser.
struct PhasePromptText {
  std::string prompt;
  bool browser = false;
};
PhasePromptText PhasePrompt(const std::vector<protocol::PipelineStep>& steps, const PlaceholderValues& vars);

// The failed commands, each in backticks, joined by ", ".
std::string FailedCommands(const std::vector<checks::Result>& results);

// A failed command's output as shown in a failure text: trimmed, its last
// 1500 bytes behind "…", after two line breaks; nothing for no output.
std::string OutputTail(const std::string& output);

}  // namespace vorn::delivery
