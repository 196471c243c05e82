// When the runner asks the agent programs to update themselves: every agent
// is marked as waiting 3 minutes after start and then hourly (or when
// nudged), and on a 60 s tick the waiting agents are updated one after
// another while no job is busy, never one agent more than once in 15
// minutes.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/workers/registry.h"
#include "internal/workers/worker.h"

namespace vorn::agentupdate {

inline constexpr base::Duration kTick = std::chrono::seconds(60);
inline constexpr base::Duration kFirstMarking = std::chrono::minutes(3);
inline constexpr base::Duration kMarkEvery = std::chrono::hours(1);
inline constexpr base::Duration kRetryAfter = std::chrono::minutes(15);

// The agents that can update their program, by name; asked afresh on every
// use so agents installed later take part.
using Agents = std::function<std::vector<std::pair<std::string, std::shared_ptr<workers::CLIUpdater>>>()>;

// The registry's workers that offer CLIUpdater, in name order.
Agents Registry(workers::Registry registry);

// Whether an agent last tried at tried (nullopt: never) may be tried at now.
bool Due(std::optional<base::Time> tried, base::Time now);
// Whether an update changed the version: the new one is known and differs.
bool Changed(const std::string& before, const std::string& after);

class Updater {
 public:
  // changed (may be empty) is called after an agent's version changed. The
  // loop's ticks and every time are read on clock. Starts switched on.
  Updater(Agents agents, std::function<bool()> busy, std::function<void(const base::Context&)> changed,
          base::Logger log, const base::Clock& clock = base::SystemClock());

  // Switched off, the loop keeps marking agents but updates none, and
  // UpdateNow refuses.
  void SetOn(bool on);
  bool On() const { return on_.load(); }
  // Marks the agent as waiting for an update.
  void Nudge(const std::string& agent);
  // The loop "agent-updates"; returns when ctx ends.
  base::Status Run(const base::Context& ctx);
  // Updates the agent now when it is due; true when its version changed.
  bool UpdateNow(const base::Context& ctx, const std::string& agent);

 private:
  std::vector<std::string> TakeDue();
  bool Update(const base::Context& ctx, const std::string& agent);

  const Agents agents_;
  const std::function<bool()> busy_;
  const std::function<void(const base::Context&)> changed_;
  const base::Logger log_;
  const base::Clock& clock_;
  std::atomic<bool> on_{true};
  std::mutex running_;  // held while one agent program updates
  std::mutex mu_;
  std::set<std::string> pending_;            // guarded by mu_
  std::map<std::string, base::Time> tried_;  // guarded by mu_
};

}  // namespace vorn::agentupdate
