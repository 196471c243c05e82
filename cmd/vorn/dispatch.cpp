#include "cmd/vorn/dispatch.h"

#include <cstdio>

#include "cmd/vorn/login.h"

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
//    9 cleanup      context     "vorn cleanup [--dry-run] [--repo <name>] [--root <dir>] [--cutoff 24h] [--docker TARGETS]"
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
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"login", {"vorn login [--server URL] [--relay URL] [--name NAME]"}, cmdLogin},
      {"rename", {"vorn rename <name>"}, cmdRename},
      {"version", {}, [](const base::Context&, Args) { return cmdVersion(); }},
  };
  return table;
}

std::string usageText(std::span<const Command> table) {
  std::string text = "usage:\n";
  for (const Command& c : table) {
    for (const std::string& line : c.usage) text += "  " + line + "\n";
  }
  return text;
}

const Command* lookup(std::span<const Command> table, std::string_view name) {
  for (const Command& c : table) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

Handler argsOnly(ArgsHandler handler) {
  return [handler = std::move(handler)](const base::Context&, Args args) { return handler(args); };
}

int entryFailureStatus(std::string_view command) { return command == "guard" ? 2 : 1; }

}  // namespace vorn::cmd
