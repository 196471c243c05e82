// The command table and the dispatch of a command line to its row.
#include "cmd/vorn/dispatch.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "cmd/vorn/app_preview.h"
#include "cmd/vorn/approvals.h"
#include "cmd/vorn/attach.h"
#include "cmd/vorn/chats.h"
#include "cmd/vorn/cleanup.h"
#include "cmd/vorn/doctor.h"
#include "cmd/vorn/encryption.h"
#include "cmd/vorn/guard.h"
#include "cmd/vorn/login.h"
#include "cmd/vorn/open.h"
#include "cmd/vorn/pipeline_check.h"
#include "cmd/vorn/rename.h"
#include "cmd/vorn/repo.h"
#include "cmd/vorn/service.h"
#include "cmd/vorn/setup_wizard.h"
#include "cmd/vorn/start.h"
#include "cmd/vorn/status.h"
#include "cmd/vorn/usage.h"
#include "cmd/vorn/version.h"
#include "cmd/vorn/watchdog.h"
#include "internal/base/quote.h"

namespace vorn::cmd {

// The rows must keep this order, which is the order of the usage text. A row
// joins the table when its handler is built, in its place here:
//    1 encryption   context     "vorn encryption pair", "vorn encryption pair --key-file PATH"
//    2 setup        context     "vorn setup --server URL"
//    3 login        context     "vorn login [--server URL] [--relay URL] [--name NAME]"
//    4 service      args only   "vorn service install|uninstall|status"
//    5 rename       context     "vorn rename <name>"
//    6 repo         args only   "vorn repo add <name> <path>", "vorn repo account <name> [github-login]",
//                               "vorn repo gate <name> <command>", "vorn repo ci <name> <command>"
//    7 watchdog     context     "vorn watchdog set [--every 1h] [--timeout 10m] <repo> <command>",
//                               "vorn watchdog off|run|status <repo>",
//                               "vorn watchdog repair --key KEY --prompt-file PATH [--cli codex] <repo>",
//                               "vorn watchdog repair-status [--job ID] <repo>"
//    8 pipeline     args only   "vorn pipeline check <plugin.json>"
//    9 cleanup      context     "vorn cleanup [--dry-run] [--repo <name>] [--root <dir>] [--cutoff 24h] [--docker
//    TARGETS]"
//   10 start        context     "vorn start [--log-format text|json]"
//   11 guard        args only   hidden
//   12 usage        args only   "vorn usage on|off <claude|codex|cursor>"
//   13 approvals    args only   "vorn approvals [console|local]"
//   14 doctor       context     "vorn doctor [--json]"
//   15 chats        args only   "vorn chats [--days N]"
//   16 status       neither     "vorn status" (runs the report whatever follows)
//   17 attach       context     "vorn attach [--no-follow] <job>"
//   18 open         args only   "vorn open [--no-tmux] <job>"
//   19 app-preview  context     hidden
//   20 version      neither     hidden
// A hidden row's `about` is what a help request to it shows.
const std::vector<Command>& Commands() {
  static const std::vector<Command> table = {
      {.name = "encryption",
       .usage = {"vorn encryption pair", "vorn encryption pair --key-file PATH"},
       .handler = CmdEncryption,
       .own_help_verbs = {"pair"}},
      {.name = "setup", .usage = {"vorn setup --server URL"}, .handler = CmdSetup, .own_help = true},
      {.name = "login",
       .usage = {"vorn login [--server URL] [--relay URL] [--name NAME]"},
       .handler = CmdLogin,
       .own_help = true},
      {.name = "service", .usage = {"vorn service install|uninstall|status"}, .handler = ArgsOnly(CmdService)},
      {.name = "rename", .usage = {"vorn rename <name>"}, .handler = CmdRename},
      {.name = "repo",
       .usage = {"vorn repo add <name> <path>", "vorn repo account <name> [github-login]",
                 "vorn repo gate <name> <command>", "vorn repo ci <name> <command>"},
       .handler = ArgsOnly(CmdRepo)},
      {.name = "watchdog",
       .usage = {"vorn watchdog set [--every 1h] [--timeout 10m] <repo> <command>",
                 "vorn watchdog off|run|status <repo>",
                 "vorn watchdog repair --key KEY --prompt-file PATH [--cli codex] <repo>",
                 "vorn watchdog repair-status [--job ID] <repo>"},
       .handler = CmdWatchdog,
       .own_help_verbs = {"set", "repair", "repair-status"}},
      {.name = "pipeline", .usage = {"vorn pipeline check <plugin.json>"}, .handler = ArgsOnly(CmdPipeline)},
      {.name = "cleanup",
       .usage = {"vorn cleanup [--dry-run] [--repo <name>] [--root <dir>] [--cutoff 24h] [--docker TARGETS]"},
       .handler = CmdCleanup,
       .own_help = true},
      {.name = "start", .usage = {"vorn start [--log-format text|json]"}, .handler = CmdStart, .own_help = true},
      {.name = "guard",
       .usage = {},
       .handler = ArgsOnly(CmdGuard),
       .about = "The hook Claude Code runs before each shell command of a job: it reads the call as JSON on standard\n"
                "input and refuses a command that can destroy files or services outside the job's folder (status 2,\n"
                "the reason on standard error)."},
      {.name = "usage", .usage = {"vorn usage on|off <claude|codex|cursor>"}, .handler = ArgsOnly(CmdUsage)},
      {.name = "approvals", .usage = {"vorn approvals [console|local]"}, .handler = ArgsOnly(CmdApprovals)},
      {.name = "doctor", .usage = {"vorn doctor [--json]"}, .handler = CmdDoctor, .own_help = true},
      {.name = "chats", .usage = {"vorn chats [--days N]"}, .handler = ArgsOnly(CmdChats)},
      {.name = "status", .usage = {"vorn status"}, .handler = [](const base::Context&, Args) { return CmdStatus(); }},
      {.name = "attach", .usage = {"vorn attach [--no-follow] <job>"}, .handler = CmdAttach, .own_help = true},
      {.name = "open", .usage = {"vorn open [--no-tmux] <job>"}, .handler = ArgsOnly(CmdOpen), .own_help = true},
      {.name = "app-preview",
       .usage = {},
       .handler = CmdAppPreview,
       .own_help = true,
       .about = fmt::format("Opens the first-run set-up window with made-up work, to look at its screens.\n"
                            "Where this system has no native windows, set VORN_TEST_WINDOW to a folder: the window\n"
                            "is drawn there instead (each screen a line of its screens.jsonl), for example:\n"
                            "  {}",
                            kPreviewWithoutWindows)},
      {.name = "version",
       .usage = {},
       .handler = [](const base::Context&, Args) { return CmdVersion(); },
       .about = "Prints this build's version."},
  };
  return table;
}

std::string UsageText(std::span<const Command> table) {
  std::string text = "usage:\n";
  for (const Command& c : table) {
    for (const std::string& line : c.usage) text += "  " + line + "\n";
  }
  return text;
}

std::string RowHelp(const Command& row) {
  if (!row.usage.empty()) return UsageText(std::span<const Command>(&row, 1));
  std::string text = fmt::format("usage:\n  vorn {}\n", row.name);
  if (!row.about.empty()) text += "\n" + row.about + "\n";
  return text;
}

const Command* Lookup(std::span<const Command> table, std::string_view name) {
  for (const Command& c : table) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

Handler ArgsOnly(ArgsHandler handler) {
  return [handler = std::move(handler)](const base::Context&, Args args) { return handler(args); };
}

namespace {

bool IsHelpFlag(std::string_view a) { return a == "-h" || a == "-help" || a == "--h" || a == "--help"; }

// Whether the row's handler answers this help request itself.
bool AnswersOwnHelp(const Command& row, Args rest) {
  if (row.own_help) return true;
  return !rest.empty() && std::ranges::find(row.own_help_verbs, rest[0]) != row.own_help_verbs.end();
}

int CommandLineError(std::span<const Command> table, std::ostream& err, std::string_view problem) {
  err << "error: " << problem << "\n" << UsageText(table) << std::flush;
  return kExitUsage;
}

int UnknownCommand(std::span<const Command> table, std::ostream& err, std::string_view name) {
  return CommandLineError(table, err, fmt::format("unknown command {}", base::GoQuote(name)));
}

}  // namespace

bool IsHelpRequest(Args args) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (IsHelpFlag(a)) return true;
  }
  return false;
}

