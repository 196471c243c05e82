// Which agent workers this machine offers, and the agent catalog the console
// shows of them.
//
// The registry holds the built-in echo worker, always, and one command-line
// worker per agent program that runner.json does not disable and PATH holds,
// in the order claude, codex, cursor. Each program's worker is made by a
// factory over its own package (WorkerFactories); an agent without a factory
// is not offered.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/protocol/snapshots.h"
#include "internal/runner/localconfig/config.h"
#include "internal/workers/cliworker/adapter.h"
#include "internal/workers/cliworker/worker.h"
#include "internal/workers/registry.h"
#include "internal/workers/worker.h"

namespace vorn::cmd {

// What every agent worker is made with besides its runner.json entry.
struct WorkerSetup {
  std::string guard;          // the guard hook command (Claude Code runs it)
  std::string sessions_dir;   // the conversation store's folder
  std::string processes_dir;  // where running agents are recorded; "" keeps none
};

// Makes one agent's command-line worker from its runner.json entry (a
// missing entry is all empty); nullptr leaves the agent out. Each agent
// program's own package maps the entry to its adapter's options.
using WorkerFactory = std::function<std::shared_ptr<cliworker::Worker>(const localconfig::WorkerOptions& entry,
                                                                       const WorkerSetup& setup)>;

// One factory per known agent program; an empty one leaves that agent out.
struct WorkerFactories {
  WorkerFactory claude;
  WorkerFactory codex;
  WorkerFactory cursor;
};

// The factories of the agent workers this build has (agent_adapters.cpp).
const WorkerFactories& BuiltWorkerFactories();

// How the registry looks at the machine; tests replace each part.
struct WorkerEnv {
  WorkerFactories factories = BuiltWorkerFactories();
  // Whether a program (a name looked up on PATH, or a path when it holds a
  // "/") can be run.
  std::function<bool(const std::string& program)> installed;
  // The guard hook command given to Claude Code.
  std::function<std::string()> guard_command;
  // The folders of the home the command-line workers keep their state in.
  std::string sessions_dir;
  std::string agent_processes_dir;
  // The echo worker's pause; zero: its default.
  base::Duration echo_delay{0};
};

// The machine as it is: PATH, the real probes and the home's folders.
WorkerEnv MachineWorkerEnv();

// The command-line workers of the installed, enabled agents, in the order
// claude, codex, cursor: an agent is kept when its entry is not disabled and
// its adapter's program is installed.
std::vector<std::shared_ptr<cliworker::Worker>> InstalledWorkers(const localconfig::Config& config,
                                                                 const WorkerEnv& env);
// The adapters of InstalledWorkers, in the same order.
std::vector<std::shared_ptr<cliworker::Adapter>> InstalledAdapters(const localconfig::Config& config,
                                                                   const WorkerEnv& env);

// The echo worker, then InstalledWorkers.
std::vector<std::shared_ptr<workers::Worker>> WorkerList(const localconfig::Config& config, const WorkerEnv& env);
// A new registry over WorkerList.
workers::Registry AvailableWorkers(const localconfig::Config& config, const WorkerEnv& env);

// Re-reads runner.json (config_path) and replaces the whole registry; true
// when the registered names changed. An unreadable runner.json changes
// nothing and answers false.
bool ReloadWorkers(workers::Registry& registry, const std::string& config_path, const WorkerEnv& env);

// -- The agent catalog --------------------------------------------------------

using Nudge = std::function<void(const std::string& agent)>;

// One record per registered worker, in the registry's name order. runner.json
// is read from config_path (the defaults when it cannot be read); now stamps
// fetched usage.
std::vector<protocol::Agent> AgentCatalog(const base::Context& ctx, const workers::Registry& registry,
                                          const std::string& config_path, const Nudge& nudge,
                                          const std::function<base::Time()>& now = base::Now);

// The worker's usage record: none when it cannot report usage; off when the
// switch is off (the agent is not asked); else what it reports.
std::optional<protocol::AgentUsage> ReadUsage(const base::Context& ctx, workers::Worker& worker, bool on,
                                              const std::function<base::Time()>& now = base::Now);
// Fills the usage of the logged-in accounts in place.
void AccountUsage(const base::Context& ctx, workers::Worker& worker, std::vector<protocol::AgentAccount>& accounts,
                  const std::optional<protocol::AgentUsage>& agent_usage,
                  const std::function<base::Time()>& now = base::Now);
// The usage record of a reading: its error (and needs_login) or its windows.
protocol::AgentUsage ToProtocolUsage(const base::Result<workers::Usage>& usage, base::Time now);

}  // namespace vorn::cmd
