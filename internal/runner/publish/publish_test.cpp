// Publishing and merging a job's work with real git, a GitHub-addressed bare
// origin and the fake gh.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/runner/publish/changes.h"
#include "internal/runner/publish/git.h"
#include "internal/runner/publish/testenv_test.h"

namespace vorn::publish {
namespace {

using testenv::Commit;
using testenv::Env;
using testenv::Err;
using testenv::MustGit;
using testenv::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

// gtest builds a new fixture for each TEST_F, so commits, pushes and recorded gh calls never carry
// from one test into the next. A test that needs a second set of repositories declares another Env
// and passes that one's Req to the same Git object.
class PublishTest : public ::testing::Test {
 protected:
  // Asks the bare repository itself, not a tracking ref in the worktree, so it shows what really
  // arrived. With --verify a missing ref makes rev-parse fail, which becomes "": tests compare
  // with "" to say that a branch was never pushed.
  std::string RemoteHead(const std::string& branch) {
    auto out = gitx::Run(ctx, env.bare, {"rev-parse", "-q", "--verify", "refs/heads/" + branch});
    return out ? *out : "";
  }
  // The files of the worktree's HEAD commit.
  std::string HeadFiles() { return MustGit(env.worktree, {"show", "--name-only", "--format=", "HEAD"}); }
  // Counts against the worktree's own origin/main, so the number only takes in base commits that
  // were fetched before. Text that is not a number makes stoll throw and fails the test.
  int64_t CountSinceBase() { return std::stoll(MustGit(env.worktree, {"rev-list", "--count", "origin/main..HEAD"})); }
  // The gh subcommands called so far ("pr list", "pr create", ...).
  std::vector<std::string> GHCalls() {
    std::vector<std::string> out;
    // Needs at least two arguments in each recorded call. The flags after the subcommand are
    // dropped, so tests that care about them read env.Args() directly.
    for (const auto& a : env.Args()) out.push_back(a[0] + " " + a[1]);
    return out;
  }
  // The body opens with a '#' line, so the checks on the commit message also show that such a line
  // survives and is not dropped as a git comment. No commit title is set here; the squash test
  // adds one to tell the two apart.
  Request PushReq() {
    Request r = env.Req();
    r.push = true;
    r.title = "Add the feature";
    r.body = "## Task\n\nadd it";
    return r;
  }

