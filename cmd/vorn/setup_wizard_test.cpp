// The wizard's steps in this process: the prompter over a scripted input,
// the project step against a throw-away home with a gh stand-in, the
// machine check with given checks, and the agent choice.
#include "cmd/vorn/setup_wizard.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/vorn/interrupt.h"
#include "cmd/vorn/setup_agent.h"
#include "cmd/vorn/setup_prompt.h"
#include "internal/base/defer.h"
#include "internal/base/process.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/machinesetup/plan.h"
#include "internal/testutil/testutil.h"
#include "internal/workers/signin.h"

namespace vorn::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A prompter whose terminal holds text; fmemopen wants room for nothing.
Prompter Answering(const std::string& text) {
  static std::vector<std::string> keep;  // the buffers outlive the prompters of a test
  keep.push_back(text.empty() ? std::string(1, '\0') : text);
  return Prompter(fmemopen(keep.back().data(), text.size(), "r"));
}

template <typename F>
std::string Printed(F f) {
  ::testing::internal::CaptureStdout();
  f();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

TEST(Prompter, ReadsOneTrimmedLineAndFallsBackToDefaults) {
  Prompter p = Answering("  first answer \r\nY\nno\nmaybe\nlast without end");
  std::string got;
  EXPECT_EQ(Printed([&] { got = p.Ask("Name? ").value(); }), "Name? ");
  EXPECT_EQ(got, "first answer");
  EXPECT_TRUE(Printed([&] { EXPECT_TRUE(p.Yes("Go?", false).value()); }) == "Go? [y/N] ");
  Printed([&] {
    EXPECT_FALSE(p.Yes("Go?", true).value());
    EXPECT_TRUE(p.Yes("Go?", true).value());  // "maybe" is the default
    EXPECT_EQ(p.Ask("").value(), "last without end");
    EXPECT_EQ(p.Ask("").value(), "");  // at the end of input: the empty answer
    EXPECT_FALSE(p.Yes("Go?", false).value());
  });

  Prompter none(nullptr);
  EXPECT_FALSE(none.Interactive());
  EXPECT_EQ(Printed([&] { EXPECT_TRUE(none.Yes("Install?", true).value()); }), "Install? [Y/n] \n");
}

TEST(Prompter, AQuestionStopsWaitingWhenTheContextEnds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const base::Defer close_writer([&] { ::close(fds[1]); });
  auto [ctx, cancel] = base::WithCancelCause(base::Background());
  Prompter p(fdopen(fds[0], "r"), ctx);
  std::jthread leave([&] { cancel(InterruptError(SIGTERM)); });
  base::Result<std::string> answer;
  Printed([&] { answer = p.Ask("Name? "); });  // nobody ever types
  ASSERT_FALSE(answer);
  EXPECT_EQ(InterruptSignalOf(answer.error()), SIGTERM);
}

TEST(AgentChoice, TakesANameOrANumberInAnyCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"1", "claude"}, {" 2 ", "codex"}, {"CODEX", "codex"}, {"Cursor", "cursor"}, {"3", "cursor"},
      {"4", ""},       {"0", ""},        {"", ""},           {"cursor-agent", ""}, {"02", ""},
  };
  for (const auto& [answer, want] : cases) EXPECT_EQ(AgentChoice(answer), want) << answer;
}

