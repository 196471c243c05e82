// Acting as one GitHub account through the gh program.
//
// gh runs with the runner's own environment plus GH_TOKEN of the account where
// one is named (it replaces a GH_TOKEN the runner may have), and is killed
// when its limit passes. Token problems always read "gh has no token for
// <login>; log in with: gh auth login (gh 2.40 or newer)", naming the fix and
// the first gh version that holds several accounts.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vorn::ghauth {

// The token gh holds for login on the web host (15 s limit). While gh is
// older than kGHMinimum, fails with OutdatedSentence and runs nothing more.
base::Result<std::string> Token(const base::Context& ctx, const std::string& login);

// {"GH_TOKEN=<token>"} for login; no entries for an empty login or when gh has
// no token for it. Never fails.
std::vector<std::string> Env(const base::Context& ctx, const std::string& login);

// The commit identity of an account.
struct Profile {
  std::string name;   // display name, or the login when it has none
  std::string email;  // GitHub's no-reply address (NoreplyEmail)
};
base::Result<Profile> Identity(const base::Context& ctx, const std::string& login);

// "owner/name" of the login's 40 most recently pushed repositories (owned, as
// collaborator or as organisation member; one page only), archived ones left
// out.
base::Result<std::vector<std::string>> RepoList(const base::Context& ctx, const std::string& login);

// A login's level of access to a repository, in rising order.
enum class Access : int {
  kUnknown = 0,
  kNone = 1,
  kRead = 2,
  kWrite = 3,
};

// Asks GitHub for login's push permission on "owner/name" (20 s limit). Never
// fails: kUnknown for a malformed repository name, a login without a token or
// an unclear answer; kNone when GitHub answers 404 (the account cannot see it).
Access RepoAccess(const base::Context& ctx, const std::string& login, const std::string& repository);

// `gh repo clone <repository> <destination>` as login (15 min limit).
base::Status Clone(const std::string& login, const std::string& repository, const std::string& destination);

}  // namespace vorn::ghauth
