/*
 * Turns arbitrary bytes into a double-quoted, printable string. GoQuote takes one rune at a time
 * off the front of its input with DecodeRune; the pair U+FFFD and 1 marks a byte that is not valid
 * UTF-8, which GoQuote writes as hex itself. Valid runes go to AppendEscapedRune, which picks a
 * backslash, the rune re-encoded by AppendRune, a short control escape or a hex escape. Nothing is
 * kept between calls.
 */
#include "internal/base/quote.h"

#include <utility>

namespace vorn::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the lowest digits nibbles of v, highest first: 0x1b with 2 digits gives '1' at shift 4,
// then 'b' at shift 0. Higher bits are dropped.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}


void AppendEscapedRune(std::string& out, char32_t r) {
  // Tested before IsPrintRune, since both characters are printable and would otherwise go out
  // bare.
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrintRune(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

}  // namespace

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  constexpr std::pair<char32_t, size_t> kInvalid{0xFFFD, 1};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The bounds test comes first, so a truncated sequence is invalid rather than read past the end.
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  // 0xC0 and 0xC1 could only begin overlong forms, so starting at 0xC2 makes a minimum check
  // needless here.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return kInvalid;
    return {static_cast<char32_t>(((c & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return kInvalid;
    char32_t r = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // E0 80 80 yields 0, which is overlong, and ED A0 80 yields the surrogate 0xD800.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return kInvalid;
    return {r, 3};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kInvalid;
    char32_t r = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    // F4 90 80 80 yields 0x110000, one past the last code point.
    if (r < 0x10000 || r > 0x10FFFF) return kInvalid;
    return {r, 4};
  }
  return kInvalid;
}

std::string GoQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto [r, width] = DecodeRune(s);
    if (width == 1 && r == 0xFFFD) {
      // A byte outside valid UTF-8 (a real U+FFFD is three bytes long).
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendEscapedRune(out, r);
    }
    // width is at least 1, so the loop ends; after a bad byte, decoding resumes at the very next
    // one.
    s.remove_prefix(width);
  }
  out += '"';
  return out;
}

// For example, U+20AC takes the three-byte branch and becomes E2 82 AC.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace vorn::base
