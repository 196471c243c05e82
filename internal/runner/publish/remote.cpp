/*
 * Turns the text of a git remote into a Host, and then answers questions from that host's kind.
 * ParseRemote tries ParseURL first and the short ssh pattern second, trims the path down to a slug
 * and picks the kind from the lowercased domain. NewRequestURL and DefaultForges branch on that
 * kind, so a new host family has to be added in all three places. Explained stands apart and puts
 * a forge's failures into the forge's own words. Nothing is kept between calls except the compiled
 * patterns.
 */
#include "internal/runner/publish/remote.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>

#include "internal/base/regex.h"
#include "internal/base/strings.h"
#include "internal/runner/publish/github.h"

namespace vorn::publish {
namespace {

struct Parsed {
  std::string domain;
  std::string path;
};

// A URL with a scheme and an authority ("scheme://[user@]host[:port]/path"):
// its host without the port and its path. nullopt for anything else, which
// then gets the short ssh form's reading.
std::optional<Parsed> ParseURL(std::string_view text) {
  static const base::Regex kScheme = base::Regex::MustCompile(R"(^[A-Za-z][A-Za-z0-9+.\-]*://)");
  auto scheme = kScheme.FindFirst(text);
  if (!scheme) return std::nullopt;
  std::string_view rest = text.substr((*scheme)[0].size());
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  path = path.substr(0, path.find_first_of("?#"));
  // The user part has to go before the port is looked for, or the colon in "user:word@host" would
  // be taken for the port's.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // A bracketed IPv6 address has colons of its own, so the closing bracket ends the host:
  // "[::1]:22" gives "::1".
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    host = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  return Parsed{std::string(host), std::string(path)};
}

// Form encoding of one key or value: unreserved characters kept, a blank
// as "+", everything else as %XX.
std::string FormEscape(std::string_view s) {
  std::string out;
  // Bytes of UTF-8 text can be negative as plain char, which std::isalnum does not accept.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// key=value pairs joined by "&", keys sorted.
std::string FormEncode(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += FormEscape(k) + "=" + FormEscape(v);
  }
  return out;
}

}  // namespace

std::optional<Host> ParseRemote(std::string_view text) {
  static const base::Regex kShort = base::Regex::MustCompile(R"(^(?:[^@/]+@)?([^:/]+):(.+)$)");
  text = base::TrimSpace(text);
  Parsed p;
  if (auto url = ParseURL(text)) {
    p = *url;
  } else if (auto m = kShort.FindFirst(text)) {
    p = {(*m)[1], (*m)[2]};
  } else {
    return std::nullopt;
  }
  std::string_view path = p.path;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  // Slashes are stripped before the suffix, so "owner/app.git/" still ends up as "owner/app".
  if (path.ends_with(".git")) path.remove_suffix(4);
  if (p.domain.empty() || path.find('/') == std::string_view::npos) return std::nullopt;

  Host h;
  h.domain = base::AsciiLower(p.domain);
  h.slug = std::string(path);
  // GitHub and Bitbucket need the exact domain, while "gitlab" may stand anywhere in it:
  // gitlab.example.org is kGitLab, but github.example.com is kOtherHost.
  if (h.domain == kGitHubDomain) {
    h.kind = kGitHub;
  } else if (h.domain == kBitbucketDomain) {
    h.kind = kBitbucket;
  } else if (h.domain.find("gitlab") != std::string::npos) {
    h.kind = kGitLab;
  } else {
    h.kind = kOtherHost;
  }
  return h;
}

std::string NewRequestURL(const HostKind& kind, const std::string& domain, const std::string& slug,
                          const std::string& base, const std::string& branch) {
  if (kind == kGitHub) return fmt::format("https://{}/{}/compare/{}...{}?expand=1", domain, slug, base, branch);
  if (kind == kGitLab) {
    return fmt::format("https://{}/{}/-/merge_requests/new?{}", domain, slug,
                       FormEncode({{"merge_request[source_branch]", branch}, {"merge_request[target_branch]", base}}));
  }
  if (kind == kBitbucket) {
    return fmt::format("https://{}/{}/pull-requests/new?{}", domain, slug,
                       FormEncode({{"dest", base}, {"source", branch}}));
  }
  return "";
}

std::shared_ptr<const Forge> DefaultForges(const Host& host) {
  if (host.kind == kGitHub) return std::make_shared<GitHub>();
  return nullptr;
}

base::Error UnsupportedHost(const Host& host, const std::string& action) {
  return base::Errorf("{} is not available for {} yet; use {} for this {}", action, host.Name(), host.Name(),
                      host.RequestNoun());
}

base::Status Explained(const Forge& forge, const base::Status& status) {
  if (status) return status;
  // This test must come before the rewording, since the new error below is built from a sentence
  // alone.
  if (base::Is(status.error(), ErrNoPullRequest())) return status;
  return base::Fail(base::Error(forge.Explain(status.error().Message())));
}

}  // namespace vorn::publish
