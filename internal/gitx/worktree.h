// The runner's own git in a job's worktree. The worktree is where the agent
// writes, its ".git" file included: a ".git" that names a git folder of the
// agent's making brings that folder's config, and with it commands git runs
// on status, add, diff and commit. So before git runs there the ".git" file
// must still be the link git made: it names <common>/worktrees/<name> of the
// project's repository, and that folder's "gitdir" file names it back.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vorn::gitx {

// Recognised through the chain of CheckWorktreeLink's refusals.
const base::Error& ErrWorktreeLink();

// Ok when worktree is repo's own checkout or a worktree whose ".git" file
// links it to repo's git folder both ways. Otherwise an ErrWorktreeLink
// refusal that says what is wrong ("the worktree's .git file names
// build/gitdir, not a git folder of the project's repository; git is not
// run there"), or the error of reading repo's git folder. Reads files only,
// apart from asking git for repo's common git folder.
base::Status CheckWorktreeLink(const base::Context& ctx, const std::string& repo, const std::string& worktree);

// Removes the index lock of the worktree at dir when it was last written
// before `before`. A git killed while it wrote the index (a crash of the
// runner, a time limit) leaves the lock, and every later git that writes the
// index refuses to run while it is there; only the caller knows when no git
// of its own can still hold it. The lock's path when one was removed, "" when
// there was none or it is newer.
base::Result<std::string> RemoveStaleIndexLock(const base::Context& ctx, const std::string& dir,
                                               const base::Time& before);

}  // namespace vorn::gitx
