// Publishing one of a project's secrets to GitHub, as a repository secret of
// Actions, Dependabot or Codespaces or as an Actions secret of an existing
// environment.
//
// The destination must be the project's own GitHub repository (its origin).
// Every gh call acts as the account the request names, through an
// environment of its own that carries that account's token and none of the
// runner's tokens or relay settings. The value is fetched only after GitHub
// handed out the destination's public key, is sealed for that key
// (anonymous sealed box) and reaches gh on standard input, never on a
// command line; it is never put into an error, a log line or task output.
// Nothing is sent to GitHub before the one storing call, so a failed
// publication leaves the destination as it was.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/frames.h"
#include "internal/runner/localconfig/config.h"

namespace vorn::githubsecrets {

inline constexpr std::string_view kAPIVersionHeader = "X-GitHub-Api-Version: 2026-03-10";
// The largest public-key answer that is read as one.
inline constexpr size_t kMaxKeyAnswer = 65'536;

// One gh invocation.
struct Command {
  std::string Dir;
  std::vector<std::string> Args;
  std::vector<std::string> Env;  // the child's complete environment
  std::string Stdin;             // empty for reads
};

// A value without state: every call reads the settings, origin and token
// anew, so several publications may run at once.
struct Publisher {
  // Both required; without either publishing is unavailable.
  std::function<base::Result<localconfig::Config>()> Config;
  std::function<base::Result<protocol::GitHubSecretValue>(const base::Context&, const std::string& task_id)> Resolve;
  // Each defaults to the real thing when empty.
  std::function<base::Result<std::string>(const base::Context&, const std::string& dir)> Origin;
  std::function<base::Result<std::string>(const base::Context&, const std::string& login)> Token;
  std::function<base::Status(const base::Context&, const Command&)> Run;
  std::function<base::Result<std::string>(const base::Context&, const Command&)> Read;

  // The whole publication; success means GitHub stored the secret. Every
  // failure is one sentence for the owner.
  base::Status Publish(const base::Context& ctx, const protocol::GitHubSecretPublication& p) const;
};

// "repos/<repository>/environments/<escaped name>/secrets" for the
// environment scope, else "repos/<repository>/<application>/secrets".
std::string SecretPath(const protocol::GitHubSecretPublication& p);

// The arguments of the storing call (the body comes on standard input).
std::vector<std::string> Arguments(const protocol::GitHubSecretPublication& p);

// {"encrypted_value":"<base64 of the sealed value>","key_id":"<id>"} for the
// public-key answer key_json.
base::Result<std::string> EncryptedBody(std::string_view value, std::string_view key_json);

// env without the runner's relay settings and gh's own token, host, debug
// and prompt variables, then GH_TOKEN=token, GH_HOST=github.com and
// GH_PROMPT_DISABLED=1.
std::vector<std::string> GitHubEnvironment(const std::vector<std::string>& env, std::string_view token);

// Whether origin is a GitHub remote of "owner/name" repository, ignoring
// letter case.
bool MatchesOrigin(std::string_view origin, std::string_view repository);

// One URL path segment: every byte but letters, digits and "-._~"
// percent-encoded.
std::string EscapeSegment(std::string_view segment);

}  // namespace vorn::githubsecrets
