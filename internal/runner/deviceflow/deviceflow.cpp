/*
 * Signs a client in to a console over HTTP by either of two routes. RequestCode fetches a device
 * code that the caller passes on to WaitForToken, which polls the token endpoint until an answer
 * or the deadline settles it; Redeem asks that same endpoint once with a link code. Requests go
 * through Post, which chooses the record to fill by HTTP status, and Decode, which reads the body.
 * The client keeps no state between calls, so the Code record carries everything the polling
 * needs.
 */
#include "internal/runner/deviceflow/deviceflow.h"

#include <chrono>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/runner/credentials/credentials.h"

namespace vorn::deviceflow {
namespace {

constexpr base::Duration kRequestLimit = std::chrono::seconds(15);
constexpr base::Duration kSlowDownStep = std::chrono::seconds(5);
constexpr const char* kGrantType = "urn:ietf:params:oauth:grant-type:device_code";

struct CodeRequest {
  std::string client_id;
};
VORN_RECORD(CodeRequest, ALWAYS(client_id));

struct TokenRequest {
  std::string grant_type;
  std::string device_code;
  std::string client_id;
};
VORN_RECORD(TokenRequest, ALWAYS(grant_type), ALWAYS(device_code), ALWAYS(client_id));

struct TokenAnswer {
  std::string access_token;
};
VORN_RECORD(TokenAnswer, ALWAYS(access_token));

struct ErrorAnswer {
  std::string error;
};
VORN_RECORD(ErrorAnswer, ALWAYS(error));

// Reads one answer into record: a web page is the not-a-console error;
// anything after the first JSON value is ignored.
template <class T>
base::Status Decode(const Client& c, const base::HttpResponse& resp, T& record) {
  // Tested before parsing, since a page would otherwise surface as a JSON error; find also matches
  // a type followed by a charset.
  if (resp.Header("Content-Type").find("text/html") != std::string::npos) {
    return base::Fail(ErrNotConsole().Restated(c.server_url + " " + ErrNotConsole().Message()));
  }
  if (auto st = base::FromJSONInto(resp.body, record); !st) {
    return base::Fail(base::Wrap(st.error(), "{} answered something Vorn can't read", c.server_url));
  }
  return base::Ok();
}

// One POST of the device flow. A status below 300 fills ok; a 400 fills
// failed when given; any other status is an error naming the path.
template <class T, class E = ErrorAnswer>
base::Status Post(const Client& c, const base::Context& ctx, std::string_view path, std::string body, T& ok,
                  E* failed = nullptr) {
  // The limit belongs to the fallback only; a client set by the caller keeps its own.
  const base::HttpClient client = c.http_client.value_or(base::HttpClient({.timeout = kRequestLimit}));
  auto resp = client.Do(
      ctx,
      base::HttpRequest{.method = "POST", .url = base::TrimTrailingSlashes(c.server_url) + std::string(path)}.WithJSON(
          std::move(body)));
  if (!resp) return base::Fail(base::Wrap(resp.error(), "reach {}", c.server_url));
  if (resp->status < 300) return Decode(c, *resp, ok);
  // The device flow reports "not yet" as a 400 too, so this counts as an answer and not as a
  // failed call. RequestCode passes no failed record, so a 400 there ends as "HTTP 400".
  if (resp->status == 400 && failed != nullptr) return Decode(c, *resp, *failed);
  return base::Failf("{}: HTTP {}", path, resp->status);
}

// At most one half is filled: token from a status below 300, error from a 400. A successful
// PollToken therefore means only that the console answered, and callers must look at error first.
struct Poll {
  TokenAnswer token;
  ErrorAnswer error;
};

// The code expired unapproved: a new one comes from the same console.
base::Error ExpiredAt(std::string_view server) {
  return ErrExpired().Restated(
      fmt::format("{}; run `{}` again", ErrExpired().Message(), credentials::ConsoleCommand("login", server)));
}

base::Result<Poll> PollToken(const Client& c, const base::Context& ctx, std::string_view device_code) {
  Poll p;
  auto body = base::ToJSON(TokenRequest{kGrantType, std::string(device_code), c.client_id});
  if (!body) return base::Fail(body.error());
  if (auto st = Post(c, ctx, "/api/auth/device/token", std::move(*body), p.token, &p.error); !st) {
    return base::Fail(st.error());
  }
  return p;
}

}  // namespace

const base::Error& ErrDenied() {
  static const base::Error err = base::Error::Sentinel("login was denied in the browser");
  return err;
}

const base::Error& ErrExpired() {
  static const base::Error err = base::Error::Sentinel("login code expired");
  return err;
}

const base::Error& ErrNotConsole() {
  static const base::Error err = base::Error::Sentinel("is not a Vorn console: it answered with a web page");
  return err;
}

std::string Client::Absolute(std::string_view address) const {
  if (address.empty() || address.starts_with("http")) return std::string(address);
  while (address.starts_with('/')) address.remove_prefix(1);
  // A path in server_url is kept: with a base ending in "/console/", both "/device" and "device"
  // end in "/console/device".
  return base::TrimTrailingSlashes(server_url) + "/" + std::string(address);
}

base::Result<Code> Client::RequestCode(const base::Context& ctx) const {
  Code code;
  auto body = base::ToJSON(CodeRequest{client_id});
  if (!body) return base::Fail(body.error());
  if (auto st = Post(*this, ctx, "/api/auth/device/code", std::move(*body), code); !st) {
    return base::Fail(st.error());
  }
  code.verification_uri = Absolute(code.verification_uri);
  code.verification_uri_complete = Absolute(code.verification_uri_complete);
  return code;
}

base::Result<std::string> Client::Redeem(const base::Context& ctx, std::string_view link_code) const {
  auto poll = PollToken(*this, ctx, link_code);
  if (!poll) return base::Fail(poll.error());
  // One attempt without polling, so even "authorization_pending" makes the link fail.
  if (poll->error.error.empty() && !poll->token.access_token.empty()) return poll->token.access_token;
  return base::Failf("the link is no longer valid ({})", poll->error.error.empty() ? "no token" : poll->error.error);
}

base::Result<std::string> Client::WaitForToken(const base::Context& ctx, const Code& code) const {
  // Counted from this call on the monotonic clock, so wall-clock changes don't move it. An
  // expires_in of 0 reports expiry without sending a request.
  const auto deadline = clock->Monotonic() + std::chrono::seconds(code.expires_in);
  // A missing or negative interval becomes one second, which keeps the loop from spinning.
  base::Duration interval =
      code.interval > 0 ? base::Duration(std::chrono::seconds(code.interval)) : base::Duration(std::chrono::seconds(1));
  // The deadline is checked before the sleep, so the last poll can fall after it: with expires_in
  // 10 and interval 4, polls come at about 4, 8 and 12 seconds.
  while (clock->Monotonic() < deadline) {
    if (auto st = clock->Sleep(ctx, interval); !st) return base::Fail(st.error());
    auto poll = PollToken(*this, ctx, code.device_code);
    // Failing to reach the console, or a status such as 500, ends the wait at once; there is no
    // retry.
    if (!poll) return base::Fail(poll.error());
    const std::string& error = poll->error.error;
    if (error.empty() && !poll->token.access_token.empty()) return poll->token.access_token;
    // An answer with neither a token nor a reason is a failure, not a login.
    if (error.empty()) return base::Failf("device token: the console answered without a token");
    if (error == "authorization_pending") continue;
    if (error == "slow_down") {
      // The longer interval stays for the rest of the wait: 5 s becomes 10 after one such answer
      // and 15 after two.
      interval += kSlowDownStep;
      continue;
    }
    if (error == "access_denied") return base::Fail(ErrDenied());
    if (error == "expired_token") return base::Fail(ExpiredAt(server_url));
    return base::Failf("device token: {}", error);
  }
  return base::Fail(ExpiredAt(server_url));
}

}  // namespace vorn::deviceflow
