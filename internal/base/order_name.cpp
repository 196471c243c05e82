/*
 * Converts between an order and its fixed-width file name, accepting only the exact written
 * layout.
 */
#include "internal/base/order_name.h"

#include <charconv>

#include <fmt/format.h>

namespace vorn::base {
namespace {

constexpr size_t kDigits = 20;
constexpr std::string_view kSuffix = ".json";

}  // namespace

std::string OrderName(int64_t order) { return fmt::format("{:020d}.json", order); }

std::optional<int64_t> ParseOrderName(std::string_view name) {
  if (name.size() != kDigits + kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view digits = name.substr(0, kDigits);
  // from_chars would itself accept a leading minus, so signs are refused here.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t order = 0;
  // Twenty digits can exceed int64_t; from_chars then reports an error.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), order);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return order;
}

}  // namespace vorn::base
