/*
 * Runs real shell commands in a temporary project folder and checks the Report that Shell returns,
 * then checks FixPrompt on results built by hand. The fixture prepares the environment before each
 * test, and RunAll records the commands announced through the start callback, so a test can
 * compare what was started with what was reported. Several tests also rely on traces that the
 * commands leave on disk, such as a created file, a process id or a byte in a fifo. The time-out
 * test passes a Shell with short limits instead of the production ones.
 */
#include "internal/runner/checks/checks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/projectsecrets/secrets.h"
#include "internal/testutil/testutil.h"

namespace vorn::checks {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A throw-away project folder, with git and gh isolated from the machine's
// own configuration so a test binds accounts only where it means to.
class ShellTest : public ::testing::Test {
 protected:
  ShellTest()
      : home_("HOME", tmp.str().c_str()),
        global_("GIT_CONFIG_GLOBAL", (tmp.path() / "gitconfig").c_str()),
        nosystem_("GIT_CONFIG_NOSYSTEM", "1"),
        token_("GH_TOKEN", nullptr) {
    tmp.Write("gitconfig", "");
    std::filesystem::create_directories(project());
  }

  std::filesystem::path project() const { return tmp.path() / "project"; }

  // The list is cleared first so that it describes this run alone. The callback needs no lock,
  // because Shell runs its commands on the calling thread.
  Report RunAll(const base::Context& ctx, const std::vector<std::string>& commands, Shell shell = Shell()) {
    started.clear();
    return shell.Run(ctx, project().string(), commands, [this](const std::string& c) { started.push_back(c); });
  }

