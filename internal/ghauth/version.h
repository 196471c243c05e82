// Version texts of the gh program ("gh version 2.40.0 (2024-01-01)").
#pragma once

#include <string>
#include <string_view>

namespace vorn::ghauth {

// The first x.y.z in the text (three runs of digits joined by dots), or "".
std::string ParseVersion(std::string_view text);

// Whether the first version in a is older than the first one in b, comparing
// major, minor and patch numerically. False when either text has none.
bool Older(std::string_view a, std::string_view b);

}  // namespace vorn::ghauth
