// Linking this machine to a console: `vorn login`, and the linking flow the
// set-up wizard and the Mac app share (LinkMachine, ConnectMachine).
#pragma once

#include <iostream>
#include <string>
#include <string_view>

#include "cmd/vorn/dispatch.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/runner/credentials/credentials.h"

namespace vorn::cmd {

// The OAuth client id of every sign-in call.
inline constexpr std::string_view kClientID = "quorvane-runner";
// The local development console, the default of `vorn login --server`.
inline constexpr std::string_view kDevConsoleURL = "http://localhost:3000";
// The local development relay, used when a console on this machine does not
// say which relay to use.
inline constexpr std::string_view kDevRelayURL = "http://localhost:8080";

// The relay address the console gives at /api/runner/config. When the
// console does not give one, a console on this machine means the local
// development relay; any other console fails, since the machine's tokens
// must never go to a relay the console did not name. A console that cannot
// be reached at all (an address that does not resolve, a refused
// connection) fails with "reach <console>: <cause>".
base::Result<std::string> DiscoverRelay(const base::Context& ctx, std::string_view console_url);
// What to do when the console at console_url answered without naming a
// relay, for reason.
base::Result<std::string> RelayFallback(std::string_view console_url, std::string_view reason);

// The one rule for a machine's name, wherever it is given: surrounding
// white space is cut, and a name that is empty then is refused by the
// caller.
std::string MachineName(std::string_view text);

struct LinkOptions {
  std::string console_url;
  // Empty: asked from the console (DiscoverRelay).
  std::string relay_url{};
  std::string name{};
  // Open the approval page in the browser (OpenURL).
  bool open_browser = false;
  // A one-time link code from the console; empty: device approval only.
  std::string link_code{};
  // Where the approval address and the notices go.
  std::ostream* out = &std::cout;
  // Written before the approval address once the console has given one, so
  // nothing is promised of a page while the console may not answer.
  std::string approval_note{};
};

// Links the machine: checks the name and that the home folder can be
// written, finds the relay, signs in (with the link code when given, else by
// device approval, printing the approval address), then ConnectMachine. The
// console address is used without trailing "/". A failure that the
// context's cancellation caused reads "interrupted; this machine was not
// linked".
base::Result<credentials::Credentials> LinkMachine(const base::Context& ctx, const LinkOptions& options);

struct ConnectOptions {
  std::string console_url;
  // Empty: asked from the console (DiscoverRelay).
  std::string relay_url{};
  std::string session_token;
  std::string name;
};

// Registers the machine with the relay using the console session token,
// trades the token for a machine credential where the console can, saves
// credentials.json and makes sure runner.json exists. Nothing is saved when
// an earlier step fails.
base::Result<credentials::Credentials> ConnectMachine(const base::Context& ctx, const ConnectOptions& options);

// Fails, naming the folder and the cause, when the folder of
// credentials.json cannot be made or written (it is made when missing).
base::Status CheckHomeWritable();

// The name proposed for a new machine (FriendlyName of this computer).
std::string DefaultMachineName();

// Writes a minimal runner.json (no projects, default agent "echo") unless
// one exists.
base::Status EnsureConfig();

// The one check of a console or relay address typed on a command line
// (`vorn login`, `vorn setup`): http or https with a host. The error names
// the flag and says what to give instead.
base::Status CheckWebAddress(std::string_view flag, std::string_view url);

// The one sentence for a link that failed because no console answered at
// console_url (DiscoverRelay's "reach ..." error): it names the address and
// the cause, and asks to check the address the owner gave with --server
// (typed) or to give one (the default address). Any other error unchanged.
base::Error ExplainLinkFailure(std::string_view console_url, const base::Error& err, bool typed);

// vorn login [--server URL] [--relay URL] [--name NAME]
// Ctrl-C or SIGTERM before the link is made ends it with status 130 or 143,
// after "error: interrupted; this machine was not linked".
CommandResult CmdLogin(const base::Context& ctx, Args args);

}  // namespace vorn::cmd
