// Small pieces of the start: the capability list and the worktree-in-use
// check.
#include <string_view>

#include "cmd/vorn/start.h"

namespace vorn::cmd {
namespace {

// Announced by every runner, in this order.
constexpr std::string_view kFixedCapabilities[] = {
    "archives",         "images",           "setup",           "compact",
    "command_ack",      "release",          "release.version", "fix_ci",
    "ready",            "pr_draft",         "auto_merge",      "unqueue",
    "rewind",           "project_secrets",  "project_accounts", "review_steps",
    "auto_fixes",       "pipelines",        "plugin_instructions", "worktrees",
    "queue_control",    "queue_edit",       "close_program",   "preview_tunnel",
    "chrome",           "cloud_access",     "agent_accounts",  "agent_default_logout",
    "sign_ins",         "sign_in_plugins",  "sign_in_install", "start_anyway",
    "base_ahead",       "fork_session",     "agent_usage",     "folders",
    "session_diff",     "session_file",     "agent_updates",
};
// The names go out in this order, and start_test.cpp checks fixed places: 38 for the last of these
// and 41 for the shortest full list. A new name changes this count and those numbers together.
static_assert(std::size(kFixedCapabilities) == 39);

// A load sample older than this no longer says a worktree is free.
constexpr base::Duration kFreshLoad = std::chrono::seconds(30);

}  // namespace

// Adds the conditional names between the fixed ones and the closing pair, so the list has 41 names
// with neither flag, 42 with one and 43 with both.
std::vector<std::string> Capabilities(bool paired, bool self_updater) {
  std::vector<std::string> names(std::begin(kFixedCapabilities), std::end(kFixedCapabilities));
  if (paired) names.emplace_back("endpoint_e2ee_v4");
  if (self_updater) names.emplace_back("auto_update");
  names.emplace_back("pull_requests");
  names.emplace_back("github_secrets");
  return names;
}

bool WorktreeInUse(const std::string& job_id, const std::optional<sysload::FolderUse>& folders,
                   const std::function<std::optional<protocol::RunnerPreviews>()>& previews, base::Time now) {
  // A missing sample must be tested before its time is read. Exactly 30 seconds still counts as
  // fresh; 31 does not, and the job is then reported in use whatever the sample lists.
  if (!folders || now.UnixNano() - folders->sampled_at.UnixNano() > kFreshLoad.count()) return true;
  if (folders->jobs.contains(job_id)) return true;
  // Without a previews function nothing can rule out a preview, so the answer is in use. A
  // function that answers without a list means no preview is shown, and the worktree is free.
  if (!previews) return true;
  const std::optional<protocol::RunnerPreviews> shown = previews();
  if (!shown || !shown->previews) return false;
  for (const protocol::SessionPreview& p : *shown->previews) {
    // Naming the two ended states makes every other status, such as "ready" or one added later,
    // hold the worktree.
    if (p.job_id == job_id && p.status != "stopped" && p.status != protocol::kPreviewError) return true;
  }
  return false;
}

}  // namespace vorn::cmd
