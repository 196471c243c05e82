// What git would answer about a checkout, read from the files that hold it
// instead of starting git: its configuration (the system, global and
// repository files, with their includes), an origin's address, the branch
// HEAD names and the branch origin's HEAD names.
//
// Each answer is kept behind the stamps of every file it was read from
// (base::FileStamps) and read again only when one of them changed. Where
// the files cannot settle the answer the way git would (a conditional
// include, configuration given through the environment, a reference
// store other than files, a file over its size limit or a link where the
// repository's own file must be), the answer is "unsure" and the caller
// asks git itself, whose answer the Cached* functions keep behind the same
// stamps (a conditional include's file among them). They ask git through
// gitx::Ask, which asks nothing of this reader: the runner's git consults
// it before every command, so a question asked through that git would ask
// the same question again, without end.
//
// Every file is written by someone else and read as hostile: each read is
// bounded, and the repository's own files (config, HEAD, references) are
// never read through a link.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"

namespace vorn::gitx {

// Most configuration read for one answer, all files and their includes
// together; more is left to git.
inline constexpr size_t kMaxConfigBytes = 1 << 20;
// Most nested includes followed, as git allows.
inline constexpr int kMaxIncludeDepth = 10;

// The parsed entries of configuration text, in order: the key as git names
// it (section and name in lower case, a subsection as written) and the
// value ("" for a bare key). nullopt when the text is not valid
// configuration.
using ConfigEntries = std::vector<std::pair<std::string, std::string>>;
std::optional<ConfigEntries> ParseConfig(std::string_view text);

// A checkout's configuration as git reads it with `git config`: the system
// file, the global files, then the repository's own, includes followed.
struct RepoConfig {
  ConfigEntries entries;
  // The last value of key ("" and false when there is none).
  std::optional<std::string> Get(std::string_view key) const;
  // Every value of key, in order.
  std::vector<std::string> GetAll(std::string_view key) const;
  // The address of remote as `git remote get-url` gives it: its first url,
  // rewritten by the longest matching url.<base>.insteadOf; "" without one.
  std::string RemoteURL(std::string_view remote) const;
};

// The configuration of the checkout at dir (a folder holding a .git folder,
// or a .git file naming its git folder); nullopt when the files cannot
// settle it (see above) or dir holds no repository.
std::optional<RepoConfig> ReadRepoConfig(const std::string& dir);

// Whether dir's ".git" file names a linked worktree's git folder that names
// it back, as `git worktree add` left them. A ".git" file that does not is
// not read as a checkout's by anything here: the reads above leave it to
// git, whose caller is to have checked the folder first.
bool LinksBack(const std::string& dir);

// The answer of `git -C dir remote get-url <remote>` (trimmed, "" on any
// failure), from the files, else from git, kept behind the files' stamps.
std::string CachedRemoteURL(const base::Context& ctx, const std::string& dir, const std::string& remote);

// The answer of `git -C dir config --get <key>` (nullopt when unset or on
// failure), from the files, else from git, kept behind the files' stamps.
std::optional<std::string> CachedConfigValue(const base::Context& ctx, const std::string& dir, const std::string& key);

// The branch HEAD names as `git rev-parse --abbrev-ref HEAD` gives it
// ("HEAD" when detached); nullopt when the files cannot settle it.
std::optional<std::string> HeadBranch(const std::string& dir);

// What `git symbolic-ref refs/remotes/<remote>/HEAD` names, less
// "refs/remotes/<remote>/" (the remote's default branch): "" when it is not
// a symbolic reference; nullopt when the files cannot settle it.
std::optional<std::string> RemoteHeadBranch(const std::string& dir, const std::string& remote);

// Largest index read by IndexTracks; a larger one is left to git.
inline constexpr size_t kMaxIndexBytes = 64 << 20;

// Whether the index of the checkout at dir (a folder holding a .git folder,
// or a .git file naming its git folder) records path, a '/'-separated path
// from dir, compared without regard to ASCII case (as a file system that
// ignores case opens it), at any stage: what `git ls-files` with an icase
// pathspec answers. nullopt when the files cannot settle it: what
// ReadRepoConfig leaves to git, an index named by the environment, a work
// tree or hash git's configuration chooses, a checkout another user owns
// (git's safe.directory decides on it), a split or sparse index, an
// index larger than kMaxIndexBytes, a link, or one this reader does not
// understand. A missing index records nothing.
std::optional<bool> IndexTracks(const std::string& dir, std::string_view path);

}  // namespace vorn::gitx
