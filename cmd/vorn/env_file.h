// The .env the entry and `vorn start` load: the nearest one above the
// working folder that lies outside every job's folder.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "internal/envfile/envfile.h"

namespace vorn::cmd {

// The folders agents write in: the worktrees folder of the home and of the
// legacy home, and the work_dir each one's runner.json names. Read from the
// process's environment and those runner.json files only, so it is called
// before any .env is loaded: a file an agent wrote can never move the rooms
// it is judged by.
std::vector<std::string> AgentRooms();

// The nearest .env outside AgentRooms(), loaded without the names only the
// process's own environment gives (kNeverFromEnvFile).
envfile::Loaded LoadOwnersEnvFile();

// One warning line on err for each file the load passed over, naming it.
void NotePassedOver(const envfile::Loaded& loaded, std::ostream& err);

}  // namespace vorn::cmd