int Dispatch(std::span<const Command> table, const base::Context& ctx, Args args, std::ostream& out,
             std::ostream& err) {
  if (args.empty()) return CommandLineError(table, err, "a command is needed");
  if (args[0] == "help" && args.size() > 1) {
    // "help <command>": the command's own answer to a help request.
    if (Lookup(table, args[1]) == nullptr) return UnknownCommand(table, err, args[1]);
    return Dispatch(table, ctx, std::vector<std::string>{args[1], "--help"}, out, err);
  }
  if (args[0] == "help" || IsHelpFlag(args[0])) {
    out << UsageText(table) << std::flush;
    return kExitOK;
  }
  const Command* row = Lookup(table, args[0]);
  if (row == nullptr) return UnknownCommand(table, err, args[0]);
  const Args rest = args.subspan(1);
  if (IsHelpRequest(rest) && !AnswersOwnHelp(*row, rest)) {
    out << RowHelp(*row) << std::flush;
    return kExitOK;
  }
  CommandResult result = row->handler(ctx, rest);
  // What the command printed comes before the entry's own line.
  std::fflush(stdout);
  if (!result) {
    err << fmt::format("error: {}\n", result.error()) << std::flush;
    return kExitFailure;
  }
  return *result;
}

std::string AddProjectHint() { return "vorn repo add <name> <path>"; }

