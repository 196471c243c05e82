// The pull-request watch of the job engine: every 2 minutes each job whose
// journal shows an open pull request, that was active in the last 14 days
// and is not armed to merge when CI passes, is asked for a "sync" delivery
// run, which reads the pull request and records what changed. The round
// only reads journals and puts inputs into mailboxes; a busy job drops the
// input and is asked again next round.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/protocol/events.h"
#include "internal/protocol/job.h"
#include "internal/runner/executor/engine_fwd.h"

namespace vorn::delivery {

// Jobs idle longer than this are left alone.
inline constexpr base::Duration kPRWatchWindow = std::chrono::hours(24 * 14);

// Whether the journal's events, oldest first, leave an open pull request:
// a readable "pr" event opened with an address opens it (any other "pr"
// event closes it), a "merged" event or the closed-without-merging log line
// closes it.
bool HasOpenPR(const std::vector<protocol::JobEvent>& events);

// Puts a "sync" command for the job into its mailbox.
void SendSync(executor::Executor& e, const protocol::Job& job);

// One round of the "pull-requests" loop: a "sync" for every job active in
// the last 14 days whose journal shows an open pull request and that is not
// armed to merge when CI passes (the merge loop syncs those).
void WatchPullRequests(executor::Executor& e, const base::Context& ctx);

}  // namespace vorn::delivery
