// Whether a worktree still holds an unfinished merge. git's own `commit`
// refuses a merge whose index holds unmerged paths, and `git diff --check`
// names leftover conflict markers; the runner's `add -A` would settle both
// silently, so before it commits what an agent left it asks here. A merge the
// agent finished (its files free of markers, committed or not) is not held.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vorn::gitx {

// Most file names kept of an unfinished merge: enough to name them to the
// agent and the owner, however many a merge leaves.
inline constexpr size_t kConflictsKept = 1000;

// The files of the worktree at dir that a merge left unfinished, in the order
// found, each once, at most kConflictsKept:
//  - the paths the index holds unmerged (also after MERGE_HEAD was removed);
//  - the files that conflicted in the merge in progress (HEAD with
//    MERGE_HEAD), or in a merge commit not yet on remote (the worktree's own
//    commits that no remote-tracking ref of that remote holds, the newest
//    few), whose copy in the worktree holds conflict markers that the merge's
//    first parent does not.
// Which files conflicted is asked of git again (`merge-tree` on the merge's
// two sides); a git too old for that has every file the merge changed
// looked at instead. Empty when nothing is left unfinished.
base::Result<std::vector<std::string>> StillConflicting(const base::Context& ctx, const std::string& dir,
                                                        std::string_view remote);

}  // namespace vorn::gitx
