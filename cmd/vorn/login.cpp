// vorn login and the linking flow it shares with the set-up wizard and the
// Mac app.
#include "cmd/vorn/login.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "cmd/vorn/browser.h"
#include "cmd/vorn/interrupt.h"
#include "cmd/vorn/machine_tokens.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/http.h"
#include "internal/base/platform.h"
#include "internal/base/process.h"
#include "internal/base/quote.h"
#include "internal/base/record.h"
#include "internal/base/strings.h"
#include "internal/runner/deviceflow/deviceflow.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/paths/paths.h"
#include "internal/runner/relayapi/relayapi.h"
#include "internal/runner/setup/setup.h"

namespace vorn::cmd {
namespace {

constexpr base::Duration kDiscoveryLimit = std::chrono::seconds(10);

struct RelayConfig {
  std::string relay_url;
};
VORN_RECORD(RelayConfig, ALWAYS(relay_url));

deviceflow::Client SignInClient(std::string_view console_url) {
  return deviceflow::Client{.server_url = std::string(console_url), .client_id = std::string(kClientID)};
}

// The session token from a link code, or "" when the link did not work
// (the owner then approves in the browser instead).
std::string RedeemLink(const base::Context& ctx, std::string_view console_url, std::string_view link_code,
                       std::ostream& out) {
  auto token = SignInClient(console_url).Redeem(ctx, link_code);
  if (!token) {
    out << "The link from the console has expired or was already used; approve in the browser instead.\n";
    return "";
  }
  out << "Approved from the console.\n";
  return *token;
}

base::Result<std::string> ApproveInBrowser(const base::Context& ctx, std::string_view console_url,
                                           const LinkOptions& options) {
  const deviceflow::Client client = SignInClient(console_url);
  auto code = client.RequestCode(ctx);
  if (!code) return base::Fail(code.error());
  std::ostream& out = *options.out;
  out << options.approval_note
      << fmt::format("\nApprove this machine in your browser:\n  {}\n  code: {}\n\nWaiting for approval...\n",
                     code->verification_uri_complete, code->user_code);
  out.flush();
  if (options.open_browser) OpenURL(code->verification_uri_complete);
  return client.WaitForToken(ctx, *code);
}

// Everything LinkMachine does once its arguments have passed the checks.
base::Result<credentials::Credentials> SignInAndConnect(const base::Context& ctx, const LinkOptions& options,
                                                        const std::string& console, const std::string& name) {
  std::string relay = options.relay_url;
  if (relay.empty()) {
    auto discovered = DiscoverRelay(ctx, console);
    if (!discovered) return base::Fail(discovered.error());
    relay = *discovered;
  }
  std::string token;
  if (!options.link_code.empty()) token = RedeemLink(ctx, console, options.link_code, *options.out);
  if (token.empty()) {
    auto approved = ApproveInBrowser(ctx, console, options);
    if (!approved) return base::Fail(approved.error());
    token = *approved;
  }
  return ConnectMachine(ctx, {.console_url = console, .relay_url = relay, .session_token = token, .name = name});
}

}  // namespace

base::Result<std::string> RelayFallback(std::string_view console_url, std::string_view reason) {
  if (base::IsLoopbackHost(base::HttpHost(console_url))) return std::string(kDevRelayURL);
  return base::Failf(
      "{} did not say which relay to use ({}); check the console address, or give the relay address with --relay",
      console_url, reason);
}

base::Result<std::string> DiscoverRelay(const base::Context& ctx, std::string_view console_url) {
  base::HttpClient client({.timeout = kDiscoveryLimit});
  auto resp = client.Do(ctx, base::HttpRequest{.url = std::string(console_url) + "/api/runner/config"});
  if (!resp) {
    // Nothing answered: the console address itself is the problem, not the
    // relay.
    if (!base::IsLoopbackHost(base::HttpHost(console_url))) {
      return base::Fail(base::Wrap(resp.error(), "reach {}", console_url));
    }
    return RelayFallback(console_url, resp.error().Message());
  }
  if (resp->status != 200) return RelayFallback(console_url, fmt::format("HTTP {}", resp->status));
  auto config = base::FromJSON<RelayConfig>(resp->body);
  if (!config) return RelayFallback(console_url, "its answer could not be read");
  if (config->relay_url.empty()) return RelayFallback(console_url, "its answer named no relay");
  return config->relay_url;
}

std::string MachineName(std::string_view text) { return std::string(base::TrimSpace(text)); }

base::Status CheckHomeWritable() {
  const std::string dir = std::filesystem::path(paths::CredentialsFile()).parent_path().string();
  auto refused = [&](const base::Error& cause) {
    return base::Fail(base::Wrap(cause, "vorn's folder {} cannot be written", dir));
  };
  if (auto st = base::MkdirAll(dir, 0700); !st) return refused(st.error());
  // The one sure test is writing there: permissions, a read-only file
  // system and a full disk all show up here.
  std::string probe = paths::Join(dir, ".write-check-XXXXXX");
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return refused(base::ErrnoError(errno, "create", probe));
  ::close(fd);
  ::unlink(probe.c_str());
  return base::Ok();
}

base::Result<credentials::Credentials> LinkMachine(const base::Context& ctx, const LinkOptions& options) {
  const std::string console = base::TrimTrailingSlashes(options.console_url);
  if (console.empty()) return base::Failf("the console address is empty");
  const std::string name = MachineName(options.name);
  if (name.empty()) return base::Failf("the machine name is empty");
  // Before the sign-in, so the owner never approves a machine that then
  // cannot keep its login.
  if (auto st = CheckHomeWritable(); !st) return base::Fail(st.error());

  auto linked = SignInAndConnect(ctx, options, console, name);
  if (!linked && base::Is(linked.error(), base::Canceled())) {
    return base::Fail(linked.error().Restated("interrupted; this machine was not linked"));
  }
  return linked;
}

base::Result<credentials::Credentials> ConnectMachine(const base::Context& ctx, const ConnectOptions& options) {
  std::string relay = options.relay_url;
  if (relay.empty()) {
    auto discovered = DiscoverRelay(ctx, options.console_url);
    if (!discovered) return base::Fail(discovered.error());
    relay = *discovered;
  }
  auto relay_token = tokens::NewSessionSource(options.console_url, options.session_token)->Token(ctx);
  if (!relay_token) return base::Fail(relay_token.error());
  auto runner = relayapi::RegisterRunner(ctx, relay, *relay_token, options.name);
  if (!runner) return base::Fail(runner.error());

  credentials::Credentials creds{
      .server_url = options.console_url,
      .relay_url = relay,
      .session_token = options.session_token,
      .runner_id = runner->id,
      .runner_name = runner->name,
  };
  auto traded = TradeSession(ctx, creds);
  if (!traded) return base::Fail(traded.error());
  if (auto st = credentials::Save(paths::CredentialsFile(), *traded); !st) return base::Fail(st.error());
  if (auto st = EnsureConfig(); !st) return base::Fail(st.error());
  return *traded;
}

std::string DefaultMachineName() {
  std::string computer;
  base::ProcessSpec spec;
  spec.argv = {"scutil", "--get", "ComputerName"};
  spec.timeout = std::chrono::seconds(10);
  if (auto run = base::RunProcess(base::Background(), spec); run && run->Success()) computer = run->stdout_data;
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return setup::FriendlyName(computer, host, base::SystemName());
}

base::Status EnsureConfig() {
  if (base::Exists(paths::ConfigFile())) return base::Ok();
  localconfig::Config config;
  config.default_cli = "echo";
  return localconfig::Save(paths::ConfigFile(), config);
}

base::Status CheckWebAddress(std::string_view flag, std::string_view url) {
  std::string lower(url.substr(0, 8));
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
    return base::Failf("{} {} is not a web address: give one that starts with http:// or https://", flag,
                       base::GoQuote(url));
  }
  if (base::HttpHost(url).empty()) return base::Failf("{} {} names no host", flag, base::GoQuote(url));
  return base::Ok();
}

