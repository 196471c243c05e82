// Whether a worktree holds work that is not finished, for every kind of
// agent, before the runner commits what an agent left: its `add -A` would
// otherwise settle a conflict as it stands, markers and all, or commit on a
// rebase's detached HEAD.
//
// Only what a conflict left is unfinished (leftovers.h): in the paths a
// merge, rebase, cherry-pick, revert, am, squash or stash application left
// conflicted, a marker line neither side held. Any other file is content,
// whatever it holds. A conflict is finished once its files hold no such
// line, whether or not the agent could run `git add`: an agent allowed only
// to edit files resolves a conflict by rewriting them, and the runner's
// commit concludes the merge. A conflict git leaves without markers (a
// binary file, modify/delete, rename, submodule) is finished once the agent
// changed, removed or staged its path after the merge began; what the merge
// left is known from the record the runner keeps of the merges it starts
// (RecordMergeLeft). Without that record the index decides, as git's own
// commit would. Nothing is finished while a rebase, cherry-pick, revert or
// am is in progress.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vorn::gitx {

// Most file names kept of unfinished work: enough to name them to the
// agent and the owner, however many there are.
inline constexpr size_t kConflictsKept = 1000;

// What is left unfinished in a worktree.
struct Unfinished {
  // "merge", "rebase", "cherry-pick", "revert" or "am"; "" when nothing is.
  std::string operation;
  // The files that still conflict, in path order, each once, at most
  // kConflictsKept. Empty for an operation stopped without conflicts.
  std::vector<std::string> files;

  bool empty() const { return operation.empty(); }
};

// The unfinished work of the worktree at dir:
//  - a rebase, cherry-pick, revert or am in progress, with the paths the
//    index holds unmerged;
//  - otherwise the paths the index holds unmerged, but for one the runner's
//    own merge in progress left that the agent has since changed or removed
//    (its content then decides, below);
//  - the conflicted paths holding a marker line that none of their sides
//    held (leftovers.h), whatever the worktree calls them now: those the
//    index holds unmerged or remembers settling, those of the merge in
//    progress and of the runner's last merge (also after a `git reset` or a
//    removed MERGE_HEAD), and those of every merge commit not yet on remote
//    (the worktree's own commits that no remote-tracking ref of that remote
//    holds).
base::Result<Unfinished> FindUnfinished(const base::Context& ctx, const std::string& dir, std::string_view remote);

// The words that tell the owner what is unfinished: `a merge is not
// finished: "a.txt" still conflicts`, "a rebase is not finished", ...
std::string UnfinishedText(const Unfinished& unfinished, size_t named = 5);

// Records what the merge that just stopped in dir left: its two sides, the
// index, and the state of each path it left unmerged. Replaces an earlier
// record.
base::Status RecordMergeLeft(const base::Context& ctx, const std::string& dir);
// Drops the record, once its merge is concluded or gone.
void ForgetMergeLeft(const base::Context& ctx, const std::string& dir);
// Forgets the conflicts the index remembers settling (its resolve-undo
// record), once what they left was judged finished and committed: later
// edits of those paths are content, like any other file's.
void ForgetSettled(const base::Context& ctx, const std::string& dir);
// Whether the merge in progress is exactly as the runner's merge left it:
// nothing of it staged, changed or removed since. False without a record.
bool MergeLeftUntouched(const base::Context& ctx, const std::string& dir);

}  // namespace vorn::gitx
