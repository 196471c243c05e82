// What `vorn setup`, `vorn doctor`, `vorn service` and `vorn repo add` tell
// a newcomer, through the built binary on this Linux machine: each sentence
// true for the machine it is said on (an old gh beside checkouts, a runner
// already running, no launchd, an agent nobody chose, a quoted "~", no npm,
// no link to a console yet).
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/platform.h"
#include "internal/base/process.h"
#include "internal/runner/instancelock/instancelock.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"
#include "tests/standin/console_standin.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kReleases = "https://github.com/cli/cli/releases/latest";

class PlainTruths : public ::testing::Test {
 protected:
  void SetUp() override {
    if (base::SystemName() != "linux") GTEST_SKIP() << "the sentences of another system are said here";
    fs::create_directories(tmp_.path() / "bin");
    tmp_.Write("gh/mode", "signed-out\n");
    fs::create_symlink(fs::path(testutil::kFakesDir) / "gh", tmp_.path() / "bin/gh");
    // Installing a service would move the program; a copy keeps the build's.
    fs::create_directories(tmp_.path() / "prog");
    fs::copy_file(testutil::kVornBinary, Program());
  }

  std::string Program() const { return tmp_.str() + "/prog/vorn"; }
  std::string Home() const { return tmp_.str() + "/home"; }
  std::string Console() const { return console_.URL(); }

  // A project allowed under name: a git repository with one commit, with
  // origin when given.
  void AllowRepo(const std::string& name, const std::string& origin = "") const {
    const std::string dir = tmp_.str() + "/" + name;
    fs::create_directories(dir);
    std::vector<std::vector<std::string>> steps = {
        {"init", "-q"}, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "init"}};
    if (!origin.empty()) steps.push_back({"remote", "add", "origin", origin});
    for (std::vector<std::string> git : steps) {
      git.insert(git.begin(), {"git", "-C", dir});
      auto r = base::RunProcess(base::Background(), {.argv = git});
      ASSERT_TRUE(r && r->Success()) << git.back();
    }
    tmp_.Write("home/runner.json", "{\"repos\":{\"" + name + "\":\"" + dir + "\"},\"default_cli\":\"echo\"}\n", 0600);
  }

  // A PATH of the given system programs only, besides what bin holds: no
  // npm, gh or agent of this machine shows through.
  std::string OnlyPath(const std::vector<std::string>& programs) const {
    const fs::path only = tmp_.path() / "only";
    fs::create_directories(only);
    for (const std::string& program : programs) {
      auto found = base::FindExecutable(program, "/usr/local/bin:/usr/bin:/bin");
      EXPECT_TRUE(found) << program;
      if (found) fs::create_symlink(*found, only / program);
    }
    return tmp_.str() + "/bin:" + only.string();
  }

  void Fake(const std::string& program) const {
    fs::create_symlink(fs::path(testutil::kFakesDir) / program, tmp_.path() / "bin" / program);
  }

  std::vector<std::string> Env() const {
    std::vector<std::string> env = base::EnvironWithout({"VORN_", "QUORVANE_"});
    base::SetEnv(env, "HOME", tmp_.str());
    base::SetEnv(env, "QUORVANE_HOME", Home());
    base::SetEnv(env, "RUNNER_NO_BROWSER", "1");
    base::SetEnv(env, "FAKE_GH_STATE", tmp_.str() + "/gh");
    base::SetEnv(env, "LANG", "C.UTF-8");
    base::SetEnv(env, "DISPLAY", "");
    base::SetEnv(env, "WAYLAND_DISPLAY", "");
    base::SetEnv(env, "PATH", tmp_.str() + "/bin:" + base::LookupEnv(env, "PATH").value_or("/usr/bin:/bin"));
    return env;
  }

  // vorn with args, without a controlling terminal, in the test's folder.
  base::ProcessResult Vorn(std::vector<std::string> args, std::vector<std::string> env) const {
    args.insert(args.begin(), {"setsid", "-w", Program()});
    auto r = base::RunProcess(
        base::Background(),
        {.argv = std::move(args), .env = std::move(env), .dir = tmp_.str(), .timeout = testutil::kDrivenWait});
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(base::ProcessResult{});
  }
  base::ProcessResult Vorn(std::vector<std::string> args) const { return Vorn(std::move(args), Env()); }

  testutil::TempDir tmp_;
  standin::Console console_;
};

