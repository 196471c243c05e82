// The load monitor and the preview manager as services of `vorn start`.
#pragma once

#include "cmd/vorn/services.h"

namespace vorn::cmd {

// The loop "load": the load monitor over the recorded agent groups, the
// effective limits and the job-worktree root; its snapshot for
// "runner.load" and the engine; "load.close" closes a program in a task of
// its own; every reload gives it the new limits.
base::Result<Service> LoadService(Runtime& runtime);

// The preview manager, with no loop of its own: its site watcher scans the
// job-worktree root; "runner.previews" shows its snapshot; "preview.request"
// and "preview.connect" reach it; it closes when the runner stops.
base::Result<Service> PreviewsService(Runtime& runtime);

// Whether job_id may be previewed: the journal knows it and its project is
// allowed in the runner.json at config_path.
base::Status PreviewAllowed(const std::string& jobs_dir, const std::string& config_path, const std::string& job_id);

}  // namespace vorn::cmd
