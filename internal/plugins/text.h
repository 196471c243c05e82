// Small text helpers shared by the plugin checks.
#pragma once

#include "internal/base/strings.h"

#include <span>
#include <string>
#include <string_view>

namespace vorn::plugins {

using base::Blank;
using base::TrimSpace;

// The values joined by sep.
std::string JoinValues(std::span<const std::string_view> values, std::string_view sep);

}  // namespace vorn::plugins
