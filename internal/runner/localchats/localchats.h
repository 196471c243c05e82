// Claude Code's per-folder project folders, and moving them when the
// runner's worktree root moves.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace vorn::localchats {

// The name of the project folder Claude Code keeps for a working folder:
// every ASCII letter and digit stays, every other character (a multi-byte
// character counts once) becomes "-". /Users/me/my.app gives -Users-me-my-app.
std::string ClaudeProjectDir(const std::string& folder);

// The default account's projects folder: $CLAUDE_CONFIG_DIR when set and not
// empty, else ~/.claude, followed by "projects". Empty when neither is known.
std::string ClaudeProjects();

struct MoveResult {
  int moved = 0;
  base::Status status;  // every listing or rename failure, one per line
};

// Renames the project folders of folders inside old_root to the names they
// get under new_root, inside projects_dir. The old root's own folder stays, and
// an entry whose target already exists is left where it is. A missing
// projects folder moves nothing and is no error.
MoveResult MoveClaudeProjects(const std::string& projects_dir, const std::string& old_root,
                              const std::string& new_root);

}  // namespace vorn::localchats
