// The version text and the hidden "version" command.
#include "cmd/vorn/version.h"

#include <cstdio>

#include <fmt/format.h>

namespace vorn::cmd {

// Generated at configure time from VORN_VERSION (build_version.cpp.in).
extern const char kBuildVersionText[];

std::string VersionText() { return VersionFrom(kBuildVersionText); }

std::string VersionFrom(std::string_view built) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t begin = built.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return "dev";
  const size_t end = built.find_last_not_of(kSpace);
  return std::string(built.substr(begin, end - begin + 1));
}

CommandResult CmdVersion() {
  fmt::print(stdout, "{}\n", VersionText());
  return kExitOK;
}

}  // namespace vorn::cmd
