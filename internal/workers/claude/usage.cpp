/*
 * Asks the vendor how much of an account's plan is used. AccountUsage drives it in a fixed order:
 * read the stored login from file or Keychain, take a token that has not expired, find the
 * program's version, send one request and turn the answer into usage windows. Each step returns
 * early on failure, so a missing or expired login causes neither a version probe nor a request.
 * Errors that signing in again would cure are marked through NeedsLogin; the others are plain.
 */
#include "internal/workers/claude/usage.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <array>
#include <optional>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/record.h"
#include "internal/base/strings.h"
#include "internal/workers/claude/accounts.h"
#include "internal/workers/claude/adapter.h"
#include "internal/workers/failure.h"

namespace vorn::claude {
namespace {

constexpr auto kKeychainLimit = std::chrono::seconds(30);
constexpr auto kUsageLimit = std::chrono::seconds(20);
constexpr size_t kMaxUsageBody = 1 << 20;

struct OAuthLogin {
  std::string accessToken;
  std::string refreshToken;
  int64_t expiresAt = 0;
};
VORN_RECORD(OAuthLogin, ALWAYS(accessToken), ALWAYS(refreshToken), ALWAYS(expiresAt));

struct StoredLogin {
  std::optional<OAuthLogin> claudeAiOauth;
};
VORN_RECORD(StoredLogin, ALWAYS(claudeAiOauth));

struct WindowAnswer {
  // Empty when the answer says null, which means that the window does not apply; a used share of 0
  // is a real value and is kept.
  std::optional<double> utilization;
  std::string resets_at;
};
VORN_RECORD(WindowAnswer, ALWAYS(utilization), ALWAYS(resets_at));

struct WindowRow {
  std::string_view key;
  std::string_view label;
  int64_t minutes;
};
// The order here is the order of the result. Minutes give the window's length: 5 × 60 = 300 and 7
// × 24 × 60 = 10080. A key in the answer that has no row is ignored.
constexpr std::array<WindowRow, 4> kWindows = {{
    {"five_hour", "5h", 300},
    {"seven_day", "Weekly", 10080},
    {"seven_day_opus", "Opus weekly", 10080},
    {"seven_day_sonnet", "Sonnet weekly", 10080},
}};

base::Error NeedsLogin(std::string text) { return workers::NeedsLogin(base::Error(std::move(text))); }

// The stored login of an account: its .credentials.json, else the Keychain
// item of its folder. A machine without the Keychain program (any system
// but macOS) has no Keychain to ask.
base::Result<std::string> CredentialsJSON(const base::Context& ctx, const Options& opts, const std::string& account) {
  VORN_ASSIGN_OR_RETURN(const std::string home, HomeDir());
  const std::string dir = AccountDir(home, account);
  // A readable file wins even if its content is useless; TokenFromCredentials then reports it, and
  // the Keychain is not tried.
  if (auto file = base::ReadFile(dir + "/.credentials.json")) return std::move(*file);
  if (::access(opts.keychain_program.c_str(), X_OK) != 0) {
    return base::Fail(NeedsLogin("Claude Code's login was not found on this machine"));
  }
  base::ProcessSpec spec;
  // An empty account name means the default account, whose item carries no hash. With -w the tool
  // prints just the secret, here the login's JSON.
  spec.argv = {opts.keychain_program, "find-generic-password", "-s", KeychainService(dir, !account.empty()), "-w"};
  spec.own_process_group = false;
  spec.timeout = kKeychainLimit;
  spec.kill_grace = base::Duration::zero();
  auto r = base::RunProcess(ctx, spec);
  // A failed start, a timeout and a refusal share one plain error, not a needs-login one, since
  // the login may well exist.
  if (!r || !r->Success()) {
    return base::Failf("could not read Claude Code's login from the Keychain (allow access when macOS asks)");
  }
  return std::move(r->stdout_data);
}

}  // namespace

std::string ProgramVersion::Get(const base::Context& ctx, const std::string& program) {
  // Concurrent first callers wait for the one probe. A failed probe counts as done too, so the
  // fallback then stays for the life of the object, and the program named in later calls is not
  // looked at.
  std::call_once(once_, [&] {
    base::ProcessSpec spec;
    spec.argv = {program, "--version"};
    spec.own_process_group = false;
    auto r = base::RunProcess(ctx, spec);
    if (!r || !r->Success()) return;
    std::string_view out = base::TrimSpace(r->stdout_data);
    // With a single word, end is npos and substr takes it all; "2.1.5 x" gives "2.1.5".
    const size_t end = out.find_first_of(" \t\n\r\v\f");
    if (!out.empty()) text_ = std::string(out.substr(0, end));
  });
  return text_;
}

ProgramVersion& ProcessVersion() {
  static ProgramVersion version;
  return version;
}

base::Result<std::string> TokenFromCredentials(std::string_view login, int64_t now_ms) {
  auto stored = base::FromJSON<StoredLogin>(login);
  if (!stored || !stored->claudeAiOauth || stored->claudeAiOauth->accessToken.empty()) {
    return base::Fail(NeedsLogin("Claude Code is not logged in with a Claude account"));
  }
  const OAuthLogin& oauth = *stored->claudeAiOauth;
  // An expiry of zero or less counts as unknown, and the token is used as it is. At the very
  // millisecond of expiry the token is already expired.
  if (oauth.expiresAt <= 0 || now_ms < oauth.expiresAt) return oauth.accessToken;
  if (!oauth.refreshToken.empty()) {
    return base::Failf("Claude Code renews its login the next time it runs; limits show after that");
  }
  return base::Fail(NeedsLogin("Claude login expired"));
}

std::string KeychainService(std::string_view account_dir, bool extra) {
  std::string service = "Claude Code-credentials";
  if (!extra) return service;
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(account_dir.data()), account_dir.size(), digest.data());
  // Two digits for each byte keep leading zeros: 1e, 91, dd, 84 become "-1e91dd84", and a byte of
  // 5 would be "05".
  return service + fmt::format("-{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

base::Result<workers::Usage> ParseUsage(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed || !parsed->IsObject()) return base::Failf("Anthropic returned an unexpected usage response");
  workers::Usage usage;
  for (const WindowRow& row : kWindows) {
    const base::JsonValue* value = parsed->Find(row.key);
    if (value == nullptr) continue;
    WindowAnswer answer;
    // A window of the wrong shape or without a value is left out alone; the others still count.
    if (!base::DecodeValue(*value, answer) || !answer.utilization) continue;
    workers::UsageWindow window{.label = std::string(row.label),
                                .used_percent = *answer.utilization,
                                .window_minutes = row.minutes};
    // A reset time that does not parse leaves resets_at at its default but keeps the window.
    if (auto t = base::ParseRFC3339(answer.resets_at)) window.resets_at = t->UTC();
    usage.windows.push_back(std::move(window));
  }
  if (usage.windows.empty()) return base::Failf("Anthropic reported no usage limits for this account");
  return usage;
}

base::Result<workers::Usage> Adapter::Usage(const base::Context& ctx) { return AccountUsage(ctx, ""); }

base::Result<workers::Usage> Adapter::AccountUsage(const base::Context& ctx, const std::string& account) {
  VORN_ASSIGN_OR_RETURN(const std::string login, CredentialsJSON(ctx, opts_, account));
  const int64_t now_ms = base::Now().UnixNano() / 1'000'000;
  VORN_ASSIGN_OR_RETURN(const std::string token, TokenFromCredentials(login, now_ms));

  // One deadline of 20 seconds spans both the version probe and the request. The Keychain read
  // above runs on ctx with its own limit.
  auto [limited, cancel] = base::WithTimeout(ctx, kUsageLimit);
  ProgramVersion& version = opts_.version ? *opts_.version : ProcessVersion();
  base::HttpRequest req{.url = base::TrimTrailingSlashes(opts_.usage_host) + "/api/oauth/usage"};
  req.Bearer(token)
      .Header("Accept", "application/json")
      .Header("anthropic-beta", "oauth-2025-04-20")
      .Header("User-Agent", "claude-code/" + version.Get(limited, Binary()));
  // A redirect is not followed: it would carry the token to another address.
  const base::HttpClient client({.follow_redirects = false, .max_body = kMaxUsageBody});
  auto resp = client.Do(limited, req);
  cancel();
  if (!resp) return base::Failf("could not reach Anthropic for usage");
  switch (resp->status) {
    case 200:
      return ParseUsage(resp->body);
    case 401:
    case 403:
      return base::Fail(NeedsLogin("Claude refused this login; sign in again"));
    case 429:
      return base::Failf("Anthropic rate-limited the usage check; trying again later");
    default:
      return base::Failf("Anthropic usage check failed (HTTP {})", resp->status);
  }
}

}  // namespace vorn::claude
