// Merge failures and retries: when merging a job's pull request fails, the
// host is asked why it cannot merge; depending on the answer and on how
// often the job has already tried, the merge is tried again, handed to the
// agent to bring the branch up to date with its base (and merged after its
// turn), waited for while the host still works out mergeability, or given
// up with a sentence that tells the owner what to do. The job's merge
// counters bound the whole cycle.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/protocol/job.h"
#include "internal/runner/executor/engine_fwd.h"
#include "internal/runner/publish/records.h"

namespace vorn::delivery {

// Conflict-resolution rounds spent before a merge gives up on them.
inline constexpr int kResolveRoundLimit = 2;
// Waits for a pending mergeability within one failure.
inline constexpr int kPendingWaitLimit = 3;

enum class MergeStep { kGiveUp = 0, kResolve = 1, kWait = 2, kRetry = 3 };

struct MergeFailureDecision {
  MergeStep step = MergeStep::kGiveUp;
  std::string message;  // for a give-up; may be empty
  bool operator==(const MergeFailureDecision&) const = default;
};

// The pure decision after a failed merge: blocker as the host says it,
// rounds and attempts from the job's counters, tries: the waits made so far
// within this failure.
MergeFailureDecision DecideMergeFailure(const publish::MergeBlocker& blocker, int rounds, int attempts, int tries);

// Why the merge did not happen: the host's reading of the pull request, or,
// when it cannot be read, "conflict" for a conflict error and "other".
publish::MergeBlocker MergeBlockerFor(executor::Executor& e, const base::Context& ctx, const base::Error& merge_error,
                                      const publish::Request& req);

// Waits d or until ctx ends (then ctx's error).
base::Status SleepCtx(executor::Executor& e, const base::Context& ctx, base::Duration d);

// Handles a failed Merge of req for the job; the error the delivery run
// reports, or what the retry or resolution returns.
base::Status AfterMergeFailure(executor::Executor& e, const base::Context& ctx, executor::TurnEmitter& emit,
                               const base::Error& merge_error, const protocol::Job& job, const publish::Request& req);

}  // namespace vorn::delivery
