#include "internal/runner/delivery/ready_draft.h"

#include "internal/runner/delivery/before_review.h"
#include "internal/runner/delivery/delivery_runs.h"
#include "internal/runner/delivery/machine_checks.h"
#include "internal/runner/delivery/pr_state.h"
#include "internal/runner/delivery/publish_turn.h"
#include "internal/runner/executor/emitter.h"
#include "internal/runner/executor/executor.h"
#include "internal/runner/executor/facts.h"

namespace vorn::delivery {

using namespace executor;  // NOLINT: the engine this pipeline runs in

namespace {

struct ChangeTarget {
  const publish::PRStateChanger* changer = nullptr;
  publish::Request req;
};

// The common first steps of draft and close.
base::Result<ChangeTarget> PRChange(Executor& e, const base::Context& ctx, const protocol::Job& job) {
  const auto* changer = dynamic_cast<const publish::PRStateChanger*>(e.ready());
  if (changer == nullptr) return base::Failf("changing a pull request is not available on this runner");
  VORN_ASSIGN_OR_RETURN(const std::string worktree, WorktreeFor(e, ctx, job));
  VORN_ASSIGN_OR_RETURN(publish::Request req, PRRequest(e, ctx, worktree, job));
  return ChangeTarget{changer, std::move(req)};
}

// Emits a copy of the newest "pr" event with draft set, when it shows the
// other state.
void SetCardDraft(Executor& e, const std::string& job_id, bool draft) {
  auto [pr, read] = LatestPR(e.Events(job_id));
  if (!read || pr.draft == draft) return;
  pr.draft = draft;
  EmitPR(e, job_id, pr);
}

// Reads the pull request until the host shows it ready with its checks
// started, at most kReadyReads times, the engine's ready delay apart.
base::Status WatchReady(Executor& e, const base::Context& ctx, const protocol::Job& job, const publish::Request& req,
                        TurnEmitter& emit) {
  for (int reads = 1;; ++reads) {
    base::Result<publish::PRStatus> reading = e.prs()->PRStatus(ctx, req);
    if (!reading) {
      MarkCardReady(e, job.id);
      return base::Ok();
    }
    if (reading->state != "OPEN") return base::Ok();
    if (!reading->draft && !reading->unrun) {
      RecordOpenPR(e, job.id, req.branch, *reading);
      return base::Ok();
    }
    const bool last = reads >= kReadyReads;
    if (!reading->draft) {
      if (last) {
        emit.Log(
            "no checks started on GitHub after it was marked ready: a workflow that skips drafts also needs the "
            "ready_for_review pull_request type to run then");
        RecordOpenPR(e, job.id, req.branch, *reading);
        return base::Ok();
      }
      publish::PRStatus pending = *reading;
      pending.ci = "pending";
      RecordOpenPR(e, job.id, req.branch, pending);
    } else if (last) {
      RecordOpenPR(e, job.id, req.branch, *reading);
      return base::Failf(
          "ready for review: GitHub still shows the pull request as a draft; mark it ready on GitHub, or try again");
    }
    if (!e.clock().Sleep(ctx, e.timings().ready_check)) return base::Ok();
  }
}

}  // namespace

base::Status MarkReady(Executor& e, const base::Context& ctx, bool resuming, TurnEmitter& emit,
                       const protocol::Job& job, const protocol::JobCommand& command) {
  if (e.ready() == nullptr) return base::Failf("marking a pull request ready is not available on this runner");
  VORN_ASSIGN_OR_RETURN(const std::string worktree, WorktreeFor(e, ctx, job));
  VORN_ASSIGN_OR_RETURN(const publish::Request req, PRRequest(e, ctx, worktree, job));
  VORN_ASSIGN_OR_RETURN(const BeforeReviewAnswer before,
                        BeforeReview(e, ctx, resuming, worktree, emit, job, command, req));
  if (!before.go_on) return base::Ok();
  if (before.machine_checks) VORN_RETURN_IF_ERROR(CheckOnMachine(e, ctx, job.repo, worktree, emit, req));
  emit.Tool("gh", "pr ready " + req.branch);
  if (base::Status st = e.ready()->MarkReady(ctx, req); !st) {
    return base::Fail(base::Wrap(st.error(), "ready for review"));
  }
  if (e.prs() == nullptr) {
    MarkCardReady(e, job.id);
    return base::Ok();
  }
  return WatchReady(e, ctx, job, req, emit);
}

void MarkCardReady(Executor& e, const std::string& job_id) { SetCardDraft(e, job_id, false); }

base::Status MarkDraft(Executor& e, const base::Context& ctx, TurnEmitter& emit, const protocol::Job& job) {
  VORN_ASSIGN_OR_RETURN(const ChangeTarget change, PRChange(e, ctx, job));
  emit.Tool("gh", "pr ready --undo " + change.req.branch);
  if (base::Status st = change.changer->MarkDraft(ctx, change.req); !st) {
    return base::Fail(base::Wrap(st.error(), "convert to draft"));
  }
  SetCardDraft(e, job.id, true);
  return base::Ok();
}

base::Status ClosePR(Executor& e, const base::Context& ctx, TurnEmitter& emit, const protocol::Job& job) {
  VORN_ASSIGN_OR_RETURN(const ChangeTarget change, PRChange(e, ctx, job));
  emit.Tool("gh", "pr close " + change.req.branch);
  if (base::Status st = change.changer->ClosePR(ctx, change.req); !st) {
    return base::Fail(base::Wrap(st.error(), "close pull request"));
  }
  EmitClosedRecord(e, job.id, LatestPR(e.Events(job.id)).first.url);
  return base::Ok();
}

}  // namespace vorn::delivery
