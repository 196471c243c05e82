#include <cstdio>

#include <fmt/format.h>

#include "cmd/vorn/dispatch.h"

namespace vorn::cmd {

// Generated at configure time from VORN_VERSION.
extern const char kBuildVersionText[];

std::string versionText() { return versionFrom(kBuildVersionText); }

std::string versionFrom(std::string_view built) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t begin = built.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return "dev";
  const size_t end = built.find_last_not_of(kSpace);
  return std::string(built.substr(begin, end - begin + 1));
}

base::Status cmdVersion() {
  fmt::print(stdout, "{}\n", versionText());
  std::fflush(stdout);
  return base::Ok();
}

}  // namespace vorn::cmd
