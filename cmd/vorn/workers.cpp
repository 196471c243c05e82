// The worker registry built from the installed agent programs.
#include "cmd/vorn/workers.h"

#include <cstdlib>

#include "cmd/vorn/guard.h"
#include "internal/base/process.h"
#include "internal/runner/paths/paths.h"
#include "internal/workers/cliworker/worker.h"
#include "internal/workers/echo/echo.h"

namespace vorn::cmd {
namespace {

// The agents a command-line worker can be made for, in registry order.
struct KnownAgent {
  const char* name;
  AdapterFactory AdapterFactories::*factory;
};
constexpr KnownAgent kKnownAgents[] = {
    {"claude", &AdapterFactories::claude},
    {"codex", &AdapterFactories::codex},
    {"cursor", &AdapterFactories::cursor},
};

localconfig::WorkerOptions EntryOf(const localconfig::Config& config, const std::string& name) {
  auto it = config.workers.find(name);
  return it == config.workers.end() ? localconfig::WorkerOptions{} : it->second;
}

AdapterOptions OptionsFor(const std::string& agent, const localconfig::WorkerOptions& entry, const WorkerEnv& env) {
  if (agent == "claude") return ClaudeOptions(entry, env);
  return AdapterOptions{.binary = entry.binary,
                        .model = entry.model,
                        .sandbox = agent == "codex" ? entry.sandbox : "",
                        .no_suggestions = !entry.SuggestionsOn()};
}

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  return base::FindExecutable(program, path != nullptr ? path : "").has_value();
}

}  // namespace

WorkerEnv MachineWorkerEnv() {
  WorkerEnv env;
  env.installed = OnPath;
  env.claude_suggests = ClaudeSuggests;
  env.guard_command = GuardCommand;
  env.sessions_dir = paths::SessionsDir();
  env.agent_processes_dir = paths::AgentProcessesDir();
  return env;
}

AdapterOptions ClaudeOptions(const localconfig::WorkerOptions& entry, const WorkerEnv& env) {
  AdapterOptions o{.binary = entry.binary,
                   .model = entry.model,
                   .permission_mode = entry.permission_mode,
                   .no_chrome = entry.chrome.has_value() && !*entry.chrome};
  if (env.guard_command) o.guard = env.guard_command();
  // Probing runs the program; an owner who switched suggestions off is
  // spared that.
  if (entry.SuggestionsOn() && env.claude_suggests) {
    o.prompt_suggestions = env.claude_suggests(entry.binary.empty() ? "claude" : entry.binary);
  }
  return o;
}

std::vector<std::shared_ptr<cliworker::Adapter>> InstalledAdapters(const localconfig::Config& config,
                                                                   const WorkerEnv& env) {
  std::vector<std::shared_ptr<cliworker::Adapter>> kept;
  for (const KnownAgent& agent : kKnownAgents) {
    const AdapterFactory& factory = env.factories.*agent.factory;
    const localconfig::WorkerOptions entry = EntryOf(config, agent.name);
    if (!factory || entry.disabled) continue;
    std::shared_ptr<cliworker::Adapter> adapter = factory(OptionsFor(agent.name, entry, env));
    if (adapter == nullptr) continue;
    if (env.installed && !env.installed(adapter->Binary())) continue;
    kept.push_back(std::move(adapter));
  }
  return kept;
}

std::vector<std::shared_ptr<workers::Worker>> WorkerList(const localconfig::Config& config, const WorkerEnv& env) {
  std::vector<std::shared_ptr<workers::Worker>> list;
  list.push_back(std::make_shared<echo::Worker>(env.echo_delay));
  for (auto& adapter : InstalledAdapters(config, env)) {
    cliworker::Options o{.adapter = std::move(adapter),
                         .sessions = std::make_shared<cliworker::FileSessions>(env.sessions_dir)};
    if (!env.agent_processes_dir.empty()) o.processes.emplace(env.agent_processes_dir);
    list.push_back(std::make_shared<cliworker::Worker>(std::move(o)));
  }
  return list;
}

workers::Registry AvailableWorkers(const localconfig::Config& config, const WorkerEnv& env) {
  return workers::NewRegistry(WorkerList(config, env));
}

bool ReloadWorkers(workers::Registry& registry, const std::string& config_path, const WorkerEnv& env) {
  auto config = localconfig::Load(config_path);
  if (!config) return false;
  const std::vector<std::string> before = registry.Names();
  registry.Replace(WorkerList(*config, env));
  return registry.Names() != before;
}

}  // namespace vorn::cmd
