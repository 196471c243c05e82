// The agent workers this build offers: each factory hands the agent's
// runner.json entry to its own package, which maps it to its adapter's
// options and wraps the adapter in the command-line runner.
#include "internal/workers/claude/worker.h"
#include "internal/workers/codex/codex.h"
#include "internal/workers/cursor/adapter.h"

#include "cmd/vorn/workers.h"

namespace vorn::cmd {
namespace {

std::optional<cliworker::ProcessRecords> Records(const WorkerSetup& setup) {
  if (setup.processes_dir.empty()) return std::nullopt;
  return cliworker::ProcessRecords(setup.processes_dir);
}

std::shared_ptr<cliworker::Worker> Claude(const localconfig::WorkerOptions& entry, const WorkerSetup& setup) {
  return std::dynamic_pointer_cast<cliworker::Worker>(claude::NewWorker(
      entry, {.guard = setup.guard, .sessions_dir = setup.sessions_dir, .processes_dir = setup.processes_dir}));
}

std::shared_ptr<cliworker::Worker> Codex(const localconfig::WorkerOptions& entry, const WorkerSetup& setup) {
  codex::Options opts{.binary = entry.binary,
                      .model = entry.model,
                      .sandbox = entry.sandbox,
                      .no_suggestions = !entry.SuggestionsOn()};
  return std::dynamic_pointer_cast<cliworker::Worker>(
      codex::NewWorker(std::move(opts), std::make_shared<cliworker::FileSessions>(setup.sessions_dir), Records(setup)));
}

std::shared_ptr<cliworker::Worker> Cursor(const localconfig::WorkerOptions& entry, const WorkerSetup& setup) {
  return cursor::NewWorker({.binary = entry.binary, .model = entry.model, .no_suggestions = !entry.SuggestionsOn()},
                           {.sessions = std::make_shared<cliworker::FileSessions>(setup.sessions_dir),
                            .processes = Records(setup)});
}

}  // namespace

const WorkerFactories& BuiltWorkerFactories() {
  static const WorkerFactories factories = {.claude = Claude, .codex = Codex, .cursor = Cursor};
  return factories;
}

}  // namespace vorn::cmd
