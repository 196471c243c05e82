// What the worktree root remembers beside the job folders: one folder record
// per job and the machine's retention policy, both in the state folder
// ".vorn-state" under the root, plus the clean-up blockers and the tests the
// idle sweep uses to decide that a folder may go.
//
// State files are compact JSON (no indentation, no final newline), replaced
// whole through a temporary ".state-<random>" file in the state folder, so a
// reader or a crash sees the old file or the new one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/record.h"
#include "internal/base/time.h"
#include "internal/protocol/machine_page.h"

namespace vorn::workspace {

// The state folder's name under the worktree root.
inline constexpr std::string_view kStateDir = ".vorn-state";
// The policy file in the state folder.
inline constexpr std::string_view kPolicyFile = "policy.json";
// Suffixes of the retained notes folder and of a handed-over checkpoint list.
inline constexpr std::string_view kNotesSuffix = "-notes";
inline constexpr std::string_view kCheckpointsSuffix = "-checkpoints.json";

// What git alone cannot tell about a job folder once it is gone or moved.
// A job without a record file has the empty record.
struct FolderRecord {
  std::string adopted_from;  // the job whose folder this job took over
  std::string repo;          // the project's name in the allowlist
  std::string repo_path;     // the project checkout
  std::string branch;        // the folder's branch at the last removal, adoption or clean-up
  std::string head;          // the commit at that moment
  bool kept = false;         // the owner asked to keep the folder on this machine
  bool removed = false;      // removed (or removal started); may be restored
  std::string continued_to;  // the job that continued this one in the same folder
  bool operator==(const FolderRecord&) const = default;
};
VORN_RECORD(FolderRecord, OMIT_EMPTY(adopted_from), ALWAYS(repo), ALWAYS(repo_path), ALWAYS(branch), ALWAYS(head),
            ALWAYS(kept), ALWAYS(removed), OMIT_EMPTY(continued_to));

inline constexpr int64_t kDefaultRetentionHours = 72;
inline constexpr int64_t kMaxRetentionHours = 8760;

// How long an idle job folder stays, and whether the idle sweep may remove it
// by itself.
struct LifecyclePolicy {
  int64_t retention_hours = kDefaultRetentionHours;
  bool auto_cleanup = false;
  bool operator==(const LifecyclePolicy&) const = default;
};
VORN_RECORD(LifecyclePolicy, ALWAYS(retention_hours), ALWAYS(auto_cleanup));

// Why a folder must not be removed, in a fixed order; empty when removing it
// loses nothing. Ignored files that inspection counts as regenerable are not
// in info.ignored and block nothing.
std::vector<std::string> CleanupBlockers(const protocol::WorktreeInfo& info);
// For work whose pull request was merged or closed: without the missing
// remote copy of the last commit.
std::vector<std::string> MergedBlockers(const protocol::WorktreeInfo& info);
// For the owner's removal: with discard_ignored, ignored local files do not
// block (they go with the folder).
std::vector<std::string> RemovalBlockers(bool discard_ignored, const protocol::WorktreeInfo& info);

// Whether the idle sweep may remove the folder by itself: automatic clean-up
// is on and eligible, the folder was last used at least the retention ago,
// and nothing blocks (CleanupBlockers, or MergedBlockers for the merged
// variant). A folder that was never used is never removed automatically.
bool CanAutoClean(const LifecyclePolicy& policy, bool eligible, base::Time now, const protocol::WorktreeInfo& info);
bool CanAutoCleanMerged(const LifecyclePolicy& policy, bool eligible, base::Time now,
                        const protocol::WorktreeInfo& info);

}  // namespace vorn::workspace
