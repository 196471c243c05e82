// Automatic fixes: after a sync finds the job's pull request open, the
// runner may repair it without waiting for the owner (resolve its conflicts,
// or hand failing CI to the agent), as far as the project allows. It holds
// back when the owner stopped the job, and after two repairs since the
// owner last wrote to the job or the job last merged. The job's journal is
// the only memory, so the limits hold across restarts.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/protocol/events.h"
#include "internal/protocol/job.h"
#include "internal/runner/executor/engine_fwd.h"
#include "internal/runner/publish/records.h"

namespace vorn::delivery {

// No automatic repair starts once this many were reported since the owner
// last stepped in.
inline constexpr int kAutoFixLimit = 2;

enum class AutoFixDecision { kNone = 0, kResolve = 1, kCIFailure = 2 };

// Whether the job's newest status event says the owner cancelled it.
bool StoppedByOwner(const std::vector<protocol::JobEvent>& events);
// The repair reminders since the newest "user" or "merged" event.
int AutoFixesSince(const std::vector<protocol::JobEvent>& events);
// Which repair, if any, the pull request gets; fixes: the project's
// enabled automatic fixes.
AutoFixDecision DecideAutoFix(const std::vector<protocol::JobEvent>& events, const std::vector<std::string>& fixes,
                              const publish::PRStatus& status);

// Starts the decided repair inside the sync's delivery run; a repair that
// cannot start is only logged.
void AutoFix(executor::Executor& e, const base::Context& ctx, executor::TurnEmitter& emit, const protocol::Job& job,
             const publish::PRStatus& status);

}  // namespace vorn::delivery
