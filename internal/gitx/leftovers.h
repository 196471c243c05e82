// What a conflict left in the paths it touched. Only a conflicted path can
// hold a leftover, and in one a marker line (markers.h) that none of its
// sides' versions holds is left over; every other line, and every other
// file, is content, whatever it holds.
//
// Where conflicted paths come from:
//  - the index: its unmerged entries while a conflict is open, and its
//    resolve-undo record of the entries `git add` (or the commit of a
//    cherry-pick, revert, squash or stash application) settled, with each
//    side's version (IndexConflicts);
//  - git merging the same commits again without touching the worktree
//    (`git merge-tree`), for a merge in progress, the runner's own merge
//    and the merge commits not yet pushed (Remerge).
// A conflicted path gone from the worktree is followed through git's rename
// detection to its new name.
//
// The cost is a few git processes whatever the number of files: one per
// listing, one re-merge for all merges, one attribute query, one batch of
// object reads, and a rename search only for a merge whose conflicted path
// is gone. Memory is bounded: files are streamed a line at a time, and only
// the marker lines of the conflicted paths are kept, up to a bound.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vorn::gitx {

// A path a conflict left.
struct ConflictedPath {
  std::string path;  // as the conflict named it
  // The versions its sides held, as object names git reads ("<object>" or
  // "<commit>:<path>"); a name git cannot find stands for no version.
  std::vector<std::string> sides;
  // A tree-ish holding the path as the conflict left it, from which a
  // rename is followed when the worktree no longer has the path; "" when
  // there is none.
  std::string source;
};

// The conflicted paths that the index's listing args names (`ls-files -u -z`
// or `ls-files --resolve-undo -z`, entries "<mode> <object> <stage>\t<path>"),
// each once in its order, with its stage 2 and 3 versions as sides.
base::Result<std::vector<ConflictedPath>> IndexConflicts(const base::Context& ctx, const std::string& dir,
                                                         const std::vector<std::string>& args);

// A merge to make again: its parents, first parent first (two, or more for
// an octopus).
using Parents = std::vector<std::string>;

// The paths each merge leaves conflicted when git merges its parents again,
// in one `git merge-tree --stdin` whatever their number, with the versions
// its sides held; an octopus merges each two of its parents, and every
// parent's version is a side. Every parent must name a commit.
base::Result<std::vector<ConflictedPath>> Remerge(const base::Context& ctx, const std::string& dir,
                                                  const std::vector<Parents>& merges);

// The paths among conflicted that the worktree at dir holds with a marker
// line none of their sides holds, under their name in the worktree, each
// once, in path order. A conflicted file that is gone (and not renamed) or
// no plain file holds nothing; one longer than kScanLimit is not read to
// its end and counts as left over.
base::Result<std::vector<std::string>> Leftovers(const base::Context& ctx, const std::string& dir,
                                                 const std::vector<ConflictedPath>& conflicted);

}  // namespace vorn::gitx