// gh 2.23 signed in, one checkout on the disk: the checkout is listed, and
// the GitHub repositories gh cannot list are said to be missing for that.
TEST_F(PlainTruths, AGhTooOldToListTheRepositoriesIsNamedBesideTheCheckoutsOnTheDisk) {
  fs::create_directories(tmp_.path() / "dev/alpha/.git");
  tmp_.Write("gh/mode", "");
  tmp_.Write("gh/logins", "ada *\n");
  tmp_.Write("gh/repos-ada", "ada/one\n");
  // Debian 12: apt's gh is 2.23 too.
  tmp_.Write("bin/apt", "#!/bin/sh\nexit 1\n", 0755);
  tmp_.Write("bin/apt-cache", "#!/bin/sh\nprintf 'gh:\\n  Installed: (none)\\n  Candidate: 2.23.0+dfsg1-1\\n'\n", 0755);
  std::vector<std::string> env = Env();
  const std::string checkout = "   1) alpha                    ~/dev/alpha\n";

  base::SetEnv(env, "FAKE_GH_VERSION", "2.23.0");
  base::ProcessResult r = Vorn({"setup", "--server", Console()}, env);
  ASSERT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;
  EXPECT_THAT(r.stdout_data, HasSubstr(checkout +
                                       "gh 2.23.0 is older than 2.40.0, which Vorn needs to list your "
                                       "repositories.\nUpdate gh from " +
                                       std::string(kReleases) + " and run vorn setup --server " + Console() +
                                       " again to pick repos to clone.\nAdd the ones you want in the console, or "
                                       "with:  vorn repo add <name> <path>\n"));
  EXPECT_THAT(r.stdout_data, Not(HasSubstr("github.com/ada/")));

  base::SetEnv(env, "FAKE_GH_VERSION", "2.62.0");
  r = Vorn({"setup", "--server", Console()}, env);
  ASSERT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;
  EXPECT_THAT(r.stdout_data, HasSubstr(checkout + "   2) one                      github.com/ada/one (clones to "
                                                  "~/dev/one as ada)\n"));
  EXPECT_THAT(r.stdout_data, Not(HasSubstr("older than")));
}

// gh 2.23 signed in to no account: the way on names the sign-in besides the
// update, so the next run does not stop at it; with checkouts listed and
// without.
TEST_F(PlainTruths, AGhTooOldAndSignedOutIsToldToSignInAsWellAsToUpdate) {
  tmp_.Write("bin/apt", "#!/bin/sh\nexit 1\n", 0755);
  tmp_.Write("bin/apt-cache", "#!/bin/sh\nprintf 'gh:\\n  Installed: (none)\\n  Candidate: 2.23.0+dfsg1-1\\n'\n", 0755);
  std::vector<std::string> env = Env();
  base::SetEnv(env, "FAKE_GH_VERSION", "2.23.0");
  const std::string way = "Update gh from " + std::string(kReleases) +
                          ", log in to GitHub (gh auth login) and run vorn setup --server " + Console() +
                          " again to pick repos to clone";

  base::ProcessResult r = Vorn({"setup", "--server", Console()}, env);
  ASSERT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;
  EXPECT_THAT(r.stdout_data, HasSubstr("No other git repos found in ~/dev, ~/code, ~/projects and similar folders.\n"
                                       "gh 2.23.0 is older than 2.40.0, which Vorn needs to list your repositories.\n" +
                                       way + ",\nor clone one yourself and add it:  vorn repo add <name> <path>\n"));

  fs::create_directories(tmp_.path() / "dev/alpha/.git");
  r = Vorn({"setup", "--server", Console()}, env);
  ASSERT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;
  EXPECT_THAT(r.stdout_data, HasSubstr("   1) alpha                    ~/dev/alpha\n"
                                       "gh 2.23.0 is older than 2.40.0, which Vorn needs to list your repositories.\n" +
                                       way + ".\n"));
}

// No terminal and no --agent, with agents installed: nothing is to be
// installed, the choice is what is missing, and --agent makes it.
TEST_F(PlainTruths, AnAgentNotChosenWhereAgentsAreInstalledIsSaidSoWithTheFlagThatChoosesOne) {
  Fake("claude");
  base::ProcessResult r = Vorn({"setup", "--server", Console()});
  ASSERT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;
  EXPECT_THAT(r.stdout_data, HasSubstr("\n2/5  Set up your coding agent\nNo agent was chosen, and none needs "
                                       "installing: Claude Code is installed. To choose it, run `vorn setup --server " +
                                       Console() + " --agent claude`.\n\n3/5"));

  Fake("codex");
  r = Vorn({"setup", "--server", Console()});
  ASSERT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;
  EXPECT_THAT(r.stdout_data, HasSubstr("\n2/5  Set up your coding agent\nNo agent was chosen, and none needs "
                                       "installing: Claude Code and Codex are installed. To choose one, run `vorn "
                                       "setup --server " +
                                       Console() + " --agent claude` (or --agent codex).\n\n3/5"));
  EXPECT_THAT(r.stdout_data, Not(HasSubstr("Install one later")));
}

