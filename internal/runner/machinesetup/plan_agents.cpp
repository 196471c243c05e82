// Plans for the agent programs and the gh tool.
#include <fmt/format.h>

#include <filesystem>

#include "internal/base/quote.h"
#include "internal/ghauth/login.h"
#include "internal/protocol/validate.h"
#include "internal/runner/machinesetup/plan_programs.h"

namespace vorn::machinesetup {
namespace {

namespace p = protocol;

constexpr std::string_view kOnlyClaude = "only Claude Code can have more than one account on a machine";

// The returned plan has no steps, so whatever a planner had collected before refusing is dropped.
Planned Refuse(std::string title, bool sign_in, base::Error err) {
  return {.plan = {.Title = std::move(title), .SignIn = sign_in}, .status = base::Fail(std::move(err))};
}

Planned Ready(Plan plan) { return {.plan = std::move(plan), .status = base::Ok()}; }

// Placed after an install, because an installer can succeed and still leave the program somewhere
// PATH does not reach. Argv holds just the program's name, not a command to run.
Step RequireOnPath(const std::string& program) { return {.Kind = StepRequireOnPath, .Argv = {program}}; }

// The agent's own sign-in step after its checks; title is what a refusal
// carries.
base::Result<Step> AgentLoginStep(const std::string& agent, const Facts& facts) {
  auto [commands, known] = AgentCommandsFor(agent);
  if (!known) return base::Failf("unknown agent {}", base::GoQuote(agent));
  // An unset Has counts as not installed; calling an empty std::function would throw.
  if (!facts.Has || !facts.Has(commands.Binary)) {
    return base::Failf("{} is not installed (no {} on PATH); install it first", commands.Label, commands.Binary);
  }
  const AgentLogin login = AgentLoginFor(agent);
  // Typed input follows the pseudo-terminal setting: in the agent table claude asks for one and
  // gets InputAfterURL, while codex and cursor run without either.
  return Step{.Kind = StepCommand,
              .Argv = commands.Login,
              .Env = login.Env,
              .PTY = login.PTY,
              .Input = login.PTY ? InputAfterURL : InputNone};
}

}  // namespace

// Home "/home/dev" and account "work" give "/home/dev/.claude-work". The account goes into the
// path as it is, so AgentLoginPlan and AgentLogoutPlan validate the name before calling this.
std::string ClaudeAccountDir(const std::string& home, const std::string& account) {
  return (std::filesystem::path(home) / (".claude-" + account)).string();
}

// Does not look whether gh is already present; that is the caller's decision. GitHubLoginPlan asks
// only when gh is missing, while GHUpdatePlan on Linux asks every time, so the same release step
// also serves as the update.
base::Result<Step> InstallGHStep(const Facts& facts) {
  if (facts.OS == "linux") {
    if (facts.Arch == "amd64" || facts.Arch == "arm64") return Step{.Kind = StepInstallGHRelease};
    return base::Failf("no gh download for linux/{}; install gh from {}, then try again", facts.Arch, kGHDownloadPage);
  }
  if (facts.OS == "darwin") {
    if (facts.Has && facts.Has("brew")) {
      // The variable stops Homebrew from updating itself before it installs gh.
      return Step{.Kind = StepCommand, .Argv = {"brew", "install", "gh"}, .Env = {"HOMEBREW_NO_AUTO_UPDATE=1"}};
    }
    return base::Failf("gh is not installed and Homebrew is missing; install gh from {}, then try again",
                       kGHDownloadPage);
  }
  return base::Failf("gh is not installed; install it from {}, then try again", kGHDownloadPage);
}

// Both browser variables in the login step name the `true` program, so gh opens no window on the
// machine.
Planned GitHubLoginPlan(const p::SetupRequest&, const Facts& facts) {
  Plan plan{.Title = "Sign in to GitHub", .SignIn = true};
  // Without gh the plan is install, then login; with it, login alone. If no install step can be
  // made, the whole request is refused, since the login could not run.
  if (!facts.Has || !facts.Has("gh")) {
    auto install = InstallGHStep(facts);
    if (!install) return Refuse(plan.Title, true, install.error());
    plan.Steps.push_back(std::move(*install));
  }
  // admin:public_key lets set-up add SSH keys to the account later.
  plan.Steps.push_back({.Kind = StepCommand,
                        .Argv = {"gh", "auth", "login", "--web", "--hostname", std::string(ghauth::kWebHost),
                                 "--git-protocol", "https", "--scopes", "admin:public_key"},
                        .Env = {"GH_BROWSER=true", "BROWSER=true"}});
  return Ready(std::move(plan));
}

Planned GHUpdatePlan(const p::SetupRequest&, const Facts& facts) {
  Plan plan{.Title = "Update gh"};
  if (facts.OS == "linux") {
    auto install = InstallGHStep(facts);
    if (!install) return Refuse(plan.Title, false, install.error());
    plan.Steps.push_back(std::move(*install));
  } else if (facts.OS == "darwin") {
    // Checked here rather than through InstallGHStep, whose message says that gh is not installed,
    // which need not be so for an update.
    if (!facts.Has || !facts.Has("brew")) {
      return Refuse(plan.Title, false,
                    base::Errorf("updating gh on macOS needs Homebrew; install gh from {} instead", kGHDownloadPage));
    }
    // When the upgrade fails, for instance because Homebrew does not manage gh yet, an install is
    // tried, and the step fails only if both do.
    plan.Steps.push_back({.Kind = StepCommand, .Argv = {"bash", "-lc", "brew upgrade gh || brew install gh"}});
  } else {
    return Refuse(plan.Title, false, base::Errorf("update gh from {} on this machine", kGHDownloadPage));
  }
  plan.Steps.push_back(RequireOnPath("gh"));
  return Ready(std::move(plan));
}

Planned AgentInstallPlan(const p::SetupRequest& request, const Facts& facts) {
  const std::string title = Title(request);
  auto [commands, known] = AgentCommandsFor(request.agent);
  if (!known) return Refuse(title, false, base::Errorf("unknown agent {}", base::GoQuote(request.agent)));
  const auto has = [&](const char* program) { return facts.Has && facts.Has(program); };
  // Just one tool is required per agent: npm for codex, curl for claude and cursor. Testing it
  // while planning gives the owner a reason and a remedy instead of a failed shell command.
  if (commands.NeedsNPM && !has("npm")) {
    return Refuse(title, false,
                  base::Errorf("{} installs with npm, which is not on this machine; install Node.js ({}), then "
                               "try again",
                               commands.Label, kNodeJSSite));
  }
  if (!commands.NeedsNPM && !has("curl")) {
    return Refuse(title, false,
                  base::Errorf("{} installs with curl, which is not on this machine; install curl, then try again",
                               commands.Label));
  }
  return Ready(
      {.Title = title,
       .Steps = {{.Kind = StepCommand, .Argv = AgentInstallArgv(commands.Install)}, RequireOnPath(commands.Binary)}});
}

Planned AgentLoginPlan(const p::SetupRequest& request, const Facts& facts) {
  const std::string label = AgentCommandsFor(request.agent).first.Label;
  // An unknown agent has an empty label, so the refusal shows the name from the request.
  const std::string shown = label.empty() ? request.agent : label;
  // Built before the account is looked at, but its error is reported only once the right title is
  // known. For a named account, a missing program is therefore reported ahead of the Claude-only
  // rule.
  auto step = AgentLoginStep(request.agent, facts);
  if (request.account.empty()) {
    if (!step) return Refuse("Sign in to " + shown, true, step.error());
    return Ready({.Title = "Sign in to " + shown, .SignIn = true, .Steps = {std::move(*step)}});
  }
  const std::string title = fmt::format("Sign in to {} account {}", shown, request.account);
  if (!step) return Refuse(title, true, step.error());
  if (request.agent != "claude") return Refuse(title, true, base::Error(std::string(kOnlyClaude)));
  if (!p::ValidAgentAccountName(request.account)) {
    return Refuse(title, true,
                  base::Error("name the account with lowercase letters, digits and dashes (at most 30), e.g. work"));
  }
  // Added to the entries from the agent table, which stays unchanged because the step holds its
  // own copy. The variable points claude at this account's folder instead of its default one.
  step->Env.push_back("CLAUDE_CONFIG_DIR=" + ClaudeAccountDir(facts.Home, request.account));
  // The account is prepared first because the login that follows runs with its folder as the
  // configuration directory.
  return Ready(
      {.Title = title,
       .SignIn = true,
       .Steps = {{.Kind = StepPrepareClaudeAccount, .Account = request.account, .Agent = "claude"}, std::move(*step)}});
}

Planned AgentLogoutPlan(const p::SetupRequest& request, const Facts& facts) {
  const std::string title = Title(request);
  if (request.agent != "claude") return Refuse(title, false, base::Error(std::string(kOnlyClaude)));
  // An empty account is valid here and means the default one; the step then sets no
  // CLAUDE_CONFIG_DIR.
  const bool named = !request.account.empty();
  if (named && !p::ValidAgentAccountName(request.account)) {
    return Refuse(title, false, base::Error("choose the Claude account to sign out"));
  }
  if (!facts.Has || !facts.Has("claude")) {
    return Refuse(title, false, base::Error("Claude Code is not installed (no claude on PATH)"));
  }
  Step step{.Kind = StepCommand, .Argv = {"claude", "auth", "logout"}};
  if (named) {
    const std::string dir = ClaudeAccountDir(facts.Home, request.account);
    // A mistyped account is refused here instead of starting claude on a folder that does not
    // exist. With PathExists unset, exists answers false, so a named sign-out is refused then as
    // well.
    if (!facts.exists(dir)) {
      return Refuse(title, false, base::Errorf("this machine has no Claude account called {}", request.account));
    }
    step.Env.push_back("CLAUDE_CONFIG_DIR=" + dir);
  }
  // The account's folder stays: only the program's own logout runs.
  return Ready({.Title = title, .Steps = {std::move(step)}});
}

}  // namespace vorn::machinesetup
