// vorn encryption pair: pairs this machine for end-to-end chat encryption.
#pragma once

#include "cmd/vorn/dispatch.h"
#include "internal/base/context.h"

namespace vorn::cmd {

// vorn encryption pair [--key-file PATH]: takes the owner's recovery key from
// the key file, or from the browser through the relay, and writes the
// pairing file. A machine that is paired already is never paired again; the
// running runner takes the pairing at its next start.
CommandResult CmdEncryption(const base::Context& ctx, Args args);

}  // namespace vorn::cmd
