/*
 * Keeps the agent programs up to date from a loop and on request. Run marks agents in pending_
 * and, when updates are on and no job is busy, takes the due ones and passes them to Update;
 * UpdateNow skips the marking and goes there directly. Both paths judge by the times in tried_.
 * Where both mutexes are held, running_ is taken before mu_, and that order must stay.
 */
#include "internal/runner/agentupdate/agentupdate.h"

#include "internal/base/ticker.h"

namespace vorn::agentupdate {
namespace {

std::string LastLine(const std::string& text) {
  size_t nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

}  // namespace

Agents Registry(workers::Registry registry) {
  return [registry] {
    std::vector<std::pair<std::string, std::shared_ptr<workers::CLIUpdater>>> out;
    for (const std::string& name : registry.Names()) {
      auto worker = registry.Get(name);
      if (auto updater = std::dynamic_pointer_cast<workers::CLIUpdater>(worker)) out.emplace_back(name, updater);
    }
    return out;
  };
}

bool Due(std::optional<base::Time> tried, base::Time now) { return !tried || now.Sub(*tried) >= kRetryAfter; }

bool Changed(const std::string& before, const std::string& after) { return !after.empty() && after != before; }

Updater::Updater(Agents agents, std::function<bool()> busy, std::function<void(const base::Context&)> changed,
                 base::Logger log, const base::Clock& clock)
    : agents_(std::move(agents)),
      busy_(std::move(busy)),
      changed_(std::move(changed)),
      log_(std::move(log)),
      clock_(clock) {}

void Updater::SetOn(bool on) {
  // exchange returns the old setting, so only a real switch is logged, even when callers race.
  if (on_.exchange(on) != on) log_.Info("agent updates", {{"on", on}});
}

void Updater::Nudge(const std::string& agent) {
  std::lock_guard lock(mu_);
  pending_.insert(agent);
}

base::Status Updater::Run(const base::Context& ctx) {
  base::Time next_marking = clock_.Now().Add(kFirstMarking);
  base::Ticker ticker(clock_, kTick);
  const base::Event done[] = {ctx.Done()};
  while (!ticker.Wait(done)) {
    base::Time t = clock_.Now();
    // Marking comes before the on and busy checks, so agents gather in pending_ meanwhile and are
    // taken at the first free tick.
    if (!t.Before(next_marking)) {
      next_marking = t.Add(kMarkEvery);
      for (const auto& [name, updater] : agents_()) Nudge(name);
    }
    if (!on_.load() || busy_()) continue;
    for (const std::string& agent : TakeDue()) {
      if (ctx.IsDone()) break;
      (void)Update(ctx, agent);
    }
  }
  return base::Ok();
}

std::vector<std::string> Updater::TakeDue() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  const base::Time now = clock_.Now();
  for (const std::string& agent : pending_) {
    auto it = tried_.find(agent);
    if (Due(it == tried_.end() ? std::nullopt : std::optional(it->second), now)) out.push_back(agent);
  }
  // Agents that are not due are dropped as well; they wait for another nudge or the next hourly
  // marking.
  pending_.clear();
  return out;
}

bool Updater::UpdateNow(const base::Context& ctx, const std::string& agent) {
  if (!on_.load()) return false;
  bool due;
  {
    // Update locks mu_ itself and the mutex is not recursive, so this lock must end before the
    // call.
    std::lock_guard lock(mu_);
    auto it = tried_.find(agent);
    due = Due(it == tried_.end() ? std::nullopt : std::optional(it->second), clock_.Now());
  }
  return due && Update(ctx, agent);
}

bool Updater::Update(const base::Context& ctx, const std::string& agent) {
  std::shared_ptr<workers::CLIUpdater> updater;
  for (auto& [name, u] : agents_()) {
    if (name == agent) updater = u;
  }
  if (!updater) return false;
  std::lock_guard running(running_);
  {
    std::lock_guard lock(mu_);
    // Noted before the update starts, so a failed attempt also counts and is not repeated for
    // kRetryAfter.
    tried_[agent] = clock_.Now();
  }
  const std::string before = updater->CLIVersion(ctx);
  workers::CLIUpdater::UpdateResult result = updater->UpdateCLI(ctx);
  const std::string after = updater->CLIVersion(ctx);
  if (!result.status) {
    log_.Warn(
        "agent update failed",
        {{"agent", agent}, {"version", before}, {"err", result.status.error()}, {"output", LastLine(result.output)}});
    return false;
  }
  if (!Changed(before, after)) return false;
  log_.Info("agent updated", {{"agent", agent}, {"from", before}, {"to", after}});
  // running_ is still held here, so the callback must not start an update on this thread. mu_ is
  // free, so it may call Nudge.
  if (changed_) changed_(ctx);
  return true;
}

}  // namespace vorn::agentupdate
