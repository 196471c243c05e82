// The one-time move of the legacy home folder and the repairs it needs.
#include "cmd/vorn/home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ostream>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/gitx/gitx.h"
#include "internal/runner/localchats/localchats.h"
#include "internal/runner/paths/paths.h"

namespace vorn::cmd {
namespace {

namespace fs = std::filesystem;

// The start of a regular file (never through a link), at most 4 KiB.
std::string SmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return "";
  struct stat st {};
  char buf[4096];
  ssize_t n = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::read(fd, buf, sizeof buf) : -1;
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The common git folder of the repository a job worktree belongs to, from
// the "gitdir: <common>/worktrees/<name>" its ".git" file holds; "" when the
// file is no such link or names a folder below the worktree root, where
// only agents write.
std::string CommonGitFolder(const std::string& root, const std::string& worktree) {
  const std::string text = SmallFile(paths::Join(worktree, ".git"));
  if (!text.starts_with("gitdir: ")) return "";
  const std::string gitdir(base::TrimSpace(std::string_view(text).substr(8)));
  if (gitdir.empty() || gitdir.front() != '/' || gitdir.find('\0') != std::string::npos) return "";
  const fs::path named(gitdir);
  if (named.parent_path().filename() != "worktrees") return "";
  std::error_code ec_common, ec_root;
  const fs::path common = fs::canonical(named.parent_path().parent_path(), ec_common);
  const fs::path top = fs::canonical(root, ec_root);
  if (ec_common || ec_root) return "";
  const auto [r, c] = std::mismatch(top.begin(), top.end(), common.begin(), common.end());
  if (r == top.end()) return "";  // below the worktree root
  return common.string();
}

// Re-points each job worktree's link to its repository, and the
// repository's link back, at the worktree's new folder. git runs in the
// repository, never in the worktree: a job's folder is the agent's, ".git"
// file and all.
void RepairWorktrees(const std::string& root, std::ostream& err) {
  FolderList folders = ListFolders(root);
  if (!folders.status) err << fmt::format("warning: repair worktrees: {}\n", folders.status.error());
  for (const std::string& name : folders.names) {
    const std::string folder = paths::Join(root, name);
    const std::string common = CommonGitFolder(root, folder);
    if (common.empty()) {
      err << fmt::format("warning: repair worktree {}: its .git file names no repository's worktree\n", name);
      continue;
    }
    if (auto st = gitx::Run(base::Background(), common, {"worktree", "repair", folder}); !st) {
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

std::string WorktreeRootIn(const localconfig::Config& config, const std::string& home) {
  if (config.work_dir.empty()) return paths::Join(home, "worktrees");
  if (config.work_dir.starts_with('/')) return config.work_dir;
  return paths::Join(home, config.work_dir);
}

std::string WorktreeRoot(const localconfig::Config& config) { return WorktreeRootIn(config, paths::Home()); }

}  // namespace vorn::cmd
