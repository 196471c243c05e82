/*
 * Alternates waits on a ticker with calls of op until the context's done event ends a wait;
 * restarting the ticker after op measures the pause from the call's end.
 */
#include "internal/periodic/periodic.h"

#include "internal/base/ticker.h"

namespace vorn::periodic {

base::Status Run(const base::Context& ctx, base::Duration first_delay, base::Duration interval,
                 const std::function<void(const base::Context&)>& op, const base::Clock& clock) {
  base::Ticker ticks(clock, interval, first_delay);
  const base::Event done[] = {ctx.Done()};
  while (!ticks.Wait(done)) {
    op(ctx);
    ticks.Restart();
  }
  return base::Ok();
}

}  // namespace vorn::periodic
