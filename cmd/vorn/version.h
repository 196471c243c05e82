// The version text fixed at build time, and the hidden "version" command.
#pragma once

#include <string>
#include <string_view>

#include "cmd/vorn/dispatch.h"

namespace vorn::cmd {

// This build's version text: VersionFrom the text fixed at build time.
std::string VersionText();
// built without surrounding white space; "dev" when that leaves nothing.
std::string VersionFrom(std::string_view built);

// The hidden "version" command: the version text and a line break on
// standard output.
CommandResult CmdVersion();

}  // namespace vorn::cmd
