// `vorn setup` through the built binary against the console stand-in, with
// launchctl, gh and npm stand-ins on PATH and a throw-away home folder: once
// without a terminal (every question takes its default) and once under tmux,
// answering the questions as the owner would.
#include <signal.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/platform.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/runner/credentials/credentials.h"
#include "internal/runner/localconfig/config.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"
#include "tests/standin/console_standin.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

// npm's stand-in: records its arguments and puts the codex stand-in where
// npm's --prefix would.
constexpr std::string_view kFakeNPM = R"sh(#!/bin/sh
echo "$@" >> "$HOME/npm.log"
mkdir -p "$HOME/.local/bin" && cp "$FAKE_CODEX_SOURCE" "$HOME/.local/bin/codex"
)sh";

class Wizard : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path() / "bin");
    fs::create_directories(tmp_.path() / "launchctl");
    tmp_.Write("gh/mode", "signed-out\n");
    for (const char* fake : {"launchctl", "gh"}) {
      fs::create_symlink(fs::path(testutil::kFakesDir) / fake, tmp_.path() / "bin" / fake);
    }
    // Installing the service moves the program into the bundle; a copy
    // keeps the build's own binary where it is.
    fs::create_directories(tmp_.path() / "prog");
    fs::copy_file(testutil::kVornBinary, Program());
  }

  std::string Program() const { return tmp_.str() + "/prog/vorn"; }
  std::string Home() const { return tmp_.str() + "/home"; }
  void Checkout(const std::string& rel) const { fs::create_directories(tmp_.path() / rel / ".git"); }
  void Allow(const std::string& name, const std::string& rel) const {
    fs::create_directories(tmp_.path() / rel);
    tmp_.Write("home/runner.json",
               "{\"repos\":{\"" + name + "\":\"" + tmp_.str() + "/" + rel + "\"},\"default_cli\":\"echo\"}\n", 0600);
  }
  localconfig::Config Config() const {
    auto c = localconfig::Load(Home() + "/runner.json");
    EXPECT_TRUE(c) << c.error().Message();
    return c.value_or(localconfig::Config{});
  }
  std::string Launchctl() const {
    return fs::exists(tmp_.path() / "launchctl/calls") ? testutil::ReadFile(tmp_.path() / "launchctl/calls") : "";
  }

  std::vector<std::string> Env() const {
    std::vector<std::string> env = base::EnvironWithout({"VORN_", "QUORVANE_"});
    base::SetEnv(env, "HOME", tmp_.str());
    base::SetEnv(env, "QUORVANE_HOME", Home());
    base::SetEnv(env, "RUNNER_NO_BROWSER", "1");
    base::SetEnv(env, "FAKE_LAUNCHCTL_STATE", tmp_.str() + "/launchctl");
    base::SetEnv(env, "FAKE_GH_STATE", tmp_.str() + "/gh");
    base::SetEnv(env, "FAKE_CODEX_SOURCE", std::string(testutil::kFakesDir) + "/codex");
    base::SetEnv(env, "LANG", "C.UTF-8");
    // No graphical session: a sign-in's page opens in no browser.
    base::SetEnv(env, "DISPLAY", "");
    base::SetEnv(env, "WAYLAND_DISPLAY", "");
    base::SetEnv(env, "PATH", tmp_.str() + "/bin:" + base::LookupEnv(env, "PATH").value_or("/usr/bin:/bin"));
    return env;
  }

  // A graphical session whose browser opener is script, under the name
  // each system's opener has, with browsers switched on.
  std::vector<std::string> DesktopWithOpener(const std::string& script) const {
    for (const char* name : {"open", "xdg-open"}) tmp_.Write(std::string("bin/") + name, script, 0755);
    std::vector<std::string> env = Env();
    base::SetEnv(env, "RUNNER_NO_BROWSER", "");
    base::SetEnv(env, "DISPLAY", ":0");
    return env;
  }

  // The wizard without a controlling terminal (setsid leaves it none).
  base::ProcessResult Setup(std::vector<std::string> args) const { return Setup(std::move(args), Env()); }
  base::ProcessResult Setup(std::vector<std::string> args, std::vector<std::string> env) const {
    base::ProcessSpec spec{.argv = {"setsid", "-w", Program(), "setup"}, .env = std::move(env), .dir = tmp_.str()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.timeout = seconds(120);
    auto r = base::RunProcess(base::Background(), spec);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(base::ProcessResult{});
  }

  testutil::TempDir tmp_;
  standin::Console console_;
};

