// Ready, draft and close: the delivery commands that change the job's pull
// request on the host. Marking ready is the gate of the before-review phase
// (its steps, optionally the checks on the machine, then the host), followed
// by a short watch until the host shows the request ready with its checks
// started. The journal is updated by the runner itself after each change, so
// the console shows the new state at once.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/job.h"
#include "internal/runner/executor/engine_fwd.h"
#include "internal/runner/publish/records.h"

namespace vorn::delivery {

// How often the pull request is read after it was marked ready.
inline constexpr int kReadyReads = 5;

// The ready command (or the merge that readies a draft first). resuming: the
// command came back after a follow-up turn; command: what comes back.
base::Status MarkReady(executor::Executor& e, const base::Context& ctx, bool resuming, executor::TurnEmitter& emit,
                       const protocol::Job& job, const protocol::JobCommand& command);
// Clears the draft mark of the job's newest "pr" event (a new event).
void MarkCardReady(executor::Executor& e, const std::string& job_id);
// The draft command.
base::Status MarkDraft(executor::Executor& e, const base::Context& ctx, executor::TurnEmitter& emit,
                       const protocol::Job& job);
// The close_pr command.
base::Status ClosePR(executor::Executor& e, const base::Context& ctx, executor::TurnEmitter& emit,
                     const protocol::Job& job);

}  // namespace vorn::delivery
