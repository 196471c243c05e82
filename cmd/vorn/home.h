// The one-time move of the legacy home folder, run by the entry before any
// command.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/runner/localconfig/config.h"

namespace vorn::cmd {

// Moves the legacy home folder into place and, when it moved, repairs the
// job worktrees inside it and moves Claude Code's chats of those worktrees
// to their new folders. Every problem becomes a warning line on err; nothing
// here fails.
void MoveLegacyHome(std::ostream& err);

// The names of the entries directly inside dir that are folders themselves
// (not links to one), sorted. A missing dir holds none. When listing fails
// part way, the names found so far come with the error.
struct FolderList {
  std::vector<std::string> names;
  base::Status status;
};
FolderList ListFolders(const std::string& dir);

// The worktree root of the runner whose home folder is home: config's
// work_dir, a relative one taken from home, else home's worktrees folder.
// Relative to the home, not to the working folder: every command, run from
// any folder, finds the folders the runner made for its jobs.
std::string WorktreeRootIn(const localconfig::Config& config, const std::string& home);

// The machine's worktree root: WorktreeRootIn the home folder.
std::string WorktreeRoot(const localconfig::Config& config);

}  // namespace vorn::cmd
