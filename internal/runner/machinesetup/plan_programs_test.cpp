/*
 * Checks the plans for gh and the agent programs by calling PlanFor with invented machines, so
 * nothing is installed or signed in to. The first test runs a table of requests and compares
 * either the exact refusal or the step kinds and the last command. The second looks at details the
 * table leaves out: environment, pseudo-terminal and input mode of the sign-in steps. Both build
 * their machines with MachineWith.
 */
#include "internal/runner/machinesetup/plan_programs.h"

#include <gtest/gtest.h>

#include <set>

namespace vorn::machinesetup {
namespace {

using protocol::SetupRequest;

// Builds a machine that has exactly the given programs and paths. The lambdas capture the sets by
// value, so the Facts can be copied into a Case and used long after this call returns.
Facts MachineWith(std::string os, std::string arch, std::set<std::string> programs, std::set<std::string> paths = {}) {
  return Facts{.Home = "/home/me",
               .OS = std::move(os),
               .Arch = std::move(arch),
               .Has = [programs](const std::string& p) { return programs.contains(p); },
               .PathExists = [paths](const std::string& p) { return paths.contains(p); }};
}

// Reduces a plan to its step kinds, so that number, order and kind are compared in one
// expectation.
std::vector<StepKind> Kinds(const Plan& plan) {
  std::vector<StepKind> out;
  for (const Step& s : plan.Steps) out.push_back(s.Kind);
  return out;
}

// Each case: the request, the machine, the refusal ("" when it plans) and,
// when it plans, the kinds of its steps and the argv of its last step.
struct Case {
  // Shown by SCOPED_TRACE, which tells which row failed.
  std::string name;
  SetupRequest request;
  Facts facts;
  std::string refusal;
  std::vector<StepKind> kinds;
  // Also filled for StepRequireOnPath, whose Argv holds just the program looked for, such as
  // {"gh"}.
  std::vector<std::string> last_argv;
};

TEST(ProgramPlansTest, RefusalsAndSteps) {
  // Shared by three rows, because the sign-in command must be the same whether gh was already
  // there or an earlier step installs it.
  const std::vector<std::string> login = {"gh",         "auth",           "login", "--web",    "--hostname",
                                          "github.com", "--git-protocol", "https", "--scopes", "admin:public_key"};
  // Several rows pin the order of the checks. Codex with an account is refused as not installed
  // when codex is missing, and for the account only once codex is present. Signing out of
  // "default" is refused for the name even though claude is missing too. With gh present,
  // linux/386 plans normally, since the platform matters only when gh has to be downloaded.
  const std::vector<Case> cases = {
      {"gh login, darwin, no gh, no brew",
       {.action = "github.login"},
       MachineWith("darwin", "arm64", {}),
       "gh is not installed and Homebrew is missing; install gh from https://cli.github.com, then try again"},
      {"gh login, darwin, brew",
       {.action = "github.login"},
       MachineWith("darwin", "arm64", {"brew"}),
       "",
       {StepCommand, StepCommand},
       login},
      {"gh login, linux/386",
       {.action = "github.login"},
       MachineWith("linux", "386", {}),
       "no gh download for linux/386; install gh from https://cli.github.com, then try again"},
      {"gh login, linux, no gh",
       {.action = "github.login"},
       MachineWith("linux", "amd64", {}),
       "",
       {StepInstallGHRelease, StepCommand},
       login},
      {"gh login, gh present",
       {.action = "github.login"},
       MachineWith("linux", "386", {"gh"}),
       "",
       {StepCommand},
       login},
      {"gh update, linux",
       {.action = "gh.update"},
       MachineWith("linux", "arm64", {"gh"}),
       "",
       {StepInstallGHRelease, StepRequireOnPath},
       {"gh"}},
      {"gh update, darwin",
       {.action = "gh.update"},
       MachineWith("darwin", "arm64", {"brew"}),
       "",
       {StepCommand, StepRequireOnPath},
       {"gh"}},
      {"gh update, darwin, no brew",
       {.action = "gh.update"},
       MachineWith("darwin", "arm64", {"gh"}),
       "updating gh on macOS needs Homebrew; install gh from https://cli.github.com instead"},
      {"codex without npm",
       {.action = "agent.install", .agent = "codex"},
       MachineWith("linux", "amd64", {"curl"}),
       "Codex installs with npm, which is not on this machine; install Node.js (https://nodejs.org), then try "
       "again"},
      {"claude without curl",
       {.action = "agent.install", .agent = "claude"},
       MachineWith("linux", "amd64", {"npm"}),
       "Claude Code installs with curl, which is not on this machine; install curl, then try again"},
      {"cursor with curl",
       {.action = "agent.install", .agent = "cursor"},
       MachineWith("linux", "amd64", {"curl"}),
       "",
       {StepCommand, StepRequireOnPath},
       {"cursor-agent"}},
      {"unknown agent",
       {.action = "agent.install", .agent = "aider"},
       MachineWith("linux", "amd64", {"curl"}),
       R"(unknown agent "aider")"},
      {"codex login with account, codex missing",
       {.action = "agent.login", .agent = "codex", .account = "work"},
       MachineWith("linux", "amd64", {}),
       "Codex is not installed (no codex on PATH); install it first"},
      {"codex login with account",
       {.action = "agent.login", .agent = "codex", .account = "work"},
       MachineWith("linux", "amd64", {"codex"}),
       "only Claude Code can have more than one account on a machine"},
      {"claude account default",
       {.action = "agent.login", .agent = "claude", .account = "default"},
       MachineWith("linux", "amd64", {"claude"}),
       "name the account with lowercase letters, digits and dashes (at most 30), e.g. work"},
      {"logout codex default",
       {.action = "agent.logout", .agent = "codex"},
       MachineWith("linux", "amd64", {"codex"}),
       "only Claude Code can have more than one account on a machine"},
      {"logout account default",
       {.action = "agent.logout", .agent = "claude", .account = "default"},
       MachineWith("linux", "amd64", {}),
       "choose the Claude account to sign out"},
      {"logout, claude missing",
       {.action = "agent.logout", .agent = "claude", .account = "work"},
       MachineWith("linux", "amd64", {}),
       "Claude Code is not installed (no claude on PATH)"},
      {"logout, no such account",
       {.action = "agent.logout", .agent = "claude", .account = "work"},
       MachineWith("linux", "amd64", {"claude"}),
       "this machine has no Claude account called work"},
      {"logout default",
       {.action = "agent.logout", .agent = "claude"},
       MachineWith("linux", "amd64", {"claude"}),
       "",
       {StepCommand},
       {"claude", "auth", "logout"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Planned planned = PlanFor(c.request, c.facts);
    // The title is expected on refused plans as well, so this comes before the two outcomes part.
    EXPECT_EQ(planned.plan.Title, Title(c.request));
    if (!c.refusal.empty()) {
      // Must be fatal, because the next line reads error(), which exists only on a failed status.
      ASSERT_FALSE(planned.status);
      EXPECT_EQ(planned.status.error().Message(), c.refusal);
      // A refused row leaves kinds and last_argv empty, so the comparisons below do not apply to
      // it.
      continue;
    }
    // The message after << is evaluated only when the assertion fails, so error() is not touched
    // on a good status.
    ASSERT_TRUE(planned.status) << planned.status.error().Message();
    EXPECT_EQ(Kinds(planned.plan), c.kinds);
    // Only the last step's command is compared; earlier steps are checked by kind alone.
    EXPECT_EQ(planned.plan.Steps.back().Argv, c.last_argv);
  }
}

TEST(ProgramPlansTest, SignInStepsOfTheAgentsAndAccounts) {
  // The .claude-work folder is what makes "work" an existing account; without it, signing out is
  // refused, as the table's "no such account" row shows.
  const Facts facts = MachineWith("linux", "amd64", {"claude", "codex"}, {"/home/me/.claude-work"});
  Planned gh = PlanFor({.action = "github.login"}, MachineWith("linux", "amd64", {"gh"}));
  EXPECT_TRUE(gh.plan.SignIn);
  // "true" is the standard command that does nothing and succeeds, so an attempt to open a browser
  // on the machine has no effect.
  EXPECT_EQ(gh.plan.Steps[0].Env, (std::vector<std::string>{"GH_BROWSER=true", "BROWSER=true"}));

  Planned claude = PlanFor({.action = "agent.login", .agent = "claude"}, facts);
  ASSERT_TRUE(claude.status);
  EXPECT_TRUE(claude.plan.SignIn);
  // at() throws on a plan without steps, which fails the test instead of reading past the end. The
  // reference stays valid because claude lives to the end of the test.
  const Step& s = claude.plan.Steps.at(0);
  EXPECT_EQ(s.Argv, (std::vector<std::string>{"claude", "auth", "login"}));
  EXPECT_TRUE(s.PTY);
  // Claude's sign-in gets a pseudo-terminal and takes input after the URL; the Codex one below has
  // neither, so the two must not be given the same step settings.
  EXPECT_EQ(s.Input, InputAfterURL);

  Planned codex = PlanFor({.action = "agent.login", .agent = "codex"}, facts);
  ASSERT_TRUE(codex.status);
  EXPECT_FALSE(codex.plan.Steps.at(0).PTY);
  EXPECT_EQ(codex.plan.Steps.at(0).Input, InputNone);

  Planned work = PlanFor({.action = "agent.login", .agent = "claude", .account = "work"}, facts);
  ASSERT_TRUE(work.status);
  EXPECT_EQ(work.plan.Title, "Sign in to Claude Code account work");
  // The account must be prepared before the sign-in that uses its folder.
  ASSERT_EQ(Kinds(work.plan), (std::vector<StepKind>{StepPrepareClaudeAccount, StepCommand}));
  EXPECT_EQ(work.plan.Steps[0].Account, "work");
  // The folder is the home, "/.claude-" and the account: /home/me and work give
  // /home/me/.claude-work. Sign-in and sign-out must agree on it, or the sign-out would act on
  // another account.
  EXPECT_EQ(work.plan.Steps[1].Env,
            (std::vector<std::string>{"BROWSER=true", "CLAUDE_CONFIG_DIR=/home/me/.claude-work"}));

  Planned out = PlanFor({.action = "agent.logout", .agent = "claude", .account = "work"}, facts);
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.plan.Steps.at(0).Env, (std::vector<std::string>{"CLAUDE_CONFIG_DIR=/home/me/.claude-work"}));
  Planned out_default = PlanFor({.action = "agent.logout", .agent = "claude"}, facts);
  // With no account named, no folder is set, so claude falls back to its own default one.
  EXPECT_TRUE(out_default.plan.Steps.at(0).Env.empty());
}

}  // namespace
}  // namespace vorn::machinesetup