base::Error ExplainLinkFailure(std::string_view console_url, const base::Error& err, bool typed) {
  // The console did not answer at all: most often a mistyped address, or
  // the default one on a machine without a local console, so say which
  // flag picks another.
  const std::string console = base::TrimTrailingSlashes(console_url);
  const std::string reach = "reach " + console + ": ";
  if (!err.Message().starts_with(reach)) return err;
  const std::string cause = err.Message().substr(reach.size());
  return err.Restated(
      fmt::format("no console answered at {} ({}); {}", console, cause,
                  typed ? "check the address you gave with --server" : "give its address with --server"));
}

CommandResult CmdLogin(const base::Context& ctx, Args args) {
  LinkOptions options;
  base::FlagSet flags("login");
  flags.StringVar(&options.console_url, "server", std::string(kDevConsoleURL), "console web URL");
  flags.StringVar(&options.relay_url, "relay", "", "console relay URL (default: asked from the server)");
  flags.StringVar(&options.name, "name", DefaultMachineName(), "name shown in the web app");
  if (auto ended = ParseFlags(flags, args)) return *ended;
  if (auto st = CheckWebAddress("--server", options.console_url); !st) return UsageError(flags, st.error().Message());
  if (!options.relay_url.empty()) {
    if (auto st = CheckWebAddress("--relay", options.relay_url); !st) return UsageError(flags, st.error().Message());
  }
  if (MachineName(options.name).empty()) return UsageError(flags, "--name is empty: give the name the console shows");

  auto creds = LinkMachine(ctx, options);
  // Left with Ctrl-C or SIGTERM: said as any failure is, and ended with the
  // shell's status for the signal, as `vorn setup` ends.
  if (const int sig = creds ? 0 : InterruptSignalOf(ctx); sig != 0) {
    std::fflush(stdout);
    // A terminal echoes Ctrl-C as "^C" where its cursor was: the sentence
    // begins on a line of its own there.
    const bool after_echo = sig == SIGINT && ::isatty(STDERR_FILENO) == 1;
    std::fputs(fmt::format("{}error: {}\n", after_echo ? "\n" : "", creds.error()).c_str(), stderr);
    return InterruptStatus(sig);
  }
  // The development console is the default: an owner who gave no address
  // is asked for one, an owner who gave one to check it.
  const bool typed = options.console_url != kDevConsoleURL;
  if (!creds) return base::Fail(ExplainLinkFailure(options.console_url, creds.error(), typed));
  fmt::print("Logged in. Runner {} registered as {}.\nNext: {}, then vorn start\n", base::GoQuote(creds->runner_name),
             creds->runner_id, AddProjectHint());
  return kExitOK;
}

}  // namespace vorn::cmd
