// Remotes and hosts: reading a remote address into a Host, the host's page
// for opening a request by hand, which forge serves a host, and the
// sentences for hosts without one.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/runner/publish/interfaces.h"
#include "internal/runner/publish/records.h"

namespace vorn::publish {

// The public web hosts of the two host families recognised by name.
inline constexpr std::string_view kGitHubDomain = "github.com";
inline constexpr std::string_view kBitbucketDomain = "bitbucket.org";

// A remote address (a URL or the short ssh form "[user@]host:path") as a
// Host; nullopt when it names no host and "owner/name" path (a local folder,
// for example).
std::optional<Host> ParseRemote(std::string_view text);

// The host's page for opening a request from branch into base; "" for a host
// family without one.
std::string NewRequestURL(const HostKind& kind, const std::string& domain, const std::string& slug,
                          const std::string& base, const std::string& branch);

// The GitHub forge for a GitHub host; nullptr for every other host.
std::shared_ptr<const Forge> DefaultForges(const Host& host);

// "<action> is not available for <host> yet; use <host> for this <noun>"
base::Error UnsupportedHost(const Host& host, const std::string& action);

// The error to show the owner: ErrNoPullRequest (also wrapped) passes
// unchanged so callers can recognise it; any other error becomes the forge's
// sentence for its text.
base::Status Explained(const Forge& forge, const base::Status& status);

}  // namespace vorn::publish
