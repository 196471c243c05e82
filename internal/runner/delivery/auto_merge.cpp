#include "internal/runner/delivery/auto_merge.h"

#include "internal/base/json.h"
#include "internal/runner/delivery/delivery_runs.h"
#include "internal/runner/delivery/pr_state.h"
#include "internal/runner/delivery/pr_watch.h"
#include "internal/runner/delivery/publish_turn.h"
#include "internal/runner/delivery/ready_draft.h"
#include "internal/runner/executor/emitter.h"
#include "internal/runner/executor/events.h"
#include "internal/runner/executor/executor.h"
#include "internal/runner/executor/facts.h"

namespace vorn::delivery {

using namespace executor;  // NOLINT: the engine this pipeline runs in

namespace {

// A "pr" record carrying the time it was made: the time of the arming
// event is what the wait for a pull request without checks counts from.
void EmitTimedPR(Executor& e, const std::string& job_id, const protocol::PRPayload& payload) {
  const base::Time now = e.clock().Now();
  e.Emit(job_id, [&](int64_t seq) {
    protocol::JobEvent event = RecordEvent(job_id, seq, protocol::kEventPR, payload);
    event.at = now;
    return event;
  });
}

// Writes a disarmed copy of the newest "pr" record when it is armed.
void DisarmRecord(Executor& e, const std::string& job_id) {
  auto [latest, read] = LatestPR(e.Events(job_id));
  if (!read || !latest.auto_merge) return;
  latest.auto_merge = false;
  EmitTimedPR(e, job_id, latest);
}

// One merge request from its start, as the owner's merge command makes it.
base::Status MergeNow(Executor& e, const base::Context& ctx, TurnEmitter& emit, const protocol::Job& job) {
  e.MergeCountsOf(job.id).BeginMergeRequest(false);
  return MergeJob(e, ctx, emit, job);
}

}  // namespace

std::optional<base::Time> AutoMergeSince(const std::vector<protocol::JobEvent>& events) {
  std::optional<base::Time> since;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->type != protocol::kEventPR) continue;
    auto pr = base::FromJSON<protocol::PRPayload>(it->payload.bytes);
    if (!pr || !pr->auto_merge) break;
    since = it->at;
  }
  return since;
}

AutoMergeDecision DecideAutoMerge(const publish::PRStatus& status, base::Duration since_armed) {
  if (status.state != "OPEN") return {AutoMergeAction::kDisarm, ""};
  if (status.draft) return {AutoMergeAction::kDisarm, "the pull request is a draft again"};
  if (status.conflicting) return {AutoMergeAction::kDisarm, "the pull request conflicts with its base branch"};
  if (status.ci == "failing") return {AutoMergeAction::kDisarm, "CI failed"};
  if (status.ci == "passing") return {AutoMergeAction::kMerge, ""};
  if (status.ci.empty() && !status.unrun && since_armed >= kNoChecksWait) return {AutoMergeAction::kMerge, ""};
  return {AutoMergeAction::kWait, ""};
}

std::string NotMergingText(const std::string& reason) { return "Not merging when CI passes: " + reason + "."; }

void WatchAutoMerges(Executor& e, const base::Context& ctx) {
  if (e.journal() == nullptr) return;
  if (e.watch().armed.LoadOnce()) {
    if (base::Result<std::vector<std::string>> ids = e.journal()->JobIDs()) {
      for (const std::string& id : *ids) {
        if (AutoMergeSince(e.Events(id))) e.watch().armed.Add(id);
      }
    }
  }
  for (const std::string& id : e.watch().armed.List()) {
    if (ctx.Done().Closed()) return;
    if (!AutoMergeSince(e.Events(id))) {
      e.watch().armed.Remove(id);
      continue;
    }
    if (base::Result<protocol::Job> job = e.journal()->LoadJob(id)) SendSync(e, *job);
  }
}

}  // namespace vorn::delivery

namespace vorn::delivery {

base::Status ArmAutoMerge(Executor& e, const base::Context& ctx, bool resuming, TurnEmitter& emit,
                          const protocol::Job& job, const protocol::JobCommand& command) {
  if (e.prs() == nullptr || e.merger() == nullptr) {
    return base::Failf("merging when CI passes is not available on this runner");
  }
  VORN_ASSIGN_OR_RETURN(const std::string worktree, WorktreeFor(e, ctx, job));
  VORN_ASSIGN_OR_RETURN(const publish::Request req, PRRequest(e, ctx, worktree, job));
  base::Result<publish::PRStatus> status = e.prs()->PRStatus(ctx, req);
  if (!status && base::Is(status.error(), publish::ErrNoPullRequest())) {
    return base::Failf("open a pull request first");
  }
  if (!status) return base::Fail(status.error());
  if (status->state != "OPEN") return base::Failf("the pull request is not open");
  if (status->conflicting) {
    return base::Failf("the pull request conflicts with its base branch: resolve the conflicts first");
  }
  if (!status->draft && status->ci == "failing") return base::Failf("CI failed: fix it, or merge anyway");
  if (!status->draft && status->ci == "passing") return MergeNow(e, ctx, emit, job);

  protocol::PRPayload armed = OpenPRPayload(*status, req.branch);
  armed.auto_merge = true;
  EmitTimedPR(e, job.id, armed);
  e.watch().armed.Add(job.id);
  if (status->draft) return MarkReady(e, ctx, resuming, emit, job, command);
  return base::Ok();
}

base::Status CancelAutoMerge(Executor& e, const protocol::Job& job) {
  e.watch().armed.Remove(job.id);
  DisarmRecord(e, job.id);
  return base::Ok();
}

AutoMergeOutcome AutoMergeOnSync(Executor& e, const base::Context& ctx, TurnEmitter& emit, const protocol::Job& job,
                                 const publish::Request& req, const publish::PRStatus& status) {
  const std::optional<base::Time> since = AutoMergeSince(e.Events(job.id));
  if (!since) {
    e.watch().armed.Remove(job.id);
    return {};
  }
  const AutoMergeDecision decision = DecideAutoMerge(status, e.clock().Now().Sub(*since));
  switch (decision.action) {
    case AutoMergeAction::kMerge: {
      e.watch().armed.Remove(job.id);
      ReportDelivery(e, job.id, "merge", protocol::kStageStarted, "");
      base::Status err = MergeNow(e, ctx, emit, job);
      if (!err) DisarmRecord(e, job.id);
      ReportDelivery(e, job.id, "merge", DeliveryEndStage(err), DeliveryEndText(err));
      return {true, std::move(err)};
    }
    case AutoMergeAction::kDisarm: {
      e.watch().armed.Remove(job.id);
      // A merged or closed pull request is recorded by the sync itself.
      if (status.state != "OPEN") return {};
      EmitTimedPR(e, job.id, OpenPRPayload(status, req.branch));
      if (!decision.reason.empty()) emit.Log(NotMergingText(decision.reason));
      return {true, base::Ok()};
    }
    case AutoMergeAction::kWait: e.watch().armed.Add(job.id); return {};
  }
  return {};
}

}  // namespace vorn::delivery
