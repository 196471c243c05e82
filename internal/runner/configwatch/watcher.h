// The settings watcher: notices that runner.json changed while the runner
// runs and hands the newly read settings to the long-lived services.
#pragma once

#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/nudge/nudge.h"
#include "internal/runner/localconfig/config.h"

namespace vorn::configwatch {

// Filled in by the runner process and run as one supervised loop.
struct Watcher {
  std::string path;  // the settings file
  // Raised by a writer inside the runner right after it saved the file, so
  // the watcher looks at once instead of at the next poll.
  nudge::Signal saved;
  // Receives every successfully read new settings value, on the watcher's
  // own thread.
  std::function<void(const base::Context&, const localconfig::Config&)> apply;
  base::Logger log;
  base::Duration every{};  // the poll period; zero means 3 seconds

  // Runs until ctx ends; then returns no error. The settings in force when
  // it starts are not applied: only changes are. A change is a new
  // modification time (a deleted file counts, and reads as the defaults); a
  // file that cannot be read is logged once per change and the previous
  // settings stay in force.
  base::Status Run(const base::Context& ctx) const;
};

}  // namespace vorn::configwatch
