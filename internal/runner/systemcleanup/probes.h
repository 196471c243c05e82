// Measurements of the machine the clean-up decides on: working folders and
// open files (through lsof), creation times, the file system's size,
// Docker's state, repositories with worktrees below a folder, and the
// readers of the pull-request listing, the job journal and git cherry.
// Every probe but the working-folder one turns a failure into an absent
// value (zero, empty, unavailable).
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/runner/systemcleanup/records.h"

namespace vorn::systemcleanup {

// The path with every link resolved, cleaned; the cleaned path when that
// fails.
std::string CanonicalPath(std::string_view path);

// Canonical working folders of this user's processes other than this one
// (lsof, 10 s), in lsof's order; "could not inspect process working
// directories via lsof" when lsof fails.
base::Result<std::vector<std::string>> CollectActiveCWDs(const base::Context& ctx);
// Other processes holding something open below dir (lsof +D, 10 s); 0 when
// lsof fails without output.
int64_t CountOpenFilesInDir(const base::Context& ctx, const std::string& dir);
// Size and available space of the file system holding path; zeros when it
// cannot be asked.
DiskSnapshot SnapshotDisk(const std::string& path);
// The space the folder's files take on disk (allocated blocks), links not
// followed; what can be read of it when part cannot.
int64_t FolderBytes(const std::string& path);
// The bytes a docker prune says it freed ("Total reclaimed space: 1.5GB";
// the build-cache prune's "Total: 1.5GB"; decimal units); 0 when its output says none.
int64_t DockerReclaimedBytes(std::string_view output);
// "docker system df" and the running containers' names, 10 s in all.
DockerSnapshot SnapshotDocker(const base::Context& ctx);

// Repositories (folders with a ".git" folder holding "worktrees") at most
// depth_limit levels deep below root counting root as 1 (below 1: 5), in the
// order found. Dependency and build folders are not entered.
base::Result<std::vector<std::string>> DiscoverReposWithWorktrees(const std::string& root, int depth_limit);

// "gh pr list --json headRefName,headRefOid,state,baseRefName,url" output by
// head branch; nullopt for empty or unreadable text. Of several merged pull
// requests of a branch the first listed wins.
std::optional<PRTable> ParseGitHubPRList(std::string_view text);

struct JournalMerge {
  bool open = false;
  bool merged = false;
  std::string head;  // the last "git" event's head for the branch
  bool operator==(const JournalMerge&) const = default;
};
// Reads a job's events.jsonl: merged with nothing after it (a user
// message, a pull-request or git event on the branch) is merged; else a
// pull request seen is open.
JournalMerge ParseVornJournalMerge(std::string_view text, std::string_view branch);

// True when git cherry listed at least one commit and every one has an
// equivalent upstream ("- ").
bool AllCommitsCherryMerged(std::string_view text);

// Runs argv in dir within limit, both output streams together, trimmed.
// A failure ("exit status 1", "timed out after 5m0s", a start failure) is
// in status; output holds what was printed either way.
RunOutput RunCombined(const base::Context& ctx, const std::vector<std::string>& argv, const std::string& dir,
                      base::Duration limit);

}  // namespace vorn::systemcleanup
