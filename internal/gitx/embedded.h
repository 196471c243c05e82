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

// Whether the agent's change to ".gitmodules" must be left out of the
// commit, as the folders it names are: a commit carries it only when it keeps
// to the project's own submodules (embedded.submodules), each entry still
// there with its name and path, changed in git's own submodule settings only,
// each given once with a value git reads for it, and never to an update that
// is a command: a value git refuses would break every git status of a
// checkout of the branch. Nor may it take a submodule from the owner: an
// address git will not fetch from (removed, empty, an "ext::" address or one that
// reads as an option) or ignore = all or update = none added, where HEAD's
// entry had none of them, leaves the submodule out of a fresh clone, the
// owner's status or its updates. An entry added or removed, any other key, a file
// git cannot read, one that is not a plain file or one
// larger than 1 MiB leaves it out. False when the worktree's file says what
// HEAD's does (neither having one included). Only HEAD and that file are
// read, never through its includes.
bool LeaveModulesOut(const base::Context& ctx, const std::string& dir, const Embedded& embedded);

// `reset -q -- .gitmodules`: the index holds HEAD's file again, or none; the
// worktree's stays.
Args UnstageModules();

// A path as git prints it: C-quoted ("a\"b", octal escapes) when it holds
// special characters, else as it stands.
std::string UnquotePath(std::string_view printed);

}  // namespace vorn::gitx
