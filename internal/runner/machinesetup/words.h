// Splitting small texts at a separator or at white space, for the git and
// SSH file parsers of this package.
#pragma once

#include <string_view>
#include <vector>

namespace vorn::machinesetup {

// Every piece of s between separators, empty ones included.
inline std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// The words of s separated by ASCII white space.
inline std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  size_t i = s.find_first_not_of(kBlank);
  while (i != std::string_view::npos) {
    const size_t end = s.find_first_of(kBlank, i);
    out.push_back(s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    if (end == std::string_view::npos) break;
    i = s.find_first_not_of(kBlank, end);
  }
  return out;
}

}  // namespace vorn::machinesetup