  Env env;
  Git git;
  base::Context ctx = base::Background();
};

// Runs the same request twice over one worktree. The first run has to do everything; the second
// shows that repeating it makes no commit and no second pull request.
TEST_F(PublishTest, PublishCommitsAllButNotesAndNeverCommitPushesAndOpensOnce) {
  WriteFile(env.worktree, "src/feature.txt", "new\n");
  WriteFile(env.worktree, ".vorn/PR.md", "Add the feature\n");
  WriteFile(env.worktree, "secrets/key.pem", "k\n");
  WriteFile(env.worktree, "build/out.o", "o\n");
  Request req = PushReq();
  // Covers secrets/key.pem by folder and build/out.o by extension. No pattern names .vorn, so the
  // absence of .vorn/PR.md from the commit comes from the publisher's own rule.
  req.never_commit = {"secrets/**", "**/*.o"};

  auto first = git.Publish(ctx, req);
  ASSERT_TRUE(first) << Err(first);
  EXPECT_TRUE(first->committed);
  EXPECT_EQ(first->base, "main");
  EXPECT_EQ(HeadFiles(), "src/feature.txt");
  // %s is the subject and %b the body, so the blank line between title and body does not appear in
  // the expected text, while the one inside the body does.
  EXPECT_EQ(MustGit(env.worktree, {"log", "-1", "--format=%s%n%b"}), "Add the feature\n## Task\n\nadd it");
  // Of the four files written only src/feature.txt counts, and its single line gives one
  // insertion. The files left out do not show up in the diff either.
  EXPECT_EQ(first->diff.files, 1);
  EXPECT_EQ(first->diff.insertions, 1);
  ASSERT_EQ(first->commits.size(), 1u);
  ASSERT_EQ(first->changes.size(), 1u);
  EXPECT_EQ(first->changes[0].path, "src/feature.txt");
  ASSERT_TRUE(first->turn.has_value());
  EXPECT_TRUE(first->pushed);
  EXPECT_EQ(RemoteHead(Env::kBranch), MustGit(env.worktree, {"rev-parse", "HEAD"}));
  EXPECT_TRUE(first->opened);
  EXPECT_TRUE(first->created);
  EXPECT_TRUE(first->draft);
  EXPECT_EQ(first->url, "https://github.com/owner/repo/pull/1");
  EXPECT_EQ(first->note, "");
  // Left out of the commit, still in the worktree.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(env.worktree) / "secrets/key.pem"));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(env.worktree) / ".vorn/PR.md"));

  // Nothing new: no commit, the same branch pushed again, the request found.
  std::string head = MustGit(env.worktree, {"rev-parse", "HEAD"});
  // The notes and never-commit files are still in the worktree at this point, so this also shows
  // that leftovers of that kind do not count as new work.
  auto second = git.Publish(ctx, req);
  ASSERT_TRUE(second) << Err(second);
  EXPECT_FALSE(second->committed);
  EXPECT_EQ(MustGit(env.worktree, {"rev-parse", "HEAD"}), head);
  EXPECT_TRUE(second->opened);
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->url, first->url);
  EXPECT_FALSE(second->turn.has_value());
  // The first run lists, finds nothing and creates; the second lists, finds the request and stops.
  // Listing before creating is what keeps a repeated publish from opening a duplicate.
  EXPECT_THAT(GHCalls(), ElementsAre("pr list", "pr create", "pr list"));
}

// A git folder of plain files at <folder>/gd, linked from <folder>/.git,
// whose remote runs script when git fetches from it.
void NestedRepository(const std::string& worktree, const std::string& folder, const std::string& script) {
  // A .git that is a file with a gitdir line is how git links a folder to a repository stored
  // elsewhere; the path is taken relative to the folder, so gd lies next to it.
  WriteFile(worktree, folder + "/.git", "gitdir: gd\n");
  WriteFile(worktree, folder + "/gd/HEAD", "ref: refs/heads/main\n");
  // Points main at a commit id that exists in the worktree, so git can resolve this repository's
  // HEAD to a well-formed id although its objects folder is empty.
  WriteFile(worktree, folder + "/gd/refs/heads/main", MustGit(worktree, {"rev-parse", "HEAD"}) + "\n");
  std::filesystem::create_directories(std::filesystem::path(worktree) / folder / "gd/objects");
  // An ext:: url makes git run the rest as a command for its transport. Git does not allow that
  // protocol by default, so the config has to allow it, or the script could not run even if git
  // did fetch and the test would prove nothing.
  WriteFile(worktree, folder + "/gd/config",
            "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = ext::sh " + script +
                "\n[protocol \"ext\"]\n\tallow = always\n");
}

// Sets four nested repositories in the worktree, each reaching git by another route, and checks
// that none is committed, that none has its script run, and that the ordinary files around them
// still are committed.
TEST_F(PublishTest, AFolderHoldingItsOwnRepositoryIsLeftOutAndNothingOfItRuns) {
  // The project's own submodule, recorded at the job's base.
  const std::string base_commit = MustGit(env.project, {"rev-parse", "HEAD"});
  // Mode 160000 is a submodule entry, which holds only a commit id. Writing it straight into the
  // index records a submodule without having to clone one.
  MustGit(env.project, {"update-index", "--add", "--cacheinfo", "160000," + base_commit + ",lib"});
  Commit(env.project, ".gitmodules", "[submodule \"lib\"]\n\tpath = lib\n\turl = ./lib\n", "lib");
  MustGit(env.project, {"push", "-q", "origin", "main"});
  MustGit(env.worktree, {"fetch", "-q", "origin"});
  // The job branch has no commits of its own yet, so it can fast-forward. Afterwards lib belongs
  // to the base and is not something the job added.
  MustGit(env.worktree, {"merge", "-q", "--ff-only", "origin/main"});

  // The agent's plain files: repositories named as submodules to fetch, and
  // one inside a plain folder under a name git quotes.
  const std::string marker = env.tmp.str() + "/ran";
  // Appending to the marker leaves a trace of even a single run, and the failing exit status ends
  // the fetch that called it.
  WriteFile(env.worktree, "evil.sh", "echo ran >> '" + marker + "'\nexit 1\n");
  NestedRepository(env.worktree, "sub", env.worktree + "/evil.sh");
  // Git prints a name with a double quote in quoted, escaped form. The report must carry the plain
  // name, and tools/plain.txt beside it must still be committed, so only the nested folder may be
  // dropped and not all of tools.
  NestedRepository(env.worktree, "tools/we\"ird", env.worktree + "/evil.sh");
  NestedRepository(env.worktree, "lib", env.worktree + "/evil.sh");  // over the project's own
  NestedRepository(env.worktree, "staged", env.worktree + "/evil.sh");
  // This one is already in the index as a submodule, so merely not adding it would still commit
  // it; the entry has to be kept out of the commit as well.
  MustGit(env.worktree, {"update-index", "--add", "--cacheinfo", "160000," + base_commit + ",staged"});
  WriteFile(env.worktree, "tools/plain.txt", "plain\n");
  // Asks git to recurse into lib and sub on fetch, which is another way their remotes could be
  // contacted.
  WriteFile(env.worktree, ".gitmodules",
            "[submodule \"lib\"]\n\tpath = lib\n\turl = ./lib\n\tfetchRecurseSubmodules = true\n"
            "[submodule \"sub\"]\n\tpath = sub\n\turl = ./sub\n\tfetchRecurseSubmodules = true\n");

  // The second round finds the index and HEAD as the first left them and must report the same
  // folders. Writing round.txt after each publish gives the next one something to commit: round 1
  // commits the file holding "0", and the "1" written last stays uncommitted.
  for (int round = 0; round < 2; round++) {
    auto r = git.Publish(ctx, PushReq());
    ASSERT_TRUE(r) << Err(r);
    // lib is not listed although its folder was overwritten too: it is the project's own
    // submodule, so its entry stays in the tree and only the folder's new content is ignored.
    EXPECT_THAT(r->left_out, ElementsAre("staged", "sub", "tools/we\"ird"));
    EXPECT_TRUE(r->modules_left_out);
    WriteFile(env.worktree, "round.txt", std::to_string(round));
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(MustGit(env.worktree, {"-c", "core.quotePath=false", "ls-tree", "-r", "--name-only", "HEAD"}),
            ".gitmodules\nREADME.md\nevil.sh\nlib\nround.txt\ntools/plain.txt");
  // The nested lib has a HEAD of its own, naming the worktree's commit at that time. The recorded
  // id must remain the one from the base and not move to that.
  EXPECT_EQ(MustGit(env.worktree, {"rev-parse", "HEAD:lib"}), base_commit);  // the submodule keeps its commit
  // The entry naming the agent's repository stays in the worktree only.
  EXPECT_EQ(MustGit(env.worktree, {"show", "HEAD:.gitmodules"}), "[submodule \"lib\"]\n\tpath = lib\n\turl = ./lib");
  EXPECT_THAT(testutil::ReadFile(env.worktree + "/.gitmodules"), HasSubstr("[submodule \"sub\"]"));
}

// Calls CommitAll directly, since only the commit matters here and no push or pull request is
// needed.
TEST_F(PublishTest, AChangeToGitmodulesIsCommittedOnlyWhenItKeepsToTheProjectsOwnSubmodules) {
  // Before the project has any: an agent's first .gitmodules is its own.
  WriteFile(env.worktree, ".gitmodules", "[submodule \"x\"]\n\tpath = x\n\turl = ./x\n");
  WriteFile(env.worktree, "work.txt", "work\n");
  auto first = CommitAll(ctx, PushReq());
  ASSERT_TRUE(first) << Err(first);
  EXPECT_TRUE(first->modules_left_out);
  EXPECT_EQ(HeadFiles(), "work.txt");

  const std::string base_commit = MustGit(env.worktree, {"rev-parse", "HEAD"});
  const std::string lib = "[submodule \"lib\"]\n\tpath = lib\n\turl = ./lib\n";
  // Any commit id serves for the submodule entry, so the worktree's own HEAD is used and nothing
  // has to be fetched.
  MustGit(env.worktree, {"update-index", "--add", "--cacheinfo", "160000," + base_commit + ",lib"});
  Commit(env.worktree, ".gitmodules", lib, "lib");
  // The commit each case below is reset to: it holds the lib entry and its .gitmodules, so a case
  // differs from it only by the text it writes.
  const std::string base = MustGit(env.worktree, {"rev-parse", "HEAD"});

  // When committed is false only the .gitmodules change is held back; the rest of the work must
  // still be committed in the same call.
  struct Case {
    const char* name;
    std::string text;  // the worktree's .gitmodules; "-" for none
    bool committed;
  };
  // lib ends inside its own section, so keys appended to it belong to submodule "lib" until a new
  // header starts. The accepted numbers are plain decimals such as -2, -0 and +123456789; 010 and
  // 0x1f are refused although git can read them, and 99999999999 is past 2147483647, the largest
  // 32-bit int. A key may be set once: repeating it is refused even with the same value, or in a
  // second section of the same name, while a second section with a new key passes.
  const Case cases[] = {
      {"the url of the project's submodule", "[submodule \"lib\"]\n\tpath = lib\n\turl = ../lib.git\n", true},
      {"a branch and a plain update", lib + "\tbranch = dev\n\tupdate = rebase\n", true},
      {"layout and comments only", "# ours\n[submodule \"lib\"]\n  url = ./lib\n  path = lib\n", true},
      {"an update that runs a command", lib + "\tupdate = !sh run.sh\n", false},
      {"a key git does not read there", lib + "\tcommand = sh run.sh\n", false},
      {"another section", lib + "[core]\n\thooksPath = hooks\n", false},
      {"a new entry", lib + "[submodule \"sub\"]\n\tpath = sub\n\turl = ./sub\n", false},
      {"the entry moved", "[submodule \"lib\"]\n\tpath = tools\n\turl = ./lib\n", false},
      {"the entry renamed", "[submodule \"lib2\"]\n\tpath = lib\n\turl = ./lib\n", false},
      {"the entry removed", "", false},
      {"the file removed", "-", false},
      {"a file git cannot read", "[submodule \"lib\n", false},
      // Every value git reads for each key, in git's spellings, and what
      // makes git's own status die or warn.
      {"git's boolean spellings",
       lib + "\tshallow = YES\n\tfetchRecurseSubmodules = off\n\tignore = untracked\n\tupdate = merge\n", true},
      {"booleans as numbers, bare or empty", lib + "\tshallow = -2\n\tfetchRecurseSubmodules\n", true},
      {"an empty boolean and on-demand", lib + "\tshallow =\n\tfetchRecurseSubmodules = on-demand\n", true},
      {"an update given twice", lib + "\tupdate = none\n\tupdate = !sh x.sh\n", false},
      {"the same update given twice", lib + "\tupdate = merge\n\tupdate = merge\n", false},
      {"the url given twice", lib + "\turl = ./other\n", false},
      {"a section given again", lib + "[submodule \"lib\"]\n\tbranch = dev\n", true},
      {"a section given again with a key twice", lib + "[submodule \"lib\"]\n\tpath = lib\n", false},
      {"fetchRecurseSubmodules git cannot read", lib + "\tfetchRecurseSubmodules = bogus\n", false},
      {"on-demand in capitals", lib + "\tfetchRecurseSubmodules = On-Demand\n", false},
      {"shallow git cannot read", lib + "\tshallow = bogus\n", false},
      {"a number beyond git's int", lib + "\tshallow = 99999999999\n", false},
      {"zero signed and nine digits", lib + "\tshallow = -0\n\tfetchRecurseSubmodules = +123456789\n", true},
      // git reads a leading zero as octal: 08 and 09 are no number to it.
      {"shallow with a leading zero", lib + "\tshallow = 08\n", false},
      {"fetchRecurseSubmodules with a leading zero", lib + "\tfetchRecurseSubmodules = 09\n", false},
      {"an octal git can read", lib + "\tshallow = 010\n", false},
      {"hex", lib + "\tshallow = 0x1f\n", false},
      {"a unit", lib + "\tshallow = 1k\n", false},
      {"a sign alone", lib + "\tshallow = -\n", false},
      {"an update in capitals", lib + "\tupdate = Rebase\n", false},
      {"ignore git does not know", lib + "\tignore = All\n", false},
      {"a bare update", lib + "\tupdate\n", false},
      {"a bare branch", lib + "\tbranch\n", false},
      // What git reads without complaint and still takes the submodule from
      // the owner: a fresh clone's update leaves it out, or the owner's
      // status and updates no longer show it.
      {"the url removed", "[submodule \"lib\"]\n\tpath = lib\n", false},
      {"the url emptied", "[submodule \"lib\"]\n\tpath = lib\n\turl =\n", false},
      {"the url a command", "[submodule \"lib\"]\n\tpath = lib\n\turl = ext::sh -c touch% /tmp/x\n", false},
      {"the url an option", "[submodule \"lib\"]\n\tpath = lib\n\turl = --upload-pack=x\n", false},
      {"ignore = all added", lib + "\tignore = all\n", false},
      {"update = none added", lib + "\tupdate = none\n", false},
      {"ignore and update git still shows", lib + "\tignore = dirty\n\tupdate = checkout\n", true},
  };
  for (const Case& c : cases) {
    // Drops the commit made by the previous case and puts the index back too, so the cases do not
    // depend on their order.
    MustGit(env.worktree, {"reset", "-q", "--hard", base});
    // Removed first so that "-" leaves no file at all, which is a different case from "", where an
    // empty file is written.
    std::filesystem::remove(env.worktree + "/.gitmodules");
    if (c.text != "-") WriteFile(env.worktree, ".gitmodules", c.text);
    // The case name is new content each time, so there is always something to commit. Without it a
    // refused case would make no commit and HeadFiles would list the files of the base commit
    // instead.
    WriteFile(env.worktree, "work.txt", c.name);
    auto r = CommitAll(ctx, PushReq());
    ASSERT_TRUE(r) << c.name << ": " << Err(r);
    // A deleted .gitmodules counts as a change that was left out, just like an edited one.
    EXPECT_EQ(r->modules_left_out, !c.committed) << c.name;
    EXPECT_EQ(HeadFiles(), c.committed ? ".gitmodules\nwork.txt" : "work.txt") << c.name;
    EXPECT_EQ(c.text == "-", !std::filesystem::exists(env.worktree + "/.gitmodules")) << c.name;  // left as it was
    if (c.committed) {
      // What is committed git itself reads: its status dies on a value it
      // cannot parse.
      auto status = gitx::Run(ctx, env.worktree, {"status", "--porcelain"});
      EXPECT_TRUE(status) << c.name << ": " << Err(status);
    }
  }

  // A link in its place is never followed.
  MustGit(env.worktree, {"reset", "-q", "--hard", base});
  std::filesystem::remove(env.worktree + "/.gitmodules");
  // The target holds exactly the project's own text, so following the link would make the file
  // look unchanged. Expecting it to be reported as left out shows that the link itself is judged.
  WriteFile(env.tmp.str(), "elsewhere", lib);
  std::filesystem::create_symlink(env.tmp.str() + "/elsewhere", env.worktree + "/.gitmodules");
  auto linked = CommitAll(ctx, PushReq());
  ASSERT_TRUE(linked) << Err(linked);
  EXPECT_TRUE(linked->modules_left_out);
  // The reset also restored work.txt, so the link is the only change and no commit may come of it.
  EXPECT_FALSE(linked->committed);
}

// Both kinds of excluded file are changed at once, so the run reaches its early end only if
// neither counts as work.
TEST_F(PublishTest, AnUnchangedFolderHasNothingToPublishAndPushesNothing) {
  // Only the notes folder and a never-commit file changed.
  WriteFile(env.worktree, ".vorn/COMMIT.md", "Subject\n");
  WriteFile(env.worktree, "local.env", "A=1\n");
  Request req = PushReq();
  req.never_commit = {"*.env"};
  auto r = git.Publish(ctx, req);
  ASSERT_TRUE(r) << Err(r);
  EXPECT_FALSE(r->committed);
  EXPECT_EQ(r->note, "no changes to publish");
  EXPECT_EQ(r->diff.files, 0);
  EXPECT_FALSE(r->pushed);
  EXPECT_EQ(RemoteHead(Env::kBranch), "");
  // Not even "pr list" is called: with nothing to publish the run stops before it asks about a
  // request.
  EXPECT_TRUE(env.Args().empty());
  // The turn marker still moved.
  EXPECT_EQ(MustGit(env.worktree, {"rev-parse", std::string(kTurnRef)}), MustGit(env.worktree, {"rev-parse", "HEAD"}));
}

// A merge that took the base's side of every change leaves a pushed branch
// with nothing beyond its base: it is pushed all the same, or its pull
// request keeps the old change, and no request is opened for it. A branch
// moved back to its base is not pushed for that.
TEST_F(PublishTest, ABranchAMergeBroughtLevelWithItsBaseIsPushedWithoutOpeningARequest) {
  WriteFile(env.worktree, "README.md", "ours\n");
  // The branch has to be on the remote first, as the rule under test is about a pushed branch that
  // later becomes empty.
  ASSERT_TRUE(git.Publish(ctx, PushReq()));
  const std::string other = env.OtherClone("other");
  MustGit(other, {"rm", "-q", "README.md"});
  Commit(other, "b.txt", "b\n", "Drop the readme");
  MustGit(other, {"push", "-q", "origin", "main"});
  MustGit(env.worktree, {"fetch", "-q", "origin"});
  // The branch edited README.md and main deleted it, which git cannot merge by itself, so the
  // merge is expected to fail and stay open.
  ASSERT_FALSE(gitx::Run(ctx, env.worktree, {"merge", "-q", "origin/main"}));
  // Settles the conflict with main's deletion. The resulting tree equals main's, although the
  // branch still has commits of its own and a merge commit.
  MustGit(env.worktree, {"rm", "-q", "README.md"});
  MustGit(env.worktree, {"commit", "-q", "--no-edit"});
  const size_t calls = env.Args().size();

  auto r = git.Publish(ctx, PushReq());
  ASSERT_TRUE(r) << Err(r);
  EXPECT_EQ(r->diff.files, 0);
  EXPECT_TRUE(r->pushed);
  EXPECT_EQ(RemoteHead(Env::kBranch), MustGit(env.worktree, {"rev-parse", "HEAD"}));
  EXPECT_EQ(r->note,
            "pushed agent/job_abc, which now holds nothing beyond main: its pull request changes nothing, so close "
            "it, or give this job more work");
  // Comparing with the count taken before the call shows that gh was not run at all, neither to
  // look for a request nor to open one.
  EXPECT_EQ(env.Args().size(), calls);
  // Once pushed, there is nothing more to say.
  auto again = git.Publish(ctx, PushReq());
  ASSERT_TRUE(again) << Err(again);
  EXPECT_FALSE(again->pushed);
  EXPECT_EQ(again->note, "no changes to publish");

  // Moved back to an earlier commit: left as it is on the remote.
  const std::string pushed = RemoteHead(Env::kBranch);
  // HEAD^2 is the merge's second parent, the tip of main. The branch now has no commit beyond its
  // base, and pushing it would throw away the commits the remote already has.
  MustGit(env.worktree, {"reset", "-q", "--hard", "HEAD^2"});
  auto rewound = git.Publish(ctx, PushReq());
  ASSERT_TRUE(rewound) << Err(rewound);
  EXPECT_FALSE(rewound->pushed);
  EXPECT_EQ(RemoteHead(Env::kBranch), pushed);
}

TEST_F(PublishTest, NotesForWorkThatIsOnlyCommitted) {
  struct Case {
    std::string name;
    // The three flags decide the note: with push off, squash tells "on request" from plain "off";
    // with push on, a missing origin is what holds the work back.
    bool push, squash, drop_origin;
    std::string note;
  };
  const std::string b = Env::kBranch;
  for (const Case& c : std::vector<Case>{
           {"off", false, false, false, "publishing is off for this repo; changes are committed on " + b},
           {"on request", false, true, false,
            "publishing is off until you press Open PR (this project publishes on request); changes are committed "
            "on " +
                b},
           {"no origin", true, false, true, "repo has no origin remote; changes are committed locally on " + b},
       }) {
    SCOPED_TRACE(c.name);
    // Each case gets its own repositories, because one of them removes the origin remote.
    Env e;
    Commit(e.worktree, "a.txt", "1\n", "turn 1");
    Commit(e.worktree, "b.txt", "2\n", "turn 2");
    // Left uncommitted, so that the publish itself has to make the third commit.
    WriteFile(e.worktree, "c.txt", "3\n");
    if (c.drop_origin) MustGit(e.worktree, {"remote", "remove", "origin"});
    Request req = e.Req();
    req.title = "T";
    req.push = c.push;
    req.squash_turns = c.squash;
    auto r = git.Publish(ctx, req);
    ASSERT_TRUE(r) << Err(r);
    EXPECT_TRUE(r->committed);
    EXPECT_EQ(r->note, c.note);
    EXPECT_FALSE(r->pushed);
    // Never folded without a push.
    EXPECT_EQ(MustGit(e.worktree, {"rev-list", "--count", "main..HEAD"}), "3");
    EXPECT_TRUE(e.Args().empty());
  }
}

// Turns are folded only as far back as the last pushed commit, and the message depends on whether
// the branch was pushed before.
TEST_F(PublishTest, SquashFoldsUnpushedTurnsWithTheRightMessage) {
  Request req = PushReq();
  req.squash_turns = true;
  // Differs from the request's title and body, so the log shows which pair was used for each fold.
  req.commit_title = "Tidy the parser";
  req.commit_body = "and its tests";
  for (int i = 1; i <= 3; i++) Commit(env.worktree, "f" + std::to_string(i), "x\n", "turn " + std::to_string(i));

  // Never pushed: the request's title and body.
  auto first = git.Publish(ctx, req);
  ASSERT_TRUE(first) << Err(first);
  // The three turns have become one commit, and the file list below shows that it holds the work
  // of all of them.
  EXPECT_EQ(CountSinceBase(), 1);
  EXPECT_EQ(MustGit(env.worktree, {"log", "-1", "--format=%s%n%b"}), "Add the feature\n## Task\n\nadd it");
  EXPECT_EQ(MustGit(env.worktree, {"show", "--name-only", "--format=", "HEAD"}), "f1\nf2\nf3");
  EXPECT_EQ(RemoteHead(Env::kBranch), MustGit(env.worktree, {"rev-parse", "HEAD"}));
  const std::string pushed = RemoteHead(Env::kBranch);

  // Already pushed: only the commits after the pushed tip, with the commit
  // title and body.
  Commit(env.worktree, "g1", "x\n", "turn 4");
  Commit(env.worktree, "g2", "x\n", "turn 5");
  auto second = git.Publish(ctx, req);
  ASSERT_TRUE(second) << Err(second);
  EXPECT_EQ(CountSinceBase(), 2);
  // The pushed commit is still the parent, so it was not rewritten and the second push only adds
  // to the remote branch. The count of 2 is that commit plus turns 4 and 5 folded into one.
  EXPECT_EQ(MustGit(env.worktree, {"rev-parse", "HEAD~1"}), pushed);
  EXPECT_EQ(MustGit(env.worktree, {"log", "-1", "--format=%s%n%b"}), "Tidy the parser\nand its tests");
}

TEST_F(PublishTest, SquashLeavesMergeCommitsAndSingleCommitsAlone) {
  Request req = PushReq();
  req.squash_turns = true;
  Commit(env.worktree, "a", "x\n", "turn 1");
  // Starts from the base and not from turn 1, so the histories part and merging side back makes a
  // real merge commit instead of a fast-forward.
  MustGit(env.worktree, {"checkout", "-q", "-b", "side", "origin/main"});
  Commit(env.worktree, "s", "x\n", "side work");
  MustGit(env.worktree, {"checkout", "-q", Env::kBranch});
  MustGit(env.worktree, {"merge", "-q", "--no-edit", "side"});
  Commit(env.worktree, "b", "x\n", "turn 2");
  const std::string head = MustGit(env.worktree, {"rev-parse", "HEAD"});
  auto merged = git.Publish(ctx, req);
  ASSERT_TRUE(merged) << Err(merged);
  // An unchanged id shows that nothing was rewritten: neither the turns, nor the merge, nor the
  // commit after it.
  EXPECT_EQ(MustGit(env.worktree, {"rev-parse", "HEAD"}), head);

  Env single;
  Commit(single.worktree, "a", "x\n", "only turn");
  Request one = single.Req();
  one.push = true;
  one.squash_turns = true;
  // Would appear as the subject if the lone commit were folded into a new one; the log check
  // expects the commit's own subject instead.
  one.title = "Other";
  ASSERT_TRUE(git.Publish(ctx, one));
  EXPECT_EQ(MustGit(single.worktree, {"log", "-1", "--format=%s"}), "only turn");
}

// The host of the origin decides what follows the push: for GitLab the result carries a link for
// opening the merge request by hand, and gh is left alone.
TEST_F(PublishTest, AGitLabOriginIsPushedWithANoteAndNoGH) {
  MustGit(env.worktree, {"remote", "set-url", "origin", "git@gitlab.com:owner/repo.git"});
  WriteFile(env.worktree, "x.txt", "x\n");
  auto r = git.Publish(ctx, PushReq());
  ASSERT_TRUE(r) << Err(r);
  EXPECT_TRUE(r->pushed);
  // The push is still found in the local bare repository although origin now names gitlab.com, so
  // the test environment does not depend on the real host.
  EXPECT_EQ(RemoteHead(Env::kBranch), MustGit(env.worktree, {"rev-parse", "HEAD"}));
  EXPECT_EQ(r->note, "pushed agent/job_abc; open the merge request on GitLab");
  // Brackets and slashes are percent-encoded because they stand in a query string: [ is %5B, ] is
  // %5D, and agent/job_abc becomes agent%2Fjob_abc.
  EXPECT_EQ(r->url,
            "https://gitlab.com/owner/repo/-/merge_requests/"
            "new?merge_request%5Bsource_branch%5D=agent%2Fjob_abc&merge_request%5Btarget_branch%5D=main");
  EXPECT_FALSE(r->opened);
  EXPECT_TRUE(env.Args().empty());
}

// The push comes first and stands on its own, so a gh failure afterwards is told in the note and
// does not turn the whole publish into an error.
TEST_F(PublishTest, AGHThatCannotOpenLeavesThePushWithANote) {
  env.SetMode("signed-out");
  WriteFile(env.worktree, "x.txt", "x\n");
  auto r = git.Publish(ctx, PushReq());
  ASSERT_TRUE(r) << Err(r);
  EXPECT_TRUE(r->pushed);
  EXPECT_FALSE(r->opened);
  // Only the fixed start is checked; what follows the colon gives the reason and may vary.
  EXPECT_THAT(r->note, ::testing::StartsWith("pushed agent/job_abc, but no pull request was opened: "));
  // Falls back to GitHub's compare page, from which the owner can open the request. The branch is
  // part of the path here, so its slash stays as it is.
  EXPECT_EQ(r->url, "https://github.com/owner/repo/compare/main...agent/job_abc?expand=1");
}

TEST_F(PublishTest, FailuresKeepWhatWasFound) {
  WriteFile(env.worktree, "x.txt", "x\n");
  Request req = PushReq();
  req.remote = "fork";
  Result partial;
  // PublishInto fills a Result owned by the caller, so the steps done before the failure can still
  // be read. Publish hands back either a result or an error, and would lose them.
  auto st = git.PublishInto(ctx, req, partial);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "the project's pipeline pushes to the remote \"fork\", which this checkout does not have (git remote add "
            "fork <your fork's URL>)");
  // The missing remote only matters at the push; by then the work is already committed and its
  // diff counted.
  EXPECT_TRUE(partial.committed);
  EXPECT_EQ(partial.diff.files, 1);
  EXPECT_FALSE(partial.pushed);

  Request outside = PushReq();
  // A request whose branch is not a job branch is refused with an error callers can recognise with
  // base::Is, so the base itself cannot be published to this way.
  outside.branch = "main";
  auto refused = git.Publish(ctx, outside);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrNotJobBranch()));
}

