// The one-time move of the legacy home folder and the repairs it needs.
#include "cmd/vorn/home.h"

#include <algorithm>
#include <filesystem>
#include <ostream>

#include <fmt/format.h>

#include "internal/gitx/gitx.h"
#include "internal/runner/localchats/localchats.h"
#include "internal/runner/paths/paths.h"

namespace vorn::cmd {
namespace {

namespace fs = std::filesystem;

// Re-points each job worktree's link to its repository, and the
// repository's link back, at the worktree's new folder.
void RepairWorktrees(const std::string& root, std::ostream& err) {
  FolderList folders = ListFolders(root);
  if (!folders.status) err << fmt::format("warning: repair worktrees: {}\n", folders.status.error());
  for (const std::string& name : folders.names) {
    if (auto st = gitx::Run(base::Background(), paths::Join(root, name), {"worktree", "repair"}); !st) {
      err << fmt::format("warning: repair worktree {}: {}\n", name, st.error());
    }
  }
}

}  // namespace

FolderList ListFolders(const std::string& dir) {
  FolderList list;
  // Only the error_code forms: a listing problem is a value, never an
  // exception.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) list.status = base::Fail(base::ErrnoError(ec.value(), "open", dir));
    return list;
  }
  for (const fs::directory_iterator end; it != end;) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) {
      list.names.push_back(it->path().filename().string());
    }
    if (it.increment(ec); ec) {
      list.status = base::Fail(base::ErrnoError(ec.value(), "readdir", dir));
      break;
    }
  }
  std::sort(list.names.begin(), list.names.end());
  return list;
}

void MoveLegacyHome(std::ostream& err) {
  paths::LegacyMove m = paths::MoveLegacyHome();
  if (!m.status) err << fmt::format("warning: moving {} to {}: {}\n", m.from, m.to, m.status.error());
  if (m.moved) {
    err << fmt::format("moved vorn's folder from {} to {}\n", m.from, m.to);
    RepairWorktrees(paths::Join(m.to, "worktrees"), err);
    // Claude Code keys its stored chats by working folder: follow the
    // worktrees to their new names so their conversations can be resumed.
    localchats::MoveResult chats = localchats::MoveClaudeProjects(
        localchats::ClaudeProjects(), paths::Join(m.from, "worktrees"), paths::Join(m.to, "worktrees"));
    if (!chats.status) {
      err << fmt::format("warning: move Claude Code's chats to the new folder: {}\n", chats.status.error());
    }
  }
  err.flush();
}

std::string WorktreeRoot(const localconfig::Config& config) {
  return config.work_dir.empty() ? paths::WorktreesDir() : config.work_dir;
}

}  // namespace vorn::cmd
