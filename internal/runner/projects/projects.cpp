/*
 * Searches a fixed list of folders below a home folder for git checkouts, and names the hidden
 * folders in which clones are made. Both halves share one name rule: Find passes over a name that
 * looks like an unfinished clone of anything, while UnfinishedCloneOf ties a name to a single
 * destination.
 */
#include "internal/runner/projects/projects.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/runner/paths/paths.h"

namespace vorn::projects {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRoots[] = {"dev", "code", "projects", "src", "Developer", "work", "repos", "git",
                                  "Documents/GitHub"};

bool HasGitEntry(const std::string& folder) {
  // lstat does not follow links, so a .git that is a dangling link still counts as an entry.
  struct stat st {};
  return ::lstat((folder + "/.git").c_str(), &st) == 0;
}

std::string Clean(const std::string& path) { return path.empty() ? "." : paths::Join(path, ""); }

constexpr std::string_view kUnfinishedSuffix = ".vorn-clone";

// The letters mkdtemp fills a try's name with.
constexpr size_t kTryLetters = 6;

// Whether name is stem or stem, "-" and a try's letters.
bool StemOrTry(std::string_view name, std::string_view stem) {
  if (!name.starts_with(stem)) return false;
  name.remove_prefix(stem.size());
  if (name.empty()) return true;
  // With the stem .site.vorn-clone, the rest -Ab12Cd passes. The cast is needed because isalnum is
  // undefined for negative values, which bytes above 127 are where char is signed.
  return name.size() == kTryLetters + 1 && name.front() == '-' &&
         std::all_of(name.begin() + 1, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

bool Unfinished(std::string_view name) {
  if (!name.starts_with('.')) return false;
  // The empty stem makes the last seven characters alone match "-" and six letters, so
  // .site.vorn-clone-Ab12Cd is cut to .site.vorn-clone before the suffix test. The size check
  // keeps the subtraction from wrapping around.
  if (name.size() > kTryLetters + 1 && StemOrTry(name.substr(name.size() - kTryLetters - 1), "")) {
    name.remove_suffix(kTryLetters + 1);
  }
  return name.ends_with(kUnfinishedSuffix);
}

}  // namespace

std::vector<std::string> Find(const std::string& home) {
  std::vector<std::string> found;
  auto add = [&](const std::string& folder) {
    // Does nothing once the limit is reached, so the loops below can finish their root without
    // exceeding it.
    if (found.size() < kMaxFound && HasGitEntry(folder)) found.push_back(folder);
  };
  for (const char* root_name : kRoots) {
    const std::string root = paths::Join(home, root_name);
    std::vector<std::string> level1 = base::SortedNames(root);
    std::erase_if(level1, Unfinished);
    // The whole first level is added before the second is read, so dev/b comes before
    // dev/a/nested.
    for (const std::string& name : level1) add(paths::Join(root, name));
    for (const std::string& name : level1) {
      const std::string parent = paths::Join(root, name);
      for (const std::string& child : base::SortedNames(parent)) {
        if (!Unfinished(child)) add(paths::Join(parent, child));
      }
    }
    if (found.size() >= kMaxFound) break;
  }
  return found;
}

bool Exists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a dangling link counts as missing.
  return ::stat(path.c_str(), &st) == 0;
}

bool AlreadyAllowed(const std::string& path, const localconfig::Config& config) {
  const std::string want = Clean(path);
  return std::any_of(config.repos.begin(), config.repos.end(),
                     [&](const auto& entry) { return Clean(entry.second) == want; });
}

std::string CloneRoot(const std::string& home) { return paths::Join(home, "dev"); }

std::string UnfinishedClone(const std::string& dest) {
  const std::filesystem::path path(dest);
  // dest must not end in a slash, since its filename would then be empty and the stem would lose
  // the project's name.
  return (path.parent_path() / ("." + path.filename().string() + std::string(kUnfinishedSuffix))).string();
}

bool UnfinishedCloneOf(const std::string& dest, std::string_view name) {
  return StemOrTry(name, std::filesystem::path(UnfinishedClone(dest)).filename().string());
}

}  // namespace vorn::projects