// Run again while `vorn start` holds this home, the wizard says the runner
// runs and sends nobody to start a second one; on Linux, step 5 says the
// background service is for macOS and `vorn start` keeps the runner.
TEST_F(PlainTruths, SetupRunAgainWhileTheRunnerRunsSaysItRunsAndLinuxIsToldTheServiceIsForMacOS) {
  Fake("claude");
  tmp_.Write(".claude/auth-status.json", R"({"loggedIn":true,"authMethod":"claude.ai"})");
  AllowRepo("app");
  const std::string step5 =
      "\n5/5  Keep the runner online\nThe background service is for macOS; on this system keep the runner running "
      "with `vorn start`.\n";
  {
    auto lock = instancelock::TryAcquire(Home());
    ASSERT_TRUE(lock) << lock.error().Message();
    const base::ProcessResult r = Vorn({"setup", "--server", Console(), "--agent", "claude"});
    ASSERT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;
    EXPECT_THAT(r.stdout_data, EndsWith(step5 + "The runner is already running.\n\nDone. Open " + Console() +
                                        " and start a session.\n"));
    EXPECT_THAT(r.stdout_data, Not(HasSubstr("launchctl")));
  }
  const base::ProcessResult r = Vorn({"setup", "--server", Console(), "--agent", "claude"});
  ASSERT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;
  EXPECT_THAT(r.stdout_data,
              EndsWith(step5 + "\nDone. Run `vorn start` first, then open " + Console() + " and start a session.\n"));
}

TEST_F(PlainTruths, OnLinuxTheServiceCommandsSayTheServiceIsForMacOS) {
  const std::string why =
      "the background service is for macOS; on this system keep the runner running with "
      "`vorn start`";
  const struct {
    std::string verb;
    int exit_code;
    std::string out, err;
  } cases[] = {
      {"install", 1, "", "error: " + why + "\n"},
      {"status", 0,
       "not running as a background service, which is for macOS; on this system keep the runner running with "
       "`vorn start`\n",
       ""},
      {"uninstall", 0, "Nothing removed: " + why + ".\n", ""},
  };
  for (const auto& c : cases) {
    const base::ProcessResult r = Vorn({"service", c.verb});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.verb;
    EXPECT_EQ(r.stdout_data, c.out) << c.verb;
    EXPECT_EQ(r.stderr_data, c.err) << c.verb;
  }
  EXPECT_FALSE(fs::exists(tmp_.path() / "Applications"));
  EXPECT_FALSE(fs::is_symlink(Program()));
}

// Claude Code chosen, Claude Code and Codex both signed out: only the
// chosen agent's sign-in stops sessions; Codex is a warning, in step 4 and
// in `vorn doctor` alike.
TEST_F(PlainTruths, OnlyTheChosenAgentIsCountedAsAProblem) {
  Fake("claude");
  Fake("codex");
  tmp_.Write(".claude/auth-status.json", R"({"loggedIn":false})");
  AllowRepo("app");
  std::vector<std::string> env = Env();
  base::SetEnv(env, "FAKE_CODEX_LOGIN", "Not logged in");
  base::SetEnv(env, "FAKE_CODEX_LOGIN_EXIT", "1");
  const std::string claude = "  \u2717 Claude Code: 2.1.5 (Claude Code); not logged in, so its sessions fail\n";
  const std::string codex = "  ! Codex: codex-cli 0.50.0; not logged in, so its sessions fail\n";

  const base::ProcessResult setup = Vorn({"setup", "--server", Console(), "--agent", "claude"}, env);
  ASSERT_EQ(setup.exit_code, 0) << setup.stdout_data << setup.stderr_data;
  const std::string step4 = setup.stdout_data.substr(setup.stdout_data.find("4/5"));
  EXPECT_THAT(step4, HasSubstr(claude));
  EXPECT_THAT(step4, HasSubstr(codex));
  EXPECT_THAT(step4, HasSubstr("\n1 problem(s), "));

  const base::ProcessResult doctor = Vorn({"doctor"}, env);
  EXPECT_EQ(doctor.exit_code, 1) << doctor.stdout_data;
  EXPECT_THAT(doctor.stdout_data, HasSubstr(claude));
  EXPECT_THAT(doctor.stdout_data, HasSubstr(codex));
  EXPECT_THAT(doctor.stdout_data, HasSubstr("\n1 problem(s), "));
}

