// Delivery runs: every owner's delivery command (publish, ready, draft,
// close, merge, resolve, ...) and the watchers' "sync" is carried out as a
// run of its own beside the job's actor, like an agent turn without the
// agent. The run announces an action as a "delivery" event, carries the
// command out, reports a failure as an "error" event, records the worktree's
// git state after the commands that move it, closes the announcement, and
// hands back an outcome that can ask for a follow-up agent turn and a
// command to carry out after it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/job.h"
#include "internal/runner/executor/engine_fwd.h"
#include "internal/runner/executor/machine.h"

namespace vorn::delivery {

// The closing stage of an announced action: "done" when err is absent or
// is (or wraps) a cancellation, else "failed".
std::string_view DeliveryEndStage(const base::Status& err);
// The error's text with the "failed" stage, else empty.
std::string DeliveryEndText(const base::Status& err);
// The commands after which the worktree's git state is recorded.
bool MovesWorktree(const protocol::CommandKind& kind);

// Emits one "delivery" event for the job.
void ReportDelivery(executor::Executor& e, const std::string& job_id, std::string_view action, std::string_view stage,
                    std::string_view text);

// The job's worktree for a delivery action: the project must be allowed on
// this runner; the worktree is found, or prepared again as for a turn.
base::Result<std::string> WorktreeFor(executor::Executor& e, const base::Context& ctx, const protocol::Job& job);

// The body of every delivery run.
executor::RunOutcome RunDelivery(executor::Executor& e, const std::shared_ptr<executor::Run>& run,
                                 const executor::Launch& launch);

// The publish command: the job's work published now, pushed whatever the
// project's setting says; base_ahead (when not empty) is the owner's choice
// about local base commits.
base::Status PublishNow(executor::Executor& e, const base::Context& ctx, const std::string& base_ahead,
                        executor::TurnEmitter& emit, const protocol::Job& job);

// Merges the job's pull request (or branch); counts the attempt and refuses
// once the merge request has used up its attempts.
base::Status MergeJob(executor::Executor& e, const base::Context& ctx, executor::TurnEmitter& emit,
                      const protocol::Job& job);

// Records the worktree's git state after a delivery command, also when the
// run was stopped (on a context free of its cancellation, for at most 30 s).
// Reports nothing back.
void RecordDeliveryGit(executor::Executor& e, const base::Context& ctx, const protocol::Job& job);

// The sync command: reads the job's pull request and records what changed.
// Every failure to read ends it quietly.
base::Status SyncPR(executor::Executor& e, const base::Context& ctx, executor::TurnEmitter& emit,
                    const protocol::Job& job);

}  // namespace vorn::delivery
