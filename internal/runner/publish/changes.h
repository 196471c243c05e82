// What a job changed, read from git in its worktree and bounded for the
// console: per turn (since the last measured turn) and for a revision range
// (files, counts and patches), the branch's commits, and whether a worktree
// holds work not yet committed.
//
// Bounds: at most kMaxChangedFiles entries, at most kMaxFilePatch bytes of
// patch per file and a patch budget per call. Counts are always complete for
// the listed files; only patch text is dropped, and a dropped patch is flagged
// with `cut`.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/events.h"
#include "internal/runner/publish/diff_stat.h"

namespace vorn::publish {

inline constexpr size_t kMaxChangedFiles = 300;
inline constexpr size_t kMaxFilePatch = 32'768;
inline constexpr size_t kTurnPatchBudget = 98'304;
inline constexpr size_t kBranchPatchBudget = 196'608;
inline constexpr size_t kMaxBranchCommits = 50;

// The per-worktree marker of where the last measured turn ended. Refs under
// refs/worktree/ belong to one worktree, so every job's worktree has its own.
inline constexpr std::string_view kTurnRef = "refs/worktree/vorn-turn";

// The committed changes of the turn just ended: since the marker when there is
// one, else since the branch left compare_ref. Moves the marker to HEAD
// whatever the outcome (a failure to move it is ignored). nullopt when the
// changes could not be read or there are none.
std::optional<protocol::TurnDiff> TurnChanges(const base::Context& ctx, const std::string& worktree,
                                              const std::string& compare_ref);

// The files changed in a revision range ("a...HEAD", "a..HEAD"), in git's
// order, with their patches, bounded by LimitChangesTo with budget. git's
// output is read as it streams, so memory stays bounded by what is kept
// however large a changed file is.
base::Result<std::vector<protocol::FileChange>> ChangesIn(const base::Context& ctx, const std::string& folder,
                                                          const std::string& range, size_t budget);

// Entries of `git diff --numstat` output, without patches. A "-" for both
// counts marks a binary file; a count that is not a number reads 0.
std::vector<protocol::FileChange> ParseNumstat(std::string_view text);

// `git diff` output split into one patch per path: each file's text from its
// first "@@" hunk line on, headers left out, trailing line feeds removed.
// Files without a hunk (binary files, mode changes) get none. A deleted file is
// found under its old path.
std::map<std::string, std::string> SplitPatch(std::string_view text);

// The patches of `git diff` output fed a line at a time (as SplitPatch cuts
// them), holding no more than it keeps: a file's patch longer than max_file,
// or longer than what is left of budget when its file ends (files taken in
// the order given), is dropped as it streams and its path listed in cut.
class PatchCollector {
 public:
  struct Collected {
    std::map<std::string, std::string> patches;
    std::set<std::string> cut;
  };

  PatchCollector(size_t max_file, size_t budget);
  // One line of output, without its "\n".
  void Line(std::string_view line);
  // A line too long to be handed over was skipped: the current file's patch
  // cannot be kept.
  void Dropped();
  Collected Finish();

 private:
  void EndFile();

  size_t max_file_;
  size_t left_;
  std::string path_;
  std::string patch_;
  bool in_file_ = false;   // a "diff --git" line was seen
  bool in_hunks_ = false;  // the current file's first "@@" line was seen
  bool over_ = false;      // the current file's patch is past max_file
  Collected collected_;
};

// Gives every entry that is not binary the patch under its path ("" if none).
void AttachPatches(std::vector<protocol::FileChange>& changes, const std::map<std::string, std::string>& patches);

// Keeps the first max_files entries; walking them in order, a patch longer
// than kMaxFilePatch or than what is left of budget is removed and its entry
// marked cut, any other patch stays and is taken from the budget.
void LimitChangesTo(std::vector<protocol::FileChange>& changes, size_t max_files, size_t budget);

// The turn record of a list of changes: their number and summed counts.
protocol::TurnDiff TurnDiffOf(std::vector<protocol::FileChange> changes);

// The branch's commits since base_ref, newest first, merges left out, at most
// kMaxBranchCommits.
base::Result<std::vector<protocol::Commit>> BranchCommits(const base::Context& ctx, const std::string& folder,
                                                          const std::string& base_ref);

// Commits of `git log` output in the format "%H", "%s", "%an", "%cI" separated
// by the unit separator (0x1F). Lines of another shape are skipped; a time that
// does not read is the zero time.
std::vector<protocol::Commit> ParseLog(std::string_view text);

// The counts of git's short summary line ("3 files changed, 1 deletion(-)");
// a kind git leaves out is 0.
DiffStat ParseShortStat(std::string_view text);

// Whether the worktree has uncommitted work outside the notes folder .vorn.
// True when git cannot tell (for instance in a folder that is not a worktree).
bool HasLocalWork(const base::Context& ctx, const std::string& worktree);

}  // namespace vorn::publish