TEST_F(Wizard, WithoutATerminalRunsTheFiveStepsOnTheirDefaults) {
  Checkout("dev/alpha");
  const base::ProcessResult r = Setup({"--server", console_.URL() + "/", "--name", "Ada's Mac"});
  ASSERT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;

  const std::string& out = r.stdout_data;
  std::vector<std::string> in_order = {
      "\n1/5  Link this machine to your account\n",
      // No browser opens here (RUNNER_NO_BROWSER), so nobody says one does.
      "Open the approval page shown below; you are signed in there, so just press Approve.\n",
      "Linked as \"Ada's Mac\".\n",
      "\n2/5  Set up your coding agent\n",
      "Skipped. Install one later from the console's machine page.\n",
      "\n3/5  Choose projects agents may work in\n",
      "   1) alpha                    ~/dev/alpha\n",
      "Add the ones you want in the console, or with:  vorn repo add <name> <path>\n",
      "\n4/5  Check this machine\n",
      // Nothing can run yet: no agent, no project. Said in the doctor's words.
      "  \u2717 Coding agent: none is installed, so no session can run\n",
      "  \u2717 Projects: none is allowed, so agents have nowhere to work\n      fix: vorn repo add <name> <path>\n",
      "Sessions cannot run here until the problems above are fixed; `vorn doctor` shows them again.\n",
      "\n5/5  Keep the runner online\n",
      "Run it in the background and start it when you log in? [Y/n] \n",
      "The runner now runs in the background and starts when you log in.\n",
      "\nNot ready for sessions yet: fix what step 4 lists (`vorn doctor` shows it again), then open " +
          console_.URL() + "/ and start a session.\n",
  };
  size_t at = 0;
  for (const std::string& part : in_order) {
    const size_t found = out.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << part << "\n--- output:\n" << out;
    at = found + part.size();
  }
  EXPECT_EQ(r.stderr_data, "");
  EXPECT_THAT(out, Not(HasSubstr("All good")));
  EXPECT_THAT(out, Not(HasSubstr("Done.")));

  auto creds = credentials::Load(Home() + "/credentials.json");
  ASSERT_TRUE(creds) << creds.error().Message();
  EXPECT_EQ(creds->server_url, console_.URL());  // linked without the trailing slash
  EXPECT_TRUE(Config().repos.empty());           // nothing chosen without a terminal
  EXPECT_THAT(Launchctl(), HasSubstr("bootstrap gui/"));
  EXPECT_TRUE(fs::is_symlink(Program()));

  // Again: the same console is only reported, the service replaced.
  const base::ProcessResult again = Setup({"--server", console_.URL()});
  ASSERT_EQ(again.exit_code, 0) << again.stdout_data << again.stderr_data;
  EXPECT_THAT(again.stdout_data, HasSubstr("Already linked as \"Ada's Mac\".\n"));
  EXPECT_THAT(again.stdout_data, Not(HasSubstr("approval page")));
}

