#include <algorithm>
#include <filesystem>
#include <ostream>

#include <fmt/format.h>

#include "cmd/vorn/dispatch.h"
#include "internal/gitx/gitx.h"
#include "internal/runner/localchats/localchats.h"
#include "internal/runner/paths/paths.h"

namespace vorn::cmd {
void moveLegacyHome(std::ostream& err) {
  paths::LegacyMove m = paths::MoveLegacyHome();
  if (!m.status) err << fmt::format("warning: moving {} to {}: {}\n", m.from, m.to, m.status.error());
  if (!m.moved) return;
  err << fmt::format("moved vorn's folder from {} to {}\n", m.from, m.to);

  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(paths::Join(m.to, "worktrees"), ec)) {
    if (entry.symlink_status(ec).type() == std::filesystem::file_type::directory) {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Re-points the job worktree's link to its repository, and the
    // repository's link back, at the new location.
    if (auto st = gitx::Run(base::Background(), paths::Join(paths::Join(m.to, "worktrees"), name), {"worktree", "repair"});
        !st) {
      err << fmt::format("warning: repair worktree {}: {}\n", name, st.error());
    }
  }
  // Claude Code keys its stored chats by working folder: follow the
  // worktrees to their new names so their conversations can be resumed.
  localchats::MoveResult chats = localchats::MoveClaudeProjects(
      localchats::ClaudeProjects(), paths::Join(m.from, "worktrees"), paths::Join(m.to, "worktrees"));
  if (!chats.status) err << fmt::format("warning: move Claude Code's chats to the new folder: {}\n", chats.status.error());
  err.flush();
}

}  // namespace vorn::cmd
