// Random identifiers for names the runner makes itself.
#pragma once

#include <string>
#include <string_view>

namespace vorn::ids {

// prefix, "_" and 16 characters from a-z and 2-7: ten bytes from the system's
// secure random source in lower-case RFC 4648 base32 without padding.
std::string New(std::string_view prefix);

}  // namespace vorn::ids