  // Must stay declared before the environment members: members are built in declaration order, and
  // the constructor takes their paths from this folder.
  testutil::TempDir tmp;
  testutil::ScopedEnv home_, global_, nosystem_, token_;
  std::vector<std::string> started;
};

TEST_F(ShellTest, StopsAtTheFirstFailureAndKeepsOnlyFailedOutput) {
  auto report =
      RunAll(base::Background(), {"echo fine; pwd > where", "echo broken >&2; echo out; exit 3", "touch third"});

  EXPECT_THAT(started, ElementsAre("echo fine; pwd > where", "echo broken >&2; echo out; exit 3"));
  // Three commands were given, but the second exits with 3, so the third has no result and its
  // file "third" must not exist.
  ASSERT_EQ(report.results.size(), 2u);
  EXPECT_TRUE(report.results[0].passed);
  EXPECT_EQ(report.results[0].output, "");
  EXPECT_FALSE(report.results[1].passed);
  EXPECT_EQ(report.results[1].output, "broken\nout\n");
  EXPECT_FALSE(report.Passed());
  ASSERT_EQ(report.Failures().size(), 1u);
  EXPECT_EQ(report.Failures()[0].command, "echo broken >&2; echo out; exit 3");
  EXPECT_FALSE(std::filesystem::exists(project() / "third"));
  // The command wrote to a relative path, so finding the file here shows which folder it ran in.
  // The temporary folder may be reached through a symbolic link, hence the resolved path.
  EXPECT_EQ(testutil::ReadFile(project() / "where"), std::filesystem::canonical(project()).string() + "\n");
}

TEST_F(ShellTest, AnEmptyListPassesWithoutStartingAnything) {
  auto report = RunAll(base::Background(), {});
  EXPECT_TRUE(report.Passed());
  EXPECT_TRUE(report.results.empty());
  EXPECT_TRUE(started.empty());
}

TEST_F(ShellTest, AFolderThatDoesNotExistIsAFailedResult) {
  Shell shell;
  auto report = shell.Run(base::Background(), (tmp.path() / "missing").string(), {"true", "true"}, nullptr);
  // One result for two commands: failing to start in the folder ends the run just as a non-zero
  // exit would, even for `true`.
  ASSERT_EQ(report.results.size(), 1u);
  EXPECT_FALSE(report.results[0].passed);
}

TEST_F(ShellTest, ALongFailureKeepsItsLastBytesBehindAnEllipsis) {
  // 10,000 bytes: 9,999 of 'a' then one 'z', so the tail is checkable.
  auto report = RunAll(base::Background(), {"head -c 9999 /dev/zero | tr '\\0' a; printf z; exit 1"});
  ASSERT_EQ(report.results.size(), 1u);
  // The 4,000 kept bytes are 3,999 of 'a' and the 'z'. The ellipsis comes on top of them and takes
  // three more bytes in UTF-8.
  EXPECT_EQ(report.results[0].output, "…" + std::string(3999, 'a') + "z");
}

bool Alive(pid_t pid) {
  // A killed process may linger as a zombie until its new parent reaps it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The process name stands in parentheses and may itself contain ')', so the last one is searched
  // for. The state letter follows two places later: in "12 (sleep) S 1" the parenthesis is at
  // index 9 and the state at 11.
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

TEST_F(ShellTest, TheLimitKillsTheWholeGroupAndSaysSo) {
  // The background sleep is a child of the shell, and `wait` keeps the shell running past the 300
  // ms limit. Killing the shell alone would leave the sleep alive, so its process id is saved for
  // the check below.
  auto report = RunAll(base::Background(), {"echo before; sleep 30 & echo $! > bg; wait"},
                       Shell(std::chrono::milliseconds(300), std::chrono::seconds(2)));
  ASSERT_EQ(report.results.size(), 1u);
  EXPECT_FALSE(report.results[0].passed);
  EXPECT_EQ(report.results[0].output, "timed out after 300ms\nbefore\n");
  pid_t bg = std::stoi(testutil::ReadFile(project() / "bg"));
  // SIGKILL went to the group before the child was reaped; give the kernel a
  // generous deadline to finish the grandchild off.
  EXPECT_TRUE(testutil::Eventually([&] { return !Alive(bg); }));
}

TEST_F(ShellTest, ACancellationEndsTheCommandAndTheLoopWithoutATimeOutLine) {
  const auto fifo = tmp.path() / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread canceller([&, cancel = cancel] {
    // Opening the read end blocks until the command opened the write end.
    int fd = ::open(fifo.c_str(), O_RDONLY);
    // Waits for the byte itself, which the command writes only after "partial", so the
    // cancellation cannot come before that output exists.
    char c;
    (void)::read(fd, &c, 1);
    ::close(fd);
    cancel();
  });
  // The 30-second sleep keeps the first command running until the cancellation arrives, and "touch
  // second" would add a second result if the loop went on.
  auto report = RunAll(ctx, {"echo partial; echo x > '" + fifo.string() + "'; sleep 30", "touch second"});
  ASSERT_EQ(report.results.size(), 1u);
  EXPECT_FALSE(report.results[0].passed);
  EXPECT_EQ(report.results[0].output, "partial\n");
  EXPECT_TRUE(ctx.IsDone());
}

TEST_F(ShellTest, ProjectSecretsReachTheCommandButNotItsOutput) {
  auto ctx = projectsecrets::WithValues(base::Background(), {{"API_KEY", "hunter2-value"}});
  // The echo runs only if the variable holds the real value, so the expected line proves both that
  // the secret arrived and that it was redacted. The final `exit 1` is needed because a passing
  // command keeps no output.
  auto report = RunAll(ctx, {"[ \"$API_KEY\" = hunter2-value ] && echo \"key=$API_KEY\"; exit 1"});
  ASSERT_EQ(report.results.size(), 1u);
  EXPECT_EQ(report.results[0].output, "key=[REDACTED]\n");
}

TEST_F(ShellTest, ASecretCutByTheTailLeavesNoFragment) {
  // Letters that "[REDACTED]" and the ellipsis do not use, so any piece of
  // the secret would show.
  const std::string secret = "qz-xy-qz-xy-qz-xy-qz";
  auto ctx = projectsecrets::WithValues(base::Background(), {{"S", secret}});
  // Each round prints 20 bytes of secret and a '+', 63,000 bytes in all. Cutting the raw text to
  // 4,000 bytes would leave 190 whole rounds and 10 bytes over, so it would begin with the
  // secret's last nine characters.
  auto report = RunAll(ctx, {"i=0; while [ $i -lt 3000 ]; do printf '%s+' \"$S\"; i=$((i+1)); done; exit 1"});
  ASSERT_EQ(report.results.size(), 1u);
  const std::string& out = report.results[0].output;
  EXPECT_THAT(out, StartsWith("…"));
  EXPECT_EQ(out.find_first_of("qzxy"), std::string::npos) << out.substr(0, 80);
}

TEST_F(ShellTest, RelaySettingsStayHiddenAndTheBoundAccountsTokenIsUsedButRedacted) {
  testutil::ScopedEnv relay("RELAY_URL", "wss://relay.invalid");
  testutil::PathPrepend path(tmp.path() / "bin");
  tmp.Write("bin/gh",
            "#!/bin/sh\n"
            "case \"$*\" in\n"
            "  'auth token --hostname github.com --user octo') echo tok-octo-1234 ;;\n"
            "  *) exit 1 ;;\n"
            "esac\n",
            0755);
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", project().string()});
    auto res = base::RunProcess(base::Background(), {.argv = args});
    ASSERT_TRUE(res && res->Success());
  };
  git({"init", "-q"});
  git({"config", "quorvane.account", "octo"});

  // A wrong token exits with 9 before anything is printed, which would fail the output check.
  // `${RELAY_URL-unset}` prints "unset" only when the variable is absent; an empty one would print
  // nothing.
  auto report = RunAll(base::Background(),
                       {"[ \"$GH_TOKEN\" = tok-octo-1234 ] || exit 9; echo \"relay=${RELAY_URL-unset}\"; env | grep "
                        "GH_TOKEN; exit 1"});
  ASSERT_EQ(report.results.size(), 1u);
  EXPECT_EQ(report.results[0].output, "relay=unset\nGH_TOKEN=[REDACTED]\n");
}

TEST(FixPromptTest, ListsEachFailedCommandWithItsTrimmedOutput) {
  std::vector<Result> results = {
      {.command = "make lint", .passed = true, .output = ""},
      {.command = "make test", .passed = false, .output = "\n  FAIL: x\n\n"},
      {.command = "go vet", .passed = false, .output = ""},
  };
  // The passed result leaves no trace, and "\n  FAIL: x\n\n" is trimmed at both ends to "FAIL: x".
  // Empty output still gets its line end, hence the two line breaks after "go vet".
  EXPECT_EQ(FixPrompt(results),
            "These checks failed after your changes. Fix the code so they pass, then stop.\n"
            "\n$ make test\nFAIL: x\n"
            "\n$ go vet\n\n");
}

}  // namespace
}  // namespace vorn::checks
