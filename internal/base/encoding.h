// Binary-to-text encodings: base32 and base64 (RFC 4648) and hex.
//
// Byte strings are carried in std::string / std::string_view. Decoders skip
// '\r' and '\n' in base32 and base64 input (as text wrapped at a line length
// is common) and reject everything else that is not of the form: a character
// outside the alphabet, misplaced or missing padding, or a length no encoder
// could produce. Unused low bits in the last character are not checked.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vorn::base {

// Base32 with the RFC 4648 alphabet A-Z2-7; upper case only on input.
// Ten bytes encode to sixteen characters.
std::string Base32Encode(std::string_view data, bool padded = true);
Result<std::string> Base32Decode(std::string_view text, bool padded = true);

// Which base64 alphabet (standard "+/" or URL-safe "-_") and whether "="
// padding is written and required.
struct Base64Form {
  bool url = false;
  bool padded = true;
};
inline constexpr Base64Form kStdBase64{false, true};
inline constexpr Base64Form kURLBase64{true, true};
inline constexpr Base64Form kRawStdBase64{false, false};
inline constexpr Base64Form kRawURLBase64{true, false};

std::string Base64Encode(std::string_view data, Base64Form form = kStdBase64);
Result<std::string> Base64Decode(std::string_view text, Base64Form form = kStdBase64);

// Lower-case hex; decoding accepts either case and needs an even length.
std::string HexEncode(std::string_view data);
Result<std::string> HexDecode(std::string_view text);

}  // namespace vorn::base
