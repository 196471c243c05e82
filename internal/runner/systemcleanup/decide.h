// The pure half of the clean-up: what to do with a worktree or a leftover
// folder given its facts, and the small readers and tests the inspection and
// the run share. Nothing here touches the disk or runs a program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/runner/systemcleanup/records.h"

namespace vorn::systemcleanup {

// The file a Codex worktree leaves behind in an otherwise empty folder.
inline constexpr std::string_view kCodexMarker = ".codex-worktree-name";
// Where a cutoff of zero or less is read.
inline constexpr base::Duration kDefaultCutoff = std::chrono::hours(24);

// The first test that holds, in a fixed order, decides; see decide.cpp for
// the table.
WorktreeDecision DecideWorktree(const WorktreeFacts& facts, const Policy& policy);
ResidueDecision DecideResidue(const ResidueFacts& facts, base::Duration cutoff,
                              const std::vector<std::string>& patterns);

// Whether a path relative to a worktree (as git status prints it) names a
// file that can be rebuilt: the workspace's own test, or any path element
// equal to one of patterns. Nothing under .git ever is.
bool IsRegenerablePath(std::string_view path, const std::vector<std::string>& patterns);

// The worktree paths of "git worktree list --porcelain", each once, in order.
std::vector<std::string> ParsePorcelainWorktrees(std::string_view text);

// Counts of "git status --porcelain=v1 -z --untracked-files=all
// --ignored=matching". The notes folder counts as neither untracked nor
// protected.
StatusCounts ParseStatusPorcelainZ(std::string_view text, const std::vector<std::string>& patterns);
bool IsUnmergedCode(std::string_view code);

// Whether cwd is root or lies below it (both cleaned, links not resolved).
bool PathContainsCWD(std::string_view root, std::string_view cwd);
int64_t CountMatchingCWDs(std::string_view root, const std::vector<std::string>& cwds);

// "worktree cleanup <date>: <last element of the cleaned path>".
std::string StashMessage(std::string_view date, std::string_view worktree);

// One argument list for docker per known target named in targets, in the
// fixed order build_cache, images, volumes; unknown names are passed over.
std::vector<std::vector<std::string>> DockerPruneArgs(const std::vector<std::string>& targets);

// A duration the way the owner reads it in reasons: "24h0m0s", "30m0s".
std::string DurationText(base::Duration d);

}  // namespace vorn::systemcleanup
