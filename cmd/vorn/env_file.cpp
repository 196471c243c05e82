// The owner's .env: found above the working folder, never in a job's folder.
#include "cmd/vorn/env_file.h"

#include <ostream>

#include <fmt/format.h>

#include "cmd/vorn/test_timers.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/paths/paths.h"

namespace vorn::cmd {

std::vector<std::string> AgentRooms() {
  std::vector<std::string> rooms;
  for (const std::string& home : {paths::Home(), paths::LegacyHome()}) {
    rooms.push_back(paths::Join(home, "worktrees"));
    // A runner.json that cannot be read names no work_dir; the runner that
    // reads it refuses to start anyway.
    auto config = localconfig::Load(paths::Join(home, "runner.json"));
    if (config && !config->work_dir.empty()) rooms.push_back(config->work_dir);
  }
  return rooms;
}

envfile::Loaded LoadOwnersEnvFile() { return envfile::LoadNearest(kNeverFromEnvFile, AgentRooms()); }

void NotePassedOver(const envfile::Loaded& loaded, std::ostream& err) {
  for (const std::string& path : loaded.passed) {
    err << fmt::format("warning: {} was not loaded: it lies in a job's folder, where an agent writes\n", path);
  }
  err.flush();
}

}  // namespace vorn::cmd