TEST_F(Wizard, AConsoleThatDoesNotAnswerIsSaidAsLoginSaysIt) {
  const base::ProcessResult r = Setup({"--server", "https://console.invalid"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.stderr_data, ::testing::StartsWith("error: no console answered at https://console.invalid ("));
  EXPECT_THAT(r.stderr_data, ::testing::EndsWith("); check the address you gave with --server\n"));
  // No page was shown, so none was promised.
  EXPECT_THAT(r.stdout_data, Not(HasSubstr("approval page")));
}

// Run as printed, the advice takes the owner through the wizard again, with
// the same console: `vorn login` alone would go to the development console.
TEST_F(Wizard, AnApprovalThatNeverComesSaysToRunTheWizardAgainWithItsConsole) {
  console_.Set([](standin::Settings& s) { s.device_errors = {"expired_token"}; });
  const base::ProcessResult r = Setup({"--server", console_.URL() + "/"});
  EXPECT_EQ(r.exit_code, 1) << r.stdout_data;
  EXPECT_EQ(r.stderr_data, "error: login code expired; run `vorn setup --server " + console_.URL() + "` again\n");
  EXPECT_FALSE(fs::exists(Home() + "/credentials.json"));
}

// What `apt-cache policy gh` says where apt would install gh version.
std::string AptCache(const std::string& version) {
  return "#!/bin/sh\nprintf 'gh:\\n  Installed: (none)\\n  Candidate: " + version + "\\n  Version table:\\n'\n";
}

// The machine of a newcomer on Linux: Claude Code chosen and signed in,
// Codex installed but signed out, a project on GitHub allowed, and no gh,
// on a system whose packages come through apt. Sessions can run; what is
// left is a warning, and the advice, followed, gives a gh Vorn accepts:
// apt's own where it is new enough (Ubuntu 24.04), gh's newest release
// where apt's is too old (Debian 12).
TEST_F(Wizard, AMachineThatCanRunSessionsIsCalledReadyAndItsAdviceFitsTheSystem) {
  const fs::path only = tmp_.path() / "only";
  fs::create_directories(only);
  // rm: the launchctl stand-in boots a service out with it, so that the run
  // after the first replaces the service the first installed.
  for (const char* program : {"setsid", "git", "cat", "rm"}) {
    auto found = base::FindExecutable(program, base::LookupEnv(Env(), "PATH").value_or(""));
    ASSERT_TRUE(found) << program;
    fs::create_symlink(*found, only / program);
  }
  fs::create_symlink(fs::path(testutil::kFakesDir) / "launchctl", only / "launchctl");
  for (const char* agent : {"claude", "codex"}) fs::create_symlink(fs::path(testutil::kFakesDir) / agent, only / agent);
  tmp_.Write("only/apt", "#!/bin/sh\nexit 1\n", 0755);
  tmp_.Write(".claude/auth-status.json", R"({"loggedIn":true,"authMethod":"claude.ai"})");
  Allow("app", "app");
  const std::string app = tmp_.str() + "/app";
  for (std::vector<std::string> git :
       {std::vector<std::string>{"init", "-q"},
        {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "init"},
        {"remote", "add", "origin", "git@github.com:octo/app.git"}}) {
    git.insert(git.begin(), {"git", "-C", app});
    auto r = base::RunProcess(base::Background(), {.argv = git});
    ASSERT_TRUE(r && r->Success()) << git.back();
  }
  std::vector<std::string> env = Env();
  base::SetEnv(env, "PATH", only.string());
  base::SetEnv(env, "FAKE_CODEX_LOGIN", "Not logged in");
  base::SetEnv(env, "FAKE_CODEX_LOGIN_EXIT", "1");

  const std::string releases = "https://github.com/cli/cli/releases/latest";
  const struct {
    std::string system, candidate, install, fix;
  } systems[] = {
      {"Debian 12", "2.23.0+dfsg1-1", "Install gh from " + releases + ", log in to GitHub (gh auth login)",
       "Sign in to GitHub on this machine's page in the console (it installs gh), or install gh from " + releases +
           " and run gh auth login"},
      {"Ubuntu 24.04", "2.45.0-1ubuntu0.2", "Install gh (apt install gh), log in to GitHub (gh auth login)",
       "apt install gh && gh auth login"},
  };
  for (const auto& system : systems) {
    tmp_.Write("only/apt-cache", AptCache(system.candidate), 0755);
    const base::ProcessResult r = Setup({"--server", console_.URL(), "--agent", "claude"}, env);
    ASSERT_EQ(r.exit_code, 0) << system.system << "\n" << r.stdout_data << r.stderr_data;

    const std::string& out = r.stdout_data;
    const std::vector<std::string> in_order = {
        "Claude Code is signed in. Sessions on this machine start with it.\n",
        system.install + " and run vorn setup --server " + console_.URL() + " again to pick repos to clone,\n",
        "  ! GitHub CLI (gh): not installed: branches are pushed, but pull requests must be opened and merged on "
        "GitHub\n      fix: " +
            system.fix + "\n",
        "  ! Codex: codex-cli 0.50.0; not logged in, so its sessions fail\n      fix: codex login --device-auth\n",
        "\n0 problem(s), ",
        "You can fix these later; `vorn doctor` shows them again.\n",
        "\nDone. Open " + console_.URL() + " and start a session.\n",
    };
    size_t at = 0;
    for (const std::string& part : in_order) {
      const size_t found = out.find(part, at);
      ASSERT_NE(found, std::string::npos) << system.system << ": missing in order: " << part << "\n--- output:\n"
                                          << out;
      at = found + part.size();
    }
    EXPECT_THAT(out, Not(HasSubstr("brew"))) << system.system;
    EXPECT_THAT(out, Not(HasSubstr("Not ready"))) << system.system;
  }

  // Where no background service runs the runner, sessions wait for one
  // started by hand: the last line says so first.
  fs::remove(only / "launchctl");
  const base::ProcessResult by_hand = Setup({"--server", console_.URL(), "--agent", "claude"}, env);
  ASSERT_EQ(by_hand.exit_code, 0) << by_hand.stdout_data << by_hand.stderr_data;
  EXPECT_THAT(by_hand.stdout_data,
              ::testing::EndsWith("with `vorn start`.\n\nDone. Run `vorn start` first, then open " + console_.URL() +
                                  " and start a session.\n"));
}

// gh 2.23 is signed in as an owner of two repositories, which it cannot
// list for Vorn: step 3 names that cause and the way to a newer gh, where
// the same machine with gh 2.62 lists both.
TEST_F(Wizard, AGhTooOldToListTheRepositoriesIsNamedAsTheCause) {
  tmp_.Write("gh/mode", "");
  tmp_.Write("gh/logins", "ada *\n");
  tmp_.Write("gh/repos-ada", "ada/one\nada/two\n");
  // A Debian 12 machine: apt's gh is 2.23 too.
  tmp_.Write("bin/apt", "#!/bin/sh\nexit 1\n", 0755);
  tmp_.Write("bin/apt-cache", AptCache("2.23.0+dfsg1-1"), 0755);
  std::vector<std::string> env = Env();

  base::SetEnv(env, "FAKE_GH_VERSION", "2.62.0");
  base::ProcessResult r = Setup({"--server", console_.URL()}, env);
  ASSERT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;
  EXPECT_THAT(r.stdout_data, HasSubstr("github.com/ada/one (clones to ~/dev/one as ada)\n"));
  EXPECT_THAT(r.stdout_data, HasSubstr("github.com/ada/two (clones to ~/dev/two as ada)\n"));
  EXPECT_THAT(r.stdout_data, Not(HasSubstr("older than")));

  base::SetEnv(env, "FAKE_GH_VERSION", "2.23.0");
  r = Setup({"--server", console_.URL()}, env);
  ASSERT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;
  EXPECT_THAT(r.stdout_data,
              HasSubstr("No other git repos found in ~/dev, ~/code, ~/projects and similar folders.\n"
                        "gh 2.23.0 is older than 2.40.0, which Vorn needs to list your repositories.\n"
                        "Update gh from https://github.com/cli/cli/releases/latest and run vorn setup --server " +
                        console_.URL() +
                        " again to pick repos to clone,\n"
                        "or clone one yourself and add it:  vorn repo add <name> <path>\n"));
  EXPECT_THAT(r.stdout_data, Not(HasSubstr("Log in to GitHub")));
  EXPECT_THAT(r.stdout_data, Not(HasSubstr("github.com/ada/")));
}

TEST_F(Wizard, WithoutATerminalKeepsALinkToAnotherConsoleAndFails) {
  ASSERT_TRUE(credentials::Save(Home() + "/credentials.json", {.server_url = "https://other.example",
                                                               .relay_url = "https://relay.other.example",
                                                               .runner_credential = "c",
                                                               .runner_id = "run_1",
                                                               .runner_name = "Old"}));
  const base::ProcessResult r = Setup({"--server", console_.URL()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.stdout_data, HasSubstr("This machine is linked to https://other.example. Link it to " + console_.URL() +
                                       " instead? [y/N] \n"));
  EXPECT_EQ(r.stderr_data,
            "error: kept the link to https://other.example; to use both, set QUORVANE_HOME to another folder\n");
  EXPECT_EQ(Launchctl(), "");
}

TEST_F(Wizard, AFailingServiceInstallIsReportedAndTheWizardStillSucceeds) {
  tmp_.Write("launchctl/bootstrap-error", "Bootstrap failed: 5: Input/output error\n");
  const base::ProcessResult r = Setup({"--server", console_.URL()});
  ASSERT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;
  EXPECT_THAT(r.stdout_data, HasSubstr("Could not install the background service: launchctl bootstrap: Bootstrap "
                                       "failed: 5: Input/output error\nRun it by hand instead:  vorn start\n"));
  EXPECT_THAT(r.stdout_data, ::testing::EndsWith("(`vorn doctor` shows it again), run `vorn start`, then open " +
                                                 console_.URL() + " and start a session.\n"));
}

TEST_F(Wizard, ABadCommandLineOrNoServerEndsItWithItsUsageBeforeAnyStep) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus", "--server", console_.URL()}, "error: unknown flag --bogus\n"},
      {{"--name", "Mac"}, "error: say which console to link to: --server https://<your console>\n"},
  };
  for (const auto& [args, problem] : cases) {
    const base::ProcessResult r = Setup(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.stdout_data, "");
    EXPECT_THAT(r.stderr_data, ::testing::StartsWith(problem + "usage:\n  vorn setup --server URL\n\nflags:\n"));
  }
}

