/*
 * Turns a long-lived console secret into short-lived relay tokens over HTTP and keeps the last one
 * in memory. The two factories bind a trimmed server address and a secret into a fetch function,
 * and CachingSource calls it when its token is missing or close to its end. The lifetime is read
 * from the token's own payload by ExpiryOf, so a token whose payload cannot be read is handed out
 * once and fetched again on the next call. ExchangeSession stands apart from this path: it makes
 * one request and caches nothing.
 */
#include "internal/runner/tokens/tokens.h"

#include <chrono>

#include <fmt/format.h>

#include "internal/base/encoding.h"
#include "internal/base/http.h"
#include "internal/base/record.h"
#include "internal/base/strings.h"
#include "internal/runner/credentials/credentials.h"

namespace vorn::tokens {
namespace {

// CachingSource holds its lock during a fetch, so this limit also bounds how long one slow request
// keeps the other callers waiting.
constexpr base::Duration kExchangeLimit = std::chrono::seconds(15);
// A cached token is reused only while it lives longer than this.
constexpr base::Duration kReuseMargin = std::chrono::seconds(60);

struct TokenAnswer {
  std::string token;
};
VORN_RECORD(TokenAnswer, ALWAYS(token));

// The default 0 doubles as "no claim": ExpiryOf gives the zero time for it, whether exp was left
// out or sent as 0.
struct ExpClaim {
  int64_t exp = 0;
};
VORN_RECORD(ExpClaim, ALWAYS(exp));

struct CredentialRequest {
  std::string runner_id;
};
VORN_RECORD(CredentialRequest, ALWAYS(runner_id));

struct CredentialAnswer {
  std::string runner_credential;
};
VORN_RECORD(CredentialAnswer, ALWAYS(runner_credential));

// mu_ guards cached_ and expiry_, which change together: expiry_ is worked out from cached_ right
// after each successful fetch.
class CachingSource final : public Source {
 public:
  CachingSource(FetchFunc fetch, const base::Clock& clock) : fetch_(std::move(fetch)), clock_(clock) {}

  base::Result<std::string> Token(const base::Context& ctx) override {
    std::lock_guard lock(mu_);
    // The comparison is strict. With the clock at 1000, a token that expires at 1061 is reused and
    // one that expires at 1060 is replaced. The zero time of an unreadable token lies in the past,
    // so such a token fails this test too.
    if (!cached_.empty() && clock_.Now().Add(kReuseMargin).Before(expiry_)) return cached_;
    auto fresh = fetch_(ctx);
    // Returning before the assignments leaves the old token and its expiry as they were, and the
    // next call fetches again.
    if (!fresh) return fresh;
    cached_ = *fresh;
    expiry_ = ExpiryOf(cached_);
    return cached_;
  }

 private:
  FetchFunc fetch_;
  const base::Clock& clock_;
  std::mutex mu_;
  std::string cached_;
  base::Time expiry_;
};

// The console at server refused this machine's secret: it is linked anew
// against that same console.
base::Error RevokedAt(std::string_view server) {
  return ErrLoginRevoked().Restated(
      fmt::format("{}: run `{}` again", ErrLoginRevoked().Message(), credentials::ConsoleCommand("login", server)));
}

// One token request to the console: method and path, bearer secret, no body.
base::Result<std::string> FetchToken(const base::Context& ctx, const std::string& server, const std::string& method,
                                     const std::string& path, const std::string& secret) {
  base::HttpClient client({.timeout = kExchangeLimit});
  // The factories cut trailing slashes from server and each path begins with one, so the joined
  // address has a single slash between them.
  auto resp = client.Do(ctx, base::HttpRequest{.method = method, .url = server + path}.Bearer(secret));
  if (!resp) return base::Fail(base::Wrap(resp.error(), "reach {}", server));
  // Tested ahead of the general status check, which would turn a revoked login into a plain HTTP
  // error that callers could not tell apart.
  if (resp->status == 401) return base::Fail(RevokedAt(server));
  if (resp->status != 200) return base::Failf("token exchange: HTTP {}", resp->status);
  auto answer = base::FromJSON<TokenAnswer>(resp->body);
  if (!answer || answer->token.empty()) return base::Failf("token exchange: empty token");
  return answer->token;
}

}  // namespace

const base::Error& ErrLoginRevoked() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const base::Error err =
      base::Error::Sentinel("this machine's console login expired or was revoked (was it removed from the console?)");
  return err;
}

