// The disk clean-up engine. One run over a list of repositories removes
// worktrees that are no longer needed (merged with nothing after, or older
// than a cutoff), prunes stale worktree registrations, deletes leftover
// folders in worktree containers that hold only rebuildable files, prunes
// Docker caches, runs a project's own clean-up commands, and measures the
// disk before and after. Under disk pressure it tightens each repository's
// policy first.
//
// A Runner is a plain record built by the caller for one run; the run only
// reads it and keeps nothing between runs. Every hook may be left unset,
// and then the default named beside it is used.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/protocol/plugin_records.h"
#include "internal/runner/systemcleanup/records.h"
#include "internal/runner/workspace/worktrees.h"

namespace vorn::systemcleanup {

using GitArgs = std::vector<std::string>;

// What a run gives back: the report, and the one failure that ends a run
// early (then the report holds what was measured before it).
struct [[nodiscard]] RunResult {
  Report report;
  base::Status status;
};

struct Runner {
  // The run's clock; default: the system clock.
  std::function<base::Time()> now;
  // A folder's creation time; default: base::BirthOrModTime.
  std::function<base::Time(const std::string& path, const struct stat& st)> birth_time;
  // Working folders of the user's processes; default: CollectActiveCWDs.
  std::function<base::Result<std::vector<std::string>>(const base::Context&)> active_cwds;
  // Other processes with files open below a folder; default: CountOpenFilesInDir.
  std::function<int64_t(const base::Context&, const std::string& dir)> open_files;
  // The file system holding a path; default: SnapshotDisk.
  std::function<DiskSnapshot(const std::string& path)> disk_snap;
  // Docker's state; default: SnapshotDocker.
  std::function<DockerSnapshot(const base::Context&)> docker_snap;
  // One Docker prune; default: docker with the arguments, 300 s, both
  // output streams together, trimmed.
  std::function<RunOutput(const base::Context&, const std::vector<std::string>& args)> docker_run;
  // One clean-up command of a repository; default: sh -c in the folder,
  // 300 s, both output streams together, trimmed.
  std::function<RunOutput(const base::Context&, const std::string& dir, const std::string& command)> shell_run;
  // git; default: gitx::Run (trimmed) and gitx::RunRaw (exact).
  std::function<base::Result<std::string>(const base::Context&, const std::string& dir, const GitArgs& args)> git_run;
  std::function<base::Result<std::string>(const base::Context&, const std::string& dir, const GitArgs& args)>
      git_run_raw;
  // Pull-request states of a repository by head branch; nullopt when
  // unknown. Default: the gh listing, 8 s.
  std::function<std::optional<PRTable>(const base::Context&, const std::string& repo)> pr_states;
  // Whether the caller knows a worktree to be in use; default: none is.
  std::function<bool(const std::string& worktree)> in_use;
  // Whether the owner marked a worktree kept; default: none is.
  std::function<bool(const std::string& worktree)> kept;
  // The job-worktree store: managed folders keep their notes and get their
  // records marked removed. Absent: no folder counts as managed.
  std::optional<workspace::GitWorktrees> spaces;
  // The job journals, read for merge facts; empty: not read.
  std::string jobs_dir;
  // Gates the Docker prunes and the commands; absent: the default policy.
  std::optional<protocol::PluginPolicy> plugin_policy;
  // The path whose file system is measured; empty: the first target's
  // repository, else the home folder, else ".".
  std::string disk_path;

  // The run. status fails only when the working-folder probe fails and
  // worktrees or leftover folders would be examined; the report then holds
  // what was measured before. Every other failure lands in an outcome.
  RunResult Run(const base::Context& ctx, const std::vector<RepoTarget>& targets) const;

  // --- Facts (facts.cpp) ----------------------------------------------------

  WorktreeFacts InspectWorktree(const base::Context& ctx, const std::string& repo, const std::string& worktree,
                                const std::vector<std::string>& cwds, const std::vector<std::string>& patterns,
                                base::Time start) const;
  // registered holds canonical and cleaned worktree paths.
  ResidueFacts InspectResidueDir(const base::Context& ctx, const std::string& dir,
                                 const std::set<std::string>& registered, const std::vector<std::string>& cwds,
                                 base::Time start) const;
  std::optional<PRTable> FetchRepoPRStates(const base::Context& ctx, const std::string& repo) const;
  // origin's HEAD, else the first of origin/main, origin/master, main,
  // master that exists; empty when none does.
  std::string ResolveBaseRef(const base::Context& ctx, const std::string& repo) const;
  // Sets has_open_pr or merged_no_followup with its source, from the
  // listing, the job's journal and git cherry, in that order. Never fails.
  void PopulateMergeFacts(const base::Context& ctx, WorktreeFacts& facts, const std::string& base_ref,
                          const std::optional<PRTable>& prs) const;

  // --- Hooks with their defaults ------------------------------------------

  base::Time Now() const;
  base::Time BirthTime(const std::string& path, const struct stat& st) const;
  base::Result<std::vector<std::string>> ActiveCWDs(const base::Context& ctx) const;
  int64_t OpenFiles(const base::Context& ctx, const std::string& dir) const;
  DiskSnapshot DiskSnap(const std::string& path) const;
  DockerSnapshot DockerSnap(const base::Context& ctx) const;
  RunOutput DockerRun(const base::Context& ctx, const std::vector<std::string>& args) const;
  RunOutput ShellRun(const base::Context& ctx, const std::string& dir, const std::string& command) const;
  base::Result<std::string> Git(const base::Context& ctx, const std::string& dir, const GitArgs& args) const;
  base::Result<std::string> GitRaw(const base::Context& ctx, const std::string& dir, const GitArgs& args) const;
  // Whether the runner's git may run in worktree: gitx::CheckWorktreeLink,
  // its ".git" still links it to repo's git folder both ways. Asked before
  // the first git of an inspection and again before anything is changed.
  base::Status CheckLink(const base::Context& ctx, const std::string& repo, const std::string& worktree) const;
};

// Whether name can be a managed job folder: "job_" and 1 to 80 ASCII
// letters, digits, "-" or "_".
bool IsManagedJobID(std::string_view name);

}  // namespace vorn::systemcleanup
