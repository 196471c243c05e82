#include "internal/runner/delivery/phases.h"

#include <array>

#include <fmt/format.h>

#include "internal/plugins/policy.h"
#include "internal/runner/delivery/publish_turn.h"
#include "internal/runner/executor/emitter.h"
#include "internal/runner/executor/executor.h"
#include "internal/runner/executor/facts.h"
#include "internal/runner/executor/run.h"
#include "internal/runner/publish/titles.h"
#include "internal/runner/workspace/branches.h"

namespace vorn::delivery {

using namespace executor;  // NOLINT: the engine this pipeline runs in

namespace {

protocol::PluginPolicy PolicyInForce(const Executor& e) { return plugins::PolicyOrDefault(e.Config().plugin_policy); }

bool IsCancellation(const base::Error& err) {
  return base::Is(err, base::Canceled()) || base::Is(err, base::DeadlineExceeded());
}

}  // namespace

protocol::PipelineSpec ProjectPipeline(Executor& e, TurnEmitter& emitter, const protocol::Job& job) {
  localconfig::ProjectPipelineChoice choice = e.Config().PipelineFor(job.repo);
  if (!choice.blocked.empty()) {
    emitter.Log("the project's pipeline does not run, because your plugin policy refuses it: " + choice.blocked);
  }
  return std::move(choice.spec);
}

protocol::PipelineSpec QuietPipeline(Executor& e, const protocol::Job& job) {
  return e.Config().PipelineFor(job.repo).spec;
}

std::vector<protocol::PipelineStep> PhaseSteps(const protocol::PipelineSpec& spec, std::string_view phase) {
  std::vector<protocol::PipelineStep> out;
  if (!spec.steps) return out;
  for (const protocol::PipelineStep& step : *spec.steps) {
    if (step.phase == phase) out.push_back(step);
  }
  return out;
}

std::vector<protocol::PipelineStep> PromptSteps(const std::vector<protocol::PipelineStep>& steps) {
  std::vector<protocol::PipelineStep> out;
  for (const protocol::PipelineStep& step : steps) {
    if (!step.prompt.empty() || step.builtin == "self_review") out.push_back(step);
  }
  return out;
}

PlaceholderValues StepVars(Executor& e, const base::Context& ctx, const std::string& worktree, const std::string& base,
                           const protocol::Job& job, const publish::Request& req) {
  const NoteText pr = AgentNote(e.publishing(), worktree, kPRNote);
  PlaceholderValues vars;
  vars.base = base;
  vars.branch = req.branch;
  vars.title = !pr.subject.empty() ? pr.subject : publish::Title(job.prompt);
  const std::array<std::string, 4> texts = {vars.title, pr.body, job.prompt, req.branch};
  vars.ticket = plugins::TicketOf(QuietPipeline(e, job).conventions.ticket, texts);
  vars.slug = workspace::Slug(vars.title);
  if (auto [latest, ok] = LatestPR(e.Events(job.id)); ok) vars.pr_url = latest.url;
  vars.changed_files = ChangedFiles(ctx, worktree, base);
  return vars;
}

PlaceholderValues StepVarsForTurn(Executor& e, const base::Context& ctx, const std::string& worktree,
                                  const protocol::Job& job) {
  auto req = PublishRequest(e, ctx, worktree, job);
  if (!req) return {};
  return StepVars(e, ctx, worktree, WorkBase(ctx, *req), job, *req);
}

base::Status RunPhaseCommands(Executor& e, const base::Context& ctx, const std::string& worktree,
                              const std::vector<protocol::PipelineStep>& steps, TurnEmitter& emitter,
                              const PlaceholderValues& vars) {
  return RunCommands(ctx, worktree, e.checks(), steps, emitter, vars, PolicyInForce(e));
}

base::Status Preflight(Executor& e, const base::Context& ctx, const std::string& worktree, TurnEmitter& emitter,
                       const protocol::Job& job) {
  const std::vector<protocol::PipelineStep> steps = PhaseSteps(ProjectPipeline(e, emitter, job), kPhasePreflight);
  if (steps.empty()) return base::Ok();
  VORN_ASSIGN_OR_RETURN(publish::Request req, PublishRequest(e, ctx, worktree, job));
  const PlaceholderValues vars = StepVars(e, ctx, worktree, WorkBase(ctx, req), job, req);
  if (base::Status ran = RunPhaseCommands(e, ctx, worktree, steps, emitter, vars); !ran) {
    return std::unexpected(base::Wrap(ran.error(), "the turn did not start"));
  }
  return base::Ok();
}

base::Status AfterTurnFixers(Executor& e, const base::Context& ctx, const std::string& worktree, TurnEmitter& emitter,
                             const protocol::Job& job) {
  std::vector<protocol::PipelineStep> fixers;
  for (protocol::PipelineStep& step : PhaseSteps(QuietPipeline(e, job), kPhaseAfterTurn)) {
    if (step.fixes) fixers.push_back(std::move(step));
  }
  if (fixers.empty()) return base::Ok();
  VORN_ASSIGN_OR_RETURN(publish::Request req, PublishRequest(e, ctx, worktree, job));
  const PlaceholderValues vars = StepVars(e, ctx, worktree, WorkBase(ctx, req), job, req);
  return RunPhaseCommands(e, ctx, worktree, fixers, emitter, vars);
}

TurnChecks AfterTurnChecks(Executor& e, const base::Context& ctx, const std::string& worktree,
                           const protocol::Job& job) {
  const std::vector<protocol::PipelineStep> steps = PhaseSteps(QuietPipeline(e, job), kPhaseAfterTurn);
  if (steps.empty()) return {};
  auto req = PublishRequest(e, ctx, worktree, job);
  if (!req) return {};
  const PlaceholderValues vars = StepVars(e, ctx, worktree, WorkBase(ctx, *req), job, *req);
  const protocol::PluginPolicy policy = PolicyInForce(e);
  TurnChecks out;
  for (const protocol::PipelineStep& step : steps) {
    if (step.fixes) continue;
    const StepCommandText command = StepCommand(step, vars);
    if (command.skip) continue;
    if (step.fail != "warn" && AllowCommand(command.command, step, policy)) {
      out.commands.push_back(command.command);
    } else {
      out.set_aside.push_back(step);
    }
  }
  return out;
}

void AfterOpen(Executor& e, const base::Context& ctx, const std::string& worktree, const std::string& url,
               TurnEmitter& emitter, const protocol::Job& job, const publish::Request& req) {
  const std::vector<protocol::PipelineStep> steps = PhaseSteps(ProjectPipeline(e, emitter, job), kPhaseAfterOpen);
  if (steps.empty()) return;
  PlaceholderValues vars = StepVars(e, ctx, worktree, WorkBase(ctx, req), job, req);
  vars.pr_url = url;
  RunLaterPhase(e, ctx, worktree, steps, emitter, vars, "after the pull request was opened");
}

bool AfterMerge(Executor& e, const base::Context& ctx, const std::string& worktree, const std::string& base,
                const std::string& url, const protocol::Job& job, const publish::Request& req, TurnEmitter& emitter) {
  const std::vector<protocol::PipelineStep> steps = PhaseSteps(ProjectPipeline(e, emitter, job), kPhaseAfterMerge);
  if (!steps.empty()) {
    PlaceholderValues vars = StepVars(e, ctx, worktree, base, job, req);
    vars.pr_url = url;
    RunLaterPhase(e, ctx, worktree, steps, emitter, vars, "after the merge");
  }
  // With a prompt step the agent gets one more turn, so the clean-up waits.
  return PromptSteps(steps).empty();
}

void RunLaterPhase(Executor& e, const base::Context& ctx, const std::string& worktree,
                   const std::vector<protocol::PipelineStep>& steps, TurnEmitter& emitter,
                   const PlaceholderValues& vars, const std::string& words) {
  Run* run = emitter.run();
  base::Context later = ctx;
  base::CancelFunc release = [] {};
  if (run != nullptr) std::tie(later, release) = run->LaterStepsContext(ctx);
  const base::Status ran = RunPhaseCommands(e, later, worktree, steps, emitter, vars);
  release();
  if (run != nullptr && run->LaterStepsSkipped() && !ctx.IsDone()) {
    emitter.Log("stopped the project's steps " + words + " to send your messages now");
    return;
  }
  if (!ran && !IsCancellation(ran.error())) {
    emitter.Log("the project's pipeline step " + words + " failed: " + ran.error().Message());
  }
  const std::vector<protocol::PipelineStep> prompts = PromptSteps(steps);
  if (prompts.empty() || run == nullptr) return;
  if (base::Status asked = RequestPhaseTurn(e, prompts, std::nullopt, emitter, vars); !asked) {
    emitter.Log(asked.error().Message());
  }
}

base::Status RequestPhaseTurn(Executor& e, const std::vector<protocol::PipelineStep>& steps,
                              std::optional<protocol::JobCommand> after, TurnEmitter& emitter,
                              const PlaceholderValues& vars) {
  const protocol::PluginPolicy policy = PolicyInForce(e);
  if (!policy.allow_prompts) {
    return base::Failf("the project's pipeline asks the agent for a turn, and your plugin policy allows none");
  }
  PhasePromptText prompt = PhasePrompt(steps, vars);
  if (prompt.browser && !policy.allow_browser) {
    return base::Failf(
        "the project's pipeline asks the agent to use your browser, and your plugin policy does not "
        "allow it");
  }
  std::string ids;
  for (const protocol::PipelineStep& step : steps) ids += (ids.empty() ? "" : ", ") + step.id;
  emitter.Log("the project's pipeline asks the agent: " + ids);
  if (Run* run = emitter.run()) {
    run->follow_up = std::move(prompt.prompt);
    run->after = std::move(after);
    run->follow_up_browser = prompt.browser;
  }
  return base::Ok();
}

}  // namespace vorn::delivery
