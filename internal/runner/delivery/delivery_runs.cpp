/*
 * Carries out one delivery command per run: the action is announced, the command is handed to its
 * function, and the status that comes back decides the error event, the closing stage and the
 * outcome. The journal is the memory between runs: before announcing, a run counts the earlier
 * starts of its action that have no end, so an announced action must be closed or the next run
 * takes it for one cut short. Merge attempts are counted apart from the journal, in counters the
 * executor keeps per job. A cancelled command still leaves its error event but closes as done.
 */
#include "internal/runner/delivery/delivery_runs.h"

#include <fmt/format.h>

#include "internal/runner/delivery/auto_fix.h"
#include "internal/runner/delivery/auto_merge.h"
#include "internal/runner/delivery/ci_repair.h"
#include "internal/runner/delivery/conflicts.h"
#include "internal/runner/delivery/git_turn.h"
#include "internal/runner/delivery/merge_retry.h"
#include "internal/runner/delivery/phases.h"
#include "internal/runner/delivery/post_merge.h"
#include "internal/runner/delivery/pr_state.h"
#include "internal/runner/delivery/publish_turn.h"
#include "internal/runner/delivery/ready_draft.h"
#include "internal/runner/executor/after_turn.h"
#include "internal/runner/executor/bodies.h"
#include "internal/runner/executor/emitter.h"
#include "internal/runner/executor/events.h"
#include "internal/runner/executor/executor.h"
#include "internal/runner/executor/run.h"

namespace vorn::delivery {

using namespace executor;  // NOLINT: the engine this pipeline runs in

namespace {

using protocol::CommandKind;

// How long recording the git state after a delivery command may take.
constexpr auto kGitRecordLimit = std::chrono::seconds(30);

// The test for failure comes first, so error() is read just when there is one. base::Is also finds
// a cancellation that other errors wrap.
bool IsCancellation(const base::Status& err) { return !err && base::Is(err.error(), base::Canceled()); }

base::Status Dispatch(Executor& e, Run& run, const Launch& l, TurnEmitter& emit) {
  const base::Context& ctx = run.ctx();
  const protocol::Job& job = l.job;
  // kPublish has no case of its own and reaches the default. So does any kind added later without
  // a case here: it would publish the job's work.
  switch (l.command.kind.value()) {
    case CommandKind::kSync: return SyncPR(e, ctx, emit, job);
    case CommandKind::kDraft: return MarkDraft(e, ctx, emit, job);
    case CommandKind::kMerge:
      // A resumed merge keeps counting the attempts of its request across
      // the conflict turns it asked for.
      e.MergeCountsOf(job.id).BeginMergeRequest(l.resuming);
      return MergeJob(e, ctx, emit, job);
    case CommandKind::kReady: return MarkReady(e, ctx, l.resuming, emit, job, l.command);
    case CommandKind::kFixCI: return FixCI(e, ctx, emit, job);
    case CommandKind::kResolve: return ResolveConflicts(e, ctx, emit, false, job);
    case CommandKind::kClosePR: return ClosePR(e, ctx, emit, job);
    case CommandKind::kAutoMerge: return ArmAutoMerge(e, ctx, l.resuming, emit, job, l.command);
    case CommandKind::kCancelAutoMerge: return CancelAutoMerge(e, job);
    default: return PublishNow(e, ctx, l.command.base_ahead, emit, job);
  }
}

// How many runs of action in a row a restart cut short: its newest
// "started" delivery events with no end after them.
int CutRuns(const std::vector<protocol::JobEvent>& events, std::string_view action) {
  // Walks from the newest event back to the first end of this action. For failed, started, started
  // (oldest first) it counts two and stops at the failed one.
  int cut = 0;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->type != protocol::EventType::kDelivery) continue;
    auto said = base::FromJSON<protocol::DeliveryPayload>(it->payload.bytes);
    // Payloads that cannot be read, other actions and the "checking" stage are stepped over; they
    // neither count nor end the walk. A run cut while checking has started, checking in the
    // journal and must still count as one cut.
    if (!said || said->action != action || said->stage == protocol::kStageChecking) continue;
    if (said->stage != protocol::kStageStarted) break;
    ++cut;
  }
  return cut;
}