TEST_F(Wizard, WithoutLaunchdTheServiceStepOnlyPointsToVornStart) {
  fs::remove(tmp_.path() / "bin/launchctl");
  const base::ProcessResult r = Setup({"--server", console_.URL()});
  ASSERT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;
  const std::string why = base::SystemName() == "darwin"
                              ? "The background service runs under launchd, and there is no launchctl on PATH; keep "
                                "the runner running with `vorn start`.\n"
                              : "The background service is for macOS; on this system keep the runner running with "
                                "`vorn start`.\n";
  EXPECT_THAT(r.stdout_data, HasSubstr("\n5/5  Keep the runner online\n" + why + "\nNot ready"));
  EXPECT_THAT(r.stdout_data,
              ::testing::EndsWith("\nNot ready for sessions yet: fix what step 4 lists (`vorn doctor` shows it again), "
                                  "run `vorn start`, then open " +
                                  console_.URL() + " and start a session.\n"));
  EXPECT_THAT(r.stdout_data, Not(HasSubstr("Run it in the background")));
  EXPECT_FALSE(fs::exists(tmp_.path() / "Applications"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "Library"));
  EXPECT_FALSE(fs::is_symlink(Program()));
}

// On a Linux desktop the approval page opens with xdg-open; `open` is
// another program there (Debian's openvt) and is never run, and outside a
// graphical session no page opens, so none is promised.
TEST_F(Wizard, OnALinuxDesktopTheApprovalPageOpensWithXdgOpen) {
  if (base::SystemName() != "linux") GTEST_SKIP() << "the desktop's opener is open here";
  std::vector<std::string> env =
      DesktopWithOpener("#!/bin/sh\nprintf '%s %s\\n' \"$(basename \"$0\")\" \"$1\" >> \"$HOME/opened.log\"\n");
  const std::string log = tmp_.str() + "/opened.log";

  base::SetEnv(env, "DISPLAY", "");
  base::ProcessResult r = Setup({"--server", console_.URL()}, env);
  ASSERT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;
  EXPECT_THAT(r.stdout_data, HasSubstr("Open the approval page shown below; you are signed in there"));
  EXPECT_FALSE(fs::exists(log));

  // In a graphical session the approval is held until the page has opened.
  fs::remove(Home() + "/credentials.json");
  console_.Set([](standin::Settings& s) { s.device_errors = std::deque<std::string>(600, "authorization_pending"); });
  base::SetEnv(env, "DISPLAY", ":0");
  base::ProcessSpec spec{
      .argv = {"setsid", "-w", Program(), "setup", "--server", console_.URL()}, .env = env, .dir = tmp_.str()};
  spec.timeout = seconds(120);
  auto proc = base::Process::Start(spec);
  ASSERT_TRUE(proc) << proc.error().Message();
  const std::string want = "xdg-open " + console_.URL() + "/device?code=WXYZ-1234\n";
  EXPECT_TRUE(testutil::Eventually([&] { return base::ReadFile(log).value_or("") == want; }, seconds(240)))
      << base::ReadFile(log).value_or("(nothing opened)");
  console_.Set([](standin::Settings& s) { s.device_errors.clear(); });
  r = (*proc)->Wait(base::Background());
  ASSERT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;
  EXPECT_THAT(r.stdout_data, HasSubstr("Your browser opens the approval page; you are signed in there"));
  EXPECT_EQ(base::ReadFile(log).value_or(""), want);
}

TEST_F(Wizard, TheApprovalIsAwaitedWhileTheBrowserOpenerStillRuns) {
  // An opener that hangs until the machine is linked, and says on its way
  // out whether the link came first.
  std::vector<std::string> env = DesktopWithOpener(R"sh(#!/bin/sh
said() { if [ -e "$QUORVANE_HOME/credentials.json" ]; then echo linked; else echo stopped; fi >> "$HOME/open.log"; }
trap 'said; exit 0' TERM
while [ ! -e "$QUORVANE_HOME/credentials.json" ]; do sleep 0.05; done
said
)sh");
  const base::ProcessResult r = Setup({"--server", console_.URL()}, env);
  ASSERT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;
  // The opener runs apart from the wizard and may end after it.
  const std::string log = tmp_.str() + "/open.log";
  EXPECT_TRUE(testutil::Eventually([&] { return !base::ReadFile(log).value_or("").empty(); }, seconds(240)));
  const std::string said = base::ReadFile(log).value_or("");
  EXPECT_THAT(said, HasSubstr("linked"));
  EXPECT_THAT(said, Not(HasSubstr("stopped")));
}

