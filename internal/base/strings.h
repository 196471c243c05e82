// Small text helpers shared across packages.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::base {

// Whether r is white space: ASCII white space, U+0085, U+00A0 and the Unicode
// space separators.
bool IsSpaceRune(char32_t r);

// s without leading and trailing white space in the sense of IsSpaceRune.
std::string_view TrimSpace(std::string_view s);

// True when s holds nothing but white space.
inline bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// The first line of s once s is trimmed of white space, itself trimmed.
std::string_view FirstLine(std::string_view s);

// The NUL-separated fields of s, exactly as they stand (git's -z output); a
// trailing NUL ends the last field and adds none.
std::vector<std::string_view> SplitNul(std::string_view s);

// s with ASCII letters lower-cased; other bytes as they are.
std::string AsciiLower(std::string_view s);

// The fields of s separated by runs of ASCII white space, none empty.
std::vector<std::string> Fields(std::string_view s);

// Whether text contains any of needles.
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles);

// s with every "." escaped, for the value patterns git's config takes.
std::string EscapeDots(std::string_view s);

// url without trailing slashes ("https://x//" gives "https://x").
std::string TrimTrailingSlashes(std::string_view url);

}  // namespace vorn::base
