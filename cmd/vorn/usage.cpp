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
  std::vector<std::string> words;
  if (auto ended = ParseWords("usage", args, &words)) return *ended;
  if (words.empty()) return UsageError("usage", "say on or off and the agent");
  const std::string& turn = words[0];
  if (turn != "on" && turn != "off") {
    return UsageError("usage", fmt::format("say on or off, not {}", base::GoQuote(turn)));
  }
  if (words.size() == 1) {
    return UsageError("usage", fmt::format("say which agent's usage to turn {}: claude, codex or cursor", turn));
  }
  if (words.size() > 2) return UsageError("usage", fmt::format("unexpected argument {}", base::GoQuote(words[2])));
  const std::string& agent = words[1];
  if (workers::AgentSignInFor(agent) == nullptr) {
    return UsageError("usage", fmt::format("unknown agent {} (claude, codex or cursor)", base::GoQuote(agent)));
  }
  const bool on = turn == "on";
  const std::string path = paths::ConfigFile();
  VORN_RETURN_IF_ERROR(localconfig::Update(path, [&](const localconfig::Config& current) {
    return base::Result<localconfig::Config>(current.WithUsage(agent, on));
  }));
  fmt::print("{}", UsageNote(agent, on));
  return kExitOK;
}

}  // namespace vorn::cmd
