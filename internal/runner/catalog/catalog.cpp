/*
 * Keeps the current agent list as a shared constant that is replaced whole, so a snapshot taken
 * earlier stays unchanged while newer lists come in. A refresh computes its list without the lock,
 * then merges, compares and stores under one exclusive lock, so no other refresh can slip in
 * between. The timed loop only repeats that refresh.
 */
#include "internal/runner/catalog/catalog.h"

#include <mutex>

namespace vorn::catalog {
namespace {

bool HasWindows(const protocol::AgentUsage& usage) { return usage.windows && !usage.windows->empty(); }

}  // namespace

Catalog::Catalog(Discover discover)
    : discover_(std::move(discover)), agents_(std::make_shared<const Agents>()) {}

bool Catalog::Refresh(const base::Context& ctx) {
  Agents fresh = discover_(ctx);
  std::unique_lock lock(mu_);
  Agents merged = KeepLastGood(*agents_, fresh);
  if (Same(*agents_, merged)) return false;
  agents_ = std::make_shared<const Agents>(std::move(merged));
  return true;
}

std::shared_ptr<const Agents> Catalog::Snapshot() const {
  std::shared_lock lock(mu_);
  return agents_;
}

void Catalog::Run(const base::Context& ctx, base::Duration interval) {
  auto next = std::chrono::steady_clock::now() + interval;
  while (!ctx.Done().WaitUntil(next)) {
    Refresh(ctx);
    // Like a ticker: ticks missed while a refresh ran are dropped.
    const auto now = std::chrono::steady_clock::now();
    // With a 10 s interval and a refresh due at 10 that ends at 35, next moves to 20, 30 and then
    // 40. A zero interval leaves after one step instead of looping forever.
    do {
      next += interval;
    } while (next <= now && interval > base::Duration::zero());
  }
}

bool Same(const Agents& a, const Agents& b) { return a == b; }

Agents KeepLastGood(const Agents& stored, const Agents& fresh) {
  Agents out = fresh;
  for (protocol::Agent& agent : out) {
    if (!agent.usage || agent.usage->error.empty() || HasWindows(*agent.usage)) continue;
    const protocol::AgentUsage failed = *agent.usage;
    // There is no break, so the last stored match wins; each match starts again from the failed
    // usage, which keeps its error and login flag.
    for (const protocol::Agent& old : stored) {
      if (old.name != agent.name || !old.usage || !HasWindows(*old.usage)) continue;
      protocol::AgentUsage usage = failed;
      usage.windows = old.usage->windows;
      usage.fetched_at = old.usage->fetched_at;
      usage.plan = old.usage->plan;
      agent.usage = std::move(usage);
    }
  }
  return out;
}

}  // namespace vorn::catalog
