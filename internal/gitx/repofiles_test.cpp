/*
 * Holds the answers read from a checkout's files against what git itself says about the same
 * checkout. The parser test works on bare text; the other tests share a fixture that builds real
 * repositories in a temporary folder and points HOME and git's global file there. A typical test
 * makes a checkout, changes it through git or by rewriting files, then compares the reader with a
 * git process started directly. Where the files cannot settle an answer, the expected result is
 * nullopt from the plain readers and git's own answer from the Cached functions.
 */
#include "internal/gitx/repofiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/gitx/gitx.h"
#include "internal/testutil/testutil.h"

namespace vorn::gitx {
namespace {

namespace fs = std::filesystem;

// The whole entry list is compared, so order, key case and the exact blanks in a value all count.
// In the continued-line case the two tabs between a and b become two spaces, since Value counts
// each blank and writes them out only when more text follows.
TEST(ParseConfigTest, ReadsWhatGitReads) {
  struct Case {
    const char* what;
    const char* text;
    ConfigEntries want;
  } cases[] = {
      {"sections and subsections",
       "[core]\n\tbare = false\n[remote \"Origin\"]\n\turl = git@github.com:a/b.git\n",
       {{"core.bare", "false"}, {"remote.Origin.url", "git@github.com:a/b.git"}}},
      {"names in any case, the older subsection form lower-cased",
       "[Remote.Origin]\n  URL=x\n",
       {{"remote.origin.url", "x"}}},
      {"quotes, escapes, comments and trailing blanks",
       "[a]\n k = \" two  spaces \" # note\n e = tab\\there\\\\ ; note\n q = say \\\"hi\\\"  \n",
       {{"a.k", " two  spaces "}, {"a.e", "tab\there\\"}, {"a.q", "say \"hi\""}}},
      {"a continued line, blanks as spaces and a bare key",
       "[a]\n k = one\\\n two\n t = a\t\tb\n flag\n",
       {{"a.k", "one two"}, {"a.t", "a  b"}, {"a.flag", ""}}},
      {"a comment line and CRLF ends", "# top\r\n[a]\r\n\tk = v\r\n; end\r\n", {{"a.k", "v"}}},
      {"a subsection with an escaped quote", "[url \"a\\\"b\"]\n\tinsteadOf = c\n", {{"url.a\"b.insteadof", "c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ParseConfig(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  // In order: a key before any section, a section header cut by the line end, a quote still open
  // at the line end, a line that starts with neither a letter nor a known mark, and an escape
  // outside n, t, b, quote and backslash. One bad line voids the whole text; no partial list comes
  // back.
  for (const char* bad : {"k = v\n", "[a\n", "[a]\n k = \"open\n", "[a]\n =v\n", "[a]\n k = bad\\q\n"}) {
    EXPECT_FALSE(ParseConfig(bad).has_value()) << bad;
  }
}

// A home of its own (global config only in it, no system config) and git
// to make checkouts with.
class RepoFilesTest : public ::testing::Test {
 protected:
  // With GIT_CONFIG_GLOBAL set, ReadAll reads that one file and skips both the XDG file and
  // ~/.gitconfig; GIT_CONFIG_NOSYSTEM keeps the machine's system file out. Settings of whoever
  // runs the tests would otherwise change the answers.
  RepoFilesTest()
      : home_("HOME", tmp.str().c_str()),
        global_("GIT_CONFIG_GLOBAL", (tmp.path() / "gitconfig").c_str()),
        nosystem_("GIT_CONFIG_NOSYSTEM", "1"),
        xdg_("XDG_CONFIG_HOME", nullptr) {
    // The identity lets git commit, and the fixed default branch lets tests expect "main" whatever
    // git's built-in default is.
    tmp.Write("gitconfig", "[user]\n\tname = Test\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n");
  }

  // git's own answer: its trimmed output, or nullopt when it fails.
  static std::optional<std::string> Git(const std::string& dir, std::vector<std::string> args) {
    // The process is started directly, not through gitx::Run, which consults the reader under test
    // before it runs git. The vector is a by-value copy, so the caller's arguments stay as they
    // were.
    args.insert(args.begin(), {"git", "-C", dir});
    auto r = base::RunProcess(base::Background(), {.argv = args});
    if (!r || !r->Success()) return std::nullopt;
    return std::string(base::TrimSpace(r->stdout_data));
  }
  // An ASSERT returns only from the function it stands in, so after a failure here the calling
  // test is marked failed but carries on.
  static void MustGit(const std::string& dir, const std::vector<std::string>& args) {
    ASSERT_TRUE(Git(dir, args).has_value()) << "git " << args.front();
  }

  // A checkout at name with one commit and an origin.
  std::string Checkout(const std::string& name, const std::string& origin = "git@github.com:o/r.git") {
    const std::string dir = (tmp.path() / name).string();
    fs::create_directories(dir);
    MustGit(dir, {"init", "-q"});
    // The empty commit creates the branch's reference. Without it HEAD names a branch that does
    // not exist yet, and HeadBranch gives nullopt.
    MustGit(dir, {"commit", "-q", "--allow-empty", "-m", "one"});
    MustGit(dir, {"remote", "add", "origin", origin});
    return dir;
  }

  // Must stay declared ahead of the environment members: members are built in declaration order,
  // and the constructor takes their values from this folder's path.
  testutil::TempDir tmp;

 private:
  testutil::ScopedEnv home_, global_, nosystem_, xdg_;
};

TEST_F(RepoFilesTest, AnswersAsGitDoes) {
  // Each case changes a fresh checkout; the files' answers must be git's.
  struct Case {
    const char* what;
    std::function<void(const testutil::TempDir& tmp, const std::string& dir)> change;
  } cases[] = {
      {"plain", [](const testutil::TempDir&, const std::string&) {}},
      {"rewritten by the longest insteadOf, one global",
       [](const testutil::TempDir& tmp, const std::string& dir) {
         tmp.Write("gitconfig", "[url \"https://short/\"]\n\tinsteadOf = git@\n");
         MustGit(dir, {"config", "url.https://github.com/.insteadOf", "git@github.com:"});
       }},
      {"origin from an included file, relative to the includer",
       [](const testutil::TempDir& tmp, const std::string& dir) {
         tmp.Write("inc/origin.conf", "[remote \"origin\"]\n\turl = https://example.com/inc.git\n");
         MustGit(dir, {"remote", "remove", "origin"});
         // A relative include starts from the folder of the including file, here case2/.git, so
         // two steps up reach the temporary folder.
         MustGit(dir, {"config", "include.path", "../../inc/origin.conf"});
       }},
      {"no origin",
       [](const testutil::TempDir&, const std::string& dir) {
         MustGit(dir, {"remote", "remove", "origin"});
       }},
      {"two urls: the first",
       [](const testutil::TempDir&, const std::string& dir) {
         // RemoteURL takes the first url, unlike Get, which returns the last value of a key.
         MustGit(dir, {"config", "--add", "remote.origin.url", "https://second.example/r.git"});
       }},
      {"detached HEAD",
       [](const testutil::TempDir&, const std::string& dir) {
         // HEAD now holds an object name instead of "ref: ...", which SymbolicTarget reports as an
         // empty string and HeadBranch turns into "HEAD".
         MustGit(dir, {"checkout", "-q", "--detach"});
       }},
      {"another branch with origin's HEAD set",
       [](const testutil::TempDir&, const std::string& dir) {
         MustGit(dir, {"checkout", "-q", "-b", "feature/x"});
         // Writes the remote-tracking reference by hand, so no fetch from the made-up origin is
         // needed.
         MustGit(dir, {"update-ref", "refs/remotes/origin/trunk", "HEAD"});
         MustGit(dir, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/trunk"});
       }},
      {"packed references",
       [](const testutil::TempDir&, const std::string& dir) {
         // Moves the branch out of its loose file, so Refs::Exists has to find " refs/heads/main"
         // at a line end in packed-refs.
         MustGit(dir, {"pack-refs", "--all"});
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An earlier case may have replaced the global file, and Checkout needs the identity back
    // before it can commit.
    tmp.Write("gitconfig", "[user]\n\tname = Test\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n");
    const std::string dir = Checkout("case" + std::to_string(n++));
    c.change(tmp, dir);
    auto config = ReadRepoConfig(dir);
    ASSERT_TRUE(config.has_value());
    // git fails when there is no such remote, while RemoteURL returns "", so a failure is mapped
    // to "" before comparing.
    EXPECT_EQ(config->RemoteURL("origin"), Git(dir, {"remote", "get-url", "origin"}).value_or(""));
    EXPECT_EQ(CachedRemoteURL(base::Background(), dir, "origin"),
              Git(dir, {"remote", "get-url", "origin"}).value_or(""));
    EXPECT_EQ(HeadBranch(dir), Git(dir, {"rev-parse", "--abbrev-ref", "HEAD"}));
    auto origin_head = Git(dir, {"symbolic-ref", "refs/remotes/origin/HEAD"});
    EXPECT_EQ(RemoteHeadBranch(dir, "origin"),
              origin_head ? origin_head->substr(std::string("refs/remotes/origin/").size()) : "");
    // After the insteadOf case the global file has no user section, so both sides are nullopt
    // there; the other cases compare a real value.
    EXPECT_EQ(CachedConfigValue(base::Background(), dir, "user.name"), Git(dir, {"config", "--get", "user.name"}));
  }
}

TEST_F(RepoFilesTest, LinkedWorktreeReadsTheCommonConfig) {
  const std::string dir = Checkout("main");
  const std::string linked = (tmp.path() / "linked").string();
  MustGit(dir, {"worktree", "add", "-q", "-b", "side", linked});
  // Makes sure the test goes through the ".git" file branch of Locate and the check that the link
  // is named back.
  ASSERT_TRUE(fs::is_regular_file(linked + "/.git"));
  EXPECT_EQ(CachedRemoteURL(base::Background(), linked, "origin"), "git@github.com:o/r.git");
  // HEAD comes from the worktree's own git folder, but the branch it names is looked up in the
  // common one. Mixing the two up would give "main" here or no answer at all.
  EXPECT_EQ(HeadBranch(linked), "side");
  EXPECT_EQ(HeadBranch(dir), "main");
}

TEST_F(RepoFilesTest, LeavesToGitWhatFilesCannotSettle) {
  // Answers git still gives, though the files alone cannot.
  const std::string cond = Checkout("cond");
  tmp.Write("inc/cond.conf", "[remote \"origin\"]\n\turl = https://example.com/cond.git\n");
  MustGit(cond, {"remote", "remove", "origin"});
  // The first and last dots of the key bound the subsection, so the dots inside the path belong to
  // the condition.
  MustGit(cond, {"config", "includeIf.gitdir:" + fs::canonical(cond).string() + "/.git.path",
                 (tmp.path() / "inc/cond.conf").string()});
  // Confirms that git does apply the condition; otherwise the expectations below would prove
  // nothing about the fallback.
  ASSERT_EQ(Git(cond, {"remote", "get-url", "origin"}), "https://example.com/cond.git");
  EXPECT_FALSE(ReadRepoConfig(cond).has_value());
  EXPECT_EQ(CachedRemoteURL(base::Background(), cond, "origin"), "https://example.com/cond.git");

  // The repository's own files are never read through a link.
  const std::string linked = Checkout("linked-config");
  fs::rename(linked + "/.git/config", tmp.path() / "elsewhere.conf");
  // The link counts as present because IsMissing uses lstat, and the O_NOFOLLOW open then fails.
  // The result is therefore "unsure" and not an empty configuration.
  fs::create_symlink(tmp.path() / "elsewhere.conf", linked + "/.git/config");
  EXPECT_FALSE(ReadRepoConfig(linked).has_value());

  // An unborn branch: git fails, and so does the file read.
  const std::string unborn = (tmp.path() / "unborn").string();
  fs::create_directories(unborn);
  MustGit(unborn, {"init", "-q"});
  EXPECT_FALSE(HeadBranch(unborn).has_value());

  // A branch whose short name a tag also has: git answers "heads/v1".
  const std::string ambiguous = Checkout("ambiguous");
  MustGit(ambiguous, {"checkout", "-q", "-b", "v1"});
  MustGit(ambiguous, {"tag", "v1"});
  // HeadBranch looks for the short name under refs/tags, among other places, and gives up on a
  // match instead of working out git's longer form.
  EXPECT_FALSE(HeadBranch(ambiguous).has_value());
}

TEST_F(RepoFilesTest, GitInALinkedWorktreeRunsWithTheSetUpsOwnersHave) {
  // Each set-up leaves the files unable to settle core.hooksPath, so the
  // hooks lookup before every git in a linked worktree asks git itself;
  // that question must never ask the lookup again.
  struct Case {
    const char* what;
    std::function<void(const testutil::TempDir& tmp, const std::string& main)> change;
  } cases[] = {
      {"includeIf gitdir in the global file",
       [](const testutil::TempDir& tmp, const std::string&) {
         tmp.Write("work.conf", "[user]\n\temail = work@example.com\n");
         // A gitdir pattern that ends in a slash matches everything below it, so the condition
         // holds for the main checkout and the linked worktree alike. The identity is repeated
         // because this replaces the global file and a commit follows.
         tmp.Write("gitconfig", "[user]\n\tname = Test\n\temail = test@example.com\n[includeIf \"gitdir:" + tmp.str() +
                                    "/\"]\n\tpath = " + tmp.str() + "/work.conf\n");
       }},
      {"includeIf onbranch in the repository",
       [](const testutil::TempDir& tmp, const std::string& main) {
         tmp.Write("branch.conf", "[core]\n\tabbrev = 12\n");
         MustGit(main, {"config", "includeIf.onbranch:side.path", tmp.str() + "/branch.conf"});
       }},
      {"extensions.worktreeConfig",
       [](const testutil::TempDir&, const std::string& main) {
         // The order matters: once a second worktree exists, git refuses --worktree until this
         // extension is on.
         MustGit(main, {"config", "extensions.worktreeConfig", "true"});
         MustGit(main, {"config", "--worktree", "core.abbrev", "12"});
       }},
      {"a linked .git/config",
       [](const testutil::TempDir& tmp, const std::string& main) {
         const fs::path moved = fs::path(tmp.str()) / (fs::path(main).filename().string() + ".conf");
         fs::rename(main + "/.git/config", moved);
         // git follows this link and still works, while the reader refuses it.
         fs::create_symlink(moved, main + "/.git/config");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tmp.Write("gitconfig", "[user]\n\tname = Test\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n");
    const std::string main = Checkout("setup" + std::to_string(n));
    const std::string linked = (tmp.path() / ("linked" + std::to_string(n++))).string();
    // The hook appends a line on each run, so the file records how often it ran as well as whose
    // hook it was. It must be executable, or git skips it.
    tmp.Write(fs::path(main).filename().string() + "/hooks/post-commit",
              "#!/bin/sh\necho owner >> \"" + main + "/ran\"\n", 0755);
    // git takes a relative hooks path from the folder the hook runs in, which in the linked
    // worktree would be a hooks folder that does not exist there. The "owner" line expected below
    // therefore shows that the main checkout's folder was used.
    MustGit(main, {"config", "core.hooksPath", "hooks"});
    MustGit(main, {"worktree", "add", "-q", "-b", "side", linked});
    c.change(tmp, main);
    // Asked before the commit, so that a wrong fallback answer is told apart from a hook that
    // failed to run.
    ASSERT_EQ(CachedConfigValue(base::Background(), linked, "core.hooksPath"), "hooks");
    ASSERT_TRUE(gitx::Run(base::Background(), linked, {"commit", "-q", "--allow-empty", "-m", "work"}));
    EXPECT_EQ(testutil::ReadFile(main + "/ran"), "owner\n");
  }
}

TEST_F(RepoFilesTest, AWorktreeLinkThatIsNotNamedBackIsNotReadAsTheCheckouts) {
  const std::string main = Checkout("owner");
  const std::string linked = (tmp.path() / "job").string();
  MustGit(main, {"worktree", "add", "-q", "-b", "job", linked});
  EXPECT_TRUE(LinksBack(linked));
  EXPECT_FALSE(LinksBack(main));  // a main checkout has no link to check

  // The agent points the worktree at a git folder of its own, whose
  // relative hooks path and remote are its own.
  const std::string own = Checkout("agent-git", "git@github.com:agent/elsewhere.git");
  tmp.Write("agent-git/hooks/post-commit", "#!/bin/sh\necho agent >> \"" + tmp.str() + "/ran\"\n", 0755);
  MustGit(own, {"config", "core.hooksPath", "hooks"});
  // The folder named here is a main git folder without a gitdir file, so NamesItBack fails at its
  // first read.
  tmp.Write("job/.git", "gitdir: " + own + "/.git\n");
  EXPECT_FALSE(LinksBack(linked));
  EXPECT_FALSE(ReadRepoConfig(linked).has_value());
  EXPECT_FALSE(HeadBranch(linked).has_value());
  // The commit has to succeed while the hook set up in agent-git leaves no mark.
  ASSERT_TRUE(gitx::Run(base::Background(), linked, {"commit", "-q", "--allow-empty", "-m", "x"}));
  EXPECT_FALSE(fs::exists(tmp.path() / "ran"));

  // A git folder of the project's that names another worktree back.
  tmp.Write("job/.git", "gitdir: " + main + "/.git/worktrees/job\n");
  // With the right link back in place the check passes again, so the failure below comes from the
  // changed gitdir file alone.
  ASSERT_TRUE(LinksBack(linked));
  tmp.Write("owner/.git/worktrees/job/gitdir", tmp.str() + "/other/.git\n");
  EXPECT_FALSE(LinksBack(linked));
}

TEST_F(RepoFilesTest, HostileFilesAreBounded) {
  // An oversized config and a .git file naming a pipe and a device: each
  // read ends at once, with no answer from the files.
  const std::string big = Checkout("big");
  {
    std::string text = "[remote \"origin\"]\n\turl = x\n";
    // The text ends up 27 bytes over the limit, and ReadBounded refuses it by its size before
    // reading any of it.
    text.append(kMaxConfigBytes, '#');
    tmp.Write("big/.git/config", text);
  }
  EXPECT_FALSE(ReadRepoConfig(big).has_value());
  // Includes are bounded together: a file under the bound included twice
  // (as a fan of includes ten deep would be, a thousand times) is git's.
  const std::string fan = Checkout("fan");
  // One comment line of 524289 bytes, which parses to no entries. Read once it fits the 1048576
  // bytes allowed; read twice it comes to 1048578, over the limit even before the other files are
  // counted.
  tmp.Write("fan.conf", std::string(kMaxConfigBytes / 2 + 1, '#'));
  MustGit(fan, {"config", "--add", "include.path", (tmp.path() / "fan.conf").string()});
  ASSERT_TRUE(ReadRepoConfig(fan).has_value());
  MustGit(fan, {"config", "--add", "include.path", (tmp.path() / "fan.conf").string()});
  EXPECT_FALSE(ReadRepoConfig(fan).has_value());
  const std::string fifo_dir = (tmp.path() / "fifo").string();
  fs::create_directories(fifo_dir + "/gitdir");
  // Opening a pipe that has no writer blocks unless O_NONBLOCK is given, so a reader without it
  // would hang here.
  ASSERT_EQ(::mkfifo((fifo_dir + "/gitdir/config").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((fifo_dir + "/gitdir/HEAD").c_str(), 0600), 0);
  // The path is taken from the folder that holds .git, so it leads to fifo/gitdir. That folder has
  // no gitdir file naming work/.git back, and Locate already declines on that.
  tmp.Write("fifo/work/.git", "gitdir: ../gitdir\n");
  EXPECT_FALSE(ReadRepoConfig(fifo_dir + "/work").has_value());
  EXPECT_FALSE(HeadBranch(fifo_dir + "/work").has_value());
  tmp.Write("dev/.git", "gitdir: /dev\n");
  EXPECT_FALSE(HeadBranch((tmp.path() / "dev").string()).has_value());
}

TEST_F(RepoFilesTest, CachedAnswersFollowTheFiles) {
  // git behind a logger: the answers below come from the files alone, and
  // a change to the files is seen at once.
  const std::string dir = Checkout("cached");
  // Looked up before PATH changes; afterwards the search would find the logger, which would then
  // start itself forever.
  auto real = base::FindExecutable("git", std::getenv("PATH"));
  ASSERT_TRUE(real.has_value());
  tmp.Write("bin/git", "#!/bin/sh\necho \"$*\" >> " + (tmp.path() / "calls").string() + "\nexec " + *real + " \"$@\"\n",
            0755);
  testutil::PathPrepend path(tmp.path() / "bin");
  EXPECT_EQ(CachedRemoteURL(base::Background(), dir, "origin"), "git@github.com:o/r.git");
  // An unset key is an answer too: nullopt is kept behind the stamps like a value.
  EXPECT_EQ(CachedConfigValue(base::Background(), dir, "core.sshCommand"), std::nullopt);
  ASSERT_EQ(::system(("git -C " + dir + " remote set-url origin https://example.com/moved.git").c_str()), 0);
  ASSERT_EQ(::system(("git -C " + dir + " config core.sshCommand 'ssh -i key'").c_str()), 0);
  // The two changes above went through the logger as well. Clearing the log lets the check below
  // read "no calls file" as "git was not started".
  fs::remove(tmp.path() / "calls");
  EXPECT_EQ(CachedRemoteURL(base::Background(), dir, "origin"), "https://example.com/moved.git");
  EXPECT_EQ(CachedConfigValue(base::Background(), dir, "core.sshCommand"), "ssh -i key");
  // A global rewrite counts too.
  tmp.Write("gitconfig", "[url \"https://mirror/\"]\n\tinsteadOf = https://example.com/\n");
  EXPECT_EQ(CachedRemoteURL(base::Background(), dir, "origin"), "https://mirror/moved.git");
  EXPECT_FALSE(fs::exists(tmp.path() / "calls"));

  // What only git can answer is asked once while the files stay as they
  // were, and again when one changes.
  ASSERT_EQ(::system(("git -C " + dir + " config includeIf.onbranch:none.path x").c_str()), 0);
  for (const fs::path& p : {fs::path(dir) / ".git", fs::path(dir) / ".git" / "config", tmp.path() / "gitconfig"}) {
    // AnswerCache keeps an answer only when base::FilesSettled accepts its files. Files written a
    // moment ago would not count as settled, and the second question below would start git again.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  fs::remove(tmp.path() / "calls");
  EXPECT_EQ(CachedRemoteURL(base::Background(), dir, "origin"), "https://mirror/moved.git");
  EXPECT_EQ(CachedRemoteURL(base::Background(), dir, "origin"), "https://mirror/moved.git");
  // One call, whatever settings the runner's git carries.
  const std::string calls = testutil::ReadFile(tmp.path() / "calls");
  // Only the two ends are fixed, since the runner may put settings of its own between the folder
  // and the command.
  EXPECT_THAT(calls,
              testing::AllOf(testing::StartsWith("-C " + dir + " "), testing::EndsWith(" remote get-url origin\n")));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1);
  tmp.Write("gitconfig", "");
  EXPECT_EQ(CachedRemoteURL(base::Background(), dir, "origin"), "https://example.com/moved.git");
}

// IndexTracks against `git ls-files` with an icase pathspec, for each index
// version git writes and both hashes, in a checkout and a linked worktree.
TEST_F(RepoFilesTest, IndexTracksAnswersAsGitLsFilesDoes) {
  // The list covers a name in the root that is not recorded, one asked in another case, one
  // recorded in another case (b/.Env), an untracked file, an ignored one, an intent-to-add entry
  // and a path that does not exist.
  const std::vector<std::string> paths = {".env", "a/.env", "A/.ENV", "b/.env", "c/.env", "d/.env", "e/.env", "x/.env"};
  auto make = [&](const std::string& dir) {
    const std::string name = fs::path(dir).filename().string();
    for (const char* file : {"a/.env", "b/.Env", "c/.env", "d/.env", "e/.env"}) tmp.Write(name + "/" + file, "A=1\n");
    tmp.Write(name + "/.git/info/exclude", "d/\n");
    MustGit(dir, {"add", "a/.env", "b/.Env"});
    MustGit(dir, {"commit", "-q", "-m", "two"});
    MustGit(dir, {"add", "--intent-to-add", "e/.env"});  // an entry with extended flags
  };
  auto compare = [&](const std::string& dir, const std::string& what) {
    for (const std::string& path : paths) {
      const auto listed = Git(dir, {"ls-files", "--", ":(literal,icase)" + path});
      // A failed git must stop the comparison; its missing output would otherwise pass for "not
      // recorded".
      ASSERT_TRUE(listed.has_value()) << what << " " << path;
      EXPECT_EQ(IndexTracks(dir, path), std::optional<bool>(!listed->empty())) << what << " " << path;
    }
  };
  const std::string sha1 = Checkout("sha1");
  make(sha1);
  // Version 2 comes last because it needs the e/.env entry removed, and versions 3 and 4 are to be
  // read with that entry still present.
  for (const char* version : {"3", "4", "2"}) {
    if (std::string_view(version) == "2") MustGit(sha1, {"reset", "-q", "--", "e/.env"});  // 2 has no extended flags
    MustGit(sha1, {"update-index", "--index-version", version});
    compare(sha1, std::string("version ") + version);
  }
  const std::string sha256 = (tmp.path() / "sha256").string();
  fs::create_directories(sha256);
  // The reader learns the hash from extensions.objectformat. With 32 hash bytes an entry's flags
  // sit 72 bytes in, against 60 for SHA-1, so a wrong size would misplace every name.
  MustGit(sha256, {"init", "-q", "--object-format=sha256"});
  make(sha256);
  compare(sha256, "sha256");
  const std::string linked = (tmp.path() / "linked").string();
  MustGit(sha1, {"worktree", "add", "-q", linked});
  compare(linked, "linked worktree");

  // No index yet records nothing; a split index and an index named by the
  // environment are git's to read.
  const std::string fresh = (tmp.path() / "fresh").string();
  fs::create_directories(fresh);
  MustGit(fresh, {"init", "-q"});
  EXPECT_EQ(IndexTracks(fresh, ".env"), std::optional<bool>(false));
  {
    // This names the same index that would be read anyway; the variable being set is enough for
    // IndexTracks to leave the answer to git.
    testutil::ScopedEnv index("GIT_INDEX_FILE", (fs::path(sha1) / ".git/index").c_str());
    EXPECT_EQ(IndexTracks(sha1, "a/.env"), std::nullopt);
  }
  // A split index carries a "link" extension after its entries, and Records returns nullopt on
  // seeing it.
  MustGit(sha1, {"update-index", "--split-index"});
  EXPECT_EQ(IndexTracks(sha1, "a/.env"), std::nullopt);
}

// Every cut of an index, and every byte of it changed, is read within its
// bounds: an answer only when the rest still reads as an index.
TEST_F(RepoFilesTest, IndexTracksReadsADamagedIndexWithinItsBounds) {
  const std::string dir = Checkout("c");
  // The shared "b/" makes version 4 shorten names: the long name follows b/.env in the index, so
  // its entry drops 4 bytes of that name and adds the rest. A damaged count there would affect the
  // names after it.
  for (const char* file : {"a/.env", "b/long-name-of-a-file.txt", "b/.env"})
    tmp.Write(std::string("c/") + file, "A=1\n");
  MustGit(dir, {"add", "."});
  for (const char* version : {"2", "4"}) {
    MustGit(dir, {"update-index", "--index-version", version});
    const std::string whole = testutil::ReadFile(fs::path(dir) / ".git/index");
    ASSERT_EQ(IndexTracks(dir, "b/.env"), std::optional<bool>(true));
    for (size_t cut = 0; cut < whole.size(); cut++) {
      tmp.Write("c/.git/index", whole.substr(0, cut));
      const std::optional<bool> got = IndexTracks(dir, "b/.env");
      // A plain false would claim that the file is not recorded, so a cut index must give nullopt
      // or true. True is possible because the checksum is not verified: a cut that leaves every
      // entry and exactly 20 bytes after them still reads as an index.
      EXPECT_TRUE(!got || *got) << "version " << version << " cut at " << cut;
    }
    // Stops short of the 20 checksum bytes, of which the reader uses only the length. The answers
    // are dropped because a changed name byte can rightly turn true into false; what counts is
    // that each read comes to an end.
    for (size_t at = 0; at + 20 < whole.size(); at++) {
      std::string changed = whole;
      changed[at] = static_cast<char>(changed[at] ^ 0xFF);
      tmp.Write("c/.git/index", changed);
      (void)IndexTracks(dir, "b/.env");
    }
    // git has to read a sound index again when the next round converts it to version 4.
    tmp.Write("c/.git/index", whole);
  }
}

}  // namespace
}  // namespace vorn::gitx
