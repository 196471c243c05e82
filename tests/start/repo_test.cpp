// `vorn repo` through the built binary: allowing folders, adding checks and
// CI commands, showing and setting the GitHub account a project acts as,
// with a gh stand-in first on PATH that answers from a small state folder
// and records every call.
#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/runner/localconfig/config.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;

// The stand-in: "logins" holds the signed-in logins one a line, the active
// one marked by a trailing " *"; a file "hidden" makes GitHub answer 404 for
// the repository. Anything it does not know fails loudly.
constexpr std::string_view kFakeGH = R"sh(#!/bin/sh
printf '%s\n' "$*" >> "$FAKE_GH_STATE/calls"
case "$*" in
  "auth status --hostname github.com")
    if [ ! -s "$FAKE_GH_STATE/logins" ]; then
      echo "You are not logged into any GitHub hosts. To log in, run: gh auth login" >&2; exit 1
    fi
    echo "github.com"
    while read -r login mark; do
      printf '  \342\234\223 Logged in to github.com account %s (keyring)\n' "$login"
      if [ "$mark" = "*" ]; then echo "  - Active account: true"; else echo "  - Active account: false"; fi
    done < "$FAKE_GH_STATE/logins" ;;
  "auth token --hostname github.com --user "*) echo "tok-$6" ;;
  "api user --jq "*) echo "4242 octo The Octo" ;;
  "api repos/acme/site --jq .permissions.push")
    if [ -f "$FAKE_GH_STATE/hidden" ]; then echo "gh: Not Found (HTTP 404)" >&2; exit 1; fi
    echo true ;;
  *) echo "fake gh: unexpected call: $*" >&2; exit 9 ;;
esac
)sh";

class RepoAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.Write("bin/gh", std::string(kFakeGH), 0755);
    tmp_.Write("gh/logins", "");
    // Must come before the first Git() call, because `git -C` fails on a folder that does not
    // exist.
    std::filesystem::create_directories(Project());
    Git({"init", "-q"});
    Git({"remote", "add", "origin", "https://github.com/acme/site.git"});
    tmp_.Write("home/runner.json", "{\"repos\":{\"site\":\"" + Project() + "\"},\"default_cli\":\"echo\"}\n", 0600);
  }

  std::string Project() const { return tmp_.str() + "/site"; }
  // Runs git in the project. With "git", "-C" and the folder put in front, args[3] is the caller's
  // first word, such as "init", which names the failed call. A failed ASSERT leaves only this
  // helper; the test itself goes on.
  void Git(std::vector<std::string> args) const {
    args.insert(args.begin(), {"git", "-C", Project()});
    auto r = base::RunProcess(base::Background(), {.argv = args});
    ASSERT_TRUE(r && r->Success()) << args[3];
  }
  // `git config --get` prints the value with a newline, and nothing when the key is unset. So a
  // bound project reads as "octo\n" and an unbound one as "".
  std::string Bound() const {
    auto r =
        base::RunProcess(base::Background(), {.argv = {"git", "-C", Project(), "config", "--get", "quorvane.account"}});
    return r ? std::string(r->stdout_data) : "";
  }
  // The log appears with the first gh call and grows over the whole test, one line a call, so ""
  // means that gh was never run.
  std::string Calls() const {
    std::error_code ec;
    return std::filesystem::exists(tmp_.path() / "gh/calls") ? testutil::ReadFile(tmp_.path() / "gh/calls") : "";
  }

  // The raw text rather than the parsed settings, so that comparing before and after also catches
  // a file rewritten with the same meaning, and works on broken JSON.
  std::string Settings() const { return testutil::ReadFile(tmp_.path() / "home/runner.json"); }
  std::map<std::string, std::string> Repos() const {
    auto config = localconfig::Load(tmp_.str() + "/home/runner.json");
    EXPECT_TRUE(config);
    return config ? config->repos : std::map<std::string, std::string>{};
  }

  // Runs `vorn repo` with args and waits for it to end. A nonzero exit code is an ordinary result
  // for the test to check; only a process that could not be run fails here.
  base::ProcessResult Vorn(std::vector<std::string> args, std::string dir = "") const {
    base::ProcessSpec spec;
    spec.argv = {testutil::kVornBinary, "repo"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    std::vector<std::string> env = base::CurrentEnviron();
    base::SetEnv(env, "QUORVANE_HOME", tmp_.str() + "/home");
    // With the temporary folder as HOME, paths under it are printed with "~", which the expected
    // warnings of the add tests rely on.
    base::SetEnv(env, "HOME", tmp_.str());
    base::SetEnv(env, "FAKE_GH_STATE", tmp_.str() + "/gh");
    // The stand-in shadows the real gh of this machine.
    base::SetEnv(
        env, "PATH",
        !path_.empty() ? path_ : tmp_.str() + "/bin:" + base::LookupEnv(env, "PATH").value_or("/usr/bin:/bin"));
    spec.env = env;
    // Relative folders in args resolve against this directory, so by default "my notes" means the
    // one in the temporary folder.
    spec.dir = dir.empty() ? tmp_.str() : dir;
    spec.timeout = testutil::kDrivenWait;
    auto r = base::RunProcess(base::Background(), spec);
    // The message is evaluated only when the check fails, so r.error() is not touched on success.
    // ASSERT cannot be used here, as it returns no value.
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : base::ProcessResult{};
  }

  testutil::TempDir tmp_;
  std::string path_;  // the commands' whole PATH, when set
};

