/*
 * Turns gathered facts about git worktrees and leftover folders into one action with a reason, and
 * reads the git output that such facts can come from. It runs no command and removes nothing
 * itself. ParseStatusPorcelainZ yields counts under the same names that DecideWorktree tests, and
 * IsRegenerablePath judges both the ignored files of a worktree and the files of a residue folder.
 * In both Decide functions the first test that applies wins, so the order of the tests is part of
 * the result.
 */
#include "internal/runner/systemcleanup/decide.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/runner/paths/paths.h"
#include "internal/runner/workspace/notes.h"

namespace vorn::systemcleanup {
namespace {

WorktreeDecision W(WorktreeAction action, std::string reason) { return {action, std::move(reason)}; }
ResidueDecision R(ResidueAction action, std::string reason) { return {action, std::move(reason)}; }

base::Duration OrDefaultCutoff(base::Duration cutoff) {
  return cutoff <= base::Duration::zero() ? kDefaultCutoff : cutoff;
}

// The path is the notes folder or lies in it.
bool InNotes(std::string_view path) {
  // The slash test keeps out a sibling whose name merely begins with the folder's name.
  return path == workspace::kNotesDir ||
         (path.starts_with(workspace::kNotesDir) && path.size() > workspace::kNotesDir.size() &&
          path[workspace::kNotesDir.size()] == '/');
}

// Keeps empty pieces: n separators give n + 1 pieces, and empty text gives one empty piece. The
// pieces are views into text.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

std::string DurationText(base::Duration d) { return base::FormatDuration(d); }

//  #   test                                               action
//  1   primary checkout                                   SKIPPED_PRIMARY
//  2   not present                                        STALE
//  3   inspection error                                   SKIPPED_INSPECT_ERROR
//  4   kept                                               SKIPPED_KEPT
//  5   busy, working folders or open files                SKIPPED_ACTIVE
//  6   merge conflicts                                    SKIPPED_CONFLICTS
//  7   open pull request                                  SKIPPED_OPEN_PR
//  8   merged within the grace / unmerged within cutoff   SKIPPED_RECENT
//  9   detached HEAD on no branch or remote               SKIPPED_DETACHED
// 10   locked with local state                            SKIPPED_LOCKED
// 11   locked                                             UNLOCK_AND_REMOVE
// 12   non-regenerable ignored files                      SKIPPED_PROTECTED_IGNORED
// 13   clean                                              REMOVE
// 14   dirty without stash_dirty                          SKIPPED_DIRTY
// 15   dirty                                              STASH_AND_REMOVE
// Test 9 guards commits that only the worktree's HEAD holds: once the
// worktree is gone nothing refers to them and git's garbage collection
// would drop them.
WorktreeDecision DecideWorktree(const WorktreeFacts& f, const Policy& policy) {
  // Without clean_merged a merged branch is treated like any other and must outlast the general
  // cutoff instead of merged_grace.
  const bool merged = policy.clean_merged && f.merged_no_followup && !f.has_open_pr;
  if (f.is_primary_checkout) return W(WorktreeAction::kSkippedPrimary, "primary repository checkout (.git directory)");
  if (!f.present) return W(WorktreeAction::kStale, "worktree path no longer exists on disk");
  // Must come before the tests below, since facts from a failed inspection may be incomplete, and
  // a count left at zero would look like a clean worktree.
  if (!f.inspect_error.empty()) return W(WorktreeAction::kSkippedInspectError, f.inspect_error);
  if (f.kept) return W(WorktreeAction::kSkippedKept, "marked kept on machine");
  if (f.busy || f.active_cwds > 0 || f.open_files > 0) {
    return W(WorktreeAction::kSkippedActive,
             fmt::format("active use (cwds={} open_files={} busy={})", f.active_cwds, f.open_files, f.busy));
  }
  if (f.unmerged_conflicts > 0) {
    return W(WorktreeAction::kSkippedConflicts, fmt::format("{} unresolved merge conflict(s)", f.unmerged_conflicts));
  }
  if (f.has_open_pr) return W(WorktreeAction::kSkippedOpenPR, "open pull request still in progress");
  if (merged) {
    // With a grace of 1 hour and a cutoff of 24 hours, a worktree aged 2 hours passes here if
    // merged but is skipped as recent if not. An age equal to the limit still counts as recent,
    // and a zero grace turns this test off.
    if (policy.merged_grace > base::Duration::zero() && f.age <= policy.merged_grace) {
      return W(WorktreeAction::kSkippedRecent,
               fmt::format("merged worktree within {} grace period", DurationText(policy.merged_grace)));
    }
  } else {
    // Zero or negative falls back to kDefaultCutoff here, whereas in DecideResidue it turns the
    // age test off.
    const base::Duration cutoff = OrDefaultCutoff(policy.cutoff);
    if (f.age <= cutoff) {
      return W(WorktreeAction::kSkippedRecent, fmt::format("younger than {} cutoff", DurationText(cutoff)));
    }
  }
  if (f.unreachable_head) {
    return W(WorktreeAction::kSkippedDetached, "detached HEAD commit is not on any branch or remote");
  }
  if (f.locked) {
    // protected_ignored is tested here too, because this branch returns before the ignored-file
    // test below.
    if (f.changed != 0 || f.untracked != 0 || f.protected_ignored != 0) {
      return W(WorktreeAction::kSkippedLocked, "locked worktree has uncommitted or ignored local state");
    }
    return W(WorktreeAction::kUnlockAndRemove, "stale lock on clean inactive worktree");
  }
  if (f.protected_ignored > 0) {
    return W(WorktreeAction::kSkippedProtectedIgnored,
             fmt::format("{} non-regenerable ignored file(s) would not be stashed", f.protected_ignored));
  }
  if (f.changed <= 0 && f.untracked <= 0) {
    return merged ? W(WorktreeAction::kRemove, "merged branch with no follow-up pull request")
                  : W(WorktreeAction::kRemove, "clean inactive auxiliary worktree");
  }
  if (!policy.stash_dirty) {
    return W(WorktreeAction::kSkippedDirty, "uncommitted changes present and stash_dirty is disabled");
  }
  return W(WorktreeAction::kStashAndRemove,
           fmt::format("stash {} tracked and {} untracked change(s) before removal", f.changed, f.untracked));
}

ResidueDecision DecideResidue(const ResidueFacts& f, base::Duration cutoff, const std::vector<std::string>& patterns) {
  if (!f.present || f.is_symlink) return R(ResidueAction::kSkippedMissing, "path missing or symbolic link");
  // The tests on files below need a complete list: a truncated one could look empty or hide a file
  // worth keeping.
  if (!f.inspect_error.empty() || f.truncated) {
    return R(ResidueAction::kSkippedUnverified, "could not inspect every file in directory");
  }
  if (f.registered) return R(ResidueAction::kSkippedRegistered, "registered git worktree");
  if (f.is_git_repo) return R(ResidueAction::kSkippedGitRepo, "active git repository or checkout");
  if (cutoff > base::Duration::zero() && f.age > base::Duration::zero() && f.age <= cutoff) {
    return R(ResidueAction::kSkippedRecent, fmt::format("younger than {} cutoff", DurationText(cutoff)));
  }
  if (f.active_cwds > 0 || f.open_files > 0) {
    return R(ResidueAction::kSkippedActive,
             fmt::format("directory in use (cwds={} open_files={})", f.active_cwds, f.open_files));
  }
  if (f.files.empty()) return R(ResidueAction::kRemoveEmptyResidue, "unregistered empty directory skeleton");
  if (f.files.size() == 1 && f.files[0] == kCodexMarker) {
    return R(ResidueAction::kRemoveCodexMarker, "empty Codex worktree marker directory");
  }
  // One file that cannot be regenerated is enough to keep the directory, and the reason names the
  // first one found.
  for (const std::string& file : f.files) {
    if (!IsRegenerablePath(file, patterns)) {
      return R(ResidueAction::kSkippedUnverified, fmt::format("contains non-regenerable file {}", file));
    }
  }
  return R(ResidueAction::kRemoveGeneratedResidue,
           fmt::format("verified {} generated residue file(s)", f.files.size()));
}

bool IsRegenerablePath(std::string_view path, const std::vector<std::string>& patterns) {
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.size() >= 2 && path.starts_with("./")) path.remove_prefix(2);
  // Refused before Regenerable and the patterns are asked, so neither can release a .git at the
  // top of the path.
  if (path.empty() || path == ".git" || path.starts_with(".git/")) return false;
  if (workspace::Regenerable(path)) return true;
  if (patterns.empty()) return false;
  // Patterns are plain names compared with whole path elements, not wildcards: "dist" matches
  // web/dist/a.js but not web/dist2/a.js.
  for (std::string_view element : Split(path, '/')) {
    for (const std::string& p : patterns) {
      if (element == p) return true;
    }
  }
  return false;
}

std::vector<std::string> ParsePorcelainWorktrees(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : Split(text, '\n')) {
    if (!line.starts_with("worktree ")) continue;
    // 9 is the length of "worktree "; the rest of the line is the path, which may hold blanks.
    std::string path(base::TrimSpace(line.substr(9)));
    if (path.empty() || std::find(out.begin(), out.end(), path) != out.end()) continue;
    out.push_back(std::move(path));
  }
  return out;
}

