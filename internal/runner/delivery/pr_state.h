// Pull-request state records: the job's journal is the runner's only memory
// of its pull request. The newest "pr" event is the request's state as the
// console shows it, a "merged" event says the job branch was merged, and a
// "log" line with a fixed beginning says it was closed without merging.
// These operations keep those records in step with readings of the host,
// writing nothing when a reading says what the journal already says.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/events.h"
#include "internal/protocol/job.h"
#include "internal/runner/executor/engine_fwd.h"
#include "internal/runner/publish/records.h"

namespace vorn::delivery {

// The "pr" record of an open pull request as read for branch; auto_merge is
// left false for the caller.
protocol::PRPayload OpenPRPayload(const publish::PRStatus& reading, const std::string& branch);

// Whether candidate differs from the job's newest "pr" event in what the
// console shows: address, draft, conflicts, CI roll-up or the failing checks
// (in order). Without a readable earlier event only a candidate with
// conflicts or a CI state counts as a change.
bool PRStateChanged(const std::vector<protocol::JobEvent>& events, const protocol::PRPayload& candidate);

// Emits a "pr" event with payload.
void EmitPR(executor::Executor& e, const std::string& job_id, const protocol::PRPayload& payload);

// Emits the closed record: the "log" line naming url.
void EmitClosedRecord(executor::Executor& e, const std::string& job_id, const std::string& url);

// Writes a "pr" event for an open pull request when it changed. Carries the
// merge-when-CI-passes mark over from the newest "pr" event of the same
// address. Readings of any other state write nothing.
void RecordOpenPR(executor::Executor& e, const std::string& job_id, const std::string& branch,
                  const publish::PRStatus& reading);

// Records one reading of the job's pull request made for req: the open
// record; the closed line at every reading of a closed request; for a merged
// request whose branch the journal has no merge of yet, a "merged" event
// (method "pr") and then what follows a merge.
void RecordPRState(executor::Executor& e, const base::Context& ctx, const std::string& worktree,
                   executor::TurnEmitter& emit, const protocol::Job& job, const publish::Request& req,
                   const publish::PRStatus& reading);

}  // namespace vorn::delivery
