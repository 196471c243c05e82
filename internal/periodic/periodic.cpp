#include "internal/periodic/periodic.h"

namespace vorn::periodic {

base::Status Run(const base::Context& ctx, base::Duration first_delay, base::Duration interval,
                 const std::function<void(const base::Context&)>& op) {
  const base::Event done = ctx.Done();
  for (base::Duration delay = first_delay;; delay = interval) {
    if (delay > base::Duration::zero() && done.WaitFor(delay)) return base::Ok();
    if (done.Closed()) return base::Ok();
    op(ctx);
  }
}

}  // namespace vorn::periodic
