/*
 * Checks how git is started and how its results are reported, in three layers. The argument rules
 * are tested as plain functions over tables. The fixture then puts a shell script named git first
 * on PATH, so that a test can read back the arguments and environment git was given and choose how
 * it fails, hangs or prints. The last test drives the real git through clone, commit and push.
 * Both kinds of git run under a temporary home, which has to be set up before the first git
 * starts.
 */
#include "internal/gitx/gitx.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/testutil/testutil.h"

namespace vorn::gitx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The value after an option such as -c is skipped with it, so a lone "-c" runs off the end and
// gives no subcommand. An empty argument ends the search, which is why "push" behind one is not
// found and the limit stays the short one. In "commit -m push" the search has already stopped at
// "commit".
TEST(Subcommand, SkipsOptionsAndTheirValues) {
  struct Case {
    Args args;
    std::string sub;
    base::Duration limit;
  } cases[] = {
      {{"-C", "/x", "-c", "a=b", "push", "origin"}, "push", kLongLimit},
      {{"--git-dir", "g", "--work-tree", "w", "--namespace", "n", "--config-env", "k=V", "fetch"}, "fetch", kLongLimit},
      {{"--no-pager", "log"}, "log", kShortLimit},
      {{"status"}, "status", kShortLimit},
      {{}, "", kShortLimit},
      {{"-c"}, "", kShortLimit},
      {{"", "push"}, "", kShortLimit},
      {{"--bare", "clone", "x"}, "clone", kLongLimit},
      {{"ls-remote"}, "ls-remote", kLongLimit},
      {{"pull"}, "pull", kLongLimit},
      {{"checkout", "-b", "x"}, "checkout", kLongLimit},
      {{"merge"}, "merge", kLongLimit},
      {{"rebase"}, "rebase", kLongLimit},
      {{"switch"}, "switch", kLongLimit},
      {{"worktree", "add"}, "worktree", kLongLimit},
      {{"commit", "-m", "push"}, "commit", kShortLimit},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Subcommand(c.args), c.sub) << testing::PrintToString(c.args);
    EXPECT_EQ(TimeoutFor(c.args), c.limit) << testing::PrintToString(c.args);
  }
}

// The option goes directly behind the subcommand, not at the front or the end: in "reset -q -- a"
// anything added after "--" would be read as a path. A word that merely looks like a subcommand,
// as in "commit -m fetch", changes nothing. For status and diff the option added is
// --ignore-submodules=all.
TEST(WithoutRecursion, FollowsOnlyTheSubcommandsThatTakeIt) {
  struct Case {
    Args args, want;
  } cases[] = {
      {{"fetch", "-q", "origin", "main"}, {"fetch", "--no-recurse-submodules", "-q", "origin", "main"}},
      {{"-c", "user.name=A", "push", "origin", "x"},
       {"-c", "user.name=A", "push", "--no-recurse-submodules", "origin", "x"}},
      {{"reset", "-q", "--", "a"}, {"reset", "--no-recurse-submodules", "-q", "--", "a"}},
      {{"checkout", "-q", "-B", "b"}, {"checkout", "--no-recurse-submodules", "-q", "-B", "b"}},
      {{"merge", "--no-edit", "x"}, {"merge", "--no-edit", "x"}},  // merge has no such option
      {{"status", "--porcelain"}, {"status", "--ignore-submodules=all", "--porcelain"}},
      {{"diff", "--cached", "--name-only"}, {"diff", "--ignore-submodules=all", "--cached", "--name-only"}},
      {{"commit", "-m", "fetch"}, {"commit", "-m", "fetch"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutRecursion(c.args), c.want) << testing::PrintToString(c.args);
}

// A temporary home whose git configuration is empty apart from an identity,
// so that the machine's own configuration is neither read nor changed.
class GitHome {
 public:
  GitHome()
      : home_("HOME", tmp.str().c_str()),
        global_("GIT_CONFIG_GLOBAL", (tmp.path() / "gitconfig").c_str()),
        nosystem_("GIT_CONFIG_NOSYSTEM", "1"),
        ssh_command_("GIT_SSH_COMMAND", nullptr),
        ssh_("GIT_SSH", nullptr) {
    // The identity lets commits succeed without the machine's configuration, and the default
    // branch gives new repositories the same first branch everywhere.
    tmp.Write("gitconfig", "[user]\n\tname = Test\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n");
  }
  // Declared ahead of the environment members because they are initialised from its path, and
  // members are built in order of declaration.
  testutil::TempDir tmp;

 private:
  testutil::ScopedEnv home_, global_, nosystem_, ssh_command_, ssh_;
};

// How the runner's config reads in a logged argument list.
std::string Config() {
  // Joined with single spaces, as the script's "$*" joins its arguments, so the two can be
  // compared as text.
  std::string out;
  for (const std::string& a : kRunnerConfig) out += (out.empty() ? "" : " ") + a;
  return out;
}

// A line end at the very end adds no empty entry, while empty lines in between are kept:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    auto nl = s.find('\n');
    out.emplace_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string> WithPrefix(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

// A fake git first on PATH: it logs its arguments, hands `config` to the real
// git and otherwise acts by FAKE_MODE (printing its environment by default).
class FakeGitTest : public ::testing::Test {
 protected:
  FakeGitTest() {
    // Looked up before PATH is changed below; afterwards the name would lead to the script itself,
    // which would then start itself without end for "config".
    auto real = base::FindExecutable("git", std::getenv("PATH"));
    EXPECT_TRUE(real.has_value());
    // The call is logged before anything else, so calls passed on to the real git are in the log
    // too. In "hang" the exec makes sleep the very process the runner started, so killing that one
    // child is enough. The marker of "locked-once" lies beside the script as git.locked and
    // outlasts the call, which is how the second call knows it is not the first.
    home.tmp.Write("bin/git",
                   R"(#!/bin/sh
echo "$*" >> ")" + (home.tmp.path() / "calls").string() +
                       R"("
case "$*" in
  *" config "*) exec )" +
                       real.value_or("git") + R"( "$@" ;;
esac
case "$FAKE_MODE" in
  fail) echo "first line"; echo "second line" >&2; exit 3 ;;
  quiet) exit 4 ;;
  order) echo a; echo b >&2; echo c ;;
  hang) exec sleep 30 ;;
  locked|locked-once)
    # Another fetch holds the ref; "locked-once" only on the first call.
    if [ "$FAKE_MODE" = locked ] || [ ! -e "$0.locked" ]; then
      : > "$0.locked"
      echo "error: cannot lock ref 'refs/remotes/origin/main': is at 1111 but expected 2222" >&2
      exit 1
    fi
    echo fetched ;;
  *) env ;;
