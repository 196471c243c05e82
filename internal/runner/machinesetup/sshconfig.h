// GitHub in the SSH client settings: a block of the runner's own at the top
// of ~/.ssh/config that makes ssh use exactly one key for GitHub, and
// GitHub's published host keys appended to ~/.ssh/known_hosts, so the first
// connection neither asks about the host key nor offers other keys.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/runner/machinesetup/manager.h"

namespace vorn::machinesetup {

// The eight lines of the block for a key file name in ~/.ssh.
std::string SSHConfigBlock(std::string_view key);
// text with the block for key at the top (any earlier block removed).
std::string WithSSHConfigBlock(std::string_view text, std::string_view key);
// text without the block, and whether one was found; a start marker with no
// end marker after it is not a block.
std::pair<std::string, bool> WithoutSSHConfigBlock(std::string_view text);
// The key file name the block names, or "".
std::string SSHConfigKey(std::string_view text);

// Replaces path through path + ".vorn.tmp"; the new file keeps the mode of
// the file it replaces, or mode when there was none.
base::Status WriteFileAtomicKeepingMode(const std::string& path, std::string_view bytes, mode_t mode);

// The `ssh_keys` of GitHub's meta answer (20 s, at most 1 MiB).
base::Result<std::vector<std::string>> FetchGitHubHostKeys(const base::Context& ctx, const base::HttpClient& client,
                                                           const std::string& meta_url);
// "<host> <algorithm> <base64>" for each entry that is a public key.
std::vector<std::string> GitHubKnownHostLines(const std::vector<std::string>& keys);
// The lines not yet in known_hosts (trimmed lines compared exactly).
std::vector<std::string> MissingKnownHostLines(std::string_view known_hosts, const std::vector<std::string>& lines);

// Step operations. Rewrites of ~/.ssh/config run one at a time in the
// process, each reading, changing and replacing the file as one unit.
base::Status UseSSHKeyForGitHub(Manager& m, Manager::Task& task, const std::string& key);
base::Status DropSSHConfigBlock(Manager& m, Manager::Task& task, const std::string& key);
base::Status TrustGitHubHostKeys(Manager& m, const base::Context& ctx, Manager::Task& task);

}  // namespace vorn::machinesetup