TEST_F(Wizard, TheAgentStepInstallsCodexThroughNPMAndMakesItTheDefault) {
  // A login shell reads the system profile, which sets PATH afresh; the
  // home's own profile puts its programs first again, so the real npm is
  // never reached.
  tmp_.Write(".profile", "PATH=\"$HOME/.local/bin:$PATH\"\n", 0644);
  tmp_.Write(".local/bin/npm", std::string(kFakeNPM), 0755);
  std::vector<std::string> env = Env();
  base::SetEnv(env, "FAKE_CODEX_LOGIN", "Not logged in");
  base::SetEnv(env, "FAKE_CODEX_LOGIN_EXIT", "1");
  const base::ProcessResult r = Setup({"--server", console_.URL(), "--agent", "codex"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;
  // The shell that ran setup has no ~/.local/bin on its PATH: the sign-in
  // command names the program's path there, and the folder's way onto PATH
  // is given.
  EXPECT_THAT(r.stdout_data,
              HasSubstr("Codex is not on this machine. Install it now? [Y/n] \n"
                        "Installing Codex\u2026\nCodex is installed.\n"
                        "codex is in ~/.local/bin, which this shell's PATH does not include; add it:  export "
                        "PATH=\"$HOME/.local/bin:$PATH\" (and add that line to your shell's profile)\n"
                        "Log in later from the console, or here:  \"$HOME/.local/bin/codex\" login --device-auth\n"));
  EXPECT_THAT(r.stdout_data, HasSubstr(" Codex: codex-cli 0.50.0; not logged in, so its sessions fail\n"
                                       "      fix: \"$HOME/.local/bin/codex\" login --device-auth\n"));
  // As printed, it runs in such a shell.
  const std::string here = "Log in later from the console, or here:  ";
  const size_t from = r.stdout_data.find(here) + here.size();
  const std::string command = r.stdout_data.substr(from, r.stdout_data.find('\n', from) - from);
  base::SetEnv(env, "FAKE_CODEX_RECORD", tmp_.str() + "/codex-runs");
  base::SetEnv(env, "FAKE_CODEX_LOGIN_EXIT", "0");
  fs::create_directories(tmp_.path() / "codex-runs");
  auto ran = base::RunProcess(base::Background(), {.argv = {"sh", "-c", command}, .env = env, .timeout = seconds(30)});
  ASSERT_TRUE(ran && ran->Success()) << command;
  EXPECT_EQ(testutil::ReadFile(tmp_.path() / "codex-runs/run-1/args"), "login\n--device-auth\n");
  EXPECT_EQ(testutil::ReadFile(tmp_.path() / "npm.log"),
            "install -g --prefix " + tmp_.str() + "/.local @openai/codex\n");
  EXPECT_EQ(Config().default_cli, "codex");
}

TEST_F(Wizard, AnAgentWhoseDownloadFailsIsReportedAsNotInstalledWithTheDownloadsCause) {
  // Cursor installs through curl piped into bash; this curl cannot reach
  // the network.
  tmp_.Write(".profile", "PATH=\"$HOME/.local/bin:$PATH\"\n", 0644);
  tmp_.Write(".local/bin/curl", "#!/bin/sh\necho \"curl: (6) Could not resolve host: cursor.com\" >&2\nexit 6\n", 0755);
  const base::ProcessResult r = Setup({"--server", console_.URL(), "--agent", "cursor"});
  ASSERT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;
  EXPECT_THAT(r.stdout_data,
              HasSubstr("Installing Cursor\u2026\nCursor did not install (exit status 6). Try again from "
                        "the console's machine page, or here:  curl https://cursor.com/install -fsS | bash\n"));
  EXPECT_THAT(r.stdout_data, Not(HasSubstr("not on PATH")));
  EXPECT_THAT(r.stderr_data, HasSubstr("curl: (6) Could not resolve host: cursor.com\n"));
  EXPECT_EQ(Config().default_cli, "echo");
}

TEST_F(Wizard, AnUnknownAgentIsSkippedAsTypedAndNothingChanges) {
  const base::ProcessResult r = Setup({"--server", console_.URL(), "--agent", "CODEX"});
  ASSERT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;
  EXPECT_THAT(r.stdout_data, HasSubstr("Unknown agent \"CODEX\" (claude, codex or cursor); skipped.\n"));
  EXPECT_EQ(Config().default_cli, "echo");
}

// A tmux server of its own, with one window running a command. Each has a
// socket of its own: kill-server returns before the old server has gone,
// and a new session on the same socket could join the dying server.
class Tmux {
 public:
  Tmux(const std::string& dir, std::vector<std::string> env, const std::string& command)
      : socket_(dir + "/tmux" + std::to_string(next_socket_++) + ".sock"), env_(std::move(env)) {
    base::SetEnv(env_, "TERM", "xterm-256color");
    auto started = base::RunProcess(
        base::Background(),
        {.argv = Argv({"new-session", "-d", "-x", "200", "-y", "80", command}), .env = env_, .timeout = seconds(30)});
    if (!started) {
      failed_ = "tmux did not start: " + started.error().Message();
    } else if (!started->Success()) {
      failed_ = "tmux did not start: " + started->StatusText() + ": " + started->stderr_data;
    }
  }
  ~Tmux() { Run({"kill-server"}); }

  // The whole window, history included, wrapped lines joined; why tmux
  // did not start, when it did not.
  std::string Screen() const { return failed_.empty() ? Run({"capture-pane", "-p", "-J", "-S", "-1000"}) : failed_; }

  // Waits until the screen shows text at least times times; false at once
  // when tmux did not start.
  bool WaitFor(const std::string& text, int times = 1) const {
    if (!failed_.empty()) return false;
    const auto deadline = std::chrono::steady_clock::now() + seconds(240);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string screen = Screen();
      int n = 0;
      for (size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1)) ++n;
      if (n >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // tmux has no change event to wait on
    }
    return false;
  }

  // Ctrl-C on the keyboard: SIGINT to the terminal's foreground programs.
  void Interrupt() const { Run({"send-keys", "C-c"}); }

  void Type(const std::string& line) const {
    if (!line.empty()) Run({"send-keys", "-l", line});
    Run({"send-keys", "Enter"});
  }

 private:
  std::vector<std::string> Argv(std::vector<std::string> args) const {
    args.insert(args.begin(), {"tmux", "-S", socket_});
    return args;
  }
  std::string Run(std::vector<std::string> args) const {
    auto r = base::RunProcess(base::Background(), {.argv = Argv(std::move(args)), .env = env_, .timeout = seconds(30)});
    return r ? r->stdout_data : "";
  }

  static inline int next_socket_ = 0;
  std::string socket_;
  std::vector<std::string> env_;
  std::string failed_;
};

TEST_F(Wizard, UnderATerminalABadSelectionIsAskedAgainAndOnlyTheChosenRowsAreAllowed) {
  Allow("web", "code/web");
  Checkout("dev/my app");
  Checkout("dev/my-app");
  Checkout("dev/web");
  tmp_.Write("run.sh", "\"$0\" setup --server " + console_.URL() + " ; echo \"[exit $?]\"; sleep 600\n", 0755);
  // The script runs as "$0" so the program path needs no quoting.
  Tmux tmux(tmp_.str(), Env(), "sh -c '. " + tmp_.str() + "/run.sh' " + Program());

  const std::string agent_q = "Which coding agent do you use? Number, or Enter to skip: ";
  ASSERT_TRUE(tmux.WaitFor(agent_q)) << tmux.Screen();
  tmux.Type("");
  const std::string rows_q = "Numbers to allow (e.g. 1 3), \"all\", or Enter to skip: ";
  ASSERT_TRUE(tmux.WaitFor(rows_q)) << tmux.Screen();
  tmux.Type("0");
  ASSERT_TRUE(tmux.WaitFor(rows_q, 2)) << tmux.Screen();
  tmux.Type("3, 1");
  ASSERT_TRUE(tmux.WaitFor("[Y/n]")) << tmux.Screen();
  tmux.Type("n");
  ASSERT_TRUE(tmux.WaitFor("[exit ")) << tmux.Screen();

  const std::string screen = tmux.Screen();
  EXPECT_THAT(screen, HasSubstr("[exit 0]"));
  EXPECT_THAT(screen, HasSubstr("Already allowed: web\n"));
  EXPECT_THAT(screen, HasSubstr("   1) my-app                   ~/dev/my app\n"
                                "   2) my-app-2                 ~/dev/my-app\n"
                                "   3) web-2                    ~/dev/web\n"));
  EXPECT_THAT(screen, HasSubstr("\"0\" is not one of 1\u20133\n"));
  EXPECT_THAT(screen, HasSubstr("Allowed web-2\nAllowed my-app\n"));
  EXPECT_THAT(screen, HasSubstr("Start it when you want sessions:  vorn start\n"));
  EXPECT_EQ(Config().repos, (std::map<std::string, std::string>{{"my-app", tmp_.str() + "/dev/my app"},
                                                                {"web", tmp_.str() + "/code/web"},
                                                                {"web-2", tmp_.str() + "/dev/web"}}));
  EXPECT_EQ(Launchctl(), "");
}

// A codex that is signed out and whose sign-in asks for a code on its
// terminal.
constexpr std::string_view kAskingCodex = R"sh(#!/bin/sh
case "$*" in
  "login status") echo "Not logged in"; exit 1 ;;
  "login --device-auth") printf 'Paste the code: '; read -r code; echo "code $code" > "$HOME/login.log" ;;
  *) exit 0 ;;
