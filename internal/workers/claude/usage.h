// Plan usage of a Claude Code login: the stored OAuth login, the vendor's
// usage answer, and the program version named in the request.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/workers/turn.h"

namespace vorn::claude {

// The installed program's version as usage requests name it: the first word
// of "<program> --version", probed once, on the first request; "2.1.0" when
// that probe failed or printed nothing. Safe from any number of tasks.
class ProgramVersion {
 public:
  std::string Get(const base::Context& ctx, const std::string& program);

 private:
  std::once_flag once_;
  std::string text_ = "2.1.0";  // written once under once_
};

// The version probed for this process.
ProgramVersion& ProcessVersion();

// The access token of a stored login (the JSON of .credentials.json or of
// the Keychain item) at now_ms (milliseconds since the Unix epoch). A login
// that is missing or unreadable, or expired without a refresh token, is a
// needs-login error; an expired one with a refresh token is a plain error,
// since the program renews it itself on its next run.
base::Result<std::string> TokenFromCredentials(std::string_view login, int64_t now_ms);

// The Keychain service holding an account's login: "Claude Code-credentials"
// for the default account, followed by "-" and the first 8 hexadecimal
// digits of the SHA-256 of the folder's path for an extra one.
std::string KeychainService(std::string_view account_dir, bool extra);

// The limit windows of a usage answer, in the order 5h, Weekly, Opus weekly,
// Sonnet weekly; the plan is always empty. Fails when the body is not a JSON
// object or names no window that applies.
base::Result<workers::Usage> ParseUsage(std::string_view body);

}  // namespace vorn::claude
