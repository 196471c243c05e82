// vorn rename: changes the name the console shows for this machine.
#include "cmd/vorn/rename.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/vorn/login.h"
#include "cmd/vorn/machine_tokens.h"
#include "internal/base/quote.h"
#include "internal/runner/credentials/credentials.h"
#include "internal/runner/paths/paths.h"
#include "internal/runner/relayapi/relayapi.h"

namespace vorn::cmd {

CommandResult CmdRename(const base::Context& ctx, Args args) {
  std::vector<std::string> words;
  if (auto ended = ParseWords("rename", args, &words)) return *ended;
  const std::string name = MachineName(fmt::format("{}", fmt::join(words, " ")));
  if (name.empty()) return UsageError("rename", "say the machine's new name: vorn rename \"<new name>\"");
  auto creds = credentials::Load(paths::CredentialsFile());
  if (!creds) return base::Fail(creds.error());
  credentials::Credentials upgraded = UpgradeCredentials(ctx, base::Logger(), *creds);
  auto token = MachineTokens(upgraded)->Token(ctx);
  if (!token) return base::Fail(token.error());
  auto runner = relayapi::RenameRunner(ctx, upgraded.relay_url, *token, upgraded.runner_id, name);
  if (!runner) return base::Fail(runner.error());
  upgraded.runner_name = runner->name;
  if (auto st = credentials::Save(paths::CredentialsFile(), upgraded); !st) {
    // The relay has the new name already; only this machine's copy is old.
    return base::Fail(base::Wrap(st.error(),
                                 "the console now shows this machine as {}, but the local record could not be updated",
                                 base::GoQuote(runner->name)));
  }
  fmt::print("This machine is now called {} in the console.\n", base::GoQuote(runner->name));
  return kExitOK;
}

}  // namespace vorn::cmd
