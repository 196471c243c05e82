// Which allowed project a chat's folder belongs to, and the git checkout that
// holds a folder. Every test reads the file system afresh and treats an
// unreadable path as not matching; none of them fails.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vorn::localchats {

// A project of the allowlist.
struct Repo {
  std::string name;
  std::string path;
  bool operator==(const Repo&) const = default;
};

// The project holding folder: equal to it or an ancestor of it, the longest
// path winning (the first of equal lengths). Paths are compared cleaned.
std::optional<std::string> RepoFor(const std::string& folder, const std::vector<Repo>& repos);

// RepoFor, then again with symbolic links resolved, then through the
// folder's git root (a linked worktree counts as its main checkout), then
// RepoHeldBy. An empty folder has no project.
std::optional<std::string> RepoOf(const std::string& folder, const std::vector<Repo>& repos);

// The project whose checkout lies directly inside folder and is named like
// it (~/dev/app holding ~/dev/app/app). Candidates with different names
// make it ambiguous: none.
std::optional<std::string> RepoHeldBy(const std::string& folder, const std::vector<Repo>& repos);

// The root of the git checkout holding folder, the main checkout for a
// linked worktree; "" when there is none.
std::string GitRoot(const std::string& folder);

}  // namespace vorn::localchats
