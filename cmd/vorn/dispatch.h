// The command table, its usage text, and the dispatch of one command line to
// its row: the steps of the entry after the interrupt context exists.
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
#include "internal/base/flags.h"

namespace vorn::cmd {

// Exit statuses the entry and the commands share.
inline constexpr int kExitOK = 0;
// A command returned an error, or an entry step failed.
inline constexpr int kExitFailure = 1;
// No command, an unknown command, or a bad flag.
inline constexpr int kExitUsage = 2;

using Args = std::span<const std::string>;

// How a command ends: the exit status it chose, or an error, which the entry
// writes as "error: <message>" and then ends with kExitFailure.
using CommandResult = base::Result<int>;

// A row's handler: the interrupt context and the arguments after the name.
using Handler = std::function<CommandResult(const base::Context& ctx, Args args)>;
// A handler that takes the arguments only.
using ArgsHandler = std::function<CommandResult(Args args)>;

struct Command {
  std::string name;                // matched exactly
  std::vector<std::string> usage;  // no lines: a hidden command
  Handler handler;
  // The handler parses its flags with ParseFlags, which answers a request
  // for help with the flag list. For every other visible row the entry
  // answers a lone help request itself.
  bool own_help = false;
};

// The command table, in its fixed order (the order of the usage text).
const std::vector<Command>& Commands();

// "usage:\n" then "  <line>\n" for every usage line of every row, in order.
std::string UsageText(std::span<const Command> table);

// The row named exactly name (byte for byte; no prefixes, no aliases).
const Command* Lookup(std::span<const Command> table, std::string_view name);

// Adapts a handler that never sees the interrupt context.
Handler ArgsOnly(ArgsHandler handler);

// True for an argument list that is nothing but a request for help: one of
// -h, -help, --h and --help (the forms the flag parser knows), alone.
bool IsHelpRequest(Args args);

// Chooses the row for args (the arguments after the program name) and runs
// it with ctx. No command or an unknown one writes the usage text on err and
// gives kExitUsage. A lone help request to a visible row without its own
// help writes that row's usage lines on out and gives kExitOK. A handler's
// error is written on err as "error: <message>" and gives kExitFailure;
// otherwise the handler's status is returned.
int Dispatch(std::span<const Command> table, const base::Context& ctx, Args args, std::ostream& out,
             std::ostream& err);

// The command that adds a project: "vorn repo add <name> <path>".
std::string AddProjectHint();

// The exit status when an entry step fails before the command's handler has
// run. The hook caller of the "guard" command reads status 1 as "go ahead",
// so for it such a failure must block (2); every other command exits 1.
int EntryFailureStatus(std::string_view command);

// Parses a command's flags (flags.name() is the command's name in the
// table, or the name and its verb: "encryption pair"). Every command answers
// its command line this one way: a request for help writes the command's
// usage lines and the flag list on standard output and ends the command with
// kExitOK; a bad flag, or any word left after the flags, is written on
// standard error as "error: <problem naming the flag or word>" followed by
// the same help, and ends it with kExitUsage. nullopt: the flags are parsed,
// nothing is left over, and the command goes on. With words_follow the flags
// come before the command's own words, which are left in flags.Args() for
// the command to check.
std::optional<int> ParseFlags(base::FlagSet& flags, Args args, bool words_follow = false);

// The same answer for a command line wrong in another way (a missing or
// unknown verb): "error: <problem>" and the command's usage lines on
// standard error; returns kExitUsage.
int UsageError(std::string_view command, std::string_view problem);

}  // namespace vorn::cmd
