// vorn cleanup: frees disk space from the terminal with the clean-up engine:
// old and merged worktrees of the allowed projects and of repositories found
// on disk, leftover worktree folders, stale registrations, and Docker caches
// on request. Prints the engine's report lines.
#pragma once

#include <string>
#include <vector>

#include "cmd/vorn/dispatch.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/systemcleanup/records.h"

namespace vorn::cmd {

struct CleanupOptions {
  bool dry_run = false;
  bool clean_merged = true;
  bool adaptive = true;
  std::string repo;  // one allowed project
  std::string root;  // a folder to search for repositories with worktrees
  base::Duration cutoff{};
  bool has_cutoff = false;  // --cutoff was given a non-empty value
  std::vector<std::string> docker;
  bool has_docker = false;  // --docker was given a non-empty value
  bool operator==(const CleanupOptions&) const = default;
};

// The options of a command line, quietly: a flag problem, a help request or
// a word left over is the error (the command answers those with ParseFlags).
base::Result<CleanupOptions> ParseCleanupArgs(Args args);

// The folders checked for leftovers of a repository: its .worktrees, its
// .claude/worktrees, the worktree root and ~/.codex/worktrees.
std::vector<std::string> CleanupResidueDirs(const std::string& repo, const std::string& worktree_root);

// One target per allowed project (or only --repo), then one per discovered
// repository not seen yet; a lone Docker target when nothing else is to be
// cleaned and --docker was given.
base::Result<std::vector<systemcleanup::RepoTarget>> BuildCleanupTargets(const std::vector<std::string>& discovered,
                                                                         const std::string& worktree_root,
                                                                         const localconfig::Config& config,
                                                                         const CleanupOptions& options);

// A dry run's report in sentences for the owner, printed after the report
// lines: what it would remove and why, or "Nothing to clean.". Nothing for a
// real run, whose lines say what it did.
std::vector<std::string> DryRunSentences(const systemcleanup::Report& report);

CommandResult CmdCleanup(const base::Context& ctx, Args args);

}  // namespace vorn::cmd
