/*
 * Makes two JSON calls to the relay, one that creates a runner record and one that renames it.
 * Both go through one helper that sends the name as the body with a bearer token; each caller then
 * checks for its own success status and parses the answer into a Runner.
 */
#include "internal/runner/relayapi/relayapi.h"

#include <chrono>


#include "internal/base/http.h"
#include "internal/base/record.h"
#include "internal/base/strings.h"
#include "internal/runner/relayhttp/relayhttp.h"

namespace vorn::relayapi {
namespace {

constexpr base::Duration kRequestLimit = std::chrono::seconds(15);

struct NameBody {
  std::string name;
};
VORN_RECORD(NameBody, ALWAYS(name));

struct ErrorAnswer {
  std::string error;
};
VORN_RECORD(ErrorAnswer, ALWAYS(error));

// Does not judge the HTTP status: a refusal by the relay comes back as an ordinary response, and
// the callers compare its status.
base::Result<base::HttpResponse> Send(const base::Context& ctx, std::string_view relay_url, std::string method,
                                      std::string path, std::string_view token, std::string_view name) {
  auto body = base::ToJSON(NameBody{std::string(name)});
  if (!body) return base::Fail(body.error());
  base::HttpClient client({.timeout = kRequestLimit});
  // path begins with a slash, so those at the end of relay_url are trimmed first to avoid a double
  // one.
  auto req = base::HttpRequest{.method = std::move(method), .url = base::TrimTrailingSlashes(relay_url) + path}
                 .Bearer(token)
                 .WithJSON(std::move(*body));
  auto resp = client.Do(ctx, req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "reach relay {}", relay_url));
  return resp;
}

}  // namespace

base::Result<protocol::Runner> RegisterRunner(const base::Context& ctx, std::string_view relay_url,
                                              std::string_view relay_token, std::string_view name) {
  auto resp = Send(ctx, relay_url, "POST", "/runners", relay_token, name);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 201) return base::Failf("register runner: HTTP {}", resp->status);
  return base::FromJSON<protocol::Runner>(resp->body);
}

base::Result<protocol::Runner> RenameRunner(const base::Context& ctx, std::string_view relay_url,
                                            std::string_view relay_token, std::string_view runner_id,
                                            std::string_view name) {
  auto resp = Send(ctx, relay_url, "PUT", "/runners/" + relayhttp::PathSegment(runner_id) + "/name", relay_token, name);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) {
    // Parsing is best effort: the status is reported even when the body is not the expected JSON.
    ErrorAnswer answer;
    (void)base::FromJSONInto(resp->body, answer);
    return base::Failf("rename: HTTP {} {}", resp->status, answer.error);
  }
  return base::FromJSON<protocol::Runner>(resp->body);
}

}  // namespace vorn::relayapi
