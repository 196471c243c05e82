// The holder of the agent catalog: the latest list of agent programs with
// their models, accounts and plan usage, which the relay connection mirrors
// to the console. How the list is computed is given from outside.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/protocol/snapshots.h"

namespace vorn::catalog {

using Agents = std::vector<protocol::Agent>;

// Computes the catalog; may take long (it runs the programs' probes and
// usage requests).
using Discover = std::function<Agents(const base::Context&)>;

class Catalog {
 public:
  explicit Catalog(Discover discover);
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Discovers afresh (outside the lock), keeps the last good usage of agents
  // whose usage request failed, and stores the result; true when it differs
  // from the stored list.
  bool Refresh(const base::Context& ctx);
  // The stored list (empty before the first refresh). The list is shared,
  // not copied: holders treat it as read-only.
  std::shared_ptr<const Agents> Snapshot() const;
  // Refreshes every interval, the first time one interval after the start,
  // until ctx ends.
  void Run(const base::Context& ctx, base::Duration interval);

 private:
  Discover discover_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Agents> agents_;
};

// Deep equality of two catalogs, every field of every agent in order. An
// empty and an absent list count as different, as do two usages fetched at
// different times.
bool Same(const Agents& a, const Agents& b);

// The fresh list, in its order, except that an agent whose usage failed (an
// error and no windows) shows the windows, fetch time and plan of the last
// stored agent of that name that had windows, together with the new error.
Agents KeepLastGood(const Agents& stored, const Agents& fresh);

}  // namespace vorn::catalog
