// The read-only queries of the machine page: listing a folder to add as a
// project ("folders.list"), what a session changed in its worktree
// ("session.diff") and one file of it ("session.file"). None of them fails:
// every problem becomes the answer's error text. Each is bounded so that an
// answer fits in one set-up snapshot.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/protocol/setup.h"

namespace vorn::machinesetup {

inline constexpr size_t kMaxFolders = 500;
inline constexpr size_t kMaxDiffFiles = 300;
inline constexpr size_t kMaxPatch = 65536;
inline constexpr size_t kMaxPatches = 262144;
inline constexpr size_t kMaxDiffOutput = 1048576;
inline constexpr size_t kMaxFileContent = 262144;

// The answer's error when git cannot read a session's changes.
inline constexpr std::string_view kDiffFailed = "git could not read this session's changes.";

// The folders directly in path (home when empty) that are not hidden and not
// links, at most kMaxFolders, with whether each is a git checkout and which
// project (by cleaned folder) it is. Only folders inside home are listed.
protocol::FolderListing ListFolders(const std::string& home, const std::string& path,
                                    const std::map<std::string, std::string>& projects);

// Whether path, once its links are resolved, is home or below it (both must
// exist); false on any error.
bool InsideHome(const std::string& home, const std::string& path);

// path cleaned lexically: repeated "/", "." and ".." resolved, no trailing
// "/" (except the root itself).
std::string CleanPath(std::string_view path);

// The worktree's changes against where it left base (or origin's base).
protocol::SessionDiff ReadSessionDiff(const base::Context& ctx, const std::string& worktree, const std::string& base);

// The files of a unified diff; cut says the text was cut at its read limit,
// so the last file's patch is incomplete.
struct ParsedDiff {
  std::vector<protocol::DiffFile> files;
  bool truncated = false;
};
ParsedDiff ParseDiff(std::string_view diff, bool cut);

// One file of the worktree (path relative to it), never one outside it.
protocol::SessionFile ReadSessionFile(const std::string& worktree, const std::string& path);

}  // namespace vorn::machinesetup
