// vorn encryption pair: pairs this machine for end-to-end chat encryption.
#include "cmd/vorn/encryption.h"

#include <iostream>

#include <fmt/format.h>

#include "cmd/vorn/machine_tokens.h"
#include "internal/base/flags.h"
#include "internal/base/quote.h"
#include "internal/runner/credentials/credentials.h"
#include "internal/runner/keypairing/keypairing.h"
#include "internal/runner/paths/paths.h"

namespace vorn::cmd {

// Each step returns at its first failure, so pairing starts only once the arguments are parsed,
// the credentials loaded and the user's home known. Usage errors come back before the credentials
// are read.
CommandResult CmdEncryption(const base::Context& ctx, Args args) {
  // Must come first: args[0] below needs at least one word.
  if (args.empty()) return UsageError("encryption", "say what to do: vorn encryption pair");
  if (args[0] != "pair") return UsageError("encryption", fmt::format("unknown subcommand {}", base::GoQuote(args[0])));
  std::string key_file;
  // The set's first word names the row whose usage a help request shows.
  base::FlagSet flags("encryption pair");
  flags.StringVar(&key_file, "key-file", "", "local recovery key file downloaded from Settings; never a URL");
  // A value here means the command ends now, as after a help request; the subcommand word is cut
  // off before parsing.
  if (auto ended = ParseFlags(flags, args.subspan(1))) return *ended;

  auto creds = credentials::Load(paths::CredentialsFile());
  if (!creds) return base::Fail(creds.error());
  auto user_home = paths::UserHome();
  if (!user_home) return base::Fail(user_home.error());

  const keypairing::PairOptions options{
      .user_home = *user_home,
      .pairing_path = paths::ChatEncryptionFile(),
      .runner_id = creds->runner_id,
      .server_url = creds->server_url,
      .key_file = key_file,
      .client = keypairing::Client{.relay_url = creds->relay_url, .tokens = MachineTokens(*creds)},
  };
  // Pair gets standard output for its own messages; the key id it returns only tells success from
  // failure here.
  auto key_id = keypairing::Pair(ctx, options, std::cout);
  if (!key_id) return base::Fail(key_id.error());
  return kExitOK;
}

}  // namespace vorn::cmd
