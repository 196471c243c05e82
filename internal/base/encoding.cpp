/*
 * Converts bytes to base32, base64 and hex text and back. One Encode and one Decode serve both
 * base32 and base64: the public functions pick a Scheme, and bits are shifted through an
 * accumulator that emits a character or byte once enough have gathered. Hex maps two characters to
 * each byte, so it has its own simpler loops. Bad input yields an Error and no partial output.
 */
#include "internal/base/encoding.h"

#include <array>
#include <cstdint>

namespace vorn::base {
namespace {

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kBase64Std = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// A radix-2^bits encoding that groups `block` characters per quantum.
struct Scheme {
  // A character's position is its digit value, so this must hold exactly 2^bits characters.
  std::string_view alphabet;
  int bits;   // 5 or 6
  int block;  // characters per padded quantum: 8 or 4
  std::string_view name;
  // Whether a final quantum may hold this many data characters.
  bool ValidTail(size_t n) const {
    // A valid tail leaves fewer spare bits than one character holds. In base32, 2 characters give
    // 10 bits, one byte and 2 spare; 3 give 15, one byte and 7 spare, so no encoder writes them.
    if (n == 0) return true;
    if (bits == 6) return n == 2 || n == 3;
    return n == 2 || n == 4 || n == 5 || n == 7;
  }
};

std::string Encode(const Scheme& sc, std::string_view data, bool padded) {
  std::string out;
  out.reserve((data.size() * 8 + sc.bits - 1) / sc.bits + sc.block);
  uint32_t acc = 0;
  int nbits = 0;
  for (unsigned char c : data) {
    // Old bits may shift off the top: at most 13 are pending, and the mask below drops the rest.
    acc = (acc << 8) | c;
    nbits += 8;
    while (nbits >= sc.bits) {
      nbits -= sc.bits;
      out += sc.alphabet[(acc >> nbits) & ((1u << sc.bits) - 1)];
    }
  }
  // Fills the last character with zero bits on the right. "f" is 01100110: 01100 gives M, then 110
  // becomes 11000, which gives Y.
  if (nbits > 0) out += sc.alphabet[(acc << (sc.bits - nbits)) & ((1u << sc.bits) - 1)];
  if (padded) {
    while (out.size() % sc.block != 0) out += '=';
  }
  return out;
}

std::unexpected<Error> Illegal(const Scheme& sc, size_t at) {
  return Failf("illegal {} data at input byte {}", sc.name, at);
}

Result<std::string> Decode(const Scheme& sc, std::string_view text, bool padded) {
  std::array<int8_t, 256> value;
  value.fill(-1);
  for (size_t i = 0; i < sc.alphabet.size(); ++i) value[static_cast<unsigned char>(sc.alphabet[i])] = static_cast<int8_t>(i);

  std::string out;
  out.reserve(text.size() * sc.bits / 8);
  uint32_t acc = 0;
  int nbits = 0;
  size_t data_chars = 0;  // characters of the alphabet seen
  size_t pad_chars = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Skipped line breaks still count in reported offsets, since i is the raw position.
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (!padded) return Illegal(sc, i);
      ++pad_chars;
      continue;
    }
    if (pad_chars > 0 || value[c] < 0) return Illegal(sc, i);
    acc = (acc << sc.bits) | static_cast<uint32_t>(value[c]);
    nbits += sc.bits;
    ++data_chars;
    // One test is enough: at most 7 bits were pending and 6 are added, which is less than two
    // bytes.
    if (nbits >= 8) {
      nbits -= 8;
      out += static_cast<char>((acc >> nbits) & 0xFF);
    }
  }
  size_t tail = data_chars % sc.block;
  if (!sc.ValidTail(tail)) return Illegal(sc, text.size());
  if (padded) {
    // "MY" has a tail of 2, so base32 wants 6 padding characters.
    size_t want = tail == 0 ? 0 : sc.block - tail;
    if (pad_chars != want) return Illegal(sc, text.size());
  }
  return out;
}

constexpr Scheme kBase32{kBase32Alphabet, 5, 8, "base32"};
constexpr Scheme kBase64StdScheme{kBase64Std, 6, 4, "base64"};
constexpr Scheme kBase64URLScheme{kBase64URL, 6, 4, "base64"};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Base32Encode(std::string_view data, bool padded) { return Encode(kBase32, data, padded); }

Result<std::string> Base32Decode(std::string_view text, bool padded) { return Decode(kBase32, text, padded); }

std::string Base64Encode(std::string_view data, Base64Form form) {
  return Encode(form.url ? kBase64URLScheme : kBase64StdScheme, data, form.padded);
}

Result<std::string> Base64Decode(std::string_view text, Base64Form form) {
  return Decode(form.url ? kBase64URLScheme : kBase64StdScheme, text, form.padded);
}

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // With a signed char, bytes from 0x80 up would give a negative index.
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0) return Failf("hex: invalid byte at input byte {}", i);
    if (lo < 0) return Failf("hex: invalid byte at input byte {}", i + 1);
    out += static_cast<char>((hi << 4) | lo);
  }
  // Checked after the pairs, so an earlier bad character is reported before the odd length.
  if (text.size() % 2 != 0) {
    if (HexValue(text.back()) < 0) return Failf("hex: invalid byte at input byte {}", text.size() - 1);
    return Failf("hex: odd length hex string");
  }
  return out;
}

}  // namespace vorn::base
