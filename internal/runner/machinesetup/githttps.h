// Git over HTTPS with one of gh's GitHub accounts, and the commit identity
// of an account. Only the user's global git configuration changes, always
// through `git config --global`; no token is ever written to a file (the
// credential helper asks gh for it on each request).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/runner/machinesetup/manager.h"

namespace vorn::machinesetup {

// The credential helper that answers git's "get" with login and the token
// gh holds for it. A gh path with characters outside [A-Za-z0-9/._+-] is
// replaced by the plain word gh; login must be a valid GitHub login (it is
// placed unquoted into a shell command).
std::string GitHubCredentialHelper(std::string_view gh_path, std::string_view login);

// The user name and whether a non-blank password came back from `git
// credential fill`.
std::pair<std::string, bool> ParseCredentialFill(std::string_view output);

// Step operations.
base::Status ConfigureGitHTTPS(Manager& m, const base::Context& ctx, Manager::Task& task, const std::string& login);
base::Status DropSSHRewrites(Manager& m, const base::Context& ctx, Manager::Task& task);
base::Status SetGitIdentity(Manager& m, const base::Context& ctx, Manager::Task& task, const std::string& login,
                            bool only_if_missing);
base::Status VerifyGitHTTPS(Manager& m, const base::Context& ctx, Manager::Task& task, const std::string& login);

}  // namespace vorn::machinesetup
