// The load monitor and the preview manager as services of `vorn start`.
#pragma once

#include "cmd/vorn/services.h"

namespace vorn::cmd {

// The loop "load": the load monitor over the recorded agent groups, the
// effective limits and the job-worktree root; its snapshot for
// "runner.load" and the engine; "load.close" closes a program in a task of
// its own; every reload gives it the new limits.
base::Result<Service> LoadService(Runtime& runtime);

}  // namespace vorn::cmd
