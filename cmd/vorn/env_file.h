// The .env the entry and `vorn start` load: the nearest one above the
// working folder that lies outside every job's folder.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "internal/envfile/envfile.h"

namespace vorn::cmd {

// The folders agents write in, as this process knows them: the worktrees
// folder of the home and of the legacy home. Read from the process's
// environment only, so it is called before any .env is loaded: a file an
// agent wrote can never move the rooms it is judged by.
std::vector<std::string> AgentRooms();

// This process's environment as it was before any .env was loaded (kept
// by LoadOwnersEnvFile before it loads; the current one where no load was
// tried): what the programs started for the owner's desktop get, since a
// .env is a project's settings, never the desktop's.
std::vector<std::string> OwnersEnvironment();

// The nearest .env outside AgentRooms() and every job's folder (one a
// runner made under any root, or one named by a job id directly under the
// work_dir of either home's runner.json, whose root itself may hold the
// owner's own checkouts) that git does not track, loaded without the
// names only the process's own environment gives (kNeverFromEnvFile). A
// .env git tracks came with the repository and is passed over; one for
// which that cannot be told is not loaded either.
envfile::Loaded LoadOwnersEnvFile();

// One warning line on err for each file the load passed over or did not
// read, naming it and why.
void NoteNotLoaded(const envfile::Loaded& loaded, std::ostream& err);

}  // namespace vorn::cmd
