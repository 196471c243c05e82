// vorn pipeline check: tries a delivery-pipeline plugin on this machine
// before it is attached to a project. Changes nothing.
#pragma once

#include "cmd/vorn/dispatch.h"

namespace vorn::cmd {

// vorn pipeline check <plugin.json>: validates the manifest as the runner
// would, checks it against this machine's plugin policy (the built-in
// default when runner.json cannot be read) and prints its steps by phase
// and its clean-up settings.
CommandResult CmdPipeline(Args args);

}  // namespace vorn::cmd
