// vorn rename: changes the name the console shows for this machine.
#pragma once

#include "cmd/vorn/dispatch.h"
#include "internal/base/context.h"

namespace vorn::cmd {

// vorn rename <name>: the arguments joined with one blank are the new name
// (MachineName). The relay's answer is the name kept in credentials.json.
CommandResult CmdRename(const base::Context& ctx, Args args);

}  // namespace vorn::cmd