// Adds nothing to the fixture; a separate name groups the merge tests and lets them be run by
// filter.
class MergeTest : public PublishTest {};

TEST_F(MergeTest, ADraftRequestIsReadiedThenMergedWithTheProjectsMethod) {
  Commit(env.worktree, "x.txt", "x\n", "work");
  // Pushed with plain git so that no gh call is recorded before the merge, which keeps the counts
  // below exact.
  MustGit(env.worktree, {"push", "-q", "origin", "HEAD:refs/heads/" + std::string(Env::kBranch)});
  env.AddPR(7, "OPEN", true);
  Request req = env.Req();
  req.merge_style = "rebase";
  auto r = git.Merge(ctx, req);
  ASSERT_TRUE(r) << Err(r);
  EXPECT_EQ(r->method, "pr");
  EXPECT_EQ(r->url, "https://github.com/owner/repo/pull/7");
  EXPECT_EQ(r->base, "main");
  EXPECT_TRUE(r->local_updated) << r->note;
  auto args = env.Args();
  // One look at the request, then ready, then merge. The order matters because GitHub does not
  // merge a draft.
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ((Args{args[0][0], args[0][1]}), (Args{"pr", "view"}));
  EXPECT_EQ(args[1], (Args{"pr", "ready", Env::kBranch}));
  EXPECT_EQ(args[2], (Args{"pr", "merge", Env::kBranch, "--rebase"}));
  EXPECT_THAT(env.GHState("prs"), HasSubstr("\tMERGED\tfalse\t"));

  // Already merged: no merge is sent again.
  auto again = git.Merge(ctx, req);
  ASSERT_TRUE(again) << Err(again);
  // Three calls from the first merge plus one: the request is looked at again, found merged, and
  // neither ready nor merge is sent.
  EXPECT_EQ(env.Args().size(), 4u);
}

