/*
 * Ties a git repository to one GitHub account by writing the account, its credential helper,
 * commit identity and SSH-to-HTTPS rewrites through git config. Bind checks the login and fetches
 * the profile before its first write, then ends in EnsureSSHOverHTTPS, which can also run by
 * itself. Reading goes the other way: EnvForDir takes the login from RepoAccount and turns it into
 * gh environment entries. The repository's configuration is the state both sides share.
 */
#include "internal/base/strings.h"
#include "internal/ghauth/bind.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/ghauth/exec.h"
#include "internal/ghauth/gh.h"
#include "internal/ghauth/login.h"
#include "internal/gitx/repofiles.h"

namespace vorn::ghauth {
namespace {

// Uses a background context and sets no limit, so a caller's ctx cannot stop these commands. Pass
// combined = false when the output is parsed, or git's warnings would mix with the values.
base::Result<std::string> Git(const std::string& dir, std::vector<std::string> args, bool combined = true) {
  detail::Command cmd;
  cmd.argv = {"git", "-C", dir};
  cmd.combined = combined;
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  return detail::Exec(base::Background(), cmd);
}

}  // namespace

std::string HelperKey() { return fmt::format("credential.{}.helper", kWebOrigin); }
std::string InsteadOfKey() { return fmt::format("url.{}/.insteadOf", kWebOrigin); }
std::vector<std::string> SSHForms() {
  return {fmt::format("git@{}:", kWebHost), fmt::format("ssh://git@{}/", kWebHost)};
}

std::string CredentialHelper(const std::string& login) {
  // Doubled braces are fmt escapes for single ones. Git appends the action to the helper text, so
  // the closing "f" receives it as $1: "get" prints both lines, while "store" and "erase" exit at
  // the test.
  return fmt::format(
      R"sh(!f() {{ test "$1" = get || exit 0; echo username={}; echo "password=$(gh auth token --hostname {} --user {})"; }}; f)sh",
      login, kWebHost, login);
}

std::string RepoAccount(const base::Context& ctx, const std::string& dir) {
  // Asked every pass for every project: read from the configuration files.
  auto out = gitx::CachedConfigValue(ctx, dir, std::string(kAccountKey));
  // A malformed value counts as no binding, so Env gets an empty login and adds no token.
  if (!out || !ValidLogin(*out)) return "";
  return *out;
}

std::vector<std::string> EnvForDir(const base::Context& ctx, const std::string& dir) {
  return Env(ctx, RepoAccount(ctx, dir));
}

base::Status Bind(const base::Context& ctx, const std::string& dir, const std::string& login) {
  // CredentialHelper puts the login unquoted into shell text, so it must pass this check before
  // anything is written.
  if (!ValidLogin(login)) return base::Failf("invalid GitHub login {}", base::GoQuote(login));
  // Read before the first write, so a failed lookup leaves the configuration as it was.
  auto profile = Identity(ctx, login);
  if (!profile) return base::Fail(base::Wrap(profile.error(), "read {}'s GitHub profile", login));

  // Start the helper list afresh so a second bind does not pile values up.
  (void)Git(dir, {"config", "--unset-all", HelperKey()});
  // The empty helper must be added before the real one: git drops the helpers listed ahead of an
  // empty value, so the reverse order would drop ours.
  const std::vector<std::vector<std::string>> steps = {
      {"config", std::string(kAccountKey), login},
      {"config", "--add", HelperKey(), ""},
      {"config", "--add", HelperKey(), CredentialHelper(login)},
      {"config", "user.name", profile->name},
      {"config", "user.email", profile->email},
  };
  for (const auto& args : steps) {
    auto out = Git(dir, args);
    if (!out) return base::Failf("git {} {}: {}", args[0], args[1], out.error().Message());
  }
  return EnsureSSHOverHTTPS(dir);
}

base::Status EnsureSSHOverHTTPS(const std::string& dir) {
  const std::string key = InsteadOfKey();
  const std::vector<std::string> forms = SSHForms();
  // No value at all is a failure too; either way there is nothing to keep.
  const std::string current = Git(dir, {"config", "--get-all", key}, false).value_or("");
  std::vector<std::string> lines;
  // For "a\nb" start goes 0, 2, 4 and yields "a" and "b". Empty output yields one empty line,
  // which matches neither form.
  for (size_t start = 0; start <= current.size();) {
    size_t nl = current.find('\n', start);
    if (nl == std::string::npos) nl = current.size();
    lines.push_back(detail::TrimSpace(std::string_view(current).substr(start, nl - start)));
    start = nl + 1;
  }
  auto has = [&](const std::string& v) { return std::find(lines.begin(), lines.end(), v) != lines.end(); };
  if (has(forms[0]) && has(forms[1])) return base::Ok();

  // The anchors and escaped dots limit removal to the two exact forms. When just one is present it
  // is removed and added again, which restores the order without a duplicate.
  std::string pattern =
      fmt::format("^(git@{}:|ssh://git@{}/)$", base::EscapeDots(kWebHost), base::EscapeDots(kWebHost));
  (void)Git(dir, {"config", "--unset-all", key, pattern});
  for (const auto& form : forms) {
    auto out = Git(dir, {"config", "--add", key, form});
    if (!out) return base::Failf("git config {}: {}", key, out.error().Message());
  }
  return base::Ok();
}

}  // namespace vorn::ghauth
