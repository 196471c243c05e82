// Relay tokens: the short-lived bearer tokens every relay request carries.
//
// The console issues them in exchange for the secret in credentials.json:
// the machine's own credential (POST /api/runner/token) or, until a trade
// succeeds, the owner's console session token (GET /api/auth/token). A
// source keeps the last token and reuses it while it has more than 60 s to
// live. A 401 from the console means the machine's login was revoked
// (ErrLoginRevoked), the one failure on which the runner stops for good.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vorn::tokens {

// "this machine's console login expired or was revoked (was it removed from
// the console?)". The sources and ExchangeSession return it restated with
// the way back, which names the console they asked: ": run `vorn login
// --server <console>` again".
const base::Error& ErrLoginRevoked();
// "the console cannot issue a runner credential"
const base::Error& ErrConsoleCannotIssue();

class Source {
 public:
  virtual ~Source() = default;
  // A relay token with more than 60 s to live, fetched when needed.
  virtual base::Result<std::string> Token(const base::Context& ctx) = 0;
};

using FetchFunc = std::function<base::Result<std::string>(const base::Context& ctx)>;

// A source that calls fetch when it holds no token that outlives now + 60 s.
// The lock is held across the fetch, so callers that arrive meanwhile wait
// and then share the fresh token. clock must outlive the source.
std::shared_ptr<Source> NewCachingSource(FetchFunc fetch, const base::Clock& clock = base::SystemClock());

// Tokens bought with a console session token (GET /api/auth/token).
std::shared_ptr<Source> NewSessionSource(std::string_view server_url, std::string session_token,
                                         const base::Clock& clock = base::SystemClock());
// Tokens bought with the machine credential (POST /api/runner/token).
std::shared_ptr<Source> NewRunnerSource(std::string_view server_url, std::string runner_credential,
                                        const base::Clock& clock = base::SystemClock());

// The "exp" claim of a JSON Web Token (never verified), or the zero time when
// it cannot be read.
base::Time ExpiryOf(std::string_view token);

// Trades a console session token for a machine credential (POST
// /api/runner/credential with {"runner_id"}). 401 gives ErrLoginRevoked, 404
// and 405 ErrConsoleCannotIssue.
base::Result<std::string> ExchangeSession(const base::Context& ctx, std::string_view server_url,
                                          std::string_view session_token, std::string_view runner_id);

}  // namespace vorn::tokens