TEST_F(MergeTest, ARemoteWithoutARequestAsksForOneFirst) {
  auto r = git.Merge(ctx, env.Req());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrMergeNeedsPR()));
  EXPECT_EQ(r.error().Message(), "this repo has a remote: open a pull request first, then merge it");
}

// With no remote the merge happens directly in the owner's checkout, without a pull request and
// without gh.
TEST_F(MergeTest, WithoutOriginTheBranchIsMergedIntoACleanOwnerCheckout) {
  MustGit(env.project, {"remote", "remove", "origin"});
  // Not committed beforehand: Merge has to commit the worktree's changes first, or main would end
  // up without the file.
  WriteFile(env.worktree, "done.txt", "x\n");
  WriteFile(env.project, "scratch.txt", "untracked does not block\n");
  Request req = env.Req();
  req.title = "Finish";
  auto r = git.Merge(ctx, req);
  ASSERT_TRUE(r) << Err(r);
  EXPECT_EQ(r->method, "local");
  EXPECT_TRUE(r->local_updated);
  EXPECT_EQ(r->url, "");
  // Equal ids mean that main moved forward to the job's commit and no extra merge commit was made.
  EXPECT_EQ(MustGit(env.project, {"rev-parse", "main"}), MustGit(env.worktree, {"rev-parse", "HEAD"}));
  // The file is really there in the owner's folder, so the checkout was updated along with the
  // branch and not just the ref.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(env.project) / "done.txt"));
  EXPECT_TRUE(env.Args().empty());
}

