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
  // Who answers a request for help (IsHelpRequest): the entry, with the
  // row's usage lines, unless the handler parses the flags concerned with
  // ParseFlags, which adds the flag list. own_help: the flags follow the
  // command's name; own_help_verbs: the verbs whose flags follow them.
  bool own_help = false;
  std::vector<std::string> own_help_verbs;
  // A hidden row is in no usage text; a help request to it names the
  // command ("usage:\n  vorn <name>\n") and then says this, what it is for.
  std::string about;
};

// The command table, in its fixed order (the order of the usage text).
const std::vector<Command>& Commands();

// "usage:\n" then "  <line>\n" for every usage line of every row, in order.
std::string UsageText(std::span<const Command> table);

// What a help request to row shows: "usage:\n" and the row's usage lines;
// for a hidden row, the line naming the command and then its `about`.
std::string RowHelp(const Command& row);

// The row named exactly name (byte for byte; no prefixes, no aliases).
const Command* Lookup(std::span<const Command> table, std::string_view name);

// Adapts a handler that never sees the interrupt context.
Handler ArgsOnly(ArgsHandler handler);

// True for an argument list that asks for help: one of -h, -help, --h and
// --help (the forms the flag parser knows) anywhere before a "--". A word
// that asks for help is never taken as a name, a path or a command.
bool IsHelpRequest(Args args);

// Chooses the row for args (the arguments after the program name) and runs
// it with ctx. "help", -h or --help in place of a command writes the usage
// text on out and gives kExitOK; "help <command>" is exactly what
// "<command> --help" answers, for hidden rows too. No command or an unknown
// one writes "error: <problem>" and the usage text on err and gives
// kExitUsage. A help request to a row writes that row's help (RowHelp) on
// out and gives kExitOK, unless the row answers it itself (own_help,
// own_help_verbs); so a help request never reaches the guard, which would
// otherwise wait for a hook call on standard input. A handler's error is
// written on err as "error: <message>" and gives kExitFailure; otherwise the
// handler's status is returned.
int Dispatch(std::span<const Command> table, const base::Context& ctx, Args args, std::ostream& out, std::ostream& err);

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
// the same help, and ends it with kExitUsage. A help request anywhere
// before "--" (IsHelpRequest) is help, whatever else the line holds. nullopt: the flags are parsed,
// nothing is left over, and the command goes on. With words_follow the flags
// come before the command's own words, which are left in flags.Args() for
// the command to check.
std::optional<int> ParseFlags(base::FlagSet& flags, Args args, bool words_follow = false);

// The same answer for a command line wrong in another way (a missing or
// unknown verb): "error: <problem>" and the command's usage lines on
// standard error; returns kExitUsage.
int UsageError(std::string_view command, std::string_view problem);
// The same, for a command line whose flags parsed but say something wrong
// (a missing flag, a value out of range): the flag list follows the usage.
int UsageError(base::FlagSet& flags, std::string_view problem);

// The words of a command or verb that takes no flags, in *words: a flag
// before them is answered as ParseFlags answers an unknown one ("--" ends
// the flags, so a word may start with a hyphen after it). nullopt: go on.
std::optional<int> ParseWords(std::string_view command, Args args, std::vector<std::string>* words);

}  // namespace vorn::cmd
