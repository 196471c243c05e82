// Folders inside a worktree that hold a repository of their own. git records
// such a folder as a gitlink, and to record it git runs itself inside that
// repository, under that repository's config (its filters, its remotes): the
// agent's config when the agent made the folder. The runner's `add -A`
// therefore leaves every such folder out: the project's own submodules keep
// the commit the branch records, and a repository the agent made is never
// committed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/gitx/gitx.h"

namespace vorn::gitx {

struct Embedded {
  std::vector<std::string> submodules;  // gitlinks HEAD and the index record
  std::vector<std::string> nested;      // other folders holding their own ".git"
  std::vector<std::string> staged;      // those of nested the index already holds
};

// The embedded repositories of the worktree at dir, as paths from its top,
// in git's order: the project's submodules, and the rest. Untracked ones are
// those git would add (ignored folders are not looked at). Only the
// worktree's own index, HEAD and folders are read.
base::Result<Embedded> FindEmbedded(const base::Context& ctx, const std::string& dir);

// `add -A -- .` leaving out every folder of embedded.
Args AddAllExcept(const Embedded& embedded);

// `reset -q --` of embedded.staged: takes them out of the index again.
Args UnstageNested(const Embedded& embedded);

// A path as git prints it: C-quoted ("a\"b", octal escapes) when it holds
// special characters, else as it stands.
std::string UnquotePath(std::string_view printed);

}  // namespace vorn::gitx