esac
)",
                   0755);
    // Started directly with the real git's path, so that making the repository leaves no entry in
    // the log.
    base::ProcessSpec init;
    init.argv = {real.value_or("git"), "init", "-q", repo()};
    EXPECT_TRUE(base::RunProcess(base::Background(), init).value().Success());
    path_ = std::make_unique<testutil::PathPrepend>(home.tmp.path() / "bin");
  }

  std::string repo() const { return (home.tmp.path() / "repo").string(); }
  std::vector<std::string> Calls() const { return Lines(testutil::ReadFile(home.tmp.path() / "calls")); }

  // A runner whose base environment is ours plus extra.
  static Runner WithEnv(std::vector<std::string> extra) {
    Runner r;
    // Captures a copy of extra, since the runner outlives this call. The entries are appended
    // without removing earlier ones of the same name, so a test can hand the runner duplicates to
    // settle.
    r.environ = [extra] {
      auto env = base::CurrentEnviron();
      env.insert(env.end(), extra.begin(), extra.end());
      return env;
    };
    return r;
  }

  GitHome home;
  std::unique_ptr<testutil::PathPrepend> path_;
};

TEST_F(FakeGitTest, EnvironmentOfGit) {
  struct Case {
    const char* what;
    std::vector<std::string> environ;
    bool repo_ssh_command;
    Args args;
    // The GIT_SSH_COMMAND entries git should see. Empty means that the runner added none, either
    // because the command is local or because GIT_SSH or core.sshCommand already counts as the
    // owner's choice. A GIT_SSH_COMMAND set to nothing is no choice, so batch mode replaces it.
    std::vector<std::string> want_ssh;
  } cases[] = {
      {"local command", {"GIT_TERMINAL_PROMPT=1"}, false, {"status"}, {}},
      {"local command with sshCommand", {}, true, {"log"}, {}},
      {"fetch",
       {"GIT_TERMINAL_PROMPT=1", "GIT_TERMINAL_PROMPT=2"},
       false,
       {"fetch", "origin"},
       {"GIT_SSH_COMMAND=ssh -o BatchMode=yes"}},
      {"push after -c", {}, false, {"-c", "a=b", "push", "origin"}, {"GIT_SSH_COMMAND=ssh -o BatchMode=yes"}},
      {"empty GIT_SSH_COMMAND", {"GIT_SSH_COMMAND="}, false, {"fetch"}, {"GIT_SSH_COMMAND=ssh -o BatchMode=yes"}},
      {"owner's GIT_SSH_COMMAND", {"GIT_SSH_COMMAND=ssh -i key"}, false, {"pull"}, {"GIT_SSH_COMMAND=ssh -i key"}},
      {"owner's GIT_SSH", {"GIT_SSH=/bin/myssh"}, false, {"clone", "x"}, {}},
      {"core.sshCommand", {}, true, {"ls-remote", "origin"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The repository is shared by the cases, so the setting has to be made or removed each time.
    // Removing a key that is not set is a failure for git, hence the ignored result.
    if (c.repo_ssh_command) {
      ASSERT_TRUE(gitx::Run(base::Background(), repo(), {"config", "core.sshCommand", "ssh -i owner"}));
    } else {
      (void)gitx::Run(base::Background(), repo(), {"config", "--unset", "core.sshCommand"});
    }
    // Drops the config calls just made, so that the log holds the run under test and nothing else.
    std::filesystem::remove(home.tmp.path() / "calls");

    auto out = WithEnv(c.environ).Run(base::Background(), repo(), c.args);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    auto env = Lines(*out);
    // Exactly one entry may be left, even where the base environment brought two of its own.
    EXPECT_THAT(WithPrefix(env, "GIT_TERMINAL_PROMPT="), ElementsAre("GIT_TERMINAL_PROMPT=0"));
    EXPECT_EQ(WithPrefix(env, "GIT_SSH_COMMAND="), c.want_ssh);
    // core.sshCommand is read from the configuration files, never asked of git.
    EXPECT_THAT(Calls(), ElementsAre(testing::Not(testing::HasSubstr(" config "))));
  }
}

TEST_F(FakeGitTest, RunEnvEntriesOverride) {
  auto out = WithEnv({"GIT_AUTHOR_NAME=base"})
                 .RunEnv(base::Background(), repo(),
                         {"GIT_AUTHOR_NAME=Job", "GIT_INDEX_FILE=/tmp/idx", "GIT_TERMINAL_PROMPT=1"}, {"status"});
  ASSERT_TRUE(out.has_value());
  auto env = Lines(*out);
  EXPECT_THAT(WithPrefix(env, "GIT_AUTHOR_NAME="), ElementsAre("GIT_AUTHOR_NAME=Job"));
  EXPECT_THAT(WithPrefix(env, "GIT_INDEX_FILE="), ElementsAre("GIT_INDEX_FILE=/tmp/idx"));
  // The caller's value of 1 loses, because the runner merges its own entry after the extra ones.
  EXPECT_THAT(WithPrefix(env, "GIT_TERMINAL_PROMPT="), ElementsAre("GIT_TERMINAL_PROMPT=0"));
  // No hooks setting stands between the runner's config and the subcommand: this repository's .git
  // is a folder, so it is not taken for a linked worktree.
  EXPECT_THAT(Calls(), ElementsAre("-C " + repo() + " " + Config() + " status --ignore-submodules=all"));
}

// "order" shows both streams merged as written. The sentence of a failure takes the first line of
// that output, or the exit status when git printed nothing, as in "quiet". Arguments are joined
// with plain spaces, so "two words" appears without quotes.
TEST_F(FakeGitTest, FailuresAndOutput) {
  struct Case {
    const char* mode;
    Args args;
    bool ok;
    std::string output;
    std::string error;
  } cases[] = {
      {"order", {"status"}, true, "a\nb\nc", ""},
      {"fail", {"commit", "-m", "two words"}, false, "first line\nsecond line", "git commit -m two words: first line"},
      {"quiet", {"status"}, false, "", "git status: exit status 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto out = WithEnv({std::string("FAKE_MODE=") + c.mode}).Run(base::Background(), repo(), c.args);
    ASSERT_EQ(out.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*out, c.output);
    } else {
      EXPECT_EQ(out.error().Message(), c.error);
      EXPECT_EQ(OutputOf(out.error()), c.output);
      // The output has to be found through an outer error as well, since callers may wrap a
      // failure before reading it.
      EXPECT_EQ(OutputOf(base::Wrap(out.error(), "outer")), c.output);
    }
  }
}

TEST_F(FakeGitTest, TimeLimitKillsGit) {
  Runner r = WithEnv({"FAKE_MODE=hang"});
  // Shortens the limit for fetch alone. The timed-out fetch is not tried again, because its
  // message does not speak of a ref that could not be locked.
  r.timeout_for = [](const Args& args) {
    return Subcommand(args) == "fetch" ? base::Duration(std::chrono::milliseconds(200)) : TimeoutFor(args);
  };
  auto start = std::chrono::steady_clock::now();
  auto out = r.Run(base::Background(), repo(), {"fetch", "origin"});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "git fetch origin: timed out after 200ms");
  // The script sleeps for 30 seconds, so returning within 10 shows that git was killed and not
  // waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The context is cancelled before the run starts. Its error is then a cancellation and not a
// passed deadline, and the sentence must not blame the time limit.
TEST_F(FakeGitTest, CallerCancellationIsNotATimeOut) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto out = WithEnv({"FAKE_MODE=hang"}).Run(ctx, repo(), {"status"});
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out.error().Message(), HasSubstr("git status: "));
  EXPECT_THAT(out.error().Message(), Not(HasSubstr("timed out")));
}