TEST(InstallAgent, EndsWithTheWayToFinishWhenItCannotInstall) {
  testutil::TempDir tmp;
  testutil::ScopedEnv home("HOME", tmp.str().c_str());
  Prompter none(nullptr);
  bool installed = true;
  {
    testutil::ScopedEnv path("PATH", (tmp.str() + "/nothing").c_str());  // no npm, no bash
    EXPECT_EQ(
        Printed([&] { installed = InstallAgent(base::Background(), none, "Codex", "codex", "npm i x", true).value(); }),
        "Codex is not on this machine, and neither is npm, which installs it. Install Node.js (https://nodejs.org) "
        "first, then run: npm i x\n");
    EXPECT_FALSE(installed);
  }
  // Only curl and bash on PATH, so no agent program of this machine shows.
  fs::create_directories(tmp.path() / "bin");
  for (const char* tool : {"curl", "bash"}) {
    auto found = base::FindExecutable(tool, "/usr/bin:/bin");
    ASSERT_TRUE(found) << tool;
    fs::create_symlink(*found, tmp.path() / "bin" / tool);
  }
  testutil::ScopedEnv path("PATH", (tmp.str() + "/bin").c_str());
  // curl is there, but the install command fails.
  EXPECT_EQ(Printed([&] {
              installed = InstallAgent(base::Background(), none, "Cursor", "cursor-agent", "exit 3", false).value();
            }),
            "Cursor is not on this machine. Install it now? [Y/n] \nInstalling Cursor\u2026\n"
            "Cursor did not install (exit status 3). Try again from the console's machine page, or here:  exit 3\n");
  EXPECT_FALSE(installed);
  // It ran, but left no program behind.
  EXPECT_EQ(Printed([&] {
              installed = InstallAgent(base::Background(), none, "Cursor", "cursor-agent", "true", false).value();
            }),
            "Cursor is not on this machine. Install it now? [Y/n] \nInstalling Cursor\u2026\n"
            "Cursor installed, but cursor-agent is not on PATH yet; open a new terminal, or install it from the "
            "console.\n");
  EXPECT_FALSE(installed);
  Prompter no = Answering("n\n");
  EXPECT_EQ(Printed([&] {
              installed = InstallAgent(base::Background(), no, "Cursor", "cursor-agent", "true", false).value();
            }),
            "Cursor is not on this machine. Install it now? [Y/n] Install it later from the console, or here:  true\n");
}

TEST(SummarizeDoctor, ShowsOnlyFailingAndWarningChecks) {
  std::vector<protocol::Check> given;
  std::vector<protocol::Check> formatted;
  MachineCheck check{.now = [&](const base::Context&) { return given; },
                     .format =
                         [&](const std::vector<protocol::Check>& checks) {
                           formatted = checks;
                           return std::string("<checks>\n");
                         }};
  bool ready = false;
  given = {{.id = "a", .status = "ok"}, {.id = "b", .status = "skip"}};
  EXPECT_EQ(Printed([&] { ready = SummarizeDoctor(base::Background(), check); }),
            "All good: tools, agent logins and repos are ready.\n");
  EXPECT_TRUE(ready);
  EXPECT_TRUE(formatted.empty());

  given = {{.id = "a", .status = "warn"}, {.id = "b", .status = "ok"}};
  EXPECT_EQ(Printed([&] { ready = SummarizeDoctor(base::Background(), check); }),
            "<checks>\nYou can fix these later; `vorn doctor` shows them again.\n");
  EXPECT_TRUE(ready);

  // A failure keeps sessions from running: no "later" about it.
  given = {{.id = "a", .status = "warn"}, {.id = "b", .status = "ok"}, {.id = "c", .status = "fail"}};
  EXPECT_EQ(Printed([&] { ready = SummarizeDoctor(base::Background(), check); }),
            "<checks>\nSessions cannot run here until the problems above are fixed; `vorn doctor` shows them "
            "again.\n");
  EXPECT_FALSE(ready);
  ASSERT_EQ(formatted.size(), 2u);
  EXPECT_EQ(formatted[0].id, "a");
  EXPECT_EQ(formatted[1].id, "c");
}

// The owner is told one sign-in command per agent, wherever: the set-up
// step runs the one the checks and a refused turn name.
TEST(AgentSignIn, TheSetUpStepAndTheChecksNameOneCommand) {
  for (const workers::AgentSignIn& a : workers::AgentSignIns()) {
    const auto [commands, known] = machinesetup::AgentCommandsFor(a.name);
    ASSERT_TRUE(known) << a.name;
    EXPECT_EQ(fmt::format("{}", fmt::join(commands.Login, " ")), a.login) << a.name;
  }
}

// gh with two signed-in accounts, of which octo sees octo/site and
// octo/broken;
// cloning octo/site makes a checkout with GitHub as origin, cloning
// octo/broken fails.
constexpr std::string_view kFakeGH = R"sh(#!/bin/sh
printf '%s\n' "$*" >> "$FAKE_GH_STATE/calls"
case "$*" in
  "auth status --hostname github.com")
    echo "github.com"
    printf '  \342\234\223 Logged in to github.com account octo (keyring)\n  - Active account: true\n'
    printf '  \342\234\223 Logged in to github.com account work (keyring)\n  - Active account: false\n' ;;
  "auth token --hostname github.com --user "*) echo "tok-$6" ;;
  "api user --jq "*) echo "4242 octo The Octo" ;;
  "api user/repos"*) [ "$GH_TOKEN" = tok-octo ] && printf 'octo/site\nocto/broken\n' ;;
  "repo clone octo/site "*)
    git init -q "$4" && git -C "$4" remote add origin https://github.com/octo/site.git ;;
  "repo clone octo/broken "*) echo "GraphQL: Could not resolve to a Repository" >&2; exit 1 ;;
  *) echo "fake gh: unexpected call: $*" >&2; exit 9 ;;