TEST_F(RepoAccount, ShowsTheBindingOrGhsActiveAccount) {
  struct Case {
    std::string logins;
    std::string want;
  } cases[] = {
      {"", "site uses gh's active account (not logged in)\n"},
      {"hub-bot\nocto *\n", "site uses gh's active account (octo)\n"},
  };
  // The second case lists the active login last, so a command that simply took the first line
  // would print hub-bot and fail.
  for (const Case& c : cases) {
    tmp_.Write("gh/logins", c.logins);
    const base::ProcessResult r = Vorn({"account", "site"});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
    EXPECT_EQ(r.stdout_data, c.want);
  }
  // Showing the account must not bind the project to the one it showed.
  EXPECT_EQ(Bound(), "");
}

// A machine without gh has no account signed out: it needs gh first, and
// is told how to install it here (apt's gh is new enough).
TEST_F(RepoAccount, WithoutGhSaysItIsMissingAndHowToInstallIt) {
  const std::filesystem::path only = tmp_.path() / "only";
  std::filesystem::create_directories(only);
  // Looked up on the test's own PATH, before the commands are given the narrow one.
  auto git = base::FindExecutable("git", base::LookupEnv(base::CurrentEnviron(), "PATH").value_or(""));
  ASSERT_TRUE(git);
  std::filesystem::create_symlink(*git, only / "git");
  // These scripts name /bin/sh by its full path and use only what the shell has built in, so they
  // run although PATH holds nothing but this folder.
  tmp_.Write("only/apt", "#!/bin/sh\nexit 1\n", 0755);
  tmp_.Write("only/apt-cache", "#!/bin/sh\nprintf 'gh:\\n  Installed: (none)\\n  Candidate: 2.45.0-1\\n'\n", 0755);
  path_ = only.string();
  // The same sentence ends the answer to showing, which succeeds, and the error of setting, which
  // fails and binds nothing.
  const std::string missing =
      "the GitHub CLI (gh) is not installed on this machine; install it (apt install gh) and run gh auth login\n";

  base::ProcessResult r = Vorn({"account", "site"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
  EXPECT_EQ(r.stdout_data, "site uses gh's active account, but " + missing);

  r = Vorn({"account", "site", "octo"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stdout_data, "");
  EXPECT_EQ(r.stderr_data, "error: " + missing);
  EXPECT_EQ(Bound(), "");
}

TEST_F(RepoAccount, BindsTheLoginAsTypedAndShowsItAfterwards) {
  // The list has "octo" and the command is given "OCTO": the match ignores case, while the stored
  // and printed name keeps the typed spelling.
  tmp_.Write("gh/logins", "octo *\nhub-bot\n");
  base::ProcessResult r = Vorn({"account", "site", "OCTO"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
  EXPECT_EQ(r.stdout_data, "site now pushes, opens pull requests and commits as OCTO.\n");
  EXPECT_EQ(Bound(), "OCTO\n");

  r = Vorn({"account", "site"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_data, "site uses OCTO\n");
}

TEST_F(RepoAccount, BindsALoginGitHubHidesTheRepoFromAndWarns) {
  tmp_.Write("gh/logins", "octo *\n");
  // Only the file's existence counts. It makes the permission call fail with 404, which adds a
  // warning but neither stops the binding nor changes the exit code.
  tmp_.Write("gh/hidden", "");
  const base::ProcessResult r = Vorn({"account", "site", "octo"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
  EXPECT_EQ(r.stdout_data,
            "site now pushes, opens pull requests and commits as octo.\n"
            "Warning: GitHub does not show this project's repo to octo, so fetches and pushes will fail with "
            "\"Repository not found\" until it is given access.\n");
  EXPECT_EQ(Bound(), "octo\n");
}

TEST_F(RepoAccount, RefusesUnknownLoginsAndProjectsWithoutChangingAnything) {
  tmp_.Write("gh/logins", "octo *\n");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"account", "site", "nobody"}, "error: gh is not logged in as nobody; run: gh auth login\n"},
      {{"account", "blog", "octo"}, "error: repo is not in this runner's allowlist: \"blog\"\n"},
      {{"account", "blog"}, "error: repo is not in this runner's allowlist: \"blog\"\n"},
  };
  // The three runs share one gh log, and it must end with a single line: only "nobody" gets as far
  // as asking gh, while both "blog" cases are refused on the allowlist first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const base::ProcessResult r = Vorn(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stdout_data, "");
    EXPECT_EQ(r.stderr_data, c.error);
  }
  EXPECT_EQ(Bound(), "");
  // Only the sign-in list was asked for.
  EXPECT_EQ(Calls(), "auth status --hostname github.com\n");
}

// Compared whole: it must be all of what --help prints to stdout and the exact end of stderr after
// a bad command line.
constexpr std::string_view kRepoUsage =
    "usage:\n"
    "  vorn repo add <name> <path>\n"
    "  vorn repo account <name> [github-login]\n"
    "  vorn repo gate <name> <command>\n"
    "  vorn repo ci <name> <command>\n";

TEST_F(RepoAccount, AnswersABadCommandLineWithItsUsage) {
  // {"gate", "site", "make", "test"} is a command typed without quotes: it arrives as two words
  // and is refused, not joined.
  const std::vector<std::string> wrongs[] = {{},
                                             {"gate"},
                                             {"account"},
                                             {"account", "site", "octo", "extra"},
                                             {"remove", "site"},
                                             {"add", "site"},
                                             {"gate", "site", "make", "test"},
                                             {"ci", "site"}};
  const std::string before = Settings();
  for (const auto& args : wrongs) {
    // The first case has no arguments, and back() on an empty vector is undefined.
    SCOPED_TRACE(args.empty() ? "" : args.back());
    const base::ProcessResult r = Vorn(args);
    // 2 marks a command line that was not understood, while a well-formed command that is refused
    // exits with 1.
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.stdout_data, "");
    EXPECT_THAT(r.stderr_data, ::testing::StartsWith("error: "));
    EXPECT_THAT(r.stderr_data, ::testing::EndsWith(std::string("\n") + std::string(kRepoUsage)));
  }
  EXPECT_EQ(Calls(), "");
  EXPECT_EQ(Settings(), before);
  const base::ProcessResult help = Vorn({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.stdout_data, kRepoUsage);
}

TEST_F(RepoAccount, AddAllowsAFolderAsAnAbsolutePathAndBindsItsAccount) {
  // Without a commit the add would print a warning and break the exact match below. The identity
  // is passed inline so that the commit does not depend on the machine's git settings.
  Git({"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "one"});
  // Of two logins the one named like the repository's owner is chosen.
  tmp_.Write("gh/logins", "octo *\nacme\n");
  // "." is the working folder of the command: the project itself.
  base::ProcessResult r = Vorn({"add", "web", "."}, Project());
  EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
  EXPECT_EQ(r.stdout_data, "Allowed \"web\" -> " + Project() +
                               ". A running runner picks it up within seconds.\n"
                               "It uses GitHub account acme (change: vorn repo account web <login>).\n");
  // acme wins although octo is the active login. The binding sits in the repository's own config,
  // so "site", which names the same folder, now has it too.
  EXPECT_EQ(Bound(), "acme\n");
  EXPECT_EQ(Repos(), (std::map<std::string, std::string>{{"site", Project()}, {"web", Project()}}));
  // The same folder again replaces nothing.
  r = Vorn({"add", "web", Project()});
  EXPECT_EQ(r.stdout_data.find("Replaced"), std::string::npos) << r.stdout_data;
}

// Moving a name says what it replaced, and a folder that is not a repository
// with a commit is allowed with a warning and the fix doctor gives, which
// never makes a repository of the temporary folder or a settings folder.
TEST_F(RepoAccount, AddSaysWhatItReplacesAndWarnsOfAFolderThatIsNoRepository) {
  // The space forces quotes in the printed fix, with "~/" left outside them because a shell does
  // not expand a quoted tilde.
  std::filesystem::create_directories(tmp_.path() / "my notes");
  std::filesystem::create_directories(tmp_.path() / ".config/app");
  struct Case {
    std::string folder;
    std::string want;  // after the "Allowed" line
  } cases[] = {
      {"my notes", "Replaced \"site\" (was " + Project() +
                       ").\n"
                       "Warning: ~/my notes is not a git repository with a commit, so its jobs fail.\n"
                       "  fix: cd ~/'my notes' && git init && git commit --allow-empty -m init\n"},
      {".config/app", "Replaced \"site\" (was " + tmp_.str() +
                          "/my notes).\n"
                          "Warning: ~/.config/app is not a git repository with a commit, so its jobs fail.\n"
                          "  fix: vorn repo add site <path>\n"},
  };
  // The order matters: both runs move "site" in the same runner.json, so the second must report
  // the first one's folder as the replaced one.
  for (const Case& c : cases) {
    const base::ProcessResult r = Vorn({"add", "site", c.folder});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
    EXPECT_EQ(r.stdout_data, "Allowed \"site\" -> " + tmp_.str() + "/" + c.folder +
                                 ". A running runner picks it up within seconds.\n" + c.want);
    EXPECT_EQ(Repos().at("site"), tmp_.str() + "/" + c.folder);
  }
}

TEST_F(RepoAccount, AddRefusesWhatIsNotAFolderAndChangesNothing) {
  tmp_.Write("a-file", "x");
  const std::string before = Settings();
  for (const char* folder : {"missing", "a-file"}) {
    const base::ProcessResult r = Vorn({"add", "web", folder});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stdout_data, "");
    EXPECT_EQ(r.stderr_data, std::string("error: ") + folder + " is not a directory\n");
  }
  // "." is a valid folder here, so the empty name is the only thing left to refuse.
  const base::ProcessResult r = Vorn({"add", "", "."});
  EXPECT_EQ(r.stderr_data, "error: repo name is required\n");
  EXPECT_EQ(Settings(), before);
  EXPECT_EQ(Calls(), "");
}

// The steps build on each other. A repeated command is kept as a second entry, and the ci step in
// between leaves the checks alone.
TEST_F(RepoAccount, GateAndCiAppendEveryTimeAndPrintTheWholeList) {
  struct Step {
    std::vector<std::string> args;
    std::string out;
  } steps[] = {
      {{"gate", "site", "make test"}, "Checks for \"site\": [make test]\n"},
      {{"gate", "site", "make test"}, "Checks for \"site\": [make test make test]\n"},
      {{"ci", "site", "make ci"}, "CI on this machine for \"site\": [make ci]\n"},
      {{"gate", "site", "go vet ./..."}, "Checks for \"site\": [make test make test go vet ./...]\n"},
  };
  for (const Step& s : steps) {
    const base::ProcessResult r = Vorn(s.args);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
    EXPECT_EQ(r.stdout_data, s.out);
  }
  // The printed list joins its entries with spaces, so "[make test make test]" does not show where
  // one ends. The stored vectors prove that each command stayed one entry.
  auto config = localconfig::Load(tmp_.str() + "/home/runner.json");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->repo_settings.at("site").gates,
            (std::vector<std::string>{"make test", "make test", "go vet ./..."}));
  EXPECT_EQ(config->repo_settings.at("site").ci, (std::vector<std::string>{"make ci"}));
}

TEST_F(RepoAccount, GateAndCiLeaveRunnerJsonAsItWasOnEveryError) {
  for (const char* verb : {"gate", "ci"}) {
    SCOPED_TRACE(verb);
    const std::string before = Settings();
    base::ProcessResult r = Vorn({verb, "blog", "make test"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stderr_data, "error: repo is not in this runner's allowlist: \"blog\"\n");
    EXPECT_EQ(Settings(), before);

    // JSON cut off in the middle: the command must report the parse error and leave these bytes
    // alone instead of writing fresh settings over them.
    tmp_.Write("home/runner.json", "{\"repos\": {", 0600);
    r = Vorn({verb, "site", "make test"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.stderr_data, ::testing::StartsWith("error: parse " + tmp_.str() + "/home/runner.json: "));
    EXPECT_EQ(Settings(), "{\"repos\": {");
    // Puts the valid settings back for the next verb, whose "blog" check would otherwise meet the
    // parse error instead of the allowlist.
    tmp_.Write("home/runner.json", before, 0600);
  }
}

}  // namespace
}  // namespace vorn
