#include "internal/ghauth/login.h"

#include <fmt/format.h>
#include <re2/re2.h>

namespace vorn::ghauth {

bool ValidLogin(std::string_view login) {
  static const RE2 pattern(R"([A-Za-z0-9](?:[A-Za-z0-9-]{0,38}))");
  return RE2::FullMatch(login, pattern);
}

std::string NoreplyEmail(int64_t id, std::string_view login) {
  return fmt::format("{}+{}@{}", id, login, kNoreplyDomain);
}

}  // namespace vorn::ghauth
