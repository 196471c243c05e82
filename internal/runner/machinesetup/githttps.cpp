/*
 * Makes git sign in to GitHub over HTTPS through gh, and sets the commit identity, by running git
 * as a child process. RunGit starts each of these commands; GitGlobal and UnsetGlobal build on it
 * to change the global configuration, and both take one process-wide lock. ConfigureGitHTTPS holds
 * that lock across its whole series of changes, so the lock has to be recursive. VerifyGitHTTPS is
 * meant to follow it: it asks git for a credential and checks whose it is, which tests the helper
 * just written. Failures come back as a Status, and progress goes to the task's output.
 */
#include "internal/runner/machinesetup/githttps.h"

#include <mutex>

#include "internal/base/process.h"
#include "internal/base/regex.h"
#include "internal/base/strings.h"
#include "internal/ghauth/login.h"
#include "internal/ghauth/version.h"
#include "internal/runner/machinesetup/env.h"
#include "internal/runner/machinesetup/gitstate.h"
#include "internal/runner/machinesetup/text.h"
#include "internal/runner/machinesetup/words.h"

namespace vorn::machinesetup {
namespace {

constexpr auto kGitConfigLimit = std::chrono::seconds(30);
constexpr auto kCredentialLimit = std::chrono::seconds(30);

// Matches exactly the two SSH address forms of GitHub.
std::string RewritePattern() {
  const std::string host = base::EscapeDots(kGitHubHost);
  return "^(git@" + host + ":|ssh://git@" + host + "/)$";
}

// An input is written to git's standard input and also selects the credential time limit and
// separate error output.
base::Result<base::ProcessResult> RunGit(const Manager& m, const base::Context& ctx, std::vector<std::string> args,
                                         const std::vector<std::string>& extra, std::optional<std::string> input) {
  const std::vector<std::string> env = TaskEnv(base::CurrentEnviron(), m.options().Home, extra);
  // Git is looked up on the PATH built for the task, which may differ from this process's own.
  VORN_ASSIGN_OR_RETURN(std::string git, LookPathIn("git", EnvValue(env, "PATH")));
  args.insert(args.begin(), git);
  // Without input, error output is merged so that GitGlobal can quote git's complaint from
  // stdout_data. With input, it stays apart so that only credential lines reach the parser.
  const bool merged = !input.has_value();
  return base::RunProcess(ctx, {.argv = std::move(args),
                                .env = env,
                                .dir = m.options().Home,
                                .timeout = input ? kCredentialLimit : kGitConfigLimit,
                                .kill_grace = base::Duration::zero(),
                                .stdin_data = std::move(input),
                                .merge_stderr = merged});
}

// Git refuses a change of the global file while another holds its lock, so
// tasks running side by side take turns here; a sequence of changes that
// must not interleave with another task's holds it throughout.
std::recursive_mutex& GlobalConfigMutex() {
  // Recursive because ConfigureGitHTTPS and DropSSHRewrites already hold it when they call the
  // helpers below, which lock it again; a plain mutex would deadlock.
  static std::recursive_mutex mu;
  return mu;
}

base::Status GitGlobal(const Manager& m, const base::Context& ctx, const std::vector<std::string>& args) {
  std::lock_guard lock(GlobalConfigMutex());
  std::vector<std::string> argv = {"config", "--global"};
  argv.insert(argv.end(), args.begin(), args.end());
  VORN_ASSIGN_OR_RETURN(base::ProcessResult run, RunGit(m, ctx, argv, {}, std::nullopt));
  if (run.Success()) return base::Ok();
  std::string joined;
  for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
  // Git's last line, error output included, serves as the reason.
  std::string last = LastLine(run.stdout_data);
  return base::Failf("git config {}: {}", joined, last.empty() ? "no answer" : last);
}

// Exit status 5 (no such value) counts as success.
base::Status UnsetGlobal(const Manager& m, const base::Context& ctx, const std::vector<std::string>& args) {
  std::lock_guard lock(GlobalConfigMutex());
  std::vector<std::string> argv = {"config", "--global", "--unset-all"};
  argv.insert(argv.end(), args.begin(), args.end());
  VORN_ASSIGN_OR_RETURN(base::ProcessResult run, RunGit(m, ctx, argv, {}, std::nullopt));
  // The exit code counts only if git ended by itself; a run that was killed, timed out or canceled
  // remains a failure.
  if (run.Success() || (run.exit_code == 5 && run.term_signal == 0 && !run.timed_out && !run.canceled)) {
    return base::Ok();
  }
  return base::Failf("git config --unset-all {}: {}", args.empty() ? "" : args.front(), run.StatusText());
}

}  // namespace

// The leading "!" makes git run the value as a shell command, with the operation appended as $1.
// For store and erase the function exits at once without output. A path like "/my tools/gh" fails
// the pattern because of its space, so the shell looks up plain gh on PATH instead.
std::string GitHubCredentialHelper(std::string_view gh_path, std::string_view login) {
  static const base::Regex safe = base::Regex::MustCompile("^[A-Za-z0-9/._+-]+$");
  const std::string gh = safe.FullMatch(gh_path) ? std::string(gh_path) : "gh";
  const std::string user(login);
  // The $(...) is stored as text and runs on each request, so the configuration holds a command
  // and not a token.
  return "!f() { test \"$1\" = get || exit 0; echo username=" + user + "; echo \"password=$(" + gh +
         " auth token --hostname " + std::string(kGitHubHost) + " --user " + user + ")\"; }; f";
}

// "username=octo" followed by an empty "password=" gives {"octo", false}. If the user name is
// repeated, the last one counts.
std::pair<std::string, bool> ParseCredentialFill(std::string_view output) {
  std::string user;
  bool password = false;
  for (std::string_view line : SplitOn(output, '\n')) {
    if (line.starts_with("username=")) user = std::string(base::TrimSpace(line.substr(9)));
    if (line.starts_with("password=") && !base::TrimSpace(line.substr(9)).empty()) password = true;
  }
  return {user, password};
}

base::Status ConfigureGitHTTPS(Manager& m, const base::Context& ctx, Manager::Task& task, const std::string& login) {
  // The plan checked the login; this guard keeps any other text out of the
  // helper's shell command whatever the caller.
  if (!ghauth::ValidLogin(login)) return base::Failf("choose the GitHub account git should use");
  const std::vector<std::string> env = TaskEnv(base::CurrentEnviron(), m.options().Home, {});
  // The full path goes into the helper, since git may later run with a PATH that does not include
  // gh's folder.
  auto gh = LookPathIn("gh", EnvValue(env, "PATH"));
  if (!gh) return base::Failf("gh is not installed; sign in to GitHub from the console first");
  // The helper asks gh for one account's token, which an old gh cannot
  // give: git would be left with an empty password for every GitHub call.
  // Refused before anything of git's is changed.
  if (const protocol::GHCLI cli = GHFromVersion(m.options().GHVersion(ctx)); cli.outdated) {
    return base::Failf("{}", ghauth::OutdatedSentence(cli.version));
  }
  // Held to the end, so that another task cannot change the same keys between an unset and the
  // adds that follow.
  std::lock_guard lock(GlobalConfigMutex());
  // Clearing the key first keeps a repeated run from piling up helpers.
  VORN_RETURN_IF_ERROR(UnsetGlobal(m, ctx, {HelperKey()}));
  // An empty helper makes git forget those collected so far, such as one from the system
  // configuration. It must come before ours: added after, it would cancel ours too.
  VORN_RETURN_IF_ERROR(GitGlobal(m, ctx, {"--add", HelperKey(), ""}));
  VORN_RETURN_IF_ERROR(GitGlobal(m, ctx, {"--add", HelperKey(), GitHubCredentialHelper(*gh, login)}));
  m.appendOutput(task, "git now signs in to " + std::string(kGitHubHost) + " with " + login +
                           "'s GitHub sign-in (no password or key needed)\n");
  // Just the two known forms are removed and then added again, so a second run leaves one copy of
  // each.
  VORN_RETURN_IF_ERROR(UnsetGlobal(m, ctx, {RewriteKey(), RewritePattern()}));
  VORN_RETURN_IF_ERROR(GitGlobal(m, ctx, {"--add", RewriteKey(), SCPForm()}));
  VORN_RETURN_IF_ERROR(GitGlobal(m, ctx, {"--add", RewriteKey(), SSHForm()}));
  m.appendOutput(task, "Remotes like git@" + std::string(kGitHubHost) + ":owner/repo now go over HTTPS too\n");
  return base::Ok();
}

// The credential helper stays, so HTTPS remotes still sign in through gh.
base::Status DropSSHRewrites(Manager& m, const base::Context& ctx, Manager::Task& task) {
  std::lock_guard lock(GlobalConfigMutex());
  VORN_RETURN_IF_ERROR(UnsetGlobal(m, ctx, {RewriteKey(), RewritePattern()}));
  m.appendOutput(task, "git@" + std::string(kGitHubHost) + ": remotes use SSH again\n");
  return base::Ok();
}

base::Status SetGitIdentity(Manager& m, const base::Context& ctx, Manager::Task& task, const std::string& login,
                            bool only_if_missing) {
  if (only_if_missing) {
    const protocol::GitSetup state = ProbeGit(ctx, m.options().Home);
    // Both parts must be set to be kept; if either is missing, name and email are both replaced.
    if (!state.user_name.empty() && !state.user_email.empty()) {
      m.appendOutput(task,
                     "Commits keep the identity already set: " + state.user_name + " <" + state.user_email + ">\n");
      return base::Ok();
    }
  }
  auto identity = m.options().GitHubIdentity(ctx, login);
  if (!identity) return base::Fail(base::Wrap(identity.error(), "could not read {}'s GitHub profile", login));
  const auto& [name, email] = *identity;
  VORN_RETURN_IF_ERROR(GitGlobal(m, ctx, {"user.name", name}));
  VORN_RETURN_IF_ERROR(GitGlobal(m, ctx, {"user.email", email}));
  m.appendOutput(task,
                 "Commits are made as " + name + " <" + email + "> (GitHub's private address for " + login + ")\n");
  return base::Ok();
}

base::Status VerifyGitHTTPS(Manager& m, const base::Context& ctx, Manager::Task& task, const std::string& login) {
  const std::string host(kGitHubHost);
  // The two variables stop git and its credential manager from prompting, so a missing credential
  // becomes a failure and not a wait for input. The blank line ends the request.
  auto run = RunGit(m, ctx, {"credential", "fill"}, {"GIT_TERMINAL_PROMPT=0", "GCM_INTERACTIVE=never"},
                    "protocol=https\nhost=" + host + "\n\n");
  // If git could not be run, an empty pair takes its place and the check below reports the
  // failure.
  const auto [user, password] = run ? ParseCredentialFill(run->stdout_data) : std::pair<std::string, bool>{};
  if (!run || !run->Success() || !password) {
    return base::Failf("git still has no way to sign in to {}; sign in to GitHub again from the console, then retry",
                       host);
  }
  // GitHub logins ignore case, so "Octo" and "octo" count as the same account.
  std::string a = user, b = login;
  for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (a == b) {
    m.appendOutput(task, "Checked: git signs in to " + host + " as " + login + "\n");
    return base::Ok();
  }
  return base::Failf("git signs in to {} as {}, not {}", host, user.empty() ? "no answer" : user, login);
}

}  // namespace vorn::machinesetup