esac
)sh";

class ChooseReposTest : public ::testing::Test {
 protected:
  void SetUp() override { tmp_.Write("gh/calls", ""); }
  std::string Config() const { return testutil::ReadFile(tmp_.path() / "home/runner.json"); }

  testutil::TempDir tmp_;
  testutil::ScopedEnv home_{"HOME", tmp_.str().c_str()};
  testutil::ScopedEnv qhome_{"QUORVANE_HOME", (tmp_.str() + "/home").c_str()};
  testutil::ScopedEnv gh_state_{"FAKE_GH_STATE", (tmp_.str() + "/gh").c_str()};
  testutil::PathPrepend bin_{tmp_.path() / "bin"};
};

TEST_F(ChooseReposTest, ClonesAndBindsChosenRepositoriesAndSkipsAFailedClone) {
  tmp_.Write("bin/gh", std::string(kFakeGH), 0755);
  tmp_.Write("home/runner.json", "{\"repos\":{},\"default_cli\":\"echo\"}\n", 0600);
  Prompter p = Answering("all\n");
  base::Status st;
  const std::string out = Printed([&] { st = ChooseRepos(base::Background(), p); });
  ASSERT_TRUE(st) << st.error().Message() << out;
  const std::string dev = tmp_.str() + "/dev";
  EXPECT_THAT(out,
              HasSubstr("   1) site                     github.com/octo/site (clones to ~/dev/site as octo)\n"
                        "   2) broken                   github.com/octo/broken (clones to ~/dev/broken as octo)\n"));
  EXPECT_THAT(out, HasSubstr("Cloning octo/site\u2026\nsite uses GitHub account octo\nAllowed site\n"
                             "Cloning octo/broken\u2026\n"));
  EXPECT_THAT(out, HasSubstr("GraphQL: Could not resolve to a Repository"));
  EXPECT_THAT(out, Not(HasSubstr("Allowed broken")));
  auto config = localconfig::Load(tmp_.str() + "/home/runner.json");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->repos, (std::map<std::string, std::string>{{"site", dev + "/site"}}));
}

TEST_F(ChooseReposTest, AnEmptyNameEndsTheStepAndNothingOfTheAnswerIsSaved) {
  tmp_.Write("bin/gh", "#!/bin/sh\necho 'not logged in' >&2\nexit 1\n", 0755);
  fs::create_directories(tmp_.path() / "dev/!!!/.git");
  fs::create_directories(tmp_.path() / "dev/alpha/.git");
  tmp_.Write("home/runner.json", "{\"repos\":{},\"default_cli\":\"echo\"}\n", 0600);
  const std::string before = Config();
  Prompter p = Answering("2 1\n");
  base::Status st;
  const std::string out = Printed([&] { st = ChooseRepos(base::Background(), p); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "repo name is required");
  EXPECT_THAT(out, HasSubstr("   1)                          ~/dev/!!!\n   2) alpha"));
  EXPECT_EQ(Config(), before);
}

TEST_F(ChooseReposTest, AnEmptyAnswerStillRewritesTheSettings) {
  tmp_.Write("bin/gh", "#!/bin/sh\nexit 1\n", 0755);
  fs::create_directories(tmp_.path() / "dev/alpha/.git");
  tmp_.Write("home/runner.json", "{\"default_cli\":\"echo\",\"repos\":{}, \"unknown\": 1}\n", 0600);
  Prompter p = Answering("\n");
  base::Status st;
  Printed([&] { st = ChooseRepos(base::Background(), p); });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_THAT(Config(), Not(HasSubstr("unknown")));  // written anew
  EXPECT_THAT(Config(), Not(HasSubstr("alpha")));
}

}  // namespace
}  // namespace vorn::cmd
