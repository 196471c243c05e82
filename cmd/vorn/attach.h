// vorn attach: a job's record and events from its journal on this machine,
// followed like a log tail. Takes no lock and changes nothing.
#pragma once

#include "cmd/vorn/dispatch.h"

namespace vorn::cmd {

// vorn attach [--no-follow] <job>: prints the header and one line per event;
// without --no-follow reads on until ctx ends (Ctrl-C), which is success.
// Only complete event lines are printed, each once.
CommandResult CmdAttach(const base::Context& ctx, Args args);

}  // namespace vorn::cmd
