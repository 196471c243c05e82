// The agent call with retries: every agent run of a turn goes through
// Executor::RunAgent, which runs the worker once and then reacts to the kind
// of a classified failure. A temporary failure is tried again after the
// retry delay, up to 3 times; a conversation open elsewhere on the machine
// every retry delay, up to 30 times (the owner may carry on in a copy
// instead); a model the installed agent does not know yet makes the runner
// update the agent and try once more; a failed login tells the runner to
// check the agents' sign-ins again.
#pragma once

#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/event.h"
#include "internal/base/time.h"
#include "internal/workers/failure.h"

namespace vorn::executor {

inline constexpr int kTransientTries = 3;
inline constexpr int kSessionBusyTries = 30;

// The reminder shown while a retry waits (try n of the kind's limit).
std::string RetryWaitText(workers::FailureKind kind, int n, bool offer_copy);

// Waits for whichever comes first: the delay (false), the fork signal when
// given (true), or the end of ctx (its error).
base::Result<bool> WaitForRetry(const base::Clock& clock, const base::Context& ctx, base::Duration delay,
                                const std::optional<base::Event>& fork);

}  // namespace vorn::executor
