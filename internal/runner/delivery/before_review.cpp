#include "internal/runner/delivery/before_review.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "internal/base/strings.h"
#include "internal/gitx/gitx.h"
#include "internal/runner/delivery/conflicts.h"
#include "internal/runner/delivery/phases.h"
#include "internal/runner/executor/emitter.h"
#include "internal/runner/executor/executor.h"

namespace vorn::delivery {

using namespace executor;  // NOLINT: the engine this pipeline runs in

namespace {

inline constexpr std::string_view kBeforeReview = "before_review";

bool HasBuiltin(const std::vector<protocol::PipelineStep>& steps, std::string_view builtin) {
  return std::ranges::any_of(steps, [&](const protocol::PipelineStep& s) { return s.builtin == builtin; });
}

}  // namespace

base::Result<BeforeReviewAnswer> BeforeReview(Executor& e, const base::Context& ctx, bool resuming,
                                              const std::string& worktree, TurnEmitter& emit, const protocol::Job& job,
                                              const protocol::JobCommand& command, const publish::Request& req) {
  const localconfig::ProjectPipelineChoice choice = e.Config().PipelineFor(job.repo);
  if (!choice.blocked.empty()) {
    return base::Failf(
        "the project's pipeline does not pass your plugin policy, so the pull request stays a draft ({}): change "
        "the policy or the pipeline, or detach it",
        choice.blocked);
  }
  const std::vector<protocol::PipelineStep> steps = PhaseSteps(choice.spec, kBeforeReview);
  BeforeReviewAnswer answer{.machine_checks = command.machine_checks || HasBuiltin(steps, "checks")};
  const int64_t max_behind = choice.spec.conventions.max_behind;
  const std::string base = !steps.empty() || max_behind > 0 ? PRBase(e, ctx, job, req) : "";

  const std::vector<protocol::PipelineStep> prompts = PromptSteps(steps);
  if (!prompts.empty() && !resuming) {
    const PlaceholderValues vars = StepVars(e, ctx, worktree, base, job, req);
    VORN_RETURN_IF_ERROR(RequestPhaseTurn(e, prompts, command, emit, vars));
    return answer;
  }
  const bool update = HasBuiltin(steps, "update_base") || TooFarBehind(ctx, worktree, base, max_behind, emit);
  if (update) {
    VORN_ASSIGN_OR_RETURN(const bool asked, UpdateFromBase(e, ctx, worktree, base, resuming, command, job, req, emit));
    if (asked) return answer;
  }
  const PlaceholderValues vars = StepVars(e, ctx, worktree, base, job, req);
  if (base::Status st = RunPhaseCommands(e, ctx, worktree, steps, emit, vars); !st) {
    return base::Fail(st.error().Restated(st.error().Message() + "; the pull request stays a draft"));
  }
  answer.go_on = true;
  return answer;
}

bool TooFarBehind(const base::Context& ctx, const std::string& worktree, const std::string& base, int64_t allowed,
                  workers::Emitter& emit) {
  if (allowed <= 0 || base.empty()) return false;
  (void)gitx::Run(ctx, worktree, {"fetch", "-q", "origin", base});
  base::Result<std::string> out = gitx::Run(ctx, worktree, {"rev-list", "--count", "HEAD..origin/" + base});
  if (!out) return false;
  const std::string_view text = base::TrimSpace(*out);
  int64_t behind = 0;
  const char* end = text.data() + text.size();
  if (auto [ptr, ec] = std::from_chars(text.data(), end, behind); ec != std::errc{} || ptr != end) behind = 0;
  if (behind <= allowed) return false;
  emit.Log(fmt::format("the branch is {} commits behind {} (the project allows {}), so it is brought up to date first",
                       behind, base, allowed));
  return true;
}

}  // namespace vorn::delivery
