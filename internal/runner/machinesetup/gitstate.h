// The machine's git state as the machine page shows it: git's version, the
// commit identity, which credential helper answers git's HTTPS requests for
// GitHub and as which account, whether GitHub's SSH addresses are rewritten
// to HTTPS, the key the managed ~/.ssh/config block names and whether
// GitHub's host key is trusted. The parsers are pure so each can be checked
// on captured text; ProbeGit runs the programs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/ghauth/login.h"
#include "internal/protocol/machine_page.h"

namespace vorn::machinesetup {

// GitHub's web and git host, in every git setting, file line and sentence.
inline constexpr std::string_view kGitHubHost = ghauth::kWebHost;

// The git settings and address forms about GitHub.
std::string HelperKey();           // credential.https://<host>.helper
std::string HelperKeyWithSlash();  // credential.https://<host>/.helper
std::string RewriteKey();          // url.https://<host>/.insteadof
std::string SCPForm();             // git@<host>:
std::string SSHForm();             // ssh://git@<host>/

// One entry of git's configuration listing, in the order git printed it.
struct ConfigEntry {
  std::string Key;  // normalised
  std::string Value;
  bool operator==(const ConfigEntry&) const = default;
};

// Reads the output of `git config --list --null`.
std::vector<ConfigEntry> ParseGitConfigList(std::string_view listing);

// Section and variable names lower-cased, the subsection between them kept.
std::string NormalizeConfigKey(std::string_view key);

// The identity, helper and rewrite fields of the git state.
protocol::GitSetup GitStateFromConfig(const std::vector<ConfigEntry>& entries);

// "gh", "cache", "store", "manager", "wincred", "libsecret", "osxkeychain"
// or "other".
std::string HelperKind(std::string_view helper);

// The version of `git --version` output ("2.39.5").
std::string GitVersion(std::string_view output);

// Whether a known_hosts text holds a plain entry for the GitHub host.
bool KnowsGitHub(std::string_view known_hosts);

// What ProbeGit's answer depends on, read without running a program: the
// git program found, its system and global settings files and the SSH
// config and known hosts of home. Empty (cannot tell) when a settings file
// includes others.
std::string GitStamp(const std::string& home);

// The git state of the machine for home; never fails (what cannot be read
// stays empty). All commands share one 10 s limit.
protocol::GitSetup ProbeGit(const base::Context& ctx, const std::string& home);

}  // namespace vorn::machinesetup
