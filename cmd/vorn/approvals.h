// vorn approvals: how projects allowed in the console are approved here.
#pragma once

#include "cmd/vorn/dispatch.h"

namespace vorn::cmd {

// vorn approvals [console|local]: without a word prints the mode in force;
// with one stores it (explicitly, also "console") and prints the new mode.
// runner.json is read first, so a broken file fails even a wrong word.
CommandResult CmdApprovals(Args args);

}  // namespace vorn::cmd
