// Fetches project secrets from the relay when a run needs them.
//
// Secrets live in the console; the relay hands them to the machine over
// HTTPS for one job, for one project's watchdog, or for one publication to
// GitHub. On a paired machine every value arrives sealed for its project and
// name and is opened here; every name and value is checked before it is
// handed on. Nothing is cached: each call fetches again.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/chatcrypto/key.h"
#include "internal/projectsecrets/secrets.h"
#include "internal/protocol/frames.h"
#include "internal/runner/tokens/tokens.h"

namespace vorn::secretsclient {

// The most of each answer that is read.
inline constexpr size_t kMaxSecretsAnswer = 4'919'296;
inline constexpr size_t kMaxPublicationAnswer = 106'496;
inline constexpr size_t kMaxSecrets = 50;

// The project of a job, from the job journal.
using RepoForJob = std::function<base::Result<std::string>(std::string_view job_id)>;

// A plain value without state; calls from several tasks run independently.
struct Client {
  std::string relay_url;
  std::shared_ptr<tokens::Source> tokens;
  chatcrypto::KeyRef chat_key;  // present on a paired machine
  RepoForJob repo_for_job;      // needed on a paired machine only

  // The secrets of a job: GET /runner/jobs/<job>/secrets.
  base::Result<projectsecrets::Values> Resolve(const base::Context& ctx, std::string_view job_id) const;
  // The secrets of a project's watchdog: GET
  // /runner/projects/<project>/watchdog-secrets.
  base::Result<projectsecrets::Values> ResolveWatchdog(const base::Context& ctx, std::string_view project) const;
  // The value of a publication to GitHub: GET /runner/secret-publications/<task>.
  // Used by machines that are not paired; the value is taken as it arrives.
  base::Result<protocol::GitHubSecretValue> ResolvePublication(const base::Context& ctx,
                                                               std::string_view task_id) const;

 private:
  base::Result<projectsecrets::Values> ResolvePath(const base::Context& ctx, const std::string& path,
                                                   std::string_view project) const;
  // The body of a 200 answer, at most limit bytes of it.
  base::Result<std::string> Fetch(const base::Context& ctx, size_t limit, const std::string& path) const;
};

}  // namespace vorn::secretsclient
