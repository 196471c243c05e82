// Small text helpers shared by the parsers of this package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::sysload {

// The fields of s separated by runs of white space.
std::vector<std::string_view> Fields(std::string_view s);
// The lines of s split at "\n", a trailing "\r" removed from each.
std::vector<std::string_view> Lines(std::string_view s);
// A whole decimal integer (an optional sign, then digits); nullopt otherwise.
std::optional<int64_t> ParseInt(std::string_view s);
// The last element of a slash-separated path ("." for an empty path, "/"
// for one made only of slashes).
std::string_view BaseName(std::string_view path);
// The path without its last element ("." when it has no slash).
std::string_view DirName(std::string_view path);

// Whether a command name may be cut: the kernel keeps the first 15 bytes
// of a program's name.
bool MayBeCut(std::string_view name);
// Whether name may be the kernel's cut of the longer whole name.
bool CutOf(std::string_view name, std::string_view whole);

}  // namespace vorn::sysload
