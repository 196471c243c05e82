/*
 * Fetches secrets from the relay with one GET per call and checks the answer before returning it.
 * Resolve and ResolveWatchdog differ in the path and in where the project name comes from, then
 * share ResolvePath; ResolvePublication calls Fetch itself and checks a target as well. One bad
 * entry fails the whole call, so a caller does not get a partial set.
 */
#include "internal/runner/secretsclient/secretsclient.h"

#include <chrono>
#include <map>
#include <optional>

#include "internal/base/http.h"
#include "internal/base/record.h"
#include "internal/chatcrypto/binding.h"
#include "internal/projectsecrets/validate.h"
#include "internal/runner/relayhttp/relayhttp.h"

namespace vorn::secretsclient {

struct SecretsAnswer {
  // Optional, so that a missing or null member, which ResolvePath refuses, differs from an empty
  // object, which is a valid answer without secrets.
  std::optional<std::map<std::string, std::string>> secrets;
};
VORN_RECORD(SecretsAnswer, ALWAYS(secrets));

namespace {

constexpr auto kExchangeLimit = std::chrono::seconds(15);

base::Error InvalidResponse() { return base::Error("invalid project secrets response"); }

}  // namespace

base::Result<std::string> Client::Fetch(const base::Context& ctx, size_t limit, const std::string& path) const {
  // Checked before a token is asked for, so a refused address ends the call with nothing sent.
  auto base_url = relayhttp::HTTPBase(
      relay_url, {"invalid relay URL for project secrets", "project secrets require an HTTPS relay connection"});
  if (!base_url) return base::Fail(base_url.error());
  auto token = tokens ? tokens->Token(ctx) : base::Result<std::string>(base::Fail(base::Error("no token source")));
  if (!token) return base::Failf("could not authenticate to retrieve project secrets");
  // With redirects off, the bearer token goes to no address but this one, and a 302 ends as an
  // HTTP failure below.
  const base::HttpClient client({.timeout = kExchangeLimit, .follow_redirects = false, .max_body = limit});
  auto resp = client.Do(ctx, base::HttpRequest{.method = "GET", .url = *base_url + path}.Bearer(*token));
  if (!resp) return base::Failf("could not reach the relay for project secrets");
  if (resp->status != 200) return base::Failf("project secrets retrieval failed (HTTP {})", resp->status);
  return std::move(resp->body);
}

base::Result<projectsecrets::Values> Client::ResolvePath(const base::Context& ctx, const std::string& path,
                                                         std::string_view project) const {
  auto body = Fetch(ctx, kMaxSecretsAnswer, path);
  if (!body) return base::Fail(body.error());
  auto answer = base::FromJSON<SecretsAnswer>(*body);
  // An answer over the byte limit also ends here, because its JSON is cut short and does not
  // parse.
  if (!answer || !answer->secrets || answer->secrets->size() > kMaxSecrets) return base::Fail(InvalidResponse());
  projectsecrets::Values out;
  for (auto& [name, value] : *answer->secrets) {
    std::string plain = value;
    if (chat_key) {
      // The binding names the project and the secret, so a value sealed for another project or
      // under another name does not open.
      auto opened = chat_key->Open(value, chatcrypto::ProjectSecretBinding(project, name));
      if (!opened) {
        return base::Failf("project secret could not be authenticated; re-save legacy secrets from a paired browser");
      }
      plain = std::move(*opened);
    } else if (chatcrypto::IsEncrypted(value)) {
      // Without this, the sealed text itself would be handed on as the secret.
      return base::Failf("pair this machine before using encrypted project secrets");
    }
    // Runs after opening because the value rules apply to the plain text, not to its sealed form.
    if (!projectsecrets::ValidateName(name) || !projectsecrets::ValidateValue(plain)) {
      return base::Fail(InvalidResponse());
    }
    out.emplace(name, std::move(plain));
  }
  return out;
}

base::Result<projectsecrets::Values> Client::Resolve(const base::Context& ctx, std::string_view job_id) const {
  std::string project;
  // The project serves only to open sealed values; without a key it stays empty and the lookup is
  // not called.
  if (chat_key) {
    if (!repo_for_job) return base::Failf("local project identity is required");
    auto repo = repo_for_job(job_id);
    if (!repo || repo->empty()) return base::Failf("local project identity is unavailable");
    project = std::move(*repo);
  }
  return ResolvePath(ctx, "/runner/jobs/" + relayhttp::PathSegment(job_id) + "/secrets", project);
}

base::Result<projectsecrets::Values> Client::ResolveWatchdog(const base::Context& ctx,
                                                             std::string_view project) const {
  return ResolvePath(ctx, "/runner/projects/" + relayhttp::PathSegment(project) + "/watchdog-secrets", project);
}

base::Result<protocol::GitHubSecretValue> Client::ResolvePublication(const base::Context& ctx,
                                                                     std::string_view task_id) const {
  auto body = Fetch(ctx, kMaxPublicationAnswer, "/runner/secret-publications/" + relayhttp::PathSegment(task_id));
  if (!body) return base::Fail(body.error());
  auto value = base::FromJSON<protocol::GitHubSecretValue>(*body);
  if (!value) return base::Fail(InvalidResponse());
  const protocol::GitHubSecretPublication& p = value->publication;
  const protocol::GitHubSecretTarget& t = p.target;
  // An answer that names another task is refused even if its target and value are valid.
  if (p.task_id != task_id ||
      !projectsecrets::ValidateGitHubTarget(p.name, t.repository, t.scope, t.environment, t.application, t.account) ||
      !projectsecrets::ValidateValue(value->value)) {
    return base::Failf("invalid secret publication response");
  }
  return value;
}

}  // namespace vorn::secretsclient
