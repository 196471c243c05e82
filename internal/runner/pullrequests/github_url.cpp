/*
 * Reads owner and name out of a remote address with one pattern that must match the whole trimmed
 * text.
 */
#include "internal/runner/pullrequests/github_url.h"

#include <re2/re2.h>

#include "internal/base/strings.h"

namespace vorn::pullrequests {

std::string GitHubRepository(std::string_view url) {
  // The name group is lazy, so "r.git" yields "r".
  static const re2::RE2 kForm(
      R"((?:https?://(?:[^/]*@)?[^/@]*github[^/]*/|ssh://git@[^/]*github[^/]*/|git@[^/:]*github[^/:]*:))"
      R"(([^/\s]+)/([^/\s]+?)(?:\.git)?/?)");
  std::string owner, name;
  if (!re2::RE2::FullMatch(base::TrimSpace(url), kForm, &owner, &name)) return "";
  return owner + "/" + name;
}

}  // namespace vorn::pullrequests
