/*
 * Turns the inspected state of a worktree into sentences that say why it must not be removed, and
 * decides from them whether automatic cleanup may go ahead. CleanupBlockers builds the full list;
 * the merged and discard variants take one sentence out of it, and the automatic checks add
 * policy, eligibility and age. An empty list means that nothing stands in the way.
 */
#include <algorithm>

#include <fmt/format.h>

#include "internal/runner/workspace/records.h"

namespace vorn::workspace {
namespace {

// Shared constants because Without finds a sentence by its exact text: the wording added and the
// wording removed must be the same.
constexpr std::string_view kIgnoredBlocker = "Ignored local files need review on the machine";
constexpr std::string_view kNoRemoteCopyBlocker = "The current commit has no verified remote-tracking copy";

std::vector<std::string> Without(std::vector<std::string> list, std::string_view sentence) {
  std::erase(list, std::string(sentence));
  return list;
}

bool AutoCleanable(const LifecyclePolicy& policy, bool eligible, base::Time now, const protocol::WorktreeInfo& info,
                   const std::vector<std::string>& blockers) {
  if (!policy.auto_cleanup || !eligible) return false;
  // A policy that could not have been stored never removes anything.
  if (policy.retention_hours < 1 || policy.retention_hours > kMaxRetentionHours) return false;
  // A zero time means the last use is unknown. Without this test it would count as very long ago
  // and pass the age check.
  if (info.last_used_at.IsZero()) return false;
  // With 24 retention hours, a folder last used 23 hours ago stays and one used exactly 24 hours
  // ago qualifies.
  if (now.Sub(info.last_used_at) < std::chrono::hours(policy.retention_hours)) return false;
  return blockers.empty();
}

}  // namespace

// The conditions are independent, so one folder can collect several sentences.
std::vector<std::string> CleanupBlockers(const protocol::WorktreeInfo& info) {
  std::vector<std::string> out;
  if (!info.error.empty()) out.emplace_back("Inspection failed; inspect this folder on the machine");
  if (!info.present) out.emplace_back("Folder is not on this machine");
  if (info.kept) out.emplace_back("Kept on this machine");
  if (info.busy) out.emplace_back("An agent, terminal, preview, or background program is using this folder");
  if (info.changed > 0) out.push_back(fmt::format("{} tracked file changes", info.changed));
  if (info.untracked > 0) out.push_back(fmt::format("{} untracked files", info.untracked));
  if (info.ignored > 0) out.emplace_back(kIgnoredBlocker);
  if (!info.backed_up) out.emplace_back(kNoRemoteCopyBlocker);
  return out;
}

std::vector<std::string> MergedBlockers(const protocol::WorktreeInfo& info) {
  return Without(CleanupBlockers(info), kNoRemoteCopyBlocker);
}

// Discarding lifts only the objection to ignored files; changed and untracked files still block.
std::vector<std::string> RemovalBlockers(bool discard_ignored, const protocol::WorktreeInfo& info) {
  auto out = CleanupBlockers(info);
  return discard_ignored ? Without(std::move(out), kIgnoredBlocker) : out;
}

bool CanAutoClean(const LifecyclePolicy& policy, bool eligible, base::Time now, const protocol::WorktreeInfo& info) {
  return AutoCleanable(policy, eligible, now, info, CleanupBlockers(info));
}

bool CanAutoCleanMerged(const LifecyclePolicy& policy, bool eligible, base::Time now,
                        const protocol::WorktreeInfo& info) {
  return AutoCleanable(policy, eligible, now, info, MergedBlockers(info));
}

}  // namespace vorn::workspace
