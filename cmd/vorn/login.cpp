// vorn login and the linking flow it shares with the set-up wizard and the
// Mac app.
#include "cmd/vorn/login.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/http.h"
#include "internal/base/process.h"
#include "internal/base/quote.h"
#include "internal/base/record.h"
#include "internal/runner/deviceflow/deviceflow.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/paths/paths.h"
#include "internal/runner/relayapi/relayapi.h"
#include "internal/runner/setup/setup.h"
#include "internal/base/strings.h"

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
                                           bool open_browser, std::ostream& out) {
  const deviceflow::Client client = SignInClient(console_url);
  auto code = client.RequestCode(ctx);
  if (!code) return base::Fail(code.error());
  out << fmt::format("\nApprove this machine in your browser:\n  {}\n  code: {}\n\nWaiting for approval...\n",
                     code->verification_uri_complete, code->user_code);
  out.flush();
  if (open_browser) openURL(code->verification_uri_complete);
  return client.WaitForToken(ctx, *code);
}

std::string SystemName() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

}  // namespace

base::Result<std::string> relayFallback(std::string_view console_url, std::string_view reason) {
  if (base::IsLoopbackHost(base::HttpHost(console_url))) return std::string(kDevRelayURL);
  return base::Failf(
      "{} did not say which relay to use ({}); check the console address, or give the relay address with --relay",
      console_url, reason);
}

base::Result<std::string> discoverRelay(const base::Context& ctx, std::string_view console_url) {
  base::HttpClient client({.timeout = kDiscoveryLimit});
  auto resp = client.Do(ctx, base::HttpRequest{.url = std::string(console_url) + "/api/runner/config"});
  if (!resp) return relayFallback(console_url, resp.error().Message());
  if (resp->status != 200) return relayFallback(console_url, fmt::format("HTTP {}", resp->status));
  auto config = base::FromJSON<RelayConfig>(resp->body);
  if (!config) return relayFallback(console_url, "its answer could not be read");
  if (config->relay_url.empty()) return relayFallback(console_url, "its answer named no relay");
  return config->relay_url;
}

base::Result<credentials::Credentials> linkMachine(const base::Context& ctx, std::string_view console_url,
                                                   std::string_view relay_url, std::string_view name,
                                                   bool open_browser, std::string_view link_code,
                                                   std::ostream& out) {
  const std::string console = base::TrimTrailingSlashes(console_url);
  std::string relay(relay_url);
  if (relay.empty()) {
    auto discovered = discoverRelay(ctx, console);
    if (!discovered) return base::Fail(discovered.error());
    relay = *discovered;
  }
  std::string token;
  if (!link_code.empty()) token = RedeemLink(ctx, console, link_code, out);
  if (token.empty()) {
    auto approved = ApproveInBrowser(ctx, console, open_browser, out);
    if (!approved) return base::Fail(approved.error());
    token = *approved;
  }
  return connectMachine(ctx, console, relay, token, name);
}

base::Result<credentials::Credentials> connectMachine(const base::Context& ctx, std::string_view console_url,
                                                      std::string_view relay_url, std::string_view session_token,
                                                      std::string_view name) {
  std::string relay(relay_url);
  if (relay.empty()) {
    auto discovered = discoverRelay(ctx, console_url);
    if (!discovered) return base::Fail(discovered.error());
    relay = *discovered;
  }
  auto relay_token = tokens::NewSessionSource(console_url, std::string(session_token))->Token(ctx);
  if (!relay_token) return base::Fail(relay_token.error());
  auto runner = relayapi::RegisterRunner(ctx, relay, *relay_token, name);
  if (!runner) return base::Fail(runner.error());

  credentials::Credentials creds{
      .server_url = std::string(console_url),
      .relay_url = relay,
      .session_token = std::string(session_token),
      .runner_id = runner->id,
      .runner_name = runner->name,
  };
  auto traded = tradeSession(ctx, creds);
  if (!traded) return base::Fail(traded.error());
  if (auto st = credentials::Save(paths::CredentialsFile(), *traded); !st) return base::Fail(st.error());
  if (auto st = ensureConfig(); !st) return base::Fail(st.error());
  return *traded;
}

std::string defaultMachineName() {
  std::string computer;
  base::ProcessSpec spec;
  spec.argv = {"scutil", "--get", "ComputerName"};
  spec.timeout = std::chrono::seconds(10);
  if (auto run = base::RunProcess(base::Background(), spec); run && run->Success()) computer = run->stdout_data;
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return setup::FriendlyName(computer, host, SystemName());
}

void openURL(std::string_view address) {
  if (const char* off = std::getenv("RUNNER_NO_BROWSER"); off != nullptr && *off != '\0') return;
  auto program = base::FindExecutable("open", std::getenv("PATH") ? std::getenv("PATH") : "");
  if (!program) return;
  // Everything the child needs is made before fork: only async-signal-safe
  // calls happen in between.
  const std::string path = *program;
  const std::string arg(address);
  char* const argv[] = {const_cast<char*>("open"), const_cast<char*>(arg.c_str()), nullptr};
  // Fork twice so the browser opener is nobody's child here and needs no
  // waiting for.
  pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    if (::fork() == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      int devnull = ::open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(devnull, STDOUT_FILENO);
      }
      ::execv(path.c_str(), argv);
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

base::Status ensureConfig() {
  if (base::Exists(paths::ConfigFile())) return base::Ok();
  localconfig::Config config;
  config.default_cli = "echo";
  return localconfig::Save(paths::ConfigFile(), config);
}

base::Status cmdLogin(const base::Context& ctx, Args args) {
  const std::string default_name = defaultMachineName();
  std::string server, relay, name;
  base::FlagSet flags("login");
  flags.StringVar(&server, "server", std::string(kDevConsoleURL), "console web URL");
  flags.StringVar(&relay, "relay", "", "console relay URL (default: asked from the server)");
  flags.StringVar(&name, "name", default_name, "name shown in the web app");
  if (auto st = flags.Parse(args); !st) {
    std::fflush(stderr);
    std::exit(base::Is(st.error(), base::ErrHelp()) ? 0 : 2);
  }
  auto creds = linkMachine(ctx, server, relay, name, false, "");
  if (!creds) return base::Fail(creds.error());
  fmt::print("Logged in. Runner {} registered as {}.\nNext: vorn repo add <name> <path>, then vorn start\n",
             base::GoQuote(creds->runner_name), creds->runner_id);
  return base::Ok();
}

}  // namespace vorn::cmd
