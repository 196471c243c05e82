// Quoting text for messages the way Go's %q (strconv.Quote) does.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace vorn::base {

// A double-quoted, escaped copy of s: printable runes kept as they are; `"`
// and `\` backslashed; \a \b \f \n \r \t \v for those controls; other bytes
// below U+0020 and DEL as \xNN; other non-printable runes as \uXXXX or
// \UXXXXXXXX; each byte that is not part of valid UTF-8 as \xNN.
std::string GoQuote(std::string_view s);

// Whether r is printable in the sense GoQuote uses: a letter, mark, number,
// punctuation or symbol, or the ASCII space.
bool IsPrintRune(char32_t r);

// Decodes the UTF-8 sequence at the start of s (which must not be empty).
// Returns the rune and its length in bytes; an invalid or truncated sequence,
// an overlong form, a surrogate or a value past U+10FFFF yields U+FFFD and 1.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);

// Appends r to out as UTF-8 (r must be a valid Unicode scalar value).
void AppendRune(std::string& out, char32_t r);

}  // namespace vorn::base
