// vorn rename: changes the name the console shows for this machine.
#include <fmt/format.h>

#include "cmd/vorn/login.h"
#include "internal/base/quote.h"
#include "internal/runner/paths/paths.h"
#include "internal/runner/relayapi/relayapi.h"

namespace vorn::cmd {
namespace {

std::string JoinedName(Args args) {
  std::string joined = fmt::format("{}", fmt::join(args, " "));
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = joined.find_first_not_of(kSpace);
  if (first == std::string::npos) return "";
  return joined.substr(first, joined.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

base::Status cmdRename(const base::Context& ctx, Args args) {
  const std::string name = JoinedName(args);
  if (name.empty()) return base::Failf("usage: vorn rename \"<new name>\"");
  auto creds = credentials::Load(paths::CredentialsFile());
  if (!creds) return base::Fail(creds.error());
  credentials::Credentials upgraded = upgradeCredentials(ctx, base::Logger(), *creds);
  auto token = machineTokens(upgraded)->Token(ctx);
  if (!token) return base::Fail(token.error());
  auto runner = relayapi::RenameRunner(ctx, upgraded.relay_url, *token, upgraded.runner_id, name);
  if (!runner) return base::Fail(runner.error());
  upgraded.runner_name = runner->name;
  if (auto st = credentials::Save(paths::CredentialsFile(), upgraded); !st) return st;
  fmt::print("This machine is now called {} in the console.\n", base::GoQuote(runner->name));
  return base::Ok();
}

}  // namespace vorn::cmd
