#include "internal/workers/cursor/credentials.h"

#include <cstdlib>
#include <filesystem>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/record.h"
#include "internal/base/strings.h"
#include "internal/workers/failure.h"

namespace vorn::cursor {
namespace {

struct TokenClaims {
  std::string sub;
  int64_t exp = 0;
};
VORN_RECORD(TokenClaims, ALWAYS(sub), ALWAYS(exp));

base::Error NeedsLogin(std::string text) { return workers::NeedsLogin(base::Error(std::move(text))); }

base::Result<std::string> KeychainAccessToken(const base::Context& ctx, const std::string& security) {
  base::ProcessSpec spec;
  spec.argv = {security, "find-generic-password", "-s", "cursor-access-token", "-a", "cursor-user", "-w"};
  spec.timeout = kKeychainLimit;
  spec.kill_grace = base::Duration::zero();
  auto r = base::RunProcess(ctx, spec);
  if (!r || !r->Success()) {
    return base::Failf(
        "could not read Cursor's login from the Keychain; run `cursor-agent login`, then allow access when macOS asks");
  }
  std::string token(base::TrimSpace(r->stdout_data));
  if (token.empty()) return base::Fail(NeedsLogin("Cursor is not logged in; run `cursor-agent login`"));
  return token;
}

const base::Error& BadForm() {
  static const base::Error e("Cursor's login is not in the expected form; run `cursor-agent login`");
  return e;
}

}  // namespace

CredentialStore ParseCredentialStore(std::optional<std::string_view> value) {
  if (value == "memory") return CredentialStore::kMemory;
  if (value == "file") return CredentialStore::kFile;
  return CredentialStore::kKeychain;
}

LoginPlaces LoginPlaces::FromEnvironment() {
  LoginPlaces places;
  const char* store = std::getenv(std::string(kCredentialStoreEnv).c_str());
  places.store = ParseCredentialStore(store != nullptr ? std::optional<std::string_view>(store) : std::nullopt);
  const char* home = std::getenv("HOME");
  places.home = home != nullptr ? home : "";
  return places;
}

std::string AuthFile(const std::string& home) {
  return (std::filesystem::path(home) / ".cursor" / "auth.json").string();
}

base::Result<std::string> AccessToken(const base::Context& ctx, const LoginPlaces& places) {
  switch (places.store) {
    case CredentialStore::kMemory:
      return base::Failf("Cursor uses in-memory credentials; plan usage is unavailable outside the CLI");
    case CredentialStore::kKeychain:
      return KeychainAccessToken(ctx, places.security);
    case CredentialStore::kFile:
      break;
  }
  if (places.home.empty()) return base::Failf("could not locate Cursor's login folder");
  return ReadAccessToken(ctx, AuthFile(places.home));
}

base::Result<std::string> ReadAccessToken(const base::Context& ctx, const std::string& path) {
  VORN_RETURN_IF_ERROR(ctx.Err());
  auto data = base::ReadFile(path);
  if (!data) {
    if (base::IsNotExist(data.error())) {
      return base::Fail(NeedsLogin("Cursor login not found; sign in with `cursor-agent login`"));
    }
    return base::Failf("could not read Cursor's auth.json; check its file permissions");
  }
  auto parsed = base::ParseJSON(*data);
  if (!parsed || !parsed->IsObject()) {
    return base::Failf("Cursor's auth.json is invalid; sign in again with `cursor-agent login`");
  }
  const base::JsonValue* token = parsed->Find("accessToken");
  std::string_view text = token != nullptr && token->IsString() ? base::TrimSpace(token->AsString()) : "";
  if (text.empty()) {
    return base::Fail(NeedsLogin("Cursor has no account login for plan usage; sign in with `cursor-agent login`"));
  }
  return std::string(text);
}

base::Result<std::string> SessionCookie(const std::string& token, const base::Time& now) {
  const size_t first = token.find('.');
  const size_t second = first == std::string::npos ? first : token.find('.', first + 1);
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) return base::Fail(BadForm());
  std::string_view payload = std::string_view(token).substr(first + 1, second - first - 1);
  while (payload.ends_with('=')) payload.remove_suffix(1);
  auto json = base::Base64Decode(payload, base::kRawURLBase64);
  if (!json) return base::Fail(BadForm());
  auto claims = base::FromJSON<TokenClaims>(*json);
  if (!claims || claims->sub.empty()) return base::Failf("Cursor's login has no user; run `cursor-agent login`");
  if (claims->exp > 0 && claims->exp <= now.unix_sec) return base::Fail(NeedsLogin("Cursor login expired"));
  const size_t bar = claims->sub.rfind('|');
  const std::string user = bar == std::string::npos ? claims->sub : claims->sub.substr(bar + 1);
  return user + "%3A%3A" + token;
}

}  // namespace vorn::cursor
