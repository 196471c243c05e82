#include "internal/plugins/text.h"

namespace vorn::plugins {
namespace {

bool IsSpaceRune(unsigned cp) {
  return cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Decodes the well-formed UTF-8 sequence of n bytes at p (n from 1 to 3; the
// white-space code points are all below U+10000), or returns a non-space value.
unsigned Decode(const unsigned char* p, size_t n) {
  if (n == 1) return p[0] < 0x80 ? p[0] : 0xFFFD;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0xFFFD;
  }
  if (n == 2 && (p[0] & 0xE0) == 0xC0) return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
  if (n == 3 && (p[0] & 0xF0) == 0xE0) {
    return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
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
    if (IsSpaceRune(Decode(p + s.size() - n, n))) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::string JoinValues(std::span<const std::string_view> values, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += sep;
    out += values[i];
  }
  return out;
}

}  // namespace vorn::plugins
