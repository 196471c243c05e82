/*
 * Turns the relay's address into an HTTP base URL and escapes identifiers for paths under it. The
 * address is first split by a strict parser, then its scheme is mapped, and plain HTTP is accepted
 * only when the parsed host is a loopback one. The functions keep no state, and the caller
 * supplies the wording of both failures.
 */
#include "internal/runner/relayhttp/relayhttp.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>

namespace vorn::relayhttp {
namespace {

struct URL {
  std::string scheme;  // lower case
  std::string host;    // without brackets or port
  std::string rest;    // what follows the scheme's "://": authority and path
};

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// An absolute URL with a host and nothing beyond a path: no user information,
// query or fragment, no blanks or control characters, a numeric port.
std::optional<URL> ParseURL(std::string_view text) {
  // char may be signed; without the cast, bytes from 0x80 up would compare as negative and be
  // refused as control characters.
  if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  URL url;
  for (size_t i = 0; i < sep; ++i) {
    if (!IsSchemeChar(text[i], i == 0)) return std::nullopt;
    url.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
  }
  url.rest = std::string(text.substr(sep + 3));
  if (url.rest.find_first_of("?#@") != std::string::npos) return std::nullopt;
  // Without a slash find gives npos, and substr then takes the whole rest.
  std::string_view authority = std::string_view(url.rest).substr(0, url.rest.find('/'));
  std::string_view port;
  // Brackets come first because an IPv6 literal contains colons itself: "[::1]:9000" gives host
  // "::1" and port "9000".
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else {
    const size_t colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (url.host.empty()) return std::nullopt;
  // An absent port is an empty view and passes.
  if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return url;
}

}  // namespace

bool IsLoopback(std::string_view host) {
  if (host == "localhost") return true;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4 loopback address written in its IPv6 form.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

base::Result<std::string> HTTPBase(std::string_view relay_url, const Messages& messages) {
  auto url = ParseURL(relay_url);
  if (!url) return base::Fail(base::Error(std::string(messages.invalid)));
  // Mapping comes before the check, so ws to a remote host is refused just as http is.
  if (url->scheme == "wss") url->scheme = "https";
  if (url->scheme == "ws") url->scheme = "http";
  const bool allowed = url->scheme == "https" || (url->scheme == "http" && IsLoopback(url->host));
  if (!allowed) return base::Fail(base::Error(std::string(messages.insecure)));
  std::string base = url->scheme + "://" + url->rest;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::string PathSegment(std::string_view text) {
  // A dot is plain in "job.x" but escaped when the text has nothing else, since a ".." segment
  // would climb one level in the path.
  const bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '~' || (c == '.' && !only_dots);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace vorn::relayhttp