esac
)sh";

TEST_F(Wizard, UnderATerminalTheChosenAgentIsInstalledAndSignsInAtTheTerminal) {
  tmp_.Write(".profile", "PATH=\"$HOME/.local/bin:$PATH\"\n", 0644);
  tmp_.Write(".local/bin/npm", std::string(kFakeNPM), 0755);
  tmp_.Write("asking-codex", std::string(kAskingCodex), 0755);
  std::vector<std::string> env = Env();
  base::SetEnv(env, "FAKE_CODEX_SOURCE", tmp_.str() + "/asking-codex");
  tmp_.Write("run.sh", "\"$0\" setup --server " + console_.URL() + " ; echo \"[exit $?]\"; sleep 600\n", 0755);
  Tmux tmux(tmp_.str(), env, "sh -c '. " + tmp_.str() + "/run.sh' " + Program());

  ASSERT_TRUE(tmux.WaitFor("Number, or Enter to skip: ")) << tmux.Screen();
  EXPECT_THAT(tmux.Screen(), HasSubstr("  1) Claude Code\n  2) Codex\n  3) Cursor\n"));
  tmux.Type(" 2 ");
  ASSERT_TRUE(tmux.WaitFor("Codex is not on this machine. Install it now? [Y/n] ")) << tmux.Screen();
  tmux.Type("");
  // Codex's device sign-in opens no browser.
  ASSERT_TRUE(tmux.WaitFor("Log in to Codex now? It shows a link and a code to enter in any browser. [Y/n] "))
      << tmux.Screen();
  tmux.Type("yes");
  ASSERT_TRUE(tmux.WaitFor("Paste the code: ")) << tmux.Screen();
  tmux.Type("1234");
  ASSERT_TRUE(tmux.WaitFor("Run it in the background and start it when you log in? [Y/n] ")) << tmux.Screen();
  tmux.Type("no");
  ASSERT_TRUE(tmux.WaitFor("[exit ")) << tmux.Screen();

  const std::string screen = tmux.Screen();
  EXPECT_THAT(screen, HasSubstr("[exit 0]"));
  EXPECT_THAT(screen, HasSubstr("Installing Codex\u2026\n"));
  EXPECT_THAT(screen, Not(HasSubstr("did not log in")));
  EXPECT_EQ(testutil::ReadFile(tmp_.path() / "login.log"), "code 1234\n");
  EXPECT_EQ(Config().default_cli, "codex");
  // No checkouts and no GitHub account: the way to add one later.
  EXPECT_THAT(screen, HasSubstr("No other git repos found in ~/dev, ~/code, ~/projects and similar folders.\n"
                                "Log in to GitHub (gh auth login) and run vorn setup --server " +
                                console_.URL() +
                                " again to pick repos to clone,\n"
                                "or clone one yourself and add it:  vorn repo add <name> <path>\n"));
}