// These are the two-letter codes git status uses for paths with merge conflicts. AA and DD hold no
// U, so looking for a U would miss them.
bool IsUnmergedCode(std::string_view code) {
  return code == "DD" || code == "AU" || code == "UD" || code == "UA" || code == "DU" || code == "AA" || code == "UU";
}

StatusCounts ParseStatusPorcelainZ(std::string_view text, const std::vector<std::string>& patterns) {
  StatusCounts c;
  const std::vector<std::string_view> entries = Split(text, '\0');
  // An entry is two code letters, a blank and the path. "R  new\0old\0" splits into "R  new",
  // "old" and an empty piece: the first adds 1 to changed and skips "old", which would otherwise
  // be read as an entry and make changed 2. The length test drops the empty piece.
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string_view e = entries[i];
    if (e.size() < 3) continue;
    std::string_view code = e.substr(0, 2);
    std::string_view path = e.substr(3);
    if (code == "??") {
      // Notes do not count, so they alone leave untracked at 0.
      if (!InNotes(path)) ++c.untracked;
    } else if (code == "!!") {
      if (IsRegenerablePath(path, patterns)) {
        ++c.regenerable;
      } else if (!InNotes(path)) {
        ++c.protected_ignored;
      }
    } else if (IsUnmergedCode(code)) {
      ++c.unmerged_conflicts;
      c.unmerged_files.emplace_back(path);
    } else {
      ++c.changed;
      // A rename or copy is followed by its source path.
      if (code[0] == 'R' || code[0] == 'C') ++i;
    }
  }
  return c;
}

