// The loop behind the runner's background services.
#pragma once

#include <functional>

#include "internal/base/context.h"
#include "internal/base/time.h"

namespace vorn::periodic {

// Calls op on the caller's thread: first after first_delay (at once when it is
// zero or less), then again interval after each call ends (a fixed pause, not
// a fixed rate), until ctx ends. An end of ctx during a pause returns at once;
// during a call, right after the call. Always returns no error; op's own
// failures are its business. Callers give a positive interval: with zero or
// less the calls follow each other without any pause. The pauses are
// measured on clock.
base::Status Run(const base::Context& ctx, base::Duration first_delay, base::Duration interval,
                 const std::function<void(const base::Context&)>& op,
                 const base::Clock& clock = base::SystemClock());

}  // namespace vorn::periodic
