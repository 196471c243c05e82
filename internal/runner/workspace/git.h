// git for the job worktrees: the package's runner, shared with the job
// engine's project note and the delivery pipeline's branch lookup.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/gitx/gitx.h"

namespace vorn::workspace {

// Runs git in folder with a context that is never cancelled, so only gitx's
// per-command time limit bounds it. The output is trimmed.
base::Result<std::string> Git(const std::string& folder, const gitx::Args& args);

// The branch HEAD names in folder ("git rev-parse --abbrev-ref HEAD"; "HEAD"
// on a detached HEAD).
base::Result<std::string> CurrentBranch(const std::string& folder);

}  // namespace vorn::workspace
