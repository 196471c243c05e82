/*
 * Trims, splits and rewrites text byte by byte, with just enough UTF-8 decoding to recognise white
 * space beyond ASCII. TrimSpace strips one code point at a time from either end until neither
 * helper finds one, and FirstLine builds on it. TrimSpace, FirstLine and SplitNul return views
 * into their argument, so the caller must keep that text alive.
 */
#include "internal/base/strings.h"

namespace vorn::base {
namespace {

// Decodes the well-formed UTF-8 sequence of n bytes at p (n from 1 to 3; the
// white-space code points are all below U+10000), or returns a non-space value.
char32_t Decode(const unsigned char* p, size_t n) {
  // 0xFFFD is not white space to IsSpaceRune, so a stray or malformed byte stops the trimming and
  // stays in the text.
  if (n == 1) return p[0] < 0x80 ? p[0] : 0xFFFD;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0xFFFD;
  }
  if (n == 2 && (p[0] & 0xE0) == 0xC0) {
    // C2 A0 gives (2 << 6) | 0x20 = 0xA0, a no-break space. C0 A0 would come to 0x20, a plain
    // space, which the check below refuses.
    char32_t r = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    return r < 0x80 ? 0xFFFD : r;  // overlong forms are not white space
  }
  if (n == 3 && (p[0] & 0xF0) == 0xE0) {
    char32_t r = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    return r < 0x800 ? 0xFFFD : r;
  }
  return 0xFFFD;
}

// Length of the white-space code point starting s, or 0.
size_t LeadingSpace(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (IsSpaceRune(Decode(p, n))) return n;
  }
  return 0;
}

// Length of the white-space code point ending s, or 0.
size_t TrailingSpace(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    // Reads the last n bytes as one sequence: for E3 80 80, lengths 1 and 2 fail on the lead byte
    // and length 3 gives U+3000.
    if (IsSpaceRune(Decode(p + s.size() - n, n))) return n;
  }
  return 0;
}

}  // namespace

bool IsSpaceRune(char32_t r) {
  return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::string_view FirstLine(std::string_view s) {
  s = TrimSpace(s);
  // Without a newline, find gives npos and substr takes everything. The second trim drops a "\r"
  // or blanks left before the newline.
  return TrimSpace(s.substr(0, s.find('\n')));
}

std::string TrimTrailingSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

std::vector<std::string_view> SplitNul(std::string_view s) {
  std::vector<std::string_view> out;
  // Testing for empty first keeps a trailing NUL from adding a field: "a\0" gives one, while
  // "a\0\0b" gives "a", "" and "b".
  while (!s.empty()) {
    auto nul = s.find('\0');
    out.push_back(s.substr(0, nul));
    if (nul == std::string_view::npos) break;
    s.remove_prefix(nul + 1);
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // A fixed range instead of tolower keeps the result independent of the locale and leaves the
    // bytes of UTF-8 sequences alone.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) i++;
    const size_t start = i;
    while (i < s.size() && !space(s[i])) i++;
    // After trailing white space start is already at the end, and without this test an empty field
    // would be added.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

std::string EscapeDots(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace vorn::base
