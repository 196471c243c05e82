// The plain records the disk clean-up engine and its callers share: the
// run's configuration (Runner, in runner.h), the repositories to clean with
// their policies, the facts gathered about each worktree and leftover
// folder, the decisions taken on them, the disk, Docker and pull-request
// snapshots, and the outcomes and report of a run. None holds behaviour.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/protocol/value_set.h"

namespace vorn::systemcleanup {

// ---------------------------------------------------------------------------
// Value sets.

inline constexpr std::string_view kTierNormal = "normal";
inline constexpr std::string_view kTierHigh = "high";
inline constexpr std::string_view kTierCritical = "critical";

enum class PressureTierValue { kNormal, kHigh, kCritical, kUnknown };
// How full the disk is: below the low mark "high", below the critical mark
// "critical", else "normal".
struct PressureTier : protocol::ValueSet<PressureTier, PressureTierValue> {
  using ValueSet::ValueSet;
  using enum PressureTierValue;
  static constexpr std::array kTexts = {kTierNormal, kTierHigh, kTierCritical};
};

enum class WorktreeActionValue {
  kSkippedPrimary,
  kStale,
  kSkippedInspectError,
  kSkippedKept,
  kSkippedActive,
  kSkippedConflicts,
  kSkippedOpenPR,
  kSkippedRecent,
  kSkippedDetached,
  kSkippedLocked,
  kUnlockAndRemove,
  kSkippedProtectedIgnored,
  kRemove,
  kSkippedDirty,
  kStashAndRemove,
  kUnknown,
};
// What the clean-up does with a worktree. Only kRemove, kStashAndRemove and
// kUnlockAndRemove change anything.
struct WorktreeAction : protocol::ValueSet<WorktreeAction, WorktreeActionValue> {
  using ValueSet::ValueSet;
  using enum WorktreeActionValue;
  static constexpr std::array<std::string_view, 15> kTexts = {
      "SKIPPED_PRIMARY",
      "STALE",
      "SKIPPED_INSPECT_ERROR",
      "SKIPPED_KEPT",
      "SKIPPED_ACTIVE",
      "SKIPPED_CONFLICTS",
      "SKIPPED_OPEN_PR",
      "SKIPPED_RECENT",
      "SKIPPED_DETACHED",
      "SKIPPED_LOCKED",
      "UNLOCK_AND_REMOVE",
      "SKIPPED_PROTECTED_IGNORED",
      "REMOVE",
      "SKIPPED_DIRTY",
      "STASH_AND_REMOVE",
  };
  bool Removes() const { return *this == kRemove || *this == kStashAndRemove || *this == kUnlockAndRemove; }
};

enum class ResidueActionValue {
  kSkippedMissing,
  kSkippedUnverified,
  kSkippedRegistered,
  kSkippedGitRepo,
  kSkippedRecent,
  kSkippedActive,
  kRemoveEmptyResidue,
  kRemoveCodexMarker,
  kRemoveGeneratedResidue,
  kUnknown,
};
// What the clean-up does with a leftover folder in a worktree container.
struct ResidueAction : protocol::ValueSet<ResidueAction, ResidueActionValue> {
  using ValueSet::ValueSet;
  using enum ResidueActionValue;
  static constexpr std::array<std::string_view, 9> kTexts = {
      "SKIPPED_MISSING", "SKIPPED_UNVERIFIED",   "SKIPPED_REGISTERED",  "SKIPPED_GIT_REPO",         "SKIPPED_RECENT",
      "SKIPPED_ACTIVE",  "REMOVE_EMPTY_RESIDUE", "REMOVE_CODEX_MARKER", "REMOVE_GENERATED_RESIDUE",
  };
  bool Removes() const {
    return *this == kRemoveEmptyResidue || *this == kRemoveCodexMarker || *this == kRemoveGeneratedResidue;
  }
};

inline constexpr std::string_view kDockerBuildCache = "build_cache";
inline constexpr std::string_view kDockerImages = "images";
inline constexpr std::string_view kDockerVolumes = "volumes";
// The Docker targets in the fixed order they are pruned in.
inline constexpr std::array<std::string_view, 3> kDockerTargets = {kDockerBuildCache, kDockerImages, kDockerVolumes};

// Where a merge fact came from.
inline constexpr std::string_view kMergeGitHubPR = "github_pr";
inline constexpr std::string_view kMergeJournal = "vorn_journal";
inline constexpr std::string_view kMergeGitCherry = "git_cherry";

// What an outside program printed, and whether it failed.
struct RunOutput {
  std::string output;
  base::Status status;
};

// ---------------------------------------------------------------------------
// Policies and targets.

// When the disk counts as short of space. 0 or less means the defaults (15
// and 5 percent free).
struct Watermarks {
  bool enabled = false;  // the adaptive mode is on for this policy
  int64_t low_percent = 0;
  int64_t critical_percent = 0;
  bool operator==(const Watermarks&) const = default;
};

// The clean-up policy of one target.
struct Policy {
  // Age over which an unmerged worktree is old; also the residue cutoff.
  // Zero or less means 24 hours wherever it is read.
  base::Duration cutoff{};
  // Unmerged worktrees are decided too (else only merged ones).
  bool auxiliary_worktrees = false;
  // Merge facts are gathered and merged worktrees removed at once.
  bool clean_merged = false;
  // A merged worktree no older than this is kept; zero or less: no grace.
  base::Duration merged_grace{};
  Watermarks watermarks;
  // A dirty worktree is stashed, then removed, instead of kept.
  bool stash_dirty = false;
  bool prune_registrations = false;
  // Leftover folders in container folders are checked and deleted when verified.
  bool generated_residue = false;
  // Extra names of regenerable files and folders (plain names, not globs).
  std::vector<std::string> residue_patterns;
  std::vector<std::string> docker;    // Docker targets to prune
  std::vector<std::string> commands;  // shell commands run in the repository
  bool dry_run = false;               // decide and report, change nothing
  bool operator==(const Policy&) const = default;
};

// One repository to clean.
struct RepoTarget {
  std::string name;       // labels command outcomes
  std::string repo_path;  // empty: the target only lends its policy
  Policy policy;
  // Folders checked for leftovers besides the containers found from the
  // worktree list (read only with generated_residue).
  std::vector<std::string> residue_dirs;
  bool operator==(const RepoTarget&) const = default;
};

// ---------------------------------------------------------------------------
// Snapshots.

struct DiskSnapshot {
  std::string path;
  uint64_t total_bytes = 0;      // 0 when unknown
  uint64_t available_bytes = 0;  // to an unprivileged user
  bool operator==(const DiskSnapshot&) const = default;
};

struct DockerSnapshot {
  bool available = false;            // Docker answered
  std::string usage;                 // "docker system df", trimmed
  std::vector<std::string> running;  // names of running containers
  bool operator==(const DockerSnapshot&) const = default;
};

// What the pull-request listing says of one head branch.
struct BranchPRState {
  bool has_open_pr = false;
  bool has_merged_pr = false;
  std::string merged_head_oid;
  std::string merged_base;
  std::string merged_url;
  bool operator==(const BranchPRState&) const = default;
};
using PRTable = std::map<std::string, BranchPRState>;

// ---------------------------------------------------------------------------
// Facts and decisions.

struct WorktreeFacts {
  std::string repo_path;  // the repository of the target that listed it
  std::string path;       // as git lists it
  bool present = false;
  bool is_primary_checkout = false;  // holds a ".git" folder
  base::Duration age{};              // zero when created after the run started
  std::string branch;                // empty when detached or unknown
  // Detached HEAD whose commit no local branch and no remote-tracking ref
  // contains (or whose reachability could not be shown): removing the
  // worktree would leave its commits to the garbage collector.
  bool unreachable_head = false;
  bool has_open_pr = false;
  bool merged_no_followup = false;
  std::string merge_source;  // kMergeGitHubPR, kMergeJournal, kMergeGitCherry or empty
  bool kept = false;
  bool busy = false;
  int64_t active_cwds = 0;
  int64_t open_files = 0;
  bool locked = false;
  std::string lock_reason;
  int64_t changed = 0;
  int64_t untracked = 0;
  int64_t unmerged_conflicts = 0;
  std::vector<std::string> unmerged_files;
  int64_t regenerable = 0;
  int64_t protected_ignored = 0;
  std::string inspect_error;
  bool operator==(const WorktreeFacts&) const = default;
};

struct ResidueFacts {
  std::string path;
  bool present = false;
  base::Duration age{};
  bool is_symlink = false;
  bool is_git_repo = false;  // is or holds a repository or checkout
  bool registered = false;   // is or holds a registered worktree
  int64_t active_cwds = 0;
  int64_t open_files = 0;
  bool truncated = false;  // the file listing stopped at its limit
  std::string inspect_error;
  std::vector<std::string> files;  // relative to path
  bool operator==(const ResidueFacts&) const = default;
};

// The counts read from git's status output.
struct StatusCounts {
  int64_t changed = 0;
  int64_t untracked = 0;
  int64_t unmerged_conflicts = 0;
  std::vector<std::string> unmerged_files;
  int64_t regenerable = 0;
  int64_t protected_ignored = 0;
  bool operator==(const StatusCounts&) const = default;
};

struct WorktreeDecision {
  WorktreeAction action;
  std::string reason;  // one line for the owner
  bool operator==(const WorktreeDecision&) const = default;
};

struct ResidueDecision {
  ResidueAction action;
  std::string reason;
  bool operator==(const ResidueDecision&) const = default;
};

// ---------------------------------------------------------------------------
// Outcomes and the report.

inline constexpr std::string_view kStatusRemoved = "REMOVED";
inline constexpr std::string_view kStatusNotesFailed = "SKIPPED_NOTES_FAILED";
inline constexpr std::string_view kStatusUnlockFailed = "SKIPPED_UNLOCK_FAILED";
inline constexpr std::string_view kStatusStashFailed = "SKIPPED_STASH_FAILED";
inline constexpr std::string_view kStatusRemoveFailed = "SKIPPED_REMOVE_FAILED";

struct WorktreeOutcome {
  WorktreeFacts facts;
  WorktreeDecision decision;
  // The action itself, kStatusRemoved, or one of the SKIPPED_*_FAILED words.
  std::string status;
  std::string stash_message;  // set when a stash was made
  bool unlocked = false;
  bool removed = false;
  int64_t bytes = 0;  // the size on disk of what was removed
  std::string error;
  bool operator==(const WorktreeOutcome&) const = default;
};

struct ResidueOutcome {
  std::string path;
  ResidueDecision decision;
  bool removed = false;
  int64_t bytes = 0;  // the size on disk of what was removed
  std::string error;
  bool operator==(const ResidueOutcome&) const = default;
};

struct DockerPruneOutcome {
  std::string target;
  std::vector<std::string> args;  // given to docker
  std::string output;
  std::string error;
  bool operator==(const DockerPruneOutcome&) const = default;
};

struct CommandOutcome {
  std::string repo;  // the target's name
  std::string command;
  std::string output;
  std::string error;
  bool operator==(const CommandOutcome&) const = default;
};

// The result of one run.
struct Report {
  base::Time started_at;
  base::Time finished_at;
  bool dry_run = false;  // at least one target, and every target a dry run
  PressureTier tier_before;
  PressureTier tier_after;
  DiskSnapshot disk_before;
  DiskSnapshot disk_after;
  DockerSnapshot docker_before;  // empty when no target asks for Docker prunes
  DockerSnapshot docker_after;
  std::vector<WorktreeOutcome> worktrees;
  std::map<std::string, std::string> pruned;  // repository -> prune output
  std::vector<ResidueOutcome> residue;
  std::vector<DockerPruneOutcome> docker_prunes;
  std::vector<CommandOutcome> commands;
  std::vector<WorktreeFacts> remaining_old;  // still older than their cutoff
  // The sizes of the folders removed and what Docker's prunes say they
  // freed (not the change in free space, which other programs move too);
  // zero in a dry run.
  int64_t reclaimed_bytes = 0;
};

}  // namespace vorn::systemcleanup
