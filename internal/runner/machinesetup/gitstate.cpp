/*
 * Works out the state of git and GitHub SSH for one home folder. ProbeGit runs git for its version
 * and for the system and global settings, parses the two listings into one ordered list and
 * derives identity, helper and rewrite from it, then reads the SSH config and known hosts. Order
 * carries meaning throughout, since later names replace earlier ones and an empty helper discards
 * those before it. GitStamp looks at the same environment without running a program, so that a
 * caller can tell whether a new probe is needed.
 */
#include "internal/runner/machinesetup/gitstate.h"

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/regex.h"
#include "internal/base/strings.h"
#include "internal/runner/machinesetup/env.h"
#include "internal/runner/machinesetup/sshconfig.h"
#include "internal/runner/machinesetup/words.h"

namespace vorn::machinesetup {
namespace {

namespace fs = std::filesystem;

constexpr auto kProbeLimit = std::chrono::seconds(10);

// The standard output of a successful run, or none.
std::optional<std::string> Output(const base::Context& ctx, const std::vector<std::string>& argv,
                                  const std::optional<std::vector<std::string>>& env, const std::string& dir) {
  auto run = base::RunProcess(ctx, {.argv = argv, .env = env, .dir = dir, .kill_grace = base::Duration::zero()});
  if (!run || !run->Success()) return std::nullopt;
  return run->stdout_data;
}

}  // namespace

std::string HelperKey() { return "credential.https://" + std::string(kGitHubHost) + ".helper"; }
std::string HelperKeyWithSlash() { return "credential.https://" + std::string(kGitHubHost) + "/.helper"; }
// The variable is written in lower case because entries are compared after NormalizeConfigKey;
// "insteadOf" would never match.
std::string RewriteKey() { return "url.https://" + std::string(kGitHubHost) + "/.insteadof"; }
std::string SCPForm() { return "git@" + std::string(kGitHubHost) + ":"; }
std::string SSHForm() { return "ssh://git@" + std::string(kGitHubHost) + "/"; }

std::vector<ConfigEntry> ParseGitConfigList(std::string_view listing) {
  std::vector<ConfigEntry> out;
  for (std::string_view piece : base::SplitNul(listing)) {
    // The listing ends with a NUL, which can leave an empty last piece.
    if (piece.empty()) continue;
    const size_t nl = piece.find('\n');
    ConfigEntry e;
    // Without a newline find gives npos, so the whole piece becomes the key and the value stays
    // empty.
    e.Key = NormalizeConfigKey(piece.substr(0, nl));
    if (nl != std::string_view::npos) e.Value = std::string(piece.substr(nl + 1));
    out.push_back(std::move(e));
  }
  return out;
}

std::string NormalizeConfigKey(std::string_view key) {
  const size_t first = key.find('.');
  const size_t last = key.rfind('.');
  if (first == std::string_view::npos || first == last) return base::AsciiLower(key);
  return base::AsciiLower(key.substr(0, first)) + std::string(key.substr(first, last - first)) +
         base::AsciiLower(key.substr(last));
}

protocol::GitSetup GitStateFromConfig(const std::vector<ConfigEntry>& entries) {
  protocol::GitSetup s;
  std::vector<std::string> helpers;
  bool rewritten = false;
  const std::string helper_key = HelperKey(), helper_slash = HelperKeyWithSlash(), rewrite = RewriteKey();
  for (const ConfigEntry& e : entries) {
    if (e.Key == "user.name") {
      s.user_name = e.Value;
    } else if (e.Key == "user.email") {
      s.user_email = e.Value;
    } else if (e.Key == rewrite) {
      // The setting may have several values, so one match is enough and a later, different value
      // does not undo it.
      rewritten = rewritten || e.Value == SCPForm();
    } else if (e.Key == "credential.helper" || e.Key == helper_key || e.Key == helper_slash) {
      if (e.Value.empty()) {
        // In git an empty helper value clears the helpers configured before it.
        helpers.clear();
      } else {
        helpers.push_back(e.Value);
      }
    }
  }
  if (!helpers.empty()) {
    // git asks its helpers in order, so the first one left is the one reported.
    s.https_helper = HelperKind(helpers.front());
    if (s.https_helper == "gh") {
      // This pattern must keep step with the text GitHubCredentialHelper writes. If the helper
      // changes, the kind is still "gh" but the account comes out empty.
      static const base::Regex account = base::Regex::MustCompile(
          "gh auth token --hostname " + base::EscapeDots(kGitHubHost) + " --user ([A-Za-z0-9-]+)");
      if (auto m = account.FindFirst(helpers.front())) s.https_account = (*m)[1];
    }
  }
  s.ssh_over_https = rewritten;
  return s;
}

std::string HelperKind(std::string_view helper) {
  // Checked on the whole command first: the helper vorn writes is a shell function whose first
  // word is "f()", and the word-based steps below would call it "other".
  if (helper.find("gh auth git-credential") != std::string_view::npos ||
      helper.find("gh auth token") != std::string_view::npos) {
    return "gh";
  }
  if (helper.starts_with("!")) helper.remove_prefix(1);
  const std::vector<std::string_view> words = Words(helper);
  if (words.empty()) return "other";
  std::string name = fs::path(std::string(words.front())).filename().string();
  // The prefix is 15 characters long, so "git-credential-store" becomes "store".
  if (name.starts_with("git-credential-")) name.erase(0, 15);
  for (std::string_view own : {"cache", "store", "wincred", "libsecret", "osxkeychain"}) {
    if (name == own) return name;
  }
  if (name == "manager" || name == "manager-core") return "manager";
  return "other";
}

std::string GitVersion(std::string_view output) {
  std::string_view v = base::TrimSpace(output);
  if (v.starts_with("git version")) v.remove_prefix(11);
  return std::string(base::TrimSpace(v));
}

bool KnowsGitHub(std::string_view known_hosts) {
  for (std::string_view line : SplitOn(known_hosts, '\n')) {
    line = base::TrimSpace(line);
    // A line without blanks gives npos, and the whole line is then taken as the host field.
    const size_t blank = line.find_first_of(" \t");
    for (std::string_view host : SplitOn(line.substr(0, blank), ',')) {
      if (host == kGitHubHost) return true;
    }
  }
  return false;
}

// Uses the same environment and program search as ProbeGit; if the two drifted apart, the stamp
// would describe files other than those the probe reads.
std::string GitStamp(const std::string& home) {
  const std::vector<std::string> env = TaskEnv(base::CurrentEnviron(), home, {});
  auto git = LookPathIn("git", EnvValue(env, "PATH"));
  // Must differ from the empty string, which means "cannot tell"; a missing git is a known state.
  if (!git) return "no git";
  auto setting = [&](std::string_view name, std::string fallback) {
    std::string v = EnvValue(env, name);
    return v.empty() ? fallback : v;
  };
  const fs::path h(home);
  const std::string xdg = setting("XDG_CONFIG_HOME", (h / ".config").string());
  const std::vector<std::string> configs = {setting("GIT_CONFIG_SYSTEM", "/etc/gitconfig"),
                                            setting("GIT_CONFIG_GLOBAL", (h / ".gitconfig").string()),
                                            (fs::path(xdg) / "git" / "config").string()};
  for (const std::string& file : configs) {
    auto text = base::ReadFile(file);
    // Looks for the word anywhere, in any case, so includeIf and even a comment count. That errs
    // on the side of "cannot tell", because changes in an included file would not show in the
    // stamp.
    if (text && base::AsciiLower(*text).find("include") != std::string::npos) return "";
  }
  std::vector<std::string> files = {*git, (h / ".ssh" / "config").string(), (h / ".ssh" / "known_hosts").string()};
  files.insert(files.end(), configs.begin(), configs.end());
  return base::FileStamps(files);
}

protocol::GitSetup ProbeGit(const base::Context& parent, const std::string& home) {
  auto [ctx, cancel] = base::WithTimeout(parent, kProbeLimit);
  const std::vector<std::string> env = TaskEnv(base::CurrentEnviron(), home, {});
  auto git = LookPathIn("git", EnvValue(env, "PATH"));
  if (!git) {
    cancel();
    return {};
  }
  std::optional<std::string> version = Output(ctx, {*git, "--version"}, env, home);
  // A git that cannot report its version is treated like no git at all, and the SSH files are not
  // read.
  if (!version) {
    cancel();
    return {};
  }
  // System settings come before global ones, as in git itself, so a global name replaces the
  // system's and a global reset clears the system's helpers. A listing that fails counts as empty.
  std::vector<ConfigEntry> entries =
      ParseGitConfigList(Output(ctx, {*git, "config", "--system", "--list", "--null"}, env, home).value_or(""));
  std::vector<ConfigEntry> global =
      ParseGitConfigList(Output(ctx, {*git, "config", "--global", "--list", "--null"}, env, home).value_or(""));
  entries.insert(entries.end(), global.begin(), global.end());
  protocol::GitSetup s = GitStateFromConfig(entries);
  s.version = GitVersion(*version);
  const fs::path ssh = fs::path(home) / ".ssh";
  if (auto config = base::ReadFile(ssh / "config")) s.ssh_key = SSHConfigKey(*config);
  if (auto known = base::ReadFile(ssh / "known_hosts")) {
    s.github_host_known = KnowsGitHub(*known);
    if (!s.github_host_known) {
      // Entries with hashed host names cannot be matched as text. ssh-keygen -F can look them up
      // and succeeds only when it finds the host, so success alone is the answer.
      s.github_host_known =
          Output(ctx, {"ssh-keygen", "-F", std::string(kGitHubHost), "-f", (ssh / "known_hosts").string()},
                 std::nullopt, "")
              .has_value();
    }
  }
  cancel();
  return s;
}

}  // namespace vorn::machinesetup
