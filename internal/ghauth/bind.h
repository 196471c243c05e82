// Binding a project's git repository to one GitHub account.
//
// The binding lives in the repository's own git configuration:
//   quorvane.account                        the login
//   credential.https://github.com.helper    "" then CredentialHelper(login)
//   user.name / user.email                  the account's name and no-reply address
//   url.https://github.com/.insteadOf       both SSH forms of the web host
// The empty helper value makes git forget helpers of wider configuration
// levels for the origin; the second asks gh for the token each time, so no
// token is ever written down. The rewrites send every remote in either SSH
// form over HTTPS, through that helper, as the bound account.
//
// These git commands run directly, with the runner's environment and no time
// limit.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vorn::ghauth {

inline constexpr std::string_view kAccountKey = "quorvane.account";
// "credential.https://github.com.helper"
std::string HelperKey();
// "url.https://github.com/.insteadOf"
std::string InsteadOfKey();
// "git@github.com:" and "ssh://git@github.com/", in the order they are added.
std::vector<std::string> SSHForms();

// The shell alias git runs as the credential helper: it answers a "get" with
// the login and the token gh holds for it at that moment, and anything else
// with nothing.
std::string CredentialHelper(const std::string& login);

// The login bound to the folder's repository, or "" when there is none, it
// is not a valid login, or git had to be asked and ctx ended.
std::string RepoAccount(const base::Context& ctx, const std::string& dir);

// Env of the folder's bound account: no entries for a project without a
// binding (its commands then use gh's active account).
std::vector<std::string> EnvForDir(const base::Context& ctx, const std::string& dir);

// Binds the folder's repository to login: reads the account's identity
// through gh, then writes every key above. A later failure leaves the
// configuration partly written; binding again rewrites every key.
base::Status Bind(const base::Context& ctx, const std::string& dir, const std::string& login);

// Makes both SSH forms of the web host rewrite to HTTPS, scp form first,
// leaving other rewrites of the origin alone. Does nothing when both are
// already there.
base::Status EnsureSSHOverHTTPS(const std::string& dir);

}  // namespace vorn::ghauth