const base::Error& ErrConsoleCannotIssue() {
  static const base::Error err = base::Error::Sentinel("the console cannot issue a runner credential");
  return err;
}

std::shared_ptr<Source> NewCachingSource(FetchFunc fetch, const base::Clock& clock) {
  return std::make_shared<CachingSource>(std::move(fetch), clock);
}

std::shared_ptr<Source> NewSessionSource(std::string_view server_url, std::string session_token,
                                         const base::Clock& clock) {
  // The function owns its copies of the address and the secret, since the view passed in may be
  // gone by the time a token is fetched.
  return NewCachingSource(
      [server = base::TrimTrailingSlashes(server_url), secret = std::move(session_token)](const base::Context& ctx) {
        return FetchToken(ctx, server, "GET", "/api/auth/token", secret);
      },
      clock);
}

std::shared_ptr<Source> NewRunnerSource(std::string_view server_url, std::string runner_credential,
                                        const base::Clock& clock) {
  return NewCachingSource(
      [server = base::TrimTrailingSlashes(server_url), secret = std::move(runner_credential)](const base::Context& ctx) {
        return FetchToken(ctx, server, "POST", "/api/runner/token", secret);
      },
      clock);
}

base::Time ExpiryOf(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return {};
  const auto second = token.find('.', first + 1);
  // Exactly two dots are accepted. For "a.b.c", first is 1 and second is 3, so middle is the one
  // character at index 2, "b".
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return {};
  const std::string_view middle = token.substr(first + 1, second - first - 1);
  // JSON Web Tokens use base64url without padding, so a "=" marks the text as something else.
  if (middle.find('=') != std::string_view::npos) return {};
  auto payload = base::Base64Decode(middle, base::kRawURLBase64);
  if (!payload) return {};
  auto parsed = base::ParseJSON(*payload);
  if (!parsed || !parsed->IsObject()) return {};
  auto claim = base::FromJSON<ExpClaim>(*payload);
  if (!claim || claim->exp == 0) return {};
  base::Time expiry;
  expiry.unix_sec = claim->exp;
  return expiry;
}

base::Result<std::string> ExchangeSession(const base::Context& ctx, std::string_view server_url,
                                          std::string_view session_token, std::string_view runner_id) {
  const std::string server = base::TrimTrailingSlashes(server_url);
  auto body = base::ToJSON(CredentialRequest{std::string(runner_id)});
  if (!body) return base::Fail(body.error());
  base::HttpClient client({.timeout = kExchangeLimit});
  auto req = base::HttpRequest{.method = "POST", .url = server + "/api/runner/credential"}
                 .Bearer(session_token)
                 .WithJSON(std::move(*body));
  auto resp = client.Do(ctx, req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "reach {}", server));
  // 201 is accepted beside 200, as the exchange may answer that a credential was created.
  if (resp->status == 200 || resp->status == 201) {
    auto answer = base::FromJSON<CredentialAnswer>(resp->body);
    if (!answer || answer->runner_credential.empty()) return base::Failf("runner credential: empty response");
    return answer->runner_credential;
  }
  if (resp->status == 401) return base::Fail(RevokedAt(server));
  if (resp->status == 404 || resp->status == 405) return base::Fail(ErrConsoleCannotIssue());
  return base::Failf("runner credential: HTTP {}", resp->status);
}

}  // namespace vorn::tokens