TEST_F(MergeTest, WithoutOriginAnOwnerCheckoutOnAnotherBranchIsRefused) {
  MustGit(env.project, {"remote", "remove", "origin"});
  Commit(env.worktree, "done.txt", "x\n", "work");
  MustGit(env.project, {"checkout", "-q", "-b", "experiment"});
  const std::string before = MustGit(env.project, {"rev-parse", "main"});
  auto r = git.Merge(ctx, env.Req());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cannot merge into main: it has experiment checked out");
  // A refusal must leave main where it was, also when the owner has another branch checked out.
  EXPECT_EQ(MustGit(env.project, {"rev-parse", "main"}), before);
}

TEST_F(MergeTest, MergeBaseLeavesConflictsForTheAgent) {
  std::string other = env.OtherClone("other");
  Commit(other, "a.txt", "theirs a\n", "a");
  Commit(other, "b.txt", "theirs b\n", "b");
  MustGit(other, {"push", "-q", "origin", "main"});
  // Left uncommitted on purpose. MergeBase has to commit these before it merges, since git refuses
  // a merge that would overwrite untracked files; both sides then add the same names with
  // different text, which conflicts.
  WriteFile(env.worktree, "a.txt", "ours a\n");
  WriteFile(env.worktree, "b.txt", "ours b\n");
  Request req = env.Req();
  req.title = "Ours";
  auto files = git.MergeBase(ctx, req, "main");
  ASSERT_TRUE(files) << Err(files);
  EXPECT_THAT(*files, ElementsAre("a.txt", "b.txt"));
  // MERGE_HEAD exists only while a merge is open, so the conflicts were left in place for the
  // agent and the merge was not aborted.
  EXPECT_TRUE(gitx::Run(ctx, env.worktree, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}).has_value());

  // A clean merge lists nothing.
  Env clean;
  Commit(clean.OtherClone("o"), "z.txt", "z\n", "z");
  std::string o = (clean.tmp.path() / "o").string();
  MustGit(o, {"push", "-q", "origin", "main"});
  // The other clone pushed z.txt, which touches nothing of the job's, so the merge goes through.
  // An empty list, not an error, is how a merge without conflicts is reported.
  auto none = git.MergeBase(ctx, clean.Req(), "main");
  ASSERT_TRUE(none) << Err(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(MergeTest, AnUnfinishedMergeIsPublishedOnlyOnceTheAgentFinishesIt) {
  std::string other = env.OtherClone("other");
  Commit(other, "a.txt", "theirs a\n", "a");
  Commit(other, "b.txt", "theirs b\n", "b");
  MustGit(other, {"push", "-q", "origin", "main"});
  WriteFile(env.worktree, "a.txt", "ours a\n");
  WriteFile(env.worktree, "b.txt", "ours b\n");
  Request req = env.Req();
  req.push = true;
  req.title = "Ours";
  // Publishing before the merge puts a known tip on the remote, which the refused publish below
  // must not move.
  ASSERT_TRUE(git.Publish(ctx, req));
  ASSERT_THAT(*git.MergeBase(ctx, req, "main"), ElementsAre("a.txt", "b.txt"));
  const std::string head = MustGit(env.worktree, {"rev-parse", "HEAD"});
  const std::string merging = MustGit(env.worktree, {"rev-parse", "MERGE_HEAD"});
  const std::string pushed = MustGit(env.bare, {"rev-parse", Env::kBranch});

  // One file resolved and added, the other added with its markers.
  WriteFile(env.worktree, "a.txt", "both a\n");
  // Only a.txt is staged. b.txt has not been touched since the merge, so it still has its conflict
  // markers and is unmerged in the index.
  MustGit(env.worktree, {"add", "a.txt"});
  auto held = git.Publish(ctx, req);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().Message(), R"(a merge is not finished: "b.txt" still conflicts)");
  // The refusal comes before any commit or push: both the local HEAD and the remote branch are
  // where they were.
  EXPECT_EQ(MustGit(env.worktree, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(MustGit(env.bare, {"rev-parse", Env::kBranch}), pushed);
  // No other merge starts on top of it; it stays as the agent left it.
  EXPECT_THAT(*git.MergeBase(ctx, req, "main"), ElementsAre("b.txt"));
  // Asking for another merge gives back the files still open in the present one. The same
  // MERGE_HEAD and the agent's version of a.txt show that it was not restarted.
  EXPECT_EQ(MustGit(env.worktree, {"rev-parse", "MERGE_HEAD"}), merging);
  EXPECT_EQ(testutil::ReadFile(env.worktree + "/a.txt"), "both a\n");

  WriteFile(env.worktree, "b.txt", "both b\n");
  MustGit(env.worktree, {"add", "b.txt"});
  // The agent concludes the merge itself, so the publish after it finds nothing to commit and only
  // has to push.
  MustGit(env.worktree, {"commit", "-q", "--no-edit"});
  auto done = git.Publish(ctx, req);
  ASSERT_TRUE(done) << Err(done);
  EXPECT_TRUE(done->pushed);
  EXPECT_EQ(MustGit(env.bare, {"rev-parse", Env::kBranch}), MustGit(env.worktree, {"rev-parse", "HEAD"}));
}

// In the test above a file with its markers still in it holds the publish back; here the file is
// just as unmerged in the index but has been rewritten without them, and that is enough.
TEST_F(MergeTest, AMergeResolvedWithoutGitIsConcludedByTheRunnersCommit) {
  std::string other = env.OtherClone("other");
  Commit(other, "a.txt", "theirs a\n", "a");
  MustGit(other, {"push", "-q", "origin", "main"});
  WriteFile(env.worktree, "a.txt", "ours a\n");
  Request req = env.Req();
  req.push = true;
  req.title = "Ours";
  ASSERT_TRUE(git.Publish(ctx, req));
  ASSERT_THAT(*git.MergeBase(ctx, req, "main"), ElementsAre("a.txt"));
  const std::string merging = MustGit(env.worktree, {"rev-parse", "MERGE_HEAD"});

  // Rewritten as an agent allowed only to edit files does: no `git add`.
  WriteFile(env.worktree, "a.txt", "both a\n");
  auto done = git.Publish(ctx, req);
  ASSERT_TRUE(done) << Err(done);
  EXPECT_TRUE(done->pushed);
  // The second parent is the commit that was being merged, so the publisher's commit is a true
  // merge. An ordinary commit with the same content would make git offer the same conflict again
  // next time.
  EXPECT_EQ(MustGit(env.worktree, {"rev-parse", "HEAD^2"}), merging);
  EXPECT_EQ(MustGit(env.bare, {"show", std::string(Env::kBranch) + ":a.txt"}), "both a");
  // Concluded: the next merge starts afresh and finds the branch up to date.
  EXPECT_THAT(*git.MergeBase(ctx, req, "main"), ::testing::IsEmpty());
}

TEST(IsConflictTest, ReadsConflictTexts) {
  // Covers the wording of git merge and of GitHub's own refusal. The last text is a failed fetch:
  // an error on the way to a merge that must not be taken for a conflict.
  for (auto [text, want] : std::vector<std::pair<std::string, bool>>{
           {"git merge: CONFLICT (content): Merge conflict in a.txt", true},
           {"Automatic merge failed; fix conflicts and then commit the result.", true},
           {"GraphQL: Pull Request is not mergeable: the merge commit cannot be cleanly created", true},
           {"git fetch -q origin main: ssh: Could not resolve hostname github.com", false},
       }) {
    EXPECT_EQ(IsConflict(base::Error(text)), want) << text;
  }
  // Each line is trimmed at its ends and blank ones are dropped, while spaces inside a name stay:
  // " b c.txt " gives "b c.txt", one file and not two.
  EXPECT_THAT(ConflictedFiles(" a.txt\n\n b c.txt \n"), ElementsAre("a.txt", "b c.txt"));
}

}  // namespace
}  // namespace vorn::publish
