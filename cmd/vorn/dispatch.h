// The command table, its usage text and the entry's dispatch helpers.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vorn::cmd {

using Args = std::span<const std::string>;
// A row's handler: the interrupt context and the arguments after the name.
using Handler = std::function<base::Status(const base::Context& ctx, Args args)>;
// A handler that takes the arguments only.
using ArgsHandler = std::function<base::Status(Args args)>;

struct Command {
  std::string name;                 // matched exactly
  std::vector<std::string> usage;   // no lines: a hidden command
  Handler handler;
};

// The command table, in its fixed order (the order of the usage text).
const std::vector<Command>& commands();

// "usage:\n" then "  <line>\n" for every usage line of every row, in order.
std::string usageText(std::span<const Command> table);

// The row named exactly name (byte for byte; no prefixes, no aliases).
const Command* lookup(std::span<const Command> table, std::string_view name);

// Adapts a handler that never sees the interrupt context.
Handler argsOnly(ArgsHandler handler);

// The exit status when an entry step fails before the command's handler has
// run. The hook caller of the "guard" command reads status 1 as "go ahead",
// so for it such a failure must block (2); every other command exits 1.
int entryFailureStatus(std::string_view command);

// The version text fixed at build time (kBuildVersionText): versionFrom it.
std::string versionText();
// built without surrounding white space; "dev" when that leaves nothing.
std::string versionFrom(std::string_view built);
// The hidden "version" command: the version text and a line break on
// standard output.
base::Status cmdVersion();

// Moves the legacy home folder into place and repairs the job worktrees
// inside it; every problem becomes a warning line on err. Never fails.
void moveLegacyHome(std::ostream& err);

}  // namespace vorn::cmd
