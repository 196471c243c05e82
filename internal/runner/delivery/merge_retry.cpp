/*
 * Chooses what happens after a pull request merge fails: resolve conflicts, merge again, wait, or
 * give up with an explanation. AfterMergeFailure drives a loop that asks MergeBlockerFor why the
 * merge failed, reads the job's merge tally, and passes both to DecideMergeFailure, which has no
 * side effects. Waiting is the one step that stays in the loop; the others return, handing control
 * to ResolveConflicts or MergeJob, or failing with the original merge error wrapped.
 */
#include "internal/runner/delivery/merge_retry.h"

#include <fmt/format.h>

#include "internal/runner/delivery/conflicts.h"
#include "internal/runner/delivery/delivery_runs.h"
#include "internal/runner/executor/emitter.h"
#include "internal/runner/executor/executor.h"
#include "internal/runner/executor/merge_counts.h"
#include "internal/runner/publish/git.h"

namespace vorn::delivery {

using namespace executor;  // NOLINT: the engine this pipeline runs in

// `rounds` and `attempts` come from the job's tally, while `tries` counts the waits within one
// AfterMergeFailure call. With blocker "none", tries 0 gives up at once, but tries 1 (one
// "pending" wait behind it) retries if attempts remain. An empty message means the merge error is
// reported without extra explanation.
MergeFailureDecision DecideMergeFailure(const publish::MergeBlocker& blocker, int rounds, int attempts, int tries) {
  const bool attempts_left = attempts < kMergeAttemptLimit;
  if (blocker == "none") {
    // The host says it can merge: worth another try only after a wait.
    return {tries > 0 && attempts_left ? MergeStep::kRetry : MergeStep::kGiveUp, ""};
  }
  if (blocker == "conflict" || blocker == "behind") {
    // Checked before the attempt limit, so when both are used up the message speaks of the
    // conflict.
    if (rounds >= kResolveRoundLimit) {
      return {MergeStep::kGiveUp,
              fmt::format("the branch {} its base after {} tries; resolve it in the chat or on GitHub",
                          blocker == "conflict" ? "still conflicts with" : "is still behind", kResolveRoundLimit)};
    }
    if (!attempts_left) {
      return {MergeStep::kGiveUp, fmt::format("stopped after {} merge attempts; merge it on GitHub or try again later",
                                              kMergeAttemptLimit)};
    }
    return {MergeStep::kResolve, ""};
  }
  if (blocker == "blocked") {
    return {MergeStep::kGiveUp,
            "GitHub blocks this merge (branch protection: required reviews or checks, or a draft); merge it on GitHub "
            "once they pass"};
  }
  if (blocker == "pending") {
    // Tries starts at 0, so exactly kPendingWaitLimit waits happen before a further "pending"
    // gives up.
    if (tries >= kPendingWaitLimit) {
      return {MergeStep::kGiveUp,
              "GitHub is still working out whether this pull request can merge; try again in a minute"};
    }
    return {MergeStep::kWait, ""};
  }
  return {MergeStep::kGiveUp, ""};
}

publish::MergeBlocker MergeBlockerFor(Executor& e, const base::Context& ctx, const base::Error& merge_error,
                                      const publish::Request& req) {
  if (e.prs() != nullptr) {
    if (base::Result<publish::PRStatus> status = e.prs()->PRStatus(ctx, req)) return publish::MergeBlockerOf(*status);
  }
  // Without a readable status, the error itself is classified. This path yields neither "pending"
  // nor "none", so it cannot prolong the wait loop.
  return publish::IsConflict(merge_error) ? "conflict" : "other";
}

base::Status SleepCtx(Executor& e, const base::Context& ctx, base::Duration d) { return e.clock().Sleep(ctx, d); }

base::Status AfterMergeFailure(Executor& e, const base::Context& ctx, TurnEmitter& emit, const base::Error& merge_error,
                               const protocol::Job& job, const publish::Request& req) {
  if (e.conflicts() == nullptr) return base::Fail(base::Wrap(merge_error, "merge"));
  for (int tries = 0;;) {
    const publish::MergeBlocker blocker = MergeBlockerFor(e, ctx, merge_error, req);
    // Read afresh on each pass, since the loop may have slept since the last one.
    const MergeCounters::Tally tally = e.MergeCountsOf(job.id).Counts();
    const MergeFailureDecision decision = DecideMergeFailure(blocker, tally.rounds, tally.attempts, tries);
    e.log().Info("merge failed", {{"job", job.id},
                                  {"blocker", blocker},
                                  {"step", static_cast<int64_t>(decision.step)},
                                  {"err", merge_error.Message()}});
    switch (decision.step) {
      case MergeStep::kResolve: return ResolveConflicts(e, ctx, emit, true, job);
      case MergeStep::kRetry: return MergeJob(e, ctx, emit, job);
      case MergeStep::kGiveUp:
        if (decision.message.empty()) return base::Fail(base::Wrap(merge_error, "merge"));
        return base::Fail(base::Wrap(merge_error, "merge: {}", decision.message));
      // Leaves only the switch; the code below then sleeps and the loop asks again.
      case MergeStep::kWait: break;
    }
    emit.Log("GitHub is still working out whether the pull request can merge; checking again");
    ReportDelivery(e, job.id, "merge", protocol::kStageChecking,
                   "GitHub is still checking whether the pull request can merge");
    // A failed sleep ends the loop and returns the sleep's own error, not the merge error.
    VORN_RETURN_IF_ERROR(SleepCtx(e, ctx, e.timings().merge_recheck));
    ++tries;
  }
}

}  // namespace vorn::delivery
