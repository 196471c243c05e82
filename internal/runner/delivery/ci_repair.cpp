#include "internal/runner/delivery/ci_repair.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/plugins/policy.h"
#include "internal/runner/delivery/delivery_runs.h"
#include "internal/runner/delivery/phases.h"
#include "internal/runner/delivery/pr_state.h"
#include "internal/runner/delivery/publish_turn.h"
#include "internal/runner/executor/emitter.h"
#include "internal/runner/executor/events.h"
#include "internal/runner/executor/executor.h"
#include "internal/runner/executor/run.h"

namespace vorn::delivery {

using namespace executor;  // NOLINT: the engine this pipeline runs in

namespace {

// What the project's on_ci_failure steps leave for the fix turn.
struct HookResult {
  std::string instructions;
  bool browser = false;
};

void EmitReminder(Executor& e, const std::string& job_id, std::string_view kind, const std::string& text) {
  protocol::ReminderPayload note;
  note.kind = std::string(kind);
  note.text = text;
  e.Emit(job_id, [&](int64_t seq) { return RecordEvent(job_id, seq, protocol::kEventReminder, note); });
}

base::Result<HookResult> RunCIFailureHook(Executor& e, const base::Context& ctx, const std::string& worktree,
                                          const std::vector<publish::FailedCheck>& failed, TurnEmitter& emit,
                                          const protocol::Job& job, const publish::Request& req) {
  const std::vector<protocol::PipelineStep> steps = PhaseSteps(ProjectPipeline(e, emit, job), kPhaseOnCIFailure);
  if (steps.empty()) return HookResult{};
  PlaceholderValues vars = StepVars(e, ctx, worktree, WorkBase(ctx, req), job, req);
  vars.failed_checks = FailedCheckNames(failed);

  Run* run = emit.run();
  base::Status ran;
  if (run != nullptr) {
    auto [later, release] = run->LaterStepsContext(ctx);
    ran = RunPhaseCommands(e, later, worktree, steps, emit, vars);
    release();
    if (!ran && run->LaterStepsSkipped() && !ctx.Done().Closed()) {
      return base::Failf("stopped the project's on_ci_failure steps to send your messages now");
    }
  } else {
    ran = RunPhaseCommands(e, ctx, worktree, steps, emit, vars);
  }
  if (!ran) return base::Fail(ran.error());

  const std::vector<protocol::PipelineStep> prompts = PromptSteps(steps);
  if (prompts.empty()) return HookResult{};
  const protocol::PluginPolicy policy = e.Config().Policy();
  if (!policy.allow_prompts) {
    emit.Log(
        "the project's pipeline has instructions for a CI failure, and your plugin policy allows no prompts: "
        "left out");
    return HookResult{};
  }
  const PhasePromptText text = PhasePrompt(prompts, vars);
  HookResult out{text.prompt, text.browser};
  if (out.browser && !policy.allow_browser) {
    emit.Log(
        "the project's pipeline asks the agent to use your browser for a CI failure, and your plugin policy "
        "does not allow it: the fix runs without it");
    out.browser = false;
  }
  return out;
}

}  // namespace

std::vector<std::string> FailedCheckNames(const std::vector<publish::FailedCheck>& failed) {
  std::vector<std::string> names;
  names.reserve(failed.size());
  for (const publish::FailedCheck& check : failed) names.push_back(check.name);
  return names;
}

std::string CIFixPrompt(const std::vector<publish::FailedCheck>& failed, const std::string& logs,
                        const std::string& instructions) {
  std::string out = "The pull request's CI checks failed on GitHub:\n";
  for (const publish::FailedCheck& check : failed) {
    out += check.url.empty() ? fmt::format("- {}\n", check.name) : fmt::format("- {} ({})\n", check.name, check.url);
  }
  if (!logs.empty()) {
    out += "\nThe output of the failed steps:\n" + logs + "\n";
  } else {
    out += "\nTheir logs could not be read here; use `gh run view <run> --log-failed` or the links above.\n";
  }
  out +=
      "\nFind the cause and fix it on this branch, running the same commands locally where you can to confirm. Do "
      "not weaken, skip or delete a check to make it pass unless the check itself is wrong. If a failure needs "
      "something only I can give (a secret, a setting on GitHub, flaky infrastructure), stop and tell me instead of "
      "guessing.";
  if (!instructions.empty()) out += "\n\nThis project's own instructions for a CI failure:\n" + instructions;
  return out;
}

std::string FixingCINote(const std::vector<publish::FailedCheck>& failed) {
  return fmt::format("CI failed ({}). The agent is fixing it; its push runs CI again.",
                     fmt::join(FailedCheckNames(failed), ", "));
}

std::string CIFixStoppedNote(const std::vector<publish::FailedCheck>& failed, const base::Error& reason) {
  return fmt::format("CI failed ({}). The agent was not asked to fix it: {}", fmt::join(FailedCheckNames(failed), ", "),
                     reason.Message());
}

base::Status FixCI(Executor& e, const base::Context& ctx, TurnEmitter& emit, const protocol::Job& job) {
  if (e.prs() == nullptr || e.ci() == nullptr) return base::Failf("fixing CI is not available on this runner");
  VORN_ASSIGN_OR_RETURN(const std::string worktree, WorktreeFor(e, ctx, job));
  VORN_ASSIGN_OR_RETURN(const publish::Request req, PublishRequest(e, ctx, worktree, job));
  base::Result<publish::PRStatus> status = e.prs()->PRStatus(ctx, req);
  if (!status) return base::Fail(base::Wrap(status.error(), "could not read the pull request's checks"));
  RecordOpenPR(e, job.id, req.branch, *status);
  if (status->ci == "pending") return base::Failf("CI is still running on GitHub; fix it once it has finished");
  if (status->ci != "failing") return base::Failf("CI is not failing on this pull request");

  emit.Tool("gh", "run view --log-failed");
  base::Result<std::string> logs = e.ci()->FailedLogs(ctx, req, status->failed);
  base::Result<HookResult> hook = RunCIFailureHook(e, ctx, worktree, status->failed, emit, job, req);
  if (!hook) {
    if (ctx.Done().Closed()) return ctx.Err();
    EmitReminder(e, job.id, protocol::kReminderCIFixStopped, CIFixStoppedNote(status->failed, hook.error()));
    return base::Ok();
  }
  if (Run* run = emit.run()) {
    run->RequestTurn(CIFixPrompt(status->failed, logs ? *logs : "", hook->instructions), std::nullopt, hook->browser);
  }
  EmitReminder(e, job.id, protocol::kReminderFixingCI, FixingCINote(status->failed));
  return base::Ok();
}

}  // namespace vorn::delivery