bool PathContainsCWD(std::string_view root, std::string_view cwd) {
  const std::string r = paths::Clean(root);
  const std::string c = paths::Clean(cwd);
  if (c == r) return true;
  // The slash test matters: for root /w/a, /w/a/src lies inside but /w/ab does not.
  return c.size() > r.size() && c.starts_with(r) && c[r.size()] == '/';
}

int64_t CountMatchingCWDs(std::string_view root, const std::vector<std::string>& cwds) {
  int64_t n = 0;
  for (const std::string& cwd : cwds) {
    if (PathContainsCWD(root, cwd)) ++n;
  }
  return n;
}

std::string StashMessage(std::string_view date, std::string_view worktree) {
  const std::string clean = paths::Clean(worktree);
  const size_t slash = clean.rfind('/');
  std::string_view base = clean;
  // A path of just "/" keeps its slash, as cutting after it would leave an empty name.
  if (slash != std::string::npos && clean.size() > 1) base = std::string_view(clean).substr(slash + 1);
  return fmt::format("worktree cleanup {}: {}", date, base);
}

std::vector<std::vector<std::string>> DockerPruneArgs(const std::vector<std::string>& targets) {
  std::vector<std::vector<std::string>> out;
  // Targets act as a set: their order and repeats do not matter, unknown ones are ignored, and the
  // commands come out as build cache, images, volumes. With no targets the result is empty.
  auto wanted = [&](std::string_view t) { return std::find(targets.begin(), targets.end(), t) != targets.end(); };
  // --force skips Docker's confirmation prompt. The program name itself is not part of these
  // lists.
  if (wanted(kDockerBuildCache)) out.push_back({"buildx", "prune", "--all", "--force"});
  if (wanted(kDockerImages)) out.push_back({"image", "prune", "--all", "--force"});
  if (wanted(kDockerVolumes)) out.push_back({"volume", "prune", "--all", "--force"});
  return out;
}

}  // namespace vorn::systemcleanup
