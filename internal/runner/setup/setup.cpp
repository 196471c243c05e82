#include "internal/runner/setup/setup.h"

#include <algorithm>

namespace vorn::setup {
namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Exactly three dots and nothing but digits and dots, or any colon.
bool LooksLikeIP(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  const bool digits_and_dots = std::ranges::all_of(host, [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
  return digits_and_dots && std::ranges::count(host, '.') == 3;
}

}  // namespace

std::string FriendlyName(std::string_view computer_name, std::string_view host_name, std::string_view system) {
  if (auto name = TrimSpace(computer_name); !name.empty()) return std::string(name);
  std::string_view host = TrimSpace(host_name);
  if (host.ends_with(".local")) host.remove_suffix(6);
  if (!host.empty() && !LooksLikeIP(host)) return std::string(host);
  return system == "darwin" ? "My Mac" : "My computer";
}

}  // namespace vorn::setup
