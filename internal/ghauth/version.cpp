#include "internal/ghauth/version.h"

#include <array>
#include <optional>

#include <re2/re2.h>

namespace vorn::ghauth {
namespace {

const RE2& VersionPattern() {
  static const RE2 pattern(R"((\d+)\.(\d+)\.(\d+))");
  return pattern;
}

std::optional<std::array<std::string, 3>> Parts(std::string_view text) {
  std::array<std::string, 3> parts;
  if (!RE2::PartialMatch(text, VersionPattern(), &parts[0], &parts[1], &parts[2])) return std::nullopt;
  return parts;
}

// Compares two runs of decimal digits by value, whatever their length.
int CompareDigits(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    return s;
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

}  // namespace

std::string ParseVersion(std::string_view text) {
  auto parts = Parts(text);
  if (!parts) return "";
  return (*parts)[0] + "." + (*parts)[1] + "." + (*parts)[2];
}

bool Older(std::string_view a, std::string_view b) {
  auto va = Parts(a);
  auto vb = Parts(b);
  if (!va || !vb) return false;
  for (size_t i = 0; i < 3; i++) {
    int c = CompareDigits((*va)[i], (*vb)[i]);
    if (c != 0) return c < 0;
  }
  return false;
}

}  // namespace vorn::ghauth
