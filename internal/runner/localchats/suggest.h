// Project suggestions: folders the owner is likely to want to allow (where
// terminal chats were held, checkouts in the home folder) and GitHub
// repositories of the owner's accounts that could be cloned, each with a
// safe, unique project name. Pure functions of their arguments.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protocol/snapshots.h"
#include "internal/runner/localchats/ownership.h"
#include "internal/runner/localchats/scanner.h"

namespace vorn::localchats {

// A suggestion as the console sees it, plus the absolute folder, which is
// never sent.
struct Suggestion : protocol::RepoSuggestion {
  std::string full_path;
  bool operator==(const Suggestion&) const = default;
};

// A GitHub repository one of the machine's accounts can see.
struct Remote {
  std::string repo;     // owner/name
  std::string account;  // the login that sees it
  bool operator==(const Remote&) const = default;
};

inline constexpr size_t kMaxLocalSuggestions = 12;
inline constexpr size_t kMaxRemoteSuggestions = 20;

// At most kMaxLocalSuggestions folders, best first: the folders of the chat
// uses and then the further folders, leaving out "/", the allowed projects'
// folders and anything under the worktree root; ranked by chats, then last
// use, then folder.
std::vector<Suggestion> Suggest(const std::vector<RepoUse>& uses, const std::vector<std::string>& folders,
                                const std::vector<Repo>& repos, const std::string& worktree_root,
                                const std::string& home);

// The suggestions with at most kMaxRemoteSuggestions remotes appended: those
// with a plain owner/name whose folder name is not taken by an allowed
// project or a suggestion and whose clone target under clone_dir is free.
std::vector<Suggestion> AddRemote(std::vector<Suggestion> suggestions, const std::vector<Remote>& remotes,
                                  const std::vector<Repo>& repos, const std::string& clone_dir,
                                  const std::string& home, const std::function<bool(const std::string&)>& exists);

// A safe project name for a folder name, unique against taken (and added
// to it): SafeRepoName, then "-2", "-3", ... while taken.
std::string ProjectName(std::string_view folder_name, std::set<std::string>& taken);
// Every code point outside ASCII letters, digits, "-", "." and "_" becomes
// one "-"; "-" and "." are trimmed from both ends; "" becomes "repo".
std::string SafeRepoName(std::string_view name);
std::string UniqueName(const std::string& name, std::set<std::string>& taken);

// The folder shown with the home folder written as ~.
std::string ShowPath(const std::string& folder, const std::string& home);

}  // namespace vorn::localchats
