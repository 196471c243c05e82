/*
 * Turns typed or received addresses into the forms the set-up needs, and pulls a link code or an
 * event identifier out of longer texts. ConsoleURL and SplitLink cut the text by hand, while Host,
 * ApprovalPage and ConsoleFromDownload work on a parsed URL. Input that does not fit gives an
 * error from ConsoleURL, and the unchanged text or an empty string from the others. No state is
 * shared, so the functions can be called in any order.
 */
#include "internal/runner/macsetup/address.h"

#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/runner/macsetup/url.h"

namespace vorn::macsetup {
namespace {

// RE2's and Go's \s: the white space a pattern means by it.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string TrimSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// ^https?://[^\s/]+\.?[^\s]*$
bool LooksLikeAddress(std::string_view s) {
  std::string_view rest;
  if (s.starts_with("https://"))
    rest = s.substr(8);
  else if (s.starts_with("http://"))
    rest = s.substr(7);
  else
    return false;
  if (rest.empty() || rest[0] == '/' || IsSpace(rest[0])) return false;
  for (char c : rest)
    if (IsSpace(c)) return false;
  return true;
}

bool IsLinkCode(std::string_view s) {
  if (s.size() < 16 || s.size() > 200) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsGitHub(std::string_view host) {
  for (std::string_view gh : {kGitHubWebHost, kGitHubDownloadHost}) {
    // A longer host must have a "." right before the GitHub name: "api.github.com" matches,
    // "notgithub.com" does not. The size comparison comes first so that the index cannot fall
    // below zero.
    if (host == gh || (host.size() > gh.size() && host.ends_with(gh) && host[host.size() - gh.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

}  // namespace

base::Result<std::string> ConsoleURL(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  std::string_view s = trimmed.substr(0, trimmed.find('#'));
  s = s.substr(0, s.find('?'));
  std::string address(s);
  if (!address.empty() && address.find("://") == std::string::npos) address = "https://" + address;
  address = TrimSlashes(address);
  if (LooksLikeAddress(address)) return address;
  return base::Failf("{} is not a console address. It is what your browser shows when Vorn is open, like {}",
                     base::GoQuote(trimmed), Host(kDefaultConsoleURL));
}

std::pair<std::string, std::string> SplitLink(std::string_view text) {
  const size_t hash = text.find('#');
  if (hash == std::string_view::npos) return {std::string(text), ""};
  const std::string_view fragment = text.substr(hash + 1);
  std::string code;
  // The code must fill the whole fragment after "link=", so a second "#" or a further parameter
  // makes it invalid. The address part is returned even then.
  if (fragment.starts_with("link=") && IsLinkCode(fragment.substr(5))) code = fragment.substr(5);
  return {std::string(text.substr(0, hash)), code};
}

std::string Host(std::string_view address) {
  auto u = ParseURL(address);
  // "mailto:owner" has no host and comes back whole.
  if (!u || u->host.empty()) return std::string(address);
  return u->host + TrimSlashes(u->path);
}

std::string ApprovalPage(std::string_view address) {
  auto u = ParseURL(address);
  if (address.empty() || !u) return std::string(address);
  Query query = ParseQuery(u->query);
  // The assignment replaces every earlier value of "via", so two of them become one.
  query["via"] = {"mac-app"};
  u->query = EncodeQuery(query);
  // Needed for an address that came without a query, which now has one.
  u->has_query = true;
  return u->String();
}

std::string ConsoleFromDownload(const std::vector<std::string>& list) {
  for (const std::string& entry : list) {
    auto u = ParseURL(base::TrimSpace(entry));
    if (!u || (u->scheme != "https" && u->scheme != "http") || u->host.empty()) continue;
    if (IsGitHub(u->Hostname())) continue;
    std::string origin = u->scheme + "://" + u->host;
    // Cuts at the first "/downloads/": "/a//downloads/x/downloads/y" leaves "/a/", which is
    // trimmed to "/a". A path that begins with it adds nothing to the origin.
    if (const size_t at = u->path.find("/downloads/"); at != std::string::npos) {
      origin += TrimSlashes(u->path.substr(0, at));
    }
    return origin;
  }
  return "";
}

std::string QuarantineEvent(std::string_view value) {
  // Trimming comes first so that a newline at the end of the value does not count towards the 36
  // characters of the fourth field.
  std::string_view rest = base::TrimSpace(value);
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t semi = rest.find(';');
    parts.push_back(rest.substr(0, semi));
    if (semi == std::string_view::npos) break;
    rest = rest.substr(semi + 1);
  }
  // The number of fields is tested before parts[3] is read.
  if (parts.size() < 4 || parts[3].size() != 36) return "";
  // Only hex digits and "-" pass, so the result can hold no quote, blank or separator.
  for (char c : parts[3]) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    if (!ok) return "";
  }
  return std::string(parts[3]);
}

}  // namespace vorn::macsetup
