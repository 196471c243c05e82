/*
 * Picks the name proposed for this machine from the first usable source: computer name, host name,
 * then a fixed text by system.
 */
#include "internal/runner/setup/setup.h"
#include "internal/base/strings.h"

#include <algorithm>

namespace vorn::setup {
namespace {

// Exactly three dots and nothing but digits and dots, or any colon.
bool LooksLikeIP(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  const bool digits_and_dots = std::ranges::all_of(host, [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
  return digits_and_dots && std::ranges::count(host, '.') == 3;
}

}  // namespace

std::string FriendlyName(std::string_view computer_name, std::string_view host_name, std::string_view system) {
  if (auto name = base::TrimSpace(computer_name); !name.empty()) return std::string(name);
  std::string_view host = base::TrimSpace(host_name);
  // Removed before the address check, so "10.0.0.1.local" is recognised as an address and a bare
  // ".local" counts as empty.
  if (host.ends_with(".local")) host.remove_suffix(6);
  if (!host.empty() && !LooksLikeIP(host)) return std::string(host);
  return system == "darwin" ? "My Mac" : "My computer";
}

}  // namespace vorn::setup
