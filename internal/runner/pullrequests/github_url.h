// The watcher's own test for GitHub addresses (stricter than the remote
// parsing of the publishing layer: the host must contain "github" in lower
// case, and only owner/name paths match).
#pragma once

#include <string>
#include <string_view>

namespace vorn::pullrequests {

// "owner/name" of an http(s) URL (user information allowed), an ssh URL with
// the user git, or the scp-like form git@host:owner/name, each on a host
// containing "github"; a final ".git" or "/" is dropped. "" for anything
// else.
std::string GitHubRepository(std::string_view url);

}  // namespace vorn::pullrequests
