#include "internal/workers/claude/worker.h"

#include <cstdlib>

#include "internal/base/process.h"
#include "internal/workers/claude/probes.h"
#include "internal/workers/cliworker/worker.h"

namespace vorn::claude {

Options OptionsFor(const localconfig::WorkerOptions& entry, const std::string& guard) {
  Options opts{.binary = entry.binary,
               .model = entry.model,
               .permission_mode = entry.permission_mode,
               .no_chrome = entry.chrome.has_value() && !*entry.chrome,
               .guard = guard};
  opts.prompt_suggestions = entry.SuggestionsOn() && ClaudeSuggests(entry.binary.empty() ? "claude" : entry.binary);
  return opts;
}

std::shared_ptr<workers::Worker> NewWorker(const localconfig::WorkerOptions& entry, const Setup& setup) {
  if (entry.disabled) return nullptr;
  const char* path = std::getenv("PATH");
  if (!base::FindExecutable(entry.binary.empty() ? "claude" : entry.binary, path == nullptr ? "" : path)) {
    return nullptr;
  }
  cliworker::Options opts{.adapter = std::make_shared<Adapter>(OptionsFor(entry, setup.guard)),
                          .sessions = std::make_shared<cliworker::FileSessions>(setup.sessions_dir)};
  if (!setup.processes_dir.empty()) opts.processes = cliworker::ProcessRecords(setup.processes_dir);
  return std::make_shared<cliworker::Worker>(std::move(opts));
}

}  // namespace vorn::claude