// A command whose last run a restart cut short is carried out again, and
// the owner told so; cut twice in a row, it is not tried a third time, and
// the owner is told that it did not happen. False when it is not.
bool TryAgainAfterRestart(Executor& e, const std::string& job_id, const protocol::CommandKind& kind,
                          std::string_view action) {
  // Has to be read before the new run announces itself, or that run's own "started" event would be
  // counted as a cut one.
  const int cut = CutRuns(e.Events(job_id), action);
  if (cut == 0) return true;
  if (cut >= 2) {
    // Told as the command's failure, which also closes the cut runs.
    const std::string text = fmt::format(
        "vorn stopped on this machine twice before it finished {}, so it did not happen. Ask for it again to try "
        "once more",
        OwedWhat(kind));
    e.EmitError(job_id, text);
    // The "failed" event ends the row of starts, so when the owner asks again CutRuns meets it
    // first and returns 0, and the command gets its two tries anew.
    ReportDelivery(e, job_id, action, protocol::kStageFailed, text);
    return false;
  }
  protocol::ReminderPayload note;
  note.kind = std::string(protocol::kReminderRestarted);
  note.text = fmt::format("vorn restarted on this machine before it finished {}. It tries again now.", OwedWhat(kind));
  e.Emit(job_id, [&](int64_t seq) { return RecordEvent(job_id, seq, protocol::kEventReminder, note); });
  return true;
}

}  // namespace

std::string_view DeliveryEndStage(const base::Status& err) {
  return err || IsCancellation(err) ? protocol::kStageDone : protocol::kStageFailed;
}

// Asks DeliveryEndStage rather than testing err again, so that stage and text cannot disagree. The
// error is read just for "failed", which implies that err holds one.
std::string DeliveryEndText(const base::Status& err) {
  return DeliveryEndStage(err) == protocol::kStageFailed ? err.error().Message() : "";
}

bool MovesWorktree(const protocol::CommandKind& kind) {
  switch (kind.value()) {
    case CommandKind::kMerge:
    case CommandKind::kReady:
    case CommandKind::kPublish:
    case CommandKind::kResolve: return true;
    default: return false;
  }
}

void ReportDelivery(Executor& e, const std::string& job_id, std::string_view action, std::string_view stage,
                    std::string_view text) {
  const protocol::DeliveryPayload payload{std::string(action), std::string(stage), std::string(text)};
  e.Emit(job_id, [&](int64_t seq) { return RecordEvent(job_id, seq, protocol::kEventDelivery, payload); });
}

base::Result<std::string> WorktreeFor(Executor& e, const base::Context& ctx, const protocol::Job& job) {
  return e.Worktree(ctx, false, job);
}

RunOutcome RunDelivery(Executor& e, const std::shared_ptr<Run>& run, const Launch& l) {
  const std::string& job_id = l.job.id;
  TurnEmitter emit(e, job_id, run, "");
  // Empty for a command that is not announced, such as a sync; such a run leaves no "delivery"
  // events and skips the restart question.
  const std::optional<std::string> action = protocol::DeliveryActionOf(l.command.kind);
  if (action && KeptUntilItEnds(l.command.kind) && !TryAgainAfterRestart(e, job_id, l.command.kind, *action)) {
    // Nothing was dispatched, and TryAgainAfterRestart has already emitted the closing "failed"
    // event, so a default outcome is enough.
    return RunOutcome{};
  }
  if (action) ReportDelivery(e, job_id, *action, protocol::kStageStarted, "");
  const base::Status err = Dispatch(e, *run, l, emit);
  // A cancellation is reported here too, so a stopped command shows an error event followed by a
  // closing "done" without text.
  if (!err) e.EmitError(job_id, err.error().Message());
  // Runs whether the command succeeded, failed or was stopped, and before the closing event, so
  // whoever waits for that event finds the attempt to record already made.
  if (MovesWorktree(l.command.kind)) RecordDeliveryGit(e, run->ctx(), l.job);
  if (action) ReportDelivery(e, job_id, *action, DeliveryEndStage(err), DeliveryEndText(err));
  // A real failure leaves both stopped and succeeded false. The follow-up fields are read after
  // Dispatch, so what was put on the run while the command was carried out goes into the outcome.
  return RunOutcome{.stopped = IsCancellation(err),
                    .succeeded = err.has_value(),
                    .follow_up = run->follow_up,
                    .after = run->after,
                    .follow_up_browser = run->follow_up_browser};
}

