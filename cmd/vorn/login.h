// Linking this machine to a console (vorn login, and the set-up wizard and
// the Mac app through linkMachine and connectMachine), renaming it (vorn
// rename), and the relay-token sources every command that talks to the relay
// takes from the stored credentials.
#pragma once

#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/vorn/dispatch.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/runner/credentials/credentials.h"
#include "internal/runner/tokens/tokens.h"

namespace vorn::cmd {

// The OAuth client id of every sign-in call.
inline constexpr std::string_view kClientID = "quorvane-runner";
// The local development console, the default of `vorn login --server`.
inline constexpr std::string_view kDevConsoleURL = "http://localhost:3000";
// The local development relay, used when a console on this machine does not
// say which relay to use.
inline constexpr std::string_view kDevRelayURL = "http://localhost:8080";

// -- Relay tokens from stored credentials ------------------------------------

// A fresh token source (with its own cache) for the stored secret: the
// machine credential when there is one, else the console session token.
std::shared_ptr<tokens::Source> machineTokens(const credentials::Credentials& creds);

// Trades the session token for a machine credential. A console that cannot
// issue one leaves the credentials as they are, without error.
base::Result<credentials::Credentials> tradeSession(const base::Context& ctx, const credentials::Credentials& creds);

// tradeSession when the credentials hold only a session token, saving the
// result; every failure is logged and the credentials come back unchanged.
credentials::Credentials upgradeCredentials(const base::Context& ctx, const base::Logger& log,
                                            const credentials::Credentials& creds);

// -- Linking -----------------------------------------------------------------

// The relay address the console gives at /api/runner/config. When the
// console does not give one, a console on this machine means the local
// development relay; any other console fails, since the machine's tokens
// must never go to a relay the console did not name.
base::Result<std::string> discoverRelay(const base::Context& ctx, std::string_view console_url);
// What to do when discovery at console_url failed for reason.
base::Result<std::string> relayFallback(std::string_view console_url, std::string_view reason);

// Signs in (with link_code when given, else by device approval, printing
// the approval address on out), then connectMachine.
base::Result<credentials::Credentials> linkMachine(const base::Context& ctx, std::string_view console_url,
                                                   std::string_view relay_url, std::string_view name,
                                                   bool open_browser, std::string_view link_code,
                                                   std::ostream& out = std::cout);

// Registers the machine with the relay using the console session token,
// trades the token for a machine credential where the console can, saves
// credentials.json and makes sure runner.json exists.
base::Result<credentials::Credentials> connectMachine(const base::Context& ctx, std::string_view console_url,
                                                      std::string_view relay_url, std::string_view session_token,
                                                      std::string_view name);

// The name proposed for a new machine (FriendlyName of this computer).
std::string defaultMachineName();

// Opens address in the browser with `open`, without waiting; does nothing
// when RUNNER_NO_BROWSER is set, and ignores a failure to start.
void openURL(std::string_view address);

// Writes a minimal runner.json (no projects, default agent "echo") unless
// one exists.
base::Status ensureConfig();

// -- Commands ----------------------------------------------------------------

// vorn login [--server URL] [--relay URL] [--name NAME]
base::Status cmdLogin(const base::Context& ctx, Args args);
// vorn rename <name>
base::Status cmdRename(const base::Context& ctx, Args args);

}  // namespace vorn::cmd
