// The owner's .env: found above the working folder, never in a job's folder.
#include "cmd/vorn/env_file.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "cmd/vorn/home.h"
#include "cmd/vorn/test_timers.h"
#include "internal/base/process.h"
#include "internal/gitx/gitx.h"
#include "internal/gitx/repofiles.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/paths/paths.h"
#include "internal/runner/workspace/branches.h"
#include "internal/runner/workspace/worktrees.h"

namespace vorn::cmd {
namespace {

// The work_dir of the home's and the legacy home's runner.json, links
// resolved; one that does not exist is left out.
std::vector<std::string> WorkDirRoots() {
  std::vector<std::string> roots;
  for (const std::string& home : {paths::Home(), paths::LegacyHome()}) {
    // A runner.json that cannot be read names no work_dir; the runner that
    // reads it refuses to start anyway.
    auto config = localconfig::Load(paths::Join(home, "runner.json"));
    if (!config || config->work_dir.empty()) continue;
    std::error_code ec;
    std::filesystem::path real = std::filesystem::canonical(WorktreeRootIn(*config, home), ec);
    if (!ec) roots.push_back(real.string());
  }
  return roots;
}

// Whether dir (a real path) is a job's folder: one a runner made under any
// root, or one named by a job id directly under one of roots.
bool IsAgentsFolder(const std::string& dir, const std::vector<std::string>& roots) {
  if (workspace::IsJobFolder(dir)) return true;
  const std::filesystem::path path(dir);
  if (!workspace::ValidJobID(path.filename().string())) return false;
  const std::string parent = path.parent_path().string();
  for (const std::string& root : roots) {
    if (parent == root) return true;
  }
  return false;
}

// The nearest folder from real_dir up that holds a ".git" (folder, file or
// link), where git finds the repository; "" when there is none.
std::string RepositoryTop(std::filesystem::path real_dir) {
  for (;; real_dir = real_dir.parent_path()) {
    struct stat st {};
    if (::lstat((real_dir / ".git").c_str(), &st) == 0) return real_dir.string();
    if (real_dir == real_dir.parent_path()) return "";
  }
}

// Whether git tracks the file at path. Most .env files lie outside every
// checkout, and every command looks for one as it starts: git's index is
// read where a ".git" lies above (gitx::IndexTracks), and git is asked
// only where that cannot settle it, in the file's folder, through the road
// that runs no hooks and no file-system monitor, since the checkout may be
// one the owner merely cloned. The name is matched without regard to case,
// as a file system that ignores case opens it.
base::Result<bool> GitTracks(const std::string& path) {
  const std::filesystem::path file(path);
  const std::string dir = file.parent_path().string();
  const std::string name = file.filename().string();
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(dir, ec);
  if (!ec && std::getenv("GIT_DIR") == nullptr) {
    const std::string top = RepositoryTop(real);
    if (top.empty()) return false;
    const std::filesystem::path from_top = real.lexically_relative(top);
    const std::string rel = from_top == "." ? name : (from_top / name).string();
    if (std::optional<bool> tracked = gitx::IndexTracks(top, rel)) return *tracked;
  }
  auto listed = gitx::Ask(base::Background(), dir, {"ls-files", "-z", "--", ":(literal,icase)" + name});
  if (!listed) return base::Fail(listed.error());
  return !listed->empty();
}

}  // namespace

namespace {

// Set once, on the main thread, before the first .env load and before any
// other thread starts.
std::optional<std::vector<std::string>>& BeforeEnvFile() {
  static std::optional<std::vector<std::string>> before;
  return before;
}

}  // namespace

std::vector<std::string> OwnersEnvironment() {
  const auto& before = BeforeEnvFile();
  return before ? *before : base::CurrentEnviron();
}

std::vector<std::string> AgentRooms() {
  return {paths::Join(paths::Home(), "worktrees"), paths::Join(paths::LegacyHome(), "worktrees")};
}

envfile::Loaded LoadOwnersEnvFile() {
  if (!BeforeEnvFile()) BeforeEnvFile() = base::CurrentEnviron();
  const std::vector<std::string> roots = WorkDirRoots();
  return envfile::LoadNearest(
      kNeverFromEnvFile, AgentRooms(), [&](const std::string& dir) { return IsAgentsFolder(dir, roots); }, GitTracks);
}

void NoteNotLoaded(const envfile::Loaded& loaded, std::ostream& err) {
  for (const std::string& path : loaded.passed) {
    err << fmt::format("warning: {} was not loaded: it lies in a job's folder, where an agent writes\n", path);
  }
  for (const std::string& path : loaded.tracked) {
    err << fmt::format(
        "warning: {} was not loaded: git tracks it, so it came with the repository and is not your settings; set "
        "these variables in your shell, or in a .env that git does not track\n",
        path);
  }
  if (loaded.untold) {
    err << fmt::format(
        "warning: {} was not loaded: whether git tracks it could not be told ({}); a .env git tracks came with the "
        "repository and is not your settings, so set these variables in your shell instead\n",
        loaded.untold->path, loaded.untold->why);
  }
  if (loaded.unread) err << fmt::format("warning: {} was not loaded: {}\n", loaded.unread->path, loaded.unread->why);
  err.flush();
}

}  // namespace vorn::cmd
