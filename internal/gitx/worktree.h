// The runner's own git in a job's worktree. The worktree is where the agent
// writes, its ".git" file included: a ".git" that names a git folder of the
// agent's making brings that folder's config, and with it commands git runs
// on status, add, diff and commit. So before git runs there the ".git" file
// must still be the link git made: it names <common>/worktrees/<name> of the
// project's repository, and that folder's "gitdir" file names it back.
#pragma once

#include <string>
#include <vector>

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

// The git folders of a job's worktree, found from files alone: its own
// (<common>/worktrees/<name>: index, HEAD, ORIG_HEAD) and the repository's
// common one (refs, packed-refs, config). For the repository's own checkout
// both are its ".git" folder.
struct GitFolders {
  std::string own;
  std::string common;
};

// The worktree's ".git" file names its own git folder, whose "gitdir" names
// the ".git" file back and whose "commondir" names the common folder, of
// which it is one of the "worktrees". Real paths; every read is bounded and
// opens no link. An ErrWorktreeLink refusal when the files do not agree.
base::Result<GitFolders> WorktreeGitFolders(const std::string& dir);

// When a lock git leaves counts as stale: one written before `owned`, for the
// locks of files only the job's git writes (every lock in its own git folder,
// its branches' ref locks); before `shared`, for the common folder's locks
// that the owner's and other jobs' git take as well (packed-refs.lock,
// config.lock, shallow.lock).
struct StaleBefore {
  base::Time owned;
  base::Time shared;
};

// Removes the locks a git killed while it wrote (a crash of the runner, a
// time limit) left in folders; while one is there every later git that
// writes the same file refuses to run. Looked at: every "*.lock" directly in
// the worktree's own folder; in the common folder the shared locks above and
// the ref locks ("refs/heads/<branch>.lock" and each remote's tracking ref
// of it) of the branch the worktree's HEAD names and of branches. Only
// regular files are removed: no link is followed or removed, no folder
// outside the two is entered, and a branch name that is not a plain ref name
// is passed over. Only the caller knows when no git can still hold a lock.
// Returns the paths removed.
base::Result<std::vector<std::string>> RemoveStaleLocks(const GitFolders& folders,
                                                        const std::vector<std::string>& branches,
                                                        const StaleBefore& before);

// The paths RemoveStaleLocks would remove, left in place: a caller that
// cannot yet tell whether a git still holds them waits for them instead.
base::Result<std::vector<std::string>> StaleLocks(const GitFolders& folders, const std::vector<std::string>& branches,
                                                  const StaleBefore& before);

}  // namespace vorn::gitx
