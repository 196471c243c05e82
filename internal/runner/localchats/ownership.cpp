/*
 * Finds the project a folder belongs to by going from exact tests to looser ones. RepoOf tries
 * RepoFor on the path as written, then on resolved paths, then on the root GitRoot finds, and last
 * RepoHeldBy; the first name found wins. Folder and project paths are resolved alike, since the
 * comparison is on text.
 */
#include "internal/runner/localchats/ownership.h"

#include <sys/stat.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/runner/localchats/pathutil.h"

namespace vorn::localchats {
namespace {

std::vector<Repo> Resolved(const std::vector<Repo>& repos) {
  std::vector<Repo> out;
  out.reserve(repos.size());
  for (const Repo& r : repos) out.push_back({r.name, pathutil::Resolve(r.path)});
  return out;
}

// The checkout a .git file points to: the main checkout of a linked
// worktree, else the folder holding the file.
std::string RootFromGitFile(const std::string& dir) {
  auto text = base::ReadFile(dir + "/.git");
  if (!text) return dir;
  std::string_view location = base::TrimSpace(*text);
  if (location.starts_with("gitdir:")) location = base::TrimSpace(location.substr(7));
  std::string target(location);
  // The folder is resolved before joining, so that ".." climbs from its real place and not from a
  // link to it.
  if (!target.starts_with("/")) target = pathutil::Join(pathutil::Resolve(dir), target);
  target = pathutil::Clean(target);
  // /x/app/.git/worktrees/wt is cut to /x/app. A target without this part, such as a submodule's,
  // leaves dir as the root.
  size_t at = target.find("/.git/worktrees/");
  if (at != std::string::npos && at > 0) return target.substr(0, at);
  return dir;
}

}  // namespace

std::optional<std::string> RepoFor(const std::string& folder, const std::vector<Repo>& repos) {
  const std::string f = pathutil::Clean(folder);
  const Repo* best = nullptr;
  size_t best_len = 0;
  for (const Repo& r : repos) {
    const std::string p = pathutil::Clean(r.path);
    if (!pathutil::Within(f, p)) continue;
    if (best == nullptr || p.size() > best_len) {
      best = &r;
      best_len = p.size();
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->name;
}

std::optional<std::string> RepoOf(const std::string& folder, const std::vector<Repo>& repos) {
  if (folder.empty()) return std::nullopt;
  if (auto name = RepoFor(folder, repos)) return name;
  const std::vector<Repo> resolved = Resolved(repos);
  const std::string real = pathutil::Resolve(folder);
  if (auto name = RepoFor(real, resolved)) return name;
  if (std::string root = GitRoot(folder); !root.empty()) {
    if (auto name = RepoFor(pathutil::Resolve(root), resolved)) return name;
  }
  return RepoHeldBy(real, resolved);
}

std::optional<std::string> RepoHeldBy(const std::string& folder, const std::vector<Repo>& repos) {
  const std::string f = pathutil::Clean(folder);
  const std::string last = pathutil::Base(f);
  std::optional<std::string> held;
  for (const Repo& r : repos) {
    const std::string p = pathutil::Clean(r.path);
    // The project must be a direct child of f, and either its folder or its project name must
    // equal f's last element.
    if (pathutil::Dir(p) != f || (pathutil::Base(p) != last && r.name != last)) continue;
    // Two candidates sharing one name are not ambiguous.
    if (held && *held != r.name) return std::nullopt;
    held = r.name;
  }
  if (held && held->empty()) return std::nullopt;
  return held;
}

std::string GitRoot(const std::string& folder) {
  // Climbs to the nearest .git, so a nested checkout hides the outer one; levels that do not exist
  // are passed over. Dir gives "/" and "." back unchanged, so the loop has to stop there.
  for (std::string dir = pathutil::Clean(folder); dir != "/" && dir != "."; dir = pathutil::Dir(dir)) {
    struct stat st;
    if (::stat((dir + "/.git").c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) return dir;
    return RootFromGitFile(dir);
  }
  return "";
}

}  // namespace vorn::localchats