int EntryFailureStatus(std::string_view command) { return command == "guard" ? 2 : kExitFailure; }

namespace {

// The help of the command a flag set belongs to: a command with a verb
// ("encryption pair") shows its command's row.
std::string UsageOf(std::string_view set_name) {
  const Command* row = Lookup(Commands(), set_name.substr(0, set_name.find(' ')));
  if (row == nullptr) return fmt::format("usage:\n  vorn {}\n", set_name);
  return RowHelp(*row);
}

// The usage lines and, with a flag set that has flags, the flag list.
std::string Help(std::string_view command, base::FlagSet* flags) {
  std::string text = UsageOf(command);
  if (flags == nullptr) return text;
  std::ostringstream list;
  flags->SetOutput(&list);
  flags->PrintDefaults();
  flags->SetOutput(nullptr);
  if (list.str().empty()) return text;
  return text + "\nflags:\n" + list.str();
}

int WriteUsageError(std::string_view problem, const std::string& help) {
  std::fputs(fmt::format("error: {}\n{}", problem, help).c_str(), stderr);
  std::fflush(stderr);
  return kExitUsage;
}

}  // namespace

int UsageError(std::string_view command, std::string_view problem) {
  return WriteUsageError(problem, Help(command, nullptr));
}

int UsageError(base::FlagSet& flags, std::string_view problem) {
  return WriteUsageError(problem, Help(flags.name(), &flags));
}

std::optional<int> ParseFlags(base::FlagSet& flags, Args args, bool words_follow) {
  // The set writes the problem and then its usage; both are replaced here by
  // the one answer every command gives.
  flags.SetOutput(nullptr);
  flags.SetUsage({});
  const bool help_asked = IsHelpRequest(args);
  const base::Status st = help_asked ? base::Ok() : flags.Parse(args);
  if (!help_asked && st && (words_follow || flags.Args().empty())) return std::nullopt;
  const std::string help = Help(flags.name(), &flags);
  if (help_asked || (!st && base::Is(st.error(), base::ErrHelp()))) {
    std::fputs(help.c_str(), stdout);
    std::fflush(stdout);
    return kExitOK;
  }
  const std::string problem =
      st ? fmt::format("unexpected argument {}", base::GoQuote(flags.Args().front())) : st.error().Message();
  return WriteUsageError(problem, help);
}

std::optional<int> ParseWords(std::string_view command, Args args, std::vector<std::string>* words) {
  base::FlagSet flags{std::string(command)};
  if (auto ended = ParseFlags(flags, args, /*words_follow=*/true)) return ended;
  *words = flags.Args();
  return std::nullopt;
}

}  // namespace vorn::cmd