base::Status PublishNow(Executor& e, const base::Context& ctx, const std::string& base_ahead, TurnEmitter& emit,
                        const protocol::Job& job) {
  VORN_ASSIGN_OR_RETURN(const std::string worktree, WorktreeFor(e, ctx, job));
  // Emitted once the worktree is there, so a project that is refused shows no tool line for work
  // that did not begin.
  emit.Tool("git", "open pull request");
  return PublishChosen(e, ctx, worktree, emit, true, base_ahead, job);
}

base::Status MergeJob(Executor& e, const base::Context& ctx, TurnEmitter& emit, const protocol::Job& job) {
  if (e.merger() == nullptr) return base::Failf("merging is not available on this runner");
  VORN_ASSIGN_OR_RETURN(const std::string worktree, WorktreeFor(e, ctx, job));
  VORN_ASSIGN_OR_RETURN(const publish::Request req, PRRequest(e, ctx, worktree, job));
  MergeCounters& counts = e.MergeCountsOf(job.id);
  // Counted after the worktree and the request are in hand, so a failure to get those uses up no
  // attempt. With a limit of four, calls one to four reach the merger and the fifth returns here,
  // before the tool line.
  if (MergeAttemptsExhausted(counts.CountMergeAttempt())) {
    return base::Failf("merge: stopped after {} merge attempts; merge it on GitHub or try again later",
                       kMergeAttemptLimit);
  }
  emit.Tool("git", "merge " + req.branch);
  base::Result<publish::MergeResult> merged = e.merger()->Merge(ctx, req);
  // The counter is left as it is, because a merge resumed after a conflict turn belongs to the
  // same request and must go on counting.
  if (!merged) return AfterMergeFailure(e, ctx, emit, merged.error(), job, req);
  counts.EndMergeRequest();
  protocol::MergedPayload payload;
  payload.method = merged->method;
  payload.url = merged->url;
  payload.base = merged->base;
  payload.local_updated = merged->local_updated;
  payload.note = merged->note;
  payload.branch = req.branch;
  e.Emit(job.id, [&](int64_t seq) { return RecordEvent(job.id, seq, protocol::kEventMerged, payload); });
  // The merge is already in the journal at this point, and the command ends well whatever
  // AfterMerge answers; its answer decides just whether a cleanup is scheduled.
  if (AfterMerge(e, ctx, worktree, merged->base, merged->url, job, req, emit)) SchedulePostMergeCleanup(e, job);
  return base::Ok();
}

void RecordDeliveryGit(Executor& e, const base::Context& ctx, const protocol::Job& job) {
  auto [detached, release] = base::WithTimeout(base::WithoutCancel(ctx), kGitRecordLimit);
  if (base::Result<std::string> worktree = WorktreeFor(e, detached, job)) {
    RecordGit(e, detached, *worktree, std::nullopt, job);
  }
  // Reached with or without a worktree, because the branch above does not return. An early return
  // added there would leave the timeout's context unreleased.
  release();
}

base::Status SyncPR(Executor& e, const base::Context& ctx, TurnEmitter& emit, const protocol::Job& job) {
  if (e.prs() == nullptr) return base::Ok();
  base::Result<std::string> worktree = WorktreeFor(e, ctx, job);
  // A missing worktree or request ends the sync without even a log line; a failed reading below is
  // the one that is logged.
  if (!worktree) return base::Ok();
  base::Result<publish::Request> req = PRRequest(e, ctx, *worktree, job);
  if (!req) return base::Ok();
  base::Result<publish::PRStatus> reading = e.prs()->PRStatus(ctx, *req);
  if (!reading) {
    e.log().Info("pr sync skipped", {{"job", job.id}, {"reason", reading.error().Message()}});
    return base::Ok();
  }
  // Auto-merge sees the reading first. When it has handled it, the sync ends with its status, and
  // neither the record nor the automatic fix below runs.
  if (AutoMergeOutcome armed = AutoMergeOnSync(e, ctx, emit, job, *req, *reading); armed.handled) return armed.err;
  RecordPRState(e, ctx, *worktree, emit, job, *req, *reading);
  // A fix is considered for an open request alone, and after the reading has been recorded.
  if (reading->state == "OPEN") AutoFix(e, ctx, emit, job, *reading);
  return base::Ok();
}

}  // namespace vorn::delivery
