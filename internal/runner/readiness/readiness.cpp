/*
 * Runs a caller-supplied check, on demand or periodically, and keeps only its newest report for
 * readers on other threads.
 */
#include "internal/runner/readiness/readiness.h"

#include <mutex>

#include "internal/periodic/periodic.h"

namespace vorn::readiness {

Service::Service(Check check, std::function<void()> notify) : check_(std::move(check)), notify_(std::move(notify)) {}

void Service::RunNow(const base::Context& ctx) {
  protocol::Readiness report = check_(ctx);
  {
    std::unique_lock lock(mu_);
    latest_ = std::move(report);
  }
  // The lock is released by now, so notify_ may call Get itself without a deadlock.
  if (notify_) notify_();
}

std::optional<protocol::Readiness> Service::Get() const {
  std::shared_lock lock(mu_);
  return latest_;
}

base::Status Service::Run(const base::Context& ctx, base::Duration interval) {
  return periodic::Run(ctx, base::Duration::zero(), interval, [this](const base::Context& c) { RunNow(c); });
}

}  // namespace vorn::readiness
