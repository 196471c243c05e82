/*
 * Joins text pieces in order, with the separator only between neighbours; no pieces give an empty
 * string.
 */
#include "internal/plugins/text.h"

namespace vorn::plugins {
std::string JoinValues(std::span<const std::string_view> values, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += sep;
    out += values[i];
  }
  return out;
}

}  // namespace vorn::plugins
