// vorn usage on|off: whether the runner reads an agent's plan usage.
#pragma once

#include "cmd/vorn/dispatch.h"

namespace vorn::cmd {

// vorn usage on|off <agent>. The agent name is stored as typed, under
// `workers` of runner.json; "off" is written, never removed.
CommandResult CmdUsage(Args args);

}  // namespace vorn::cmd
