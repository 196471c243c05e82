// The Claude Code worker as the runner process builds it from runner.json.
#pragma once

#include <memory>
#include <string>

#include "internal/runner/localconfig/config.h"
#include "internal/workers/claude/adapter.h"
#include "internal/workers/worker.h"

namespace vorn::claude {

// What the runner process passes besides the runner.json entry.
struct Setup {
  // The guard hook's command line (the runner's GuardCommand); "" installs
  // no hook.
  std::string guard;
  // The conversation store's folder (the runner's sessions folder).
  std::string sessions_dir;
  // Where running agent processes are recorded; "" keeps no records.
  std::string processes_dir;
};

// The adapter options of the runner.json entry "claude". Prompt suggestions
// are on when the entry leaves them on and the installed program offers
// them (probed once per program file).
Options OptionsFor(const localconfig::WorkerOptions& entry, const std::string& guard);

// The "claude" worker: the adapter on the generic command-line runner with
// the file conversation store. nullptr when the entry is disabled or its
// program (`claude` unless the entry names another) is not found on PATH.
std::shared_ptr<workers::Worker> NewWorker(const localconfig::WorkerOptions& entry, const Setup& setup);

}  // namespace vorn::claude
