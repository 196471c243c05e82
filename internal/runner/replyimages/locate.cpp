/*
 * Turns a picture path from a reply into a real file and refuses it when that file lies outside
 * the permitted folders. MachinePlaces gathers the folders, and Locate joins the path to a base,
 * resolves its links and then tests the result with Within.
 */
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/runner/replyimages/replyimages.h"

namespace vorn::replyimages {
namespace {

namespace fs = std::filesystem;

std::string HomeFolder() {
  const char* home = getenv("HOME");
  if (home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

// The path with every symbolic link resolved; nullopt when it cannot be.
std::optional<std::string> Resolve(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out(real);
  free(real);
  return out;
}

}  // namespace

Places MachinePlaces(const std::string& worktree) {
  Places p;
  p.worktree = worktree;
  p.home = HomeFolder();
  const char* tmp = getenv("TMPDIR");
  p.extra.push_back(tmp && *tmp ? tmp : "/tmp");
  p.extra.push_back("/tmp");
  return p;
}

// Only folder is resolved here, so path must already be, as Locate ensures. For folder /w, /w/a
// gives "a" and is inside, while /w-sibling/a gives "../w-sibling/a" and is not.
bool Within(const std::string& folder, const std::string& path) {
  if (folder.empty()) return false;
  std::optional<std::string> resolved = Resolve(folder);
  if (!resolved) return false;
  fs::path rel = fs::path(path).lexically_relative(*resolved);
  if (rel.empty() || rel.is_absolute()) return false;
  const std::string r = rel.generic_string();
  // The slash matters: a file named "..a" directly in the folder is still inside.
  return r != ".." && !r.starts_with("../");
}

base::Result<std::string> Locate(const Places& places, std::string_view path) {
  std::string joined;
  if (path == "~" || path.starts_with("~/")) {
    if (places.home.empty()) return base::Failf("file not found");
    joined = places.home + std::string(path.substr(1));
  } else if (fs::path(path).is_absolute()) {
    joined = std::string(path);
  } else {
    joined = (fs::path(places.worktree) / path).string();
  }
  std::optional<std::string> resolved = Resolve(joined);
  if (!resolved) return base::Failf("file not found");
  // The test uses the resolved path, so a link in the worktree is judged by its target.
  if (Within(places.worktree, *resolved) || Within(places.home, *resolved)) return *resolved;
  for (const std::string& extra : places.extra) {
    if (Within(extra, *resolved)) return *resolved;
  }
  return base::Failf("{}", kOutside);
}

}  // namespace vorn::replyimages
