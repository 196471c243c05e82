// The runner's log formats: key=value text or JSON lines, chosen by the
// owner with `vorn start --log-format`.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/base/log.h"

namespace vorn::logformat {

inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kJSON = "json";

// Ok for exactly "text" or "json"; otherwise
// `log format must be "text" or "json", not "<format>"`.
base::Status Validate(std::string_view format);

// A logger writing JSON records for "json" and key=value text records for
// anything else, at min_level and above, to sink (standard error when null).
base::Logger New(std::string_view format, base::LogLevel min_level = base::LogLevel::kInfo,
                 base::Logger::Sink sink = nullptr);

}  // namespace vorn::logformat
