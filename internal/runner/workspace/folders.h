// File-system and git checks of job folders shared by the store's
// operations.
#pragma once

#include <sys/stat.h>

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vorn::workspace {

// lstat(2): the entry itself, links not followed. A missing entry gives an
// error that base::IsNotExist recognises.
base::Result<struct stat> Lstat(const std::string& path);
// Whether the entry is a directory and not a symbolic link.
inline bool IsRealDir(const struct stat& st) { return S_ISDIR(st.st_mode); }

// The path with every symbolic link resolved; the path must exist.
base::Result<std::string> RealPath(const std::string& path);

// The repository check of folder against the project checkout repo: folder
// is a real directory, its ".git" links it to repo's git folder both ways
// (checked before any git runs in it), shares repo's common git folder, is the root of its
// worktree and is registered in repo's worktree list.
base::Status CheckWorktree(const base::Context& ctx, const std::string& repo, const std::string& folder);

// Drops repo's registration of folder when the folder itself is gone (for
// instance deleted by hand): git refuses to add a worktree at a registered
// path, and keeps its branch checked out there. Nothing is lost, since the
// folder no longer exists; a registration of an existing folder is left.
base::Status ForgetMissingWorktree(const base::Context& ctx, const std::string& repo, const std::string& folder);

}  // namespace vorn::workspace