// Real git against a local bare repository.
TEST_F(FakeGitTest, AFetchThatMeetsAnotherFetchOfTheRefIsAskedAgain) {
  // The number of calls tells the cases apart. "locked-once" fails, pauses and succeeds on the
  // second call; "locked" uses up its three tries, with pauses of 300 and 600 ms between them; the
  // push meets the same message and is given back after one call.
  struct Case {
    const char* mode;
    Args args;
    bool ok;
    size_t calls;
  } cases[] = {
      {"locked-once", {"fetch", "-q", "origin", "main"}, true, 2},
      {"locked", {"fetch", "-q", "origin", "main"}, false, 3},
      {"locked-once", {"push", "origin", "main"}, false, 1},  // only fetches are asked again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.args[0]);
    std::filesystem::remove(home.tmp.path() / "calls");
    // A marker left by the case before would let "locked-once" succeed on its first call.
    std::filesystem::remove(home.tmp.path() / "bin/git.locked");
    auto out = WithEnv({std::string("FAKE_MODE=") + c.mode}).Run(base::Background(), repo(), c.args);
    EXPECT_EQ(out.has_value(), c.ok) << (out ? *out : out.error().Message());
    if (!out) {
      EXPECT_THAT(out.error().Message(), ::testing::HasSubstr("cannot lock ref"));
    }
    // The prefix reaches as far as the subcommand, so a call to git for another purpose would not
    // be counted.
    EXPECT_EQ(WithPrefix(Calls(), "-C " + repo() + " " + Config() + " " + c.args[0]).size(), c.calls);
  }
}

