// Merge when CI passes: the owner arms a job's pull request to be merged as
// soon as its checks pass. Arming never waits inside a run: it records the
// wish as a "pr" event with auto_merge set and keeps the job in the engine's
// armed set; the loop "auto-merge" asks each armed job for a "sync" run
// every 30 s, and the sync lets the decision here merge, disarm or wait.
// The journal is the truth (a job is armed exactly when its newest "pr"
// events say so); the armed set is rebuilt from it after a restart.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/protocol/events.h"
#include "internal/protocol/job.h"
#include "internal/runner/executor/engine_fwd.h"
#include "internal/runner/publish/records.h"

namespace vorn::delivery {

// A pull request without any check is merged this long after arming.
inline constexpr base::Duration kNoChecksWait = std::chrono::seconds(120);

// When the owner armed the job (the time of the oldest "pr" event of the
// newest unbroken run of armed "pr" events), or nothing when the newest
// readable "pr" event is not armed.
std::optional<base::Time> AutoMergeSince(const std::vector<protocol::JobEvent>& events);

enum class AutoMergeAction { kWait, kMerge, kDisarm };

struct AutoMergeDecision {
  AutoMergeAction action = AutoMergeAction::kWait;
  std::string reason;  // for a disarm of an open pull request; may be empty
  bool operator==(const AutoMergeDecision&) const = default;
};

// What an armed job's sync does with the pull request's status, armed for
// since_armed.
AutoMergeDecision DecideAutoMerge(const publish::PRStatus& status, base::Duration since_armed);

// The log line of a disarm with a reason.
std::string NotMergingText(const std::string& reason);

// The auto_merge command: merges at once when CI already passes, else arms
// the job (and marks a draft ready). resuming: the command came back after
// a follow-up turn; command: what comes back after one.
base::Status ArmAutoMerge(executor::Executor& e, const base::Context& ctx, bool resuming, executor::TurnEmitter& emit,
                          const protocol::Job& job, const protocol::JobCommand& command);
// The cancel_auto_merge command; never fails.
base::Status CancelAutoMerge(executor::Executor& e, const protocol::Job& job);

// What a sync does first with the status it read for req: for an armed job,
// merge, disarm or wait. handled: the sync stops with err and records
// nothing more.
struct AutoMergeOutcome {
  bool handled = false;
  base::Status err;
};
AutoMergeOutcome AutoMergeOnSync(executor::Executor& e, const base::Context& ctx, executor::TurnEmitter& emit,
                                 const protocol::Job& job, const publish::Request& req,
                                 const publish::PRStatus& status);

// One round of the "auto-merge" loop: a "sync" for every job armed to merge
// when CI passes; the armed set is filled from the journals on the first
// round and loses the jobs whose journal no longer shows them armed.
void WatchAutoMerges(executor::Executor& e, const base::Context& ctx);

}  // namespace vorn::delivery
