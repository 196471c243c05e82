// Rules for project secrets: acceptable names and values, and acceptable
// GitHub targets when the console asks the runner to publish a secret.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace vorn::projectsecrets {

// Largest accepted secret value, in bytes.
inline constexpr size_t kMaxValueBytes = 16384;

// An upper-case environment variable name of 1 to 128 characters that the
// runtime does not reserve for itself.
base::Status ValidateName(std::string_view name);

// 1 to kMaxValueBytes bytes, no NUL.
base::Status ValidateValue(std::string_view value);

// Checks a publication of the secret `name` to GitHub; the first failing rule
// wins, starting with the name itself.
base::Status ValidateGitHubTarget(std::string_view name, std::string_view repository, std::string_view scope,
                                  std::string_view environment, std::string_view application,
                                  std::string_view account);

}  // namespace vorn::projectsecrets