// `vorn repo add x '~/dev/app'`: the shell left the "~" alone.
TEST_F(PlainTruths, AQuotedTildeIsNamedAsWhyTheFolderIsNotFound) {
  fs::create_directories(tmp_.path() / "dev/app");
  const struct {
    std::string typed, err;
  } cases[] = {
      {"~/dev/app", "error: ~/dev/app is not a directory: the shell leaves a quoted ~ as it is; give the folder as " +
                        tmp_.str() + "/dev/app\n"},
      {"~/dev/none", "error: ~/dev/none is not a directory: the shell leaves a quoted ~ as it is, and " + tmp_.str() +
                         "/dev/none is not a directory either\n"},
      {"dev/none", "error: dev/none is not a directory\n"},
  };
  for (const auto& c : cases) {
    const base::ProcessResult r = Vorn({"repo", "add", "x", c.typed});
    EXPECT_EQ(r.exit_code, 1) << c.typed;
    EXPECT_EQ(r.stderr_data, c.err);
  }
  EXPECT_FALSE(fs::exists(Home() + "/runner.json"));
}

// Codex installs with npm: where there is none, the owner is told that
// before any question, and nothing runs.
TEST_F(PlainTruths, WithoutNpmTheInstallIsNotOffered) {
  std::vector<std::string> env = Env();
  base::SetEnv(env, "PATH", OnlyPath({"setsid", "git"}));
  const base::ProcessResult r = Vorn({"setup", "--server", Console(), "--agent", "codex"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;
  EXPECT_THAT(r.stdout_data,
              HasSubstr("\n2/5  Set up your coding agent\nCodex is not on this machine, and neither is npm, which "
                        "installs it. Install Node.js (https://nodejs.org) first, then run: npm install -g --prefix "
                        "\"$HOME/.local\" @openai/codex\n\n3/5"));
  EXPECT_THAT(r.stdout_data, Not(HasSubstr("Install it now?")));
}

// Not linked yet, on Debian 12 without gh or an agent: the fixes name what
// works before the link, never the machine's page in the console.
TEST_F(PlainTruths, AMachineNotLinkedIsNotSentToItsPageInTheConsole) {
  fs::remove(tmp_.path() / "bin/gh");
  tmp_.Write("bin/apt", "#!/bin/sh\nexit 1\n", 0755);
  tmp_.Write("bin/apt-cache", "#!/bin/sh\nprintf 'gh:\\n  Installed: (none)\\n  Candidate: 2.23.0+dfsg1-1\\n'\n", 0755);
  AllowRepo("app", "git@github.com:ada/app.git");
  std::vector<std::string> env = Env();
  base::SetEnv(env, "PATH", OnlyPath({"setsid", "git", "sh"}));
  const base::ProcessResult r = Vorn({"doctor"}, env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.stdout_data, HasSubstr("  ! GitHub CLI (gh): not installed: branches are pushed, but pull requests "
                                       "must be opened and merged on GitHub\n      fix: install gh from " +
                                       std::string(kReleases) + ", then run gh auth login\n"));
  EXPECT_THAT(r.stdout_data, HasSubstr("fix: install Claude Code, Codex or Cursor with vorn setup --server <your "
                                       "console address>\n"));
  EXPECT_THAT(r.stdout_data, Not(HasSubstr("page in the console")));

  // gh 2.23, signed in with two accounts (one alone is not bound), met by
  // `vorn repo add` before the link.
  fs::create_symlink(fs::path(testutil::kFakesDir) / "gh", tmp_.path() / "bin/gh");
  tmp_.Write("gh/mode", "");
  tmp_.Write("gh/logins", "ada *\nbob\n");
  tmp_.Write("gh/repos-ada", "ada/app\n");
  env = Env();
  base::SetEnv(env, "FAKE_GH_VERSION", "2.23.0");
  const base::ProcessResult add = Vorn({"repo", "add", "app", tmp_.str() + "/app"}, env);
  EXPECT_EQ(add.exit_code, 0) << add.stderr_data;
  EXPECT_THAT(add.stdout_data, HasSubstr("Could not set its GitHub account: gh 2.23.0 is older than 2.40.0, which "
                                         "Vorn needs; update gh from " +
                                         std::string(kReleases) + "\n"));
}

}  // namespace
}  // namespace vorn
