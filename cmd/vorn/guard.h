// vorn guard: the hidden hook command Claude Code runs before every shell
// tool call of a job, and the hook command line that installs it.
#pragma once

#include <string>
#include <string_view>

#include "cmd/vorn/dispatch.h"

namespace vorn::cmd {

// The guard's name in the command table.
inline constexpr std::string_view kGuardCommandName = "guard";

// The exit status that makes Claude Code refuse the tool call.
inline constexpr int kExitBlocked = 2;

// The text to write on standard error for one hook input, or "" to let the
// call go ahead. Input that is not a hook call's JSON object, a tool other
// than "Bash" and a blank command are let through; so is every command the
// guard finds no reason to stop.
std::string GuardVerdict(std::string_view input, std::string_view home, std::string_view tmp);

// Reads at most 1 MiB of hook input from standard input and ends with
// kExitBlocked after writing the verdict on standard error, or kExitOK in
// silence. Never fails: the guard fails open. The arguments are ignored.
CommandResult CmdGuard(Args args);

// The hook command line for Claude Code: this executable's absolute path in
// single quotes followed by " guard"; "" when the path cannot be found.
std::string GuardCommand();

}  // namespace vorn::cmd
