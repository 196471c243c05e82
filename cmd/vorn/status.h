// vorn status: what this machine is linked to, which agents it can run,
// where job worktrees go and which projects are allowed.
#pragma once

#include "cmd/vorn/dispatch.h"

namespace vorn::cmd {

// Prints the report; arguments are ignored. The link lines come first and
// are printed even when runner.json is broken, which then fails the command.
CommandResult CmdStatus();

}  // namespace vorn::cmd
