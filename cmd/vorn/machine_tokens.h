// Relay-token sources from stored credentials, and the one-way move from a
// console session token to the machine's own credential.
#pragma once

#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/runner/credentials/credentials.h"
#include "internal/runner/tokens/tokens.h"

namespace vorn::cmd {

// A fresh token source (with its own cache) for the stored secret: the
// machine credential when there is one, else the console session token.
std::shared_ptr<tokens::Source> MachineTokens(const credentials::Credentials& creds);

// Trades the session token for a machine credential. A console that cannot
// issue one leaves the credentials as they are, without error.
base::Result<credentials::Credentials> TradeSession(const base::Context& ctx, const credentials::Credentials& creds);

// TradeSession when the credentials hold only a session token, saving the
// result; every failure is logged and the credentials come back unchanged.
credentials::Credentials UpgradeCredentials(const base::Context& ctx, const base::Logger& log,
                                            const credentials::Credentials& creds);

}  // namespace vorn::cmd
