#include "internal/runner/delivery/conflicts.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <iterator>

#include "internal/gitx/conflicts.h"
#include "internal/gitx/gitx.h"
#include "internal/runner/delivery/delivery_runs.h"
#include "internal/runner/delivery/publish_turn.h"
#include "internal/runner/executor/emitter.h"
#include "internal/runner/executor/events.h"
#include "internal/runner/executor/executor.h"
#include "internal/runner/executor/run.h"

namespace vorn::delivery {

using namespace executor;  // NOLINT: the engine this pipeline runs in

namespace {

void EmitResolving(Executor& e, const std::string& job_id, const std::string& note) {
  protocol::ReminderPayload reminder;
  reminder.kind = std::string(protocol::kReminderResolving);
  reminder.text = note;
  e.Emit(job_id, [&](int64_t seq) { return RecordEvent(job_id, seq, protocol::kEventReminder, reminder); });
}

// Asks for the resolving turn in the emitter's run.
void AskToResolve(Executor& e, TurnEmitter& emit, const protocol::Job& job, const std::string& base,
                  const std::vector<std::string>& paths, std::optional<protocol::JobCommand> back_to, bool then_merge) {
  if (Run* run = emit.run()) {
    run->RequestTurn(ConflictPrompt(base, paths, e.AgentRunsCommands(job)), std::move(back_to));
  }
  EmitResolving(e, job.id, ResolvingNote(base, paths, then_merge));
}

}  // namespace

std::string ConflictPrompt(const std::string& base, const std::vector<std::string>& paths, bool runs_commands) {
  if (!runs_commands) {
    return fmt::format(
        "Merging origin/{} into this branch stopped on conflicts in:\n- {}\n\nResolve them by editing the files: keep "
        "the intent of both sides, change nothing unrelated, and remove every conflict marker. A file that conflicts "
        "without markers (a binary file, or one deleted or renamed on one side) is resolved by writing the version to "
        "keep. You cannot run git here, and need not: leave every conflicted file resolved, and the merge is "
        "committed for you when your turn ends. If a conflict needs a decision only I can make, stop and ask me "
        "instead of guessing.",
        base, fmt::join(paths, "\n- "));
  }
  return fmt::format(
      "Merging origin/{} into this branch stopped on conflicts in:\n- {}\n\nResolve them: keep the intent of both "
      "sides, change nothing unrelated, and remove every conflict marker. Then run the project's checks, and finish "
      "the merge with `git add` and `git commit --no-edit`. If a conflict needs a decision only I can make, stop and "
      "ask me instead of guessing.",
      base, fmt::join(paths, "\n- "));
}

std::string ResolvingNote(const std::string& base, const std::vector<std::string>& paths, bool then_merge) {
  return fmt::format("This branch conflicts with {} in {} {}. The agent is resolving them{}", base, paths.size(),
                     paths.size() == 1 ? "file" : "files",
                     then_merge ? "; the pull request merges when it is done." : ".");
}

std::optional<protocol::JobCommand> MergeAfter(bool then_merge) {
  if (!then_merge) return std::nullopt;
  protocol::JobCommand merge;
  merge.kind = protocol::CommandKind::kMerge;
  return merge;
}

std::string MergedBase(const std::vector<protocol::JobEvent>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->type != protocol::EventType::kMerged) continue;
    if (auto merged = base::FromJSON<protocol::MergedPayload>(it->payload.bytes)) return merged->base;
  }
  return "";
}

std::string BaseOf(Executor& e, const std::string& job_id) {
  std::string base = MergedBase(e.Events(job_id));
  return base.empty() ? "main" : base;
}

std::string PRBase(Executor& e, const base::Context& ctx, const protocol::Job& job, const publish::Request& req) {
  if (!req.base_branch.empty()) return req.base_branch;
  if (e.prs() != nullptr) {
    if (auto status = e.prs()->PRStatus(ctx, req); status && !status->base.empty()) return status->base;
  }
  return BaseOf(e, job.id);
}

base::Status ResolveConflicts(Executor& e, const base::Context& ctx, TurnEmitter& emit, bool then_merge,
                              const protocol::Job& job) {
  if (e.conflicts() == nullptr) return base::Failf("resolving conflicts is not available on this runner");
  VORN_ASSIGN_OR_RETURN(const std::string worktree, WorktreeFor(e, ctx, job));
  VORN_ASSIGN_OR_RETURN(const publish::Request req, PublishRequest(e, ctx, worktree, job));
  const std::string base = PRBase(e, ctx, job, req);
  emit.Tool("git", "merge origin/" + base);
  VORN_ASSIGN_OR_RETURN(const std::vector<std::string> paths, e.conflicts()->MergeBase(ctx, req, base));
  if (!paths.empty()) {
    AskToResolve(e, emit, job, base, paths, MergeAfter(then_merge), then_merge);
    e.MergeCountsOf(job.id).CountResolveRound();
    return base::Ok();
  }
  emit.Log(base + " merged into this branch without conflicts");
  VORN_RETURN_IF_ERROR(PublishChosen(e, ctx, worktree, emit, true, "", job));
  if (!then_merge) return base::Ok();
  e.MergeCountsOf(job.id).CountResolveRound();
  return MergeJob(e, ctx, emit, job);
}

base::Result<bool> UpdateFromBase(Executor& e, const base::Context& ctx, const std::string& worktree,
                                  const std::string& base, bool resuming, const protocol::JobCommand& back_to,
                                  const protocol::Job& job, const publish::Request& req, TurnEmitter& emit) {
  if (e.conflicts() == nullptr) {
    return base::Failf("updating the branch from its base is not available on this runner");
  }
  emit.Tool("git", "merge origin/" + base);
  VORN_ASSIGN_OR_RETURN(const std::vector<std::string> paths, e.conflicts()->MergeBase(ctx, req, base));
  if (!paths.empty() && resuming) {
    // Back to where the branch was, unless the agent has begun resolving:
    // its resolution is never thrown away, and stays for the next round.
    if (gitx::MergeLeftUntouched(ctx, worktree)) {
      (void)gitx::Run(ctx, worktree, {"merge", "--abort"});
      gitx::ForgetMergeLeft(ctx, worktree);
    }
    return base::Failf(
        "the branch still conflicts with {} ({}), so the pull request stays a draft: resolve the conflicts, then "
        "mark it ready again",
        base, fmt::join(paths, ", "));
  }
  if (!paths.empty()) {
    AskToResolve(e, emit, job, base, paths, back_to, false);
    return true;
  }
  emit.Log("the branch is up to date with " + base);
  VORN_RETURN_IF_ERROR(PublishChosen(e, ctx, worktree, emit, true, "", job));
  return false;
}

}  // namespace vorn::delivery
