// The environment and program lookup of every set-up command and probe: the
// user's own program folder (~/.local/bin, where set-up installs programs)
// always comes first on PATH, so a program installed a moment ago is found
// without a restart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vorn::machinesetup {

// The folder .local/bin in home.
std::string UserBinDir(std::string_view home);

// UserBinDir(home) first, then every non-empty entry of path in order,
// except those that name that folder once cleaned; other repeats stay as
// they are.
std::string PathWithUserBin(std::string_view path, std::string_view home);

// env without its PATH entries, then "PATH=" and PathWithUserBin of its last
// PATH value (empty when none) and home, then extra in order.
std::vector<std::string> TaskEnv(const std::vector<std::string>& env, std::string_view home,
                                 const std::vector<std::string>& extra);

// The value of the last entry of env that begins with name and "="; "" when
// none.
std::string EnvValue(const std::vector<std::string>& env, std::string_view name);

// The first executable regular file named program in the non-empty entries
// of path. A name holding "/" is returned unchanged without any test. Not
// found: "<program> is not installed (not on PATH)".
base::Result<std::string> LookPathIn(std::string_view program, std::string_view path);

// LookPathIn over PathWithUserBin of the runner's own PATH and home: where
// a probe finds the program a set-up task would run.
base::Result<std::string> LookUserPath(std::string_view program, std::string_view home);

}  // namespace vorn::machinesetup
