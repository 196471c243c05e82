// Small text helpers shared by the plugin checks.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vorn::plugins {

// s without leading and trailing white space (ASCII white space and the
// Unicode space separators).
std::string_view TrimSpace(std::string_view s);
// True when s holds nothing but white space.
inline bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// The values joined by sep.
std::string JoinValues(std::span<const std::string_view> values, std::string_view sep);

}  // namespace vorn::plugins
