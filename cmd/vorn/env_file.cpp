// The owner's .env: found above the working folder, never in a job's folder.
#include "cmd/vorn/env_file.h"

#include <filesystem>
#include <ostream>

#include <fmt/format.h>

#include "cmd/vorn/test_timers.h"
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
    std::filesystem::path real = std::filesystem::canonical(config->work_dir, ec);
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

}  // namespace

std::vector<std::string> AgentRooms() {
  return {paths::Join(paths::Home(), "worktrees"), paths::Join(paths::LegacyHome(), "worktrees")};
}

envfile::Loaded LoadOwnersEnvFile() {
  const std::vector<std::string> roots = WorkDirRoots();
  return envfile::LoadNearest(kNeverFromEnvFile, AgentRooms(),
                              [&](const std::string& dir) { return IsAgentsFolder(dir, roots); });
}

void NoteNotLoaded(const envfile::Loaded& loaded, std::ostream& err) {
  for (const std::string& path : loaded.passed) {
    err << fmt::format("warning: {} was not loaded: it lies in a job's folder, where an agent writes\n", path);
  }
  if (loaded.unread) err << fmt::format("warning: {} was not loaded: {}\n", loaded.unread->path, loaded.unread->why);
  err.flush();
}

}  // namespace vorn::cmd
