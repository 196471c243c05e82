// vorn repo: the terminal's word on a project of the allowlist. This build
// has one verb, `account`: which GitHub account a project acts as.
#pragma once

#include <string>

#include "cmd/vorn/dispatch.h"

namespace vorn::cmd {

// vorn repo account <name> [github-login]; any other shape is a usage error.
CommandResult CmdRepo(Args args);

// Shows the project's account (empty login) or binds the project to login.
// A running runner reads the new binding on its next account pass.
CommandResult CmdRepoAccount(const std::string& project, const std::string& login);

}  // namespace vorn::cmd