TEST(RealGit, CloneCommitPushAndPorcelain) {
  GitHome home;
  const std::string bare = (home.tmp.path() / "origin.git").string();
  const std::string work = (home.tmp.path() / "work").string();
  auto ctx = base::Background();
  ASSERT_TRUE(gitx::Run(ctx, home.tmp.str(), {"init", "-q", "--bare", bare}));
  ASSERT_TRUE(gitx::Run(ctx, home.tmp.str(), {"clone", "-q", bare, work}));
  home.tmp.Write("work/file.txt", "one\n");
  ASSERT_TRUE(gitx::Run(ctx, work, {"add", "file.txt"}));
  // The extra entries outrank the configured name "Test", which the log read from the bare
  // repository confirms below.
  auto commit =
      gitx::RunEnv(ctx, work, {"GIT_AUTHOR_NAME=Agent", "GIT_COMMITTER_NAME=Agent"}, {"commit", "-q", "-m", "first"});
  ASSERT_TRUE(commit.has_value()) << commit.error().Message();
  auto push = gitx::Run(ctx, work, {"push", "-q", "origin", "HEAD"});
  ASSERT_TRUE(push.has_value()) << push.error().Message();
  EXPECT_EQ(gitx::Run(ctx, bare, {"log", "-1", "--format=%an %s"}).value_or("?"), "Agent first");

  home.tmp.Write("work/file.txt", "two\n");
  // The leading space is a column of its own: unchanged in the index, modified in the working
  // tree. Run trims it away, as the next check shows, so porcelain output that is read by column
  // needs RunRaw.
  EXPECT_EQ(gitx::RunRaw(ctx, work, {"status", "--porcelain"}).value_or("?"), " M file.txt\n");
  EXPECT_EQ(gitx::Run(ctx, work, {"status", "--porcelain"}).value_or("?"), "M file.txt");

  // With --verify, git prints a single fatal line for an unknown name, and that line becomes the
  // cause in the sentence.
  auto bad = gitx::Run(ctx, work, {"rev-parse", "--verify", "nosuch"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "git rev-parse --verify nosuch: fatal: Needed a single revision");
}

}  // namespace
}  // namespace vorn::gitx