// An installed Cursor that is signed out and whose sign-in says whether it
// has the terminal on every stream, as one that draws its own screen needs.
constexpr std::string_view kAskingCursor = R"sh(#!/bin/sh
case "$*" in
  status) echo "Not logged in"; exit 1 ;;
  login)
    printf 'Paste the code: '; read -r code
    screen=pipes; [ -t 0 ] && [ -t 1 ] && [ -t 2 ] && screen=terminal
    echo "code $code on the $screen" > "$HOME/login.log" ;;
  *) exit 0 ;;
esac
)sh";

TEST_F(Wizard, UnderATerminalTheSignInRunsOnTheOwnersTerminal) {
  tmp_.Write(".local/bin/cursor-agent", std::string(kAskingCursor), 0755);
  tmp_.Write("run.sh", "\"$0\" setup --server " + console_.URL() + " ; echo \"[exit $?]\"; sleep 600\n", 0755);
  // A graphical session with the system's opener: the sign-in's page opens.
  tmp_.Write("bin/xdg-open", "#!/bin/sh\nexit 0\n", 0755);
  std::vector<std::string> env = Env();
  base::SetEnv(env, "DISPLAY", ":0");
  Tmux tmux(tmp_.str(), env, "sh -c '. " + tmp_.str() + "/run.sh' " + Program());

  ASSERT_TRUE(tmux.WaitFor("Number, or Enter to skip: ")) << tmux.Screen();
  tmux.Type("3");
  ASSERT_TRUE(tmux.WaitFor("Log in to Cursor now? Your browser opens. [Y/n] ")) << tmux.Screen();
  tmux.Type("");
  ASSERT_TRUE(tmux.WaitFor("Paste the code: ")) << tmux.Screen();
  tmux.Type("1234");
  ASSERT_TRUE(tmux.WaitFor("Run it in the background and start it when you log in? [Y/n] ")) << tmux.Screen();
  tmux.Type("no");
  ASSERT_TRUE(tmux.WaitFor("[exit ")) << tmux.Screen();

  EXPECT_THAT(tmux.Screen(), HasSubstr("[exit 0]"));
  EXPECT_EQ(testutil::ReadFile(tmp_.path() / "login.log"), "code 1234 on the terminal\n");
  EXPECT_EQ(Config().default_cli, "cursor");
}

// The wizard under tmux in the foreground, its status shown when it ends;
// the shell that runs it outlives a Ctrl-C (a trap of its own, which the
// wizard does not inherit), and the wizard's process id is written for a
// test that signals it.
std::string Leavable(const std::string& console) {
  return "trap : INT\nsh -c 'echo $$ > \"$HOME/pid\"; exec \"$0\" setup --server " + console +
         "' \"$0\"; echo \"[exit $?]\"; sleep 600\n";
}

TEST_F(Wizard, CtrlCOrSIGTERMAtAQuestionEndsTheWizardAtOnceSayingWhatWasDone) {
  Checkout("dev/alpha");
  tmp_.Write("run.sh", Leavable(console_.URL()), 0755);
  {
    Tmux tmux(tmp_.str(), Env(), "sh -c '. " + tmp_.str() + "/run.sh' " + Program());
    ASSERT_TRUE(tmux.WaitFor("Number, or Enter to skip: ")) << tmux.Screen();
    tmux.Interrupt();
    ASSERT_TRUE(tmux.WaitFor("[exit ")) << tmux.Screen();
    const std::string screen = tmux.Screen();
    EXPECT_THAT(screen, HasSubstr("Stopped during step 2/5. Done: 1/5 Link this machine to your account.\n"
                                  "Run vorn setup --server " +
                                  console_.URL() + " again to go on.\n[exit 130]"));
    EXPECT_THAT(screen, Not(HasSubstr("3/5")));
  }
  // What step 1 wrote is whole.
  ASSERT_TRUE(credentials::Load(Home() + "/credentials.json"));
  EXPECT_TRUE(Config().repos.empty());

  // Again, already linked: SIGTERM while the projects question waits.
  tmp_.Write("pid", "");
  Tmux tmux(tmp_.str(), Env(), "sh -c '. " + tmp_.str() + "/run.sh' " + Program());
  ASSERT_TRUE(tmux.WaitFor("Number, or Enter to skip: ")) << tmux.Screen();
  tmux.Type("");
  ASSERT_TRUE(tmux.WaitFor("\"all\", or Enter to skip: ")) << tmux.Screen();
  const std::string pid(base::TrimSpace(testutil::ReadFile(tmp_.path() / "pid")));
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(::kill(std::stoi(pid), SIGTERM), 0);
  ASSERT_TRUE(tmux.WaitFor("[exit ")) << tmux.Screen();
  EXPECT_THAT(tmux.Screen(), HasSubstr("Stopped during step 3/5. Done: 1/5 Link this machine to your account; 2/5 "
                                       "Set up your coding agent.\n"));
  EXPECT_THAT(tmux.Screen(), HasSubstr("[exit 143]"));
  EXPECT_TRUE(Config().repos.empty());
  EXPECT_EQ(Launchctl(), "");
}

