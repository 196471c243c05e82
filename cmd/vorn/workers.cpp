// The worker registry built from the installed agent programs.
#include "cmd/vorn/workers.h"

#include <cstdlib>

#include "cmd/vorn/guard.h"
#include "internal/base/process.h"
#include "internal/runner/paths/paths.h"
#include "internal/workers/echo/echo.h"

namespace vorn::cmd {
namespace {

// The agents a command-line worker can be made for, in registry order.
struct KnownAgent {
  // Doubles as the key into config.workers, so it must match the name used in runner.json.
  const char* name;
  // A pointer to a WorkerFactories field rather than a factory: the table stays constexpr, and the
  // factory itself is taken from whichever env the caller passes.
  WorkerFactory WorkerFactories::*factory;
};
constexpr KnownAgent kKnownAgents[] = {
    {"claude", &WorkerFactories::claude},
    {"codex", &WorkerFactories::codex},
    {"cursor", &WorkerFactories::cursor},
};

// Returns a copy, default-constructed when the agent has no entry, so the caller needs no separate
// path for an unlisted agent.
localconfig::WorkerOptions EntryOf(const localconfig::Config& config, const std::string& name) {
  auto it = config.workers.find(name);
  return it == config.workers.end() ? localconfig::WorkerOptions{} : it->second;
}

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  return base::FindExecutable(program, path != nullptr ? path : "").has_value();
}

}  // namespace

WorkerEnv MachineWorkerEnv() {
  WorkerEnv env;
  env.installed = OnPath;
  env.guard_command = GuardCommand;
  env.sessions_dir = paths::SessionsDir();
  env.agent_processes_dir = paths::AgentProcessesDir();
  return env;
}

std::vector<std::shared_ptr<cliworker::Worker>> InstalledWorkers(const localconfig::Config& config,
                                                                 const WorkerEnv& env) {
  // One setup serves all agents in this call; an env without a guard_command gives an empty guard
  // instead of calling an empty function.
  const WorkerSetup setup{.guard = env.guard_command ? env.guard_command() : "",
                          .sessions_dir = env.sessions_dir,
                          .processes_dir = env.agent_processes_dir};
  std::vector<std::shared_ptr<cliworker::Worker>> kept;
  for (const KnownAgent& agent : kKnownAgents) {
    const WorkerFactory& factory = env.factories.*agent.factory;
    const localconfig::WorkerOptions entry = EntryOf(config, agent.name);
    // This comes before the factory call, because an empty factory can't be called and a disabled
    // agent must not be made at all.
    if (!factory || entry.disabled) continue;
    std::shared_ptr<cliworker::Worker> worker = factory(entry, setup);
    if (worker == nullptr) continue;
    // The check needs the made worker, since the program comes from its adapter and can differ
    // from the agent's name, as with an entry whose binary is /opt/my-claude.
    if (env.installed && !env.installed(worker->adapter()->Binary())) continue;
    kept.push_back(std::move(worker));
  }
  return kept;
}

std::vector<std::shared_ptr<cliworker::Adapter>> InstalledAdapters(const localconfig::Config& config,
                                                                   const WorkerEnv& env) {
  std::vector<std::shared_ptr<cliworker::Adapter>> adapters;
  for (const auto& worker : InstalledWorkers(config, env)) adapters.push_back(worker->adapter());
  return adapters;
}

std::vector<std::shared_ptr<workers::Worker>> WorkerList(const localconfig::Config& config, const WorkerEnv& env) {
  std::vector<std::shared_ptr<workers::Worker>> list;
  list.push_back(std::make_shared<echo::Worker>(env.echo_delay));
  for (auto& worker : InstalledWorkers(config, env)) list.push_back(std::move(worker));
  return list;
}

workers::Registry AvailableWorkers(const localconfig::Config& config, const WorkerEnv& env) {
  return workers::NewRegistry(WorkerList(config, env));
}

bool ReloadWorkers(workers::Registry& registry, const std::string& config_path, const WorkerEnv& env) {
  auto config = localconfig::Load(config_path);
  if (!config) return false;
  // Taken before Replace so that old and new names can be compared. A reload that changes just a
  // model still replaces the workers but answers false.
  const std::vector<std::string> before = registry.Names();
  registry.Replace(WorkerList(*config, env));
  return registry.Names() != before;
}

}  // namespace vorn::cmd
