// vorn usage.
#include "cmd/vorn/usage.h"

#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/paths/paths.h"
#include "internal/workers/signin.h"

namespace vorn::cmd {
namespace {

// What turning usage on or off tells the owner: for the agents whose usage
// is read from their login on this machine, what leaves the machine.
std::string UsageNote(const std::string& agent, bool on) {
  if (on && agent == "claude") {
    return "Claude usage on. The runner reads Claude Code's login on this machine to ask Anthropic for your limits;\n"
           "only the percentages and reset times are sent to the console. On macOS, choose Always Allow when asked.\n";
  }
  if (on && agent == "cursor") {
    return "Cursor usage on. The runner reads cursor-agent's login on this machine to ask Cursor for your plan's use;\n"
           "only the percentage and the billing cycle's end are sent to the console. On macOS, choose Always Allow "
           "when asked.\n";
  }
  return fmt::format("{} usage {}.\n", agent, on ? "on" : "off");
}

}  // namespace

CommandResult CmdUsage(Args args) {
  if (args.size() != 2) {
    return UsageError("usage", args.empty()
                                   ? "say on or off and the agent"
                                   : fmt::format("expected on or off and one agent, got {} words", args.size()));
  }
  if (args[0] != "on" && args[0] != "off") {
    return UsageError("usage", fmt::format("say on or off, not {}", base::GoQuote(args[0])));
  }
  if (workers::AgentSignInFor(args[1]) == nullptr) {
    return UsageError("usage", fmt::format("unknown agent {} (claude, codex or cursor)", base::GoQuote(args[1])));
  }
  const bool on = args[0] == "on";
  const std::string path = paths::ConfigFile();
  VORN_RETURN_IF_ERROR(localconfig::Update(path, [&](const localconfig::Config& current) {
    return base::Result<localconfig::Config>(current.WithUsage(args[1], on));
  }));
  fmt::print("{}", UsageNote(args[1], on));
  return kExitOK;
}

}  // namespace vorn::cmd