// Ctrl-C while the background service is being installed: the install runs
// to its end, and with it the last step is done, so nothing is left to go
// on with and the wizard ends as a finished one.
TEST_F(Wizard, CtrlCDuringTheServiceInstallCountsTheInstalledServiceAsDone) {
  const std::string gate = tmp_.str() + "/launchctl/bootstrap-gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  base::ProcessSpec spec{
      .argv = {"setsid", "-w", Program(), "setup", "--server", console_.URL()}, .env = Env(), .dir = tmp_.str()};
  spec.timeout = seconds(120);
  auto proc = base::Process::Start(spec);
  ASSERT_TRUE(proc) << proc.error().Message();
  // The wizard's own process id, written by launchctl's bootstrap as it
  // waits at the gate.
  const std::string caller = tmp_.str() + "/launchctl/bootstrap-caller";
  ASSERT_TRUE(testutil::Eventually([&] { return base::Exists(caller); }, seconds(120)));
  const std::string pid(base::TrimSpace(testutil::ReadFile(caller)));
  ASSERT_EQ(::kill(std::stoi(pid), SIGINT), 0);
  // The gate opens once bootstrap reads it: it does so whatever vorn does.
  std::ofstream(gate) << "go\n";
  const base::ProcessResult r = (*proc)->Wait(base::Background());

  EXPECT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;
  EXPECT_THAT(r.stdout_data, HasSubstr("The runner now runs in the background and starts when you log in.\n"));
  EXPECT_THAT(r.stdout_data, Not(HasSubstr("Stopped")));
  EXPECT_THAT(r.stdout_data, ::testing::EndsWith("then open " + console_.URL() + " and start a session.\n"));
  EXPECT_TRUE(fs::exists(tmp_.path() / "launchctl/loaded"));
}

// `vorn login` left with Ctrl-C at a terminal, which echoes "^C" where its
// cursor was: the sentence that says so begins on a line of its own.
TEST_F(Wizard, LoginLeftWithCtrlCAtATerminalSaysSoOnALineOfItsOwn) {
  // The first poll would come only after ten minutes.
  console_.Set([](standin::Settings& s) { s.interval = 600; });
  tmp_.Write("run.sh", "trap : INT\n\"$0\" login --server " + console_.URL() + "; echo \"[exit $?]\"; sleep 600\n",
             0755);
  Tmux tmux(tmp_.str(), Env(), "sh -c '. " + tmp_.str() + "/run.sh' " + Program());
  ASSERT_TRUE(tmux.WaitFor("Waiting for approval...")) << tmux.Screen();
  tmux.Interrupt();
  ASSERT_TRUE(tmux.WaitFor("[exit ")) << tmux.Screen();
  EXPECT_THAT(tmux.Screen(), HasSubstr("\nerror: interrupted; this machine was not linked\n[exit 130]"));
  EXPECT_FALSE(fs::exists(Home() + "/credentials.json"));
}

// A Cursor whose sign-in the owner leaves with Ctrl-C: a program that reads
// the terminal raw gets the key itself and ends with status 130, and the
// wizard gets no signal at all.
constexpr std::string_view kLeftCursor = R"sh(#!/bin/sh
case "$*" in
  status) echo "Not logged in"; exit 1 ;;
  login) printf 'Paste the code: '; read -r code; exit 130 ;;
  *) exit 0 ;;
esac
)sh";

TEST_F(Wizard, LeavingTheAgentsSignInWithCtrlCLeavesTheWizard) {
  tmp_.Write(".local/bin/cursor-agent", std::string(kLeftCursor), 0755);
  tmp_.Write("run.sh", Leavable(console_.URL()), 0755);
  Tmux tmux(tmp_.str(), Env(), "sh -c '. " + tmp_.str() + "/run.sh' " + Program());
  ASSERT_TRUE(tmux.WaitFor("Number, or Enter to skip: ")) << tmux.Screen();
  tmux.Type("3");
  // No graphical session here: the page is shown as a link.
  ASSERT_TRUE(tmux.WaitFor("Log in to Cursor now? It shows a link to open in any browser. [Y/n] ")) << tmux.Screen();
  tmux.Type("");
  ASSERT_TRUE(tmux.WaitFor("Paste the code: ")) << tmux.Screen();
  tmux.Type("q");
  ASSERT_TRUE(tmux.WaitFor("[exit ")) << tmux.Screen();
  const std::string screen = tmux.Screen();
  EXPECT_THAT(screen, HasSubstr("Stopped during step 2/5. Done: 1/5 Link this machine to your account.\n"));
  EXPECT_THAT(screen, HasSubstr("[exit 130]"));
  EXPECT_THAT(screen, Not(HasSubstr("did not log in")));
  EXPECT_THAT(screen, Not(HasSubstr("3/5")));
  EXPECT_EQ(Config().default_cli, "cursor");
}

}  // namespace
}  // namespace vorn
