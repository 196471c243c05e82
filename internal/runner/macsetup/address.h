// Console addresses: what the owner types, the link code a console link
// carries, the short form shown in sentences, the approval page, and the
// console a download came from. All pure.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace vorn::macsetup {

// The service's own console, used when nothing else names one.
inline constexpr std::string_view kDefaultConsoleURL = "https://console.vorn.dev";

// GitHub's web host and the host its release downloads come from; a
// download from either (or a subdomain) names no console.
inline constexpr std::string_view kGitHubWebHost = "github.com";
inline constexpr std::string_view kGitHubDownloadHost = "githubusercontent.com";

// Normalises a typed console address: trimmed, fragment and query cut off,
// "https://" added when no scheme is given, trailing "/" removed. The error
// text is meant for the owner as it is.
base::Result<std::string> ConsoleURL(std::string_view text);

// Splits "<address>#link=<code>" into the address part and the link code
// (16 to 200 of A-Z a-z 0-9 _ -); the code is empty when there is none.
std::pair<std::string, std::string> SplitLink(std::string_view text);

// The short address: host (with port) and path without trailing "/"; an
// address that does not parse or has no host is returned unchanged.
std::string Host(std::string_view address);

// The address with its query's "via" set to "mac-app", parameters sorted by
// name; an empty or unparsable address is returned unchanged.
std::string ApprovalPage(std::string_view address);

// The console origin of the first http(s) address in list that is not
// GitHub's: scheme and host, plus the path before "/downloads/" when there is
// one. Empty when none qualifies.
std::string ConsoleFromDownload(const std::vector<std::string>& list);

// The event identifier (the fourth ";"-separated field, a 36-character
// UUID) of a quarantine attribute value, else empty.
std::string QuarantineEvent(std::string_view value);

}  // namespace vorn::macsetup
