// The Cursor agent's login, read where the agent keeps it (the login
// Keychain, its auth.json file, or only its own memory), and the session
// cookie the vendor's web usage endpoint takes.
//
// The access token is a secret: it is read afresh for each use, never
// stored, and never part of an error text or a log line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vorn::cursor {

// The environment variable naming the agent's credential store.
inline constexpr std::string_view kCredentialStoreEnv = "AGENT_CLI_CREDENTIAL_STORE";
// How long reading the Keychain may take.
inline constexpr auto kKeychainLimit = std::chrono::seconds(30);

enum class CredentialStore { kKeychain, kFile, kMemory };

// "memory" and "file" as they are; anything else, unset included, is the
// Keychain.
CredentialStore ParseCredentialStore(std::optional<std::string_view> value);

// Where to look for the login.
struct LoginPlaces {
  CredentialStore store = CredentialStore::kKeychain;
  // The home folder; "" when it cannot be found.
  std::string home;
  // The Keychain's command-line tool.
  std::string security = "/usr/bin/security";

  // The store named by AGENT_CLI_CREDENTIAL_STORE and the home folder of
  // HOME, as this process sees them now.
  static LoginPlaces FromEnvironment();
};

// <home>/.cursor/auth.json.
std::string AuthFile(const std::string& home);

// The signed-in user's access token from the store places name. Errors
// that only a fresh sign-in cures match workers::ErrNeedsLogin.
base::Result<std::string> AccessToken(const base::Context& ctx, const LoginPlaces& places);

// The accessToken member of an auth.json file, trimmed.
base::Result<std::string> ReadAccessToken(const base::Context& ctx, const std::string& path);

// The value of the web session cookie for token: the user id (the part of
// the token's subject after its last "|"), "%3A%3A" and the token. Fails
// when the token is not a three-part JSON Web Token with a subject, and
// asks for a sign-in when it expired at or before now.
base::Result<std::string> SessionCookie(const std::string& token, const base::Time& now);

}  // namespace vorn::cursor
