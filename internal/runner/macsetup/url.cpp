/*
 * Splits an absolute address into its raw parts and joins them again, and converts form-encoded
 * query strings to and from a sorted map. ParseURL cuts from both ends: the fragment goes first,
 * then the scheme, the query and the host, and what is left is the path. The parts stay escaped,
 * so the query has to go through ParseQuery to be decoded. ParseURL refuses bad text as a whole,
 * while ParseQuery drops just the pair it cannot read.
 */
#include "internal/runner/macsetup/url.h"

#include <cctype>

namespace vorn::macsetup {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Characters a host (name, IPv6 literal in brackets, or port) may hold.
bool HostChar(char c) {
  // Without the cast, a byte from 0x80 up would be negative where char is signed and would be
  // refused.
  return IsAlpha(c) || IsDigit(c) || static_cast<unsigned char>(c) >= 0x80 ||
         std::string_view("-._~!$&'()*+,;=:[]%").find(c) != std::string_view::npos;
}

// An empty host passes, and so does an empty port as in "host:", since neither has a character to
// refuse.
bool ValidHost(std::string_view host) {
  for (char c : host)
    if (!HostChar(c)) return false;
  // A port after the last ":" outside brackets is digits only.
  const size_t colon = host.rfind(':');
  const size_t bracket = host.rfind(']');
  // In "[::1]" the last colon stands before the bracket, so it starts no port; in "[::1]:80" it
  // stands after it and "80" is checked.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    for (char c : host.substr(colon + 1))
      if (!IsDigit(c)) return false;
  }
  return true;
}

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both hex digits must exist: "%4" at the end of the text fails here, before s[i + 2] could
      // read past it.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F" this is 2 * 16 + 15 = 47, the "/" character.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (IsAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // A negative char would give a negative index into kHex, hence the unsigned copy; byte 0xC3
      // becomes "%C3".
      const auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace

std::string URL::Hostname() const {
  // An IPv6 literal has colons of its own, so the closing bracket ends it: "[::1]:80" gives "::1".
  if (host.starts_with('[')) {
    const size_t end = host.find(']');
    return end == std::string::npos ? host.substr(1) : host.substr(1, end - 1);
  }
  return host.substr(0, host.find(':'));
}

std::string URL::String() const {
  std::string out = scheme + "://" + host + path;
  // The flag decides, not the string, so an address ending in a bare "?" keeps it.
  if (has_query) out += "?" + query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

std::optional<URL> ParseURL(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  URL u;
  // The fragment goes first because it may itself hold ":", "?" or "/", which the later searches
  // would take for separators.
  if (const size_t hash = text.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  const size_t colon = text.find(':');
  // Finding a colon also proves that text[0] exists.
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(text[0])) return std::nullopt;
  for (char c : text.substr(0, colon)) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  text = text.substr(colon + 1);
  // Cut before the host is looked for, so that "/" or "@" inside the query cannot move the host's
  // end.
  if (const size_t q = text.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = text.substr(q + 1);
    text = text.substr(0, q);
  }
  if (text.starts_with("//")) {
    text = text.substr(2);
    const size_t slash = text.find('/');
    u.host = text.substr(0, slash);
    // User information is dropped: "user:pw@host" keeps "host", and String() will not give the
    // rest back.
    if (const size_t at = u.host.rfind('@'); at != std::string::npos) u.host = u.host.substr(at + 1);
    if (!ValidHost(u.host)) return std::nullopt;
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  }
  u.path = text;
  return u;
}

Query ParseQuery(std::string_view query) {
  Query out;
  // "a=1&a=2&b" gives a the values "1" and "2", and b one empty value.
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto name = Unescape(pair.substr(0, eq));
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) continue;
    out[*name].push_back(*value);
  }
  return out;
}

std::string EncodeQuery(const Query& query) {
  std::string out;
  for (const auto& [name, values] : query) {
    // A name with an empty list of values writes nothing.
    for (const std::string& value : values) {
      if (!out.empty()) out += '&';
      out += Escape(name) + "=" + Escape(value);
    }
  }
  return out;
}

}  // namespace vorn::macsetup
