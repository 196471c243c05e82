// The phases of a project's pipeline that the job engine drives: preflight
// before each agent turn, the after_turn fixers and checks around the check
// loop, after_open when publishing created the pull request and after_merge
// when a merge is recorded. Each phase run builds its step variables afresh
// from the settings, the journal and the worktree; the only lasting effect
// besides commands and events is the follow-up turn a prompt step asks for
// in the run's record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/job.h"
#include "internal/protocol/plugin_records.h"
#include "internal/runner/delivery/pipeline_steps.h"
#include "internal/runner/executor/engine_fwd.h"
#include "internal/runner/publish/records.h"

namespace vorn::delivery {

// The phase names.
inline constexpr std::string_view kPhasePreflight = "preflight";
inline constexpr std::string_view kPhaseAfterTurn = "after_turn";
inline constexpr std::string_view kPhaseAfterOpen = "after_open";
inline constexpr std::string_view kPhaseAfterMerge = "after_merge";

// The project's pipeline under the policy in force; a refused pipeline
// comes back empty, and ProjectPipeline logs why.
protocol::PipelineSpec ProjectPipeline(executor::Executor& e, executor::TurnEmitter& emitter, const protocol::Job& job);
protocol::PipelineSpec QuietPipeline(executor::Executor& e, const protocol::Job& job);

// The steps of one phase, in pipeline order.
std::vector<protocol::PipelineStep> PhaseSteps(const protocol::PipelineSpec& spec, std::string_view phase);
// The steps that ask the agent: a prompt, or the builtin "self_review".
std::vector<protocol::PipelineStep> PromptSteps(const std::vector<protocol::PipelineStep>& steps);

// The step variables for base and the job's publish request.
PlaceholderValues StepVars(executor::Executor& e, const base::Context& ctx, const std::string& worktree,
                           const std::string& base, const protocol::Job& job, const publish::Request& req);
// The same with the request built here and its work base; empty values when
// the request cannot be built.
PlaceholderValues StepVarsForTurn(executor::Executor& e, const base::Context& ctx, const std::string& worktree,
                                  const protocol::Job& job);

// Runs the command steps with the engine's check runner and the policy in
// force; the first error.
base::Status RunPhaseCommands(executor::Executor& e, const base::Context& ctx, const std::string& worktree,
                              const std::vector<protocol::PipelineStep>& steps, executor::TurnEmitter& emitter,
                              const PlaceholderValues& vars);

// The preflight steps; a failing step is "the turn did not start: <why>".
base::Status Preflight(executor::Executor& e, const base::Context& ctx, const std::string& worktree,
                       executor::TurnEmitter& emitter, const protocol::Job& job);

// The after_turn steps that fix files; the first error.
base::Status AfterTurnFixers(executor::Executor& e, const base::Context& ctx, const std::string& worktree,
                             executor::TurnEmitter& emitter, const protocol::Job& job);

// The after_turn checking steps split for the check loop: the commands of
// the blocking steps the policy allows, expanded once, and the steps set
// aside to run after the loop (warn steps and refused commands).
struct TurnChecks {
  std::vector<std::string> commands;
  std::vector<protocol::PipelineStep> set_aside;
};
TurnChecks AfterTurnChecks(executor::Executor& e, const base::Context& ctx, const std::string& worktree,
                           const protocol::Job& job);

// The after_open steps for the pull request just created at url.
void AfterOpen(executor::Executor& e, const base::Context& ctx, const std::string& worktree, const std::string& url,
               executor::TurnEmitter& emitter, const protocol::Job& job, const publish::Request& req);

// The after_merge steps for a merge into base (url: the merged pull request,
// empty after a local merge). True when the job's post-merge clean-up is to
// be scheduled: the phase asked the agent for nothing more.
bool AfterMerge(executor::Executor& e, const base::Context& ctx, const std::string& worktree, const std::string& base,
                const std::string& url, const protocol::Job& job, const publish::Request& req,
                executor::TurnEmitter& emitter);

// Runs a later phase's command steps (stopped when the owner skips the
// run's later steps), then asks for one follow-up turn with its prompt
// steps; words say when, in the log lines ("after the merge").
void RunLaterPhase(executor::Executor& e, const base::Context& ctx, const std::string& worktree,
                   const std::vector<protocol::PipelineStep>& steps, executor::TurnEmitter& emitter,
                   const PlaceholderValues& vars, const std::string& words);

// Puts the prompt steps' follow-up turn (and the command to carry out after
// it) into the emitter's run; a later request of the same run replaces an
// earlier one. Fails when the policy allows no prompts, or no browser for a
// step that needs it.
base::Status RequestPhaseTurn(executor::Executor& e, const std::vector<protocol::PipelineStep>& steps,
                              std::optional<protocol::JobCommand> after, executor::TurnEmitter& emitter,
                              const PlaceholderValues& vars);

}  // namespace vorn::delivery
