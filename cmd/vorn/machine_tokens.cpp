// Relay-token sources from stored credentials, and the one-way move from a
// console session token to the machine's own credential.
#include "cmd/vorn/machine_tokens.h"

#include "internal/runner/paths/paths.h"

namespace vorn::cmd {

// The machine credential wins when both secrets are stored, so a leftover session token is not
// used.
std::shared_ptr<tokens::Source> MachineTokens(const credentials::Credentials& creds) {
  if (!creds.runner_credential.empty()) return tokens::NewRunnerSource(creds.server_url, creds.runner_credential);
  return tokens::NewSessionSource(creds.server_url, creds.session_token);
}

base::Result<credentials::Credentials> TradeSession(const base::Context& ctx, const credentials::Credentials& creds) {
  auto credential = tokens::ExchangeSession(ctx, creds.server_url, creds.session_token, creds.runner_id);
  if (!credential) {
    // This error counts as success with nothing gained: the result still has an empty
    // runner_credential, and callers must look at that field to learn whether a trade took place.
    if (base::Is(credential.error(), tokens::ErrConsoleCannotIssue())) return creds;
    return base::Fail(credential.error());
  }
  return creds.WithRunnerCredential(*credential);
}

credentials::Credentials UpgradeCredentials(const base::Context& ctx, const base::Logger& log,
                                            const credentials::Credentials& creds) {
  // With a credential already held, or no session token to offer, the console is not contacted, so
  // calling this on every start is harmless.
  if (!creds.runner_credential.empty() || creds.session_token.empty()) return creds;
  auto traded = TradeSession(ctx, creds);
  if (!traded) {
    log.Warn("could not trade the console session for a machine credential; will retry on the next start",
             {{"err", traded.error()}});
    return creds;
  }
  if (!traded->runner_credential.empty()) {
    // A failed save is only logged. The run still goes on with the new credential returned below,
    // while the file keeps what it held before.
    if (auto st = credentials::Save(paths::CredentialsFile(), *traded); !st) {
      log.Error("save the machine credential", {{"err", st.error()}});
    } else {
      log.Info("this machine now uses its own credential instead of your console session");
    }
  }
  return *traded;
}

}  // namespace vorn::cmd
