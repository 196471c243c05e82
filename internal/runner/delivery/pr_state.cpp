/*
 * Translates one host reading into journal events, comparing it with the journal first so that
 * repeated open or merged readings add nothing new. RecordPRState is the entry point: it hands the
 * reading to RecordOpenPR, which ignores states other than open, then deals with closed and merged
 * itself. A newly recorded merge also runs the after-merge steps and may start the clean-up timer.
 */
#include "internal/runner/delivery/pr_state.h"

#include "internal/runner/delivery/phases.h"
#include "internal/runner/delivery/post_merge.h"
#include "internal/runner/executor/events.h"
#include "internal/runner/executor/executor.h"
#include "internal/runner/executor/facts.h"

namespace vorn::delivery {

using namespace executor;  // NOLINT: the engine this pipeline runs in

protocol::PRPayload OpenPRPayload(const publish::PRStatus& reading, const std::string& branch) {
  protocol::PRPayload pr;
  pr.url = reading.url;
  pr.branch = branch;
  pr.opened = true;
  pr.draft = reading.draft;
  pr.conflicts = reading.conflicting;
  pr.ci = reading.ci;
  for (const publish::FailedCheck& check : reading.failed) pr.failed_checks.push_back(check.name);
  return pr;
}

bool PRStateChanged(const std::vector<protocol::JobEvent>& events, const protocol::PRPayload& candidate) {
  const auto [latest, read] = LatestPR(events);
  // With no earlier record, a clean request with an empty CI state returns false, so its address
  // alone writes no event.
  if (!read) return candidate.conflicts || !candidate.ci.empty();
  // The auto_merge mark and the branch are not compared, so a difference only there writes
  // nothing.
  return candidate.url != latest.url || candidate.draft != latest.draft || candidate.conflicts != latest.conflicts ||
         candidate.ci != latest.ci || candidate.failed_checks != latest.failed_checks;
}

void EmitPR(Executor& e, const std::string& job_id, const protocol::PRPayload& payload) {
  e.Emit(job_id, [&](int64_t seq) { return RecordEvent(job_id, seq, protocol::kEventPR, payload); });
}

void EmitClosedRecord(Executor& e, const std::string& job_id, const std::string& url) {
  // The prefix must stay at the start of the text, because HasOpenPR recognises a closed request
  // by it.
  e.EmitText(job_id, protocol::kEventLog, std::string(protocol::kClosedWithoutMergingPrefix) + url);
}

void RecordOpenPR(Executor& e, const std::string& job_id, const std::string& branch, const publish::PRStatus& reading) {
  if (reading.state != "OPEN") return;
  const std::vector<protocol::JobEvent> events = e.Events(job_id);
  protocol::PRPayload candidate = OpenPRPayload(reading, branch);
  // Without this copy, the next CI change would write an event with auto_merge false and lose the
  // mark. A different address starts unmarked.
  if (const auto [latest, read] = LatestPR(events); read && latest.url == candidate.url) {
    candidate.auto_merge = latest.auto_merge;
  }
  if (PRStateChanged(events, candidate)) EmitPR(e, job_id, candidate);
}

void RecordPRState(Executor& e, const base::Context& ctx, const std::string& worktree, TurnEmitter& emit,
                   const protocol::Job& job, const publish::Request& req, const publish::PRStatus& reading) {
  RecordOpenPR(e, job.id, req.branch, reading);
  if (reading.state == "CLOSED") {
    EmitClosedRecord(e, job.id, reading.url);
    return;
  }
  if (reading.state != "MERGED") return;
  // Stops a second merged reading of the same branch from repeating the event, the after-merge
  // steps and the timer.
  if (MergedBranch(e.Events(job.id)) == req.branch) return;
  protocol::MergedPayload merged;
  merged.method = "pr";
  merged.url = reading.url;
  merged.base = reading.base;
  merged.local_updated = reading.local_updated;
  merged.note = reading.note;
  merged.branch = req.branch;
  e.Emit(job.id, [&](int64_t seq) { return RecordEvent(job.id, seq, protocol::kEventMerged, merged); });
  // The merged event is emitted before AfterMerge runs, and the timer is set only if that returns
  // true.
  if (AfterMerge(e, ctx, worktree, reading.base, reading.url, job, req, emit)) SchedulePostMergeCleanup(e, job);
}

}  // namespace vorn::delivery
