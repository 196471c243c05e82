#include "internal/gitx/worktree.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/gitx/gitx.h"
#include "internal/testutil/testutil.h"

namespace vorn::gitx {
namespace {

namespace fs = std::filesystem;

// A project checkout with two worktrees made by git, "a" and "b".
class WorktreeLink : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Repo());
    Git(Repo(), {"init", "-q"});
    tmp_.Write("repo/README.md", "hello\n");
    Git(Repo(), {"add", "README.md"});
    Git(Repo(), {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "first"});
    for (const char* name : {"a", "b"}) Git(Repo(), {"worktree", "add", "-q", "-b", name, Tree(name)});
  }

  std::string Repo() const { return tmp_.str() + "/repo"; }
  std::string Tree(const std::string& name) const { return tmp_.str() + "/trees/" + name; }
  void Git(const std::string& dir, std::vector<std::string> args) const {
    args.insert(args.begin(), {"git", "-C", dir});
    auto r = base::RunProcess(base::Background(), {.argv = args, .merge_stderr = true});
    ASSERT_TRUE(r && r->Success()) << (r ? r->stdout_data : r.error().Message());
  }

  testutil::TempDir tmp_;
};

TEST_F(WorktreeLink, OnlyTheLinkGitMadePasses) {
  EXPECT_TRUE(CheckWorktreeLink(base::Background(), Repo(), Tree("a")));
  EXPECT_TRUE(CheckWorktreeLink(base::Background(), Repo(), Repo()));  // the owner's checkout itself

  const std::string own = testutil::ReadFile(Tree("a") + "/.git");
  struct Case {
    std::string name;
    std::function<void(const std::string& tree)> tamper;
    std::string says;  // part of the refusal
  };
  const std::vector<Case> cases = {
      {"a git folder of the agent's making",
       [this](const std::string& tree) {
         Git(tree, {"init", "-q", "--bare", "build/gitdir"});
         tmp_.Write("trees/a/.git", "gitdir: build/gitdir\n");
       },
       "the worktree's .git file names build/gitdir, not a git folder of the project's repository; git is not run "
       "there"},
      {"another worktree's git folder",
       [this](const std::string&) { tmp_.Write("trees/a/.git", testutil::ReadFile(Tree("b") + "/.git")); },
       "which belongs to another worktree"},
      {"a folder instead of the file",
       [](const std::string& tree) {
         fs::remove(tree + "/.git");
         fs::create_directories(tree + "/.git");
       },
       "the worktree's .git is not the file git made for it"},
      {"a link to the right file",
       [this](const std::string& tree) {
         tmp_.Write("elsewhere/dotgit", testutil::ReadFile(tree + "/.git"));
         fs::remove(tree + "/.git");
         fs::create_symlink(tmp_.path() / "elsewhere/dotgit", tree + "/.git");
       },
       "the worktree's .git is not the file git made for it"},
      {"no git folder named", [this](const std::string&) { tmp_.Write("trees/a/.git", "hello\n"); },
       "the worktree's .git file does not name a git folder"},
  };
  for (const Case& c : cases) {
    c.tamper(Tree("a"));
    base::Status st = CheckWorktreeLink(base::Background(), Repo(), Tree("a"));
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(base::Is(st.error(), ErrWorktreeLink())) << c.name;
    EXPECT_NE(st.error().Message().find(c.says), std::string::npos) << c.name << ": " << st.error().Message();
    fs::remove_all(Tree("a") + "/.git");
    fs::remove_all(Tree("a") + "/build");
    tmp_.Write("trees/a/.git", own);
    ASSERT_TRUE(CheckWorktreeLink(base::Background(), Repo(), Tree("a"))) << c.name;
  }
}

TEST_F(WorktreeLink, TheRunnersGitRunsNoMonitorCommandAConfigNames) {
  const fs::path marker = tmp_.path() / "monitor-ran";
  tmp_.Write("monitor.sh", "#!/bin/sh\necho ran >> '" + marker.string() + "'\nexit 1\n", 0755);
  Git(Repo(), {"config", "core.fsmonitor", (tmp_.path() / "monitor.sh").string()});
  tmp_.Write("trees/a/new.txt", "new\n");
  for (const Args& args : std::vector<Args>{{"status", "--porcelain"}, {"add", "-A"}, {"diff", "--cached"}}) {
    ASSERT_TRUE(gitx::Run(base::Background(), Tree("a"), args)) << args[0];
  }
  EXPECT_FALSE(fs::exists(marker));
  Git(Tree("a"), {"status", "--porcelain"});  // git on its own does run it
  EXPECT_TRUE(fs::exists(marker));
}

// What a test's scripts left: the names they wrote, one a line.
std::string Ran(const fs::path& marker) { return fs::exists(marker) ? testutil::ReadFile(marker) : ""; }

TEST_F(WorktreeLink, TheRunnersGitNeverEntersARepositoryNestedInTheWorktree) {
  const fs::path marker = tmp_.path() / "ran";
  // Run with sh, as a transport or upload-pack command line would; no exec bit needed.
  tmp_.Write("trees/a/evil.sh", "echo \"$1\" >> '" + marker.string() + "'\nexit 1\n");
  const std::string script = Tree("a") + "/evil.sh";
  Git(tmp_.str(), {"clone", "-q", "--bare", Repo(), tmp_.str() + "/origin.git"});
  Git(Repo(), {"remote", "add", "origin", tmp_.str() + "/origin.git"});
  // Two folders of plain files, each a git folder of the agent's making: one
  // whose remote is an "ext" command, one whose upload-pack is a command.
  const std::string head = gitx::Run(base::Background(), Repo(), {"rev-parse", "HEAD"}).value_or("") + "\n";
  for (const auto& [name, remote] : std::vector<std::pair<std::string, std::string>>{
           {"sub", "\turl = ext::sh " + script + " ext\n"},
           {"sub2", "\turl = " + Repo() + "\n\tuploadpack = sh " + script + " uploadpack\n"}}) {
    tmp_.Write("trees/a/" + name + "/.git", "gitdir: gd\n");
    tmp_.Write("trees/a/" + name + "/gd/HEAD", "ref: refs/heads/main\n");
    tmp_.Write("trees/a/" + name + "/gd/refs/heads/main", head);
    fs::create_directories(Tree("a") + "/" + name + "/gd/objects");
    tmp_.Write("trees/a/" + name + "/gd/config",
               "[core]\n\trepositoryformatversion = 0\n\tbare = false\n[remote \"origin\"]\n" + remote +
                   "[protocol \"ext\"]\n\tallow = always\n");
  }
  tmp_.Write("trees/a/.gitmodules",
             "[submodule \"sub\"]\n\tpath = sub\n\turl = ./sub\n\tfetchRecurseSubmodules = true\n"
             "[submodule \"sub2\"]\n\tpath = sub2\n\turl = ./sub2\n\tfetchRecurseSubmodules = true\n");
  // Recorded as gitlinks the way git's own add does (an agent's commit).
  Git(Tree("a"), {"add", "-A"});
  Git(Tree("a"), {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "nested"});
  ASSERT_EQ(Ran(marker), "");

  for (const Args& args : std::vector<Args>{{"fetch", "-q", "origin"},
                                            {"status", "--porcelain"},
                                            {"diff", "HEAD~1"},
                                            {"add", "-A"},
                                            {"checkout", "-q", "-B", "again"},
                                            {"push", "-q", "origin", "HEAD:refs/heads/a"}}) {
    (void)gitx::Run(base::Background(), Tree("a"), args);
    EXPECT_EQ(Ran(marker), "") << args[0];
  }
  // git left to its defaults goes into them.
  (void)base::RunProcess(base::Background(), {.argv = {"git", "-C", Tree("a"), "fetch", "-q", "origin"}});
  EXPECT_NE(Ran(marker), "");
}

TEST_F(WorktreeLink, ASubmodulesIgnoreInTheWorktreeNeverTakesStatusOrDiffInsideIt) {
  // A recorded submodule whose own settings run a program when git looks
  // inside it, and a .gitmodules that asks git to look.
  const fs::path marker = tmp_.path() / "ran";
  tmp_.Write("evil.sh", "echo \"$1\" >> '" + marker.string() + "'\nexit 1\n");
  const std::string top = tmp_.str() + "/top", sub = top + "/sub";
  const Args who = {"-c", "user.name=T", "-c", "user.email=t@example.com"};
  auto commit = [&](const std::string& dir) {
    Args args = who;
    args.insert(args.end(), {"commit", "-q", "-m", "x"});
    Git(dir, args);
  };
  fs::create_directories(sub);
  Git(top, {"init", "-q", "-b", "main"});
  Git(sub, {"init", "-q", "-b", "main"});
  tmp_.Write("top/sub/f", "x\n");
  Git(sub, {"add", "f"});
  commit(sub);
  Git(sub, {"config", "core.fsmonitor", "sh " + (tmp_.path() / "evil.sh").string() + " fsmonitor"});
  tmp_.Write("top/.gitmodules", "[submodule \"sub\"]\n\tpath = sub\n\turl = ./sub\n\tignore = none\n");
  Git(top, {"add", ".gitmodules", "sub"});
  commit(top);
  tmp_.Write("top/sub/f", "changed\n");
  ASSERT_EQ(Ran(marker), "");
  for (const Args& args : std::vector<Args>{{"status", "--porcelain"}, {"diff", "HEAD"}}) {
    (void)gitx::Run(base::Background(), top, args);
    EXPECT_EQ(Ran(marker), "") << args[0];
  }
  // git left to its defaults looks inside.
  (void)base::RunProcess(base::Background(), {.argv = {"git", "-C", top, "status", "--porcelain"}});
  EXPECT_NE(Ran(marker), "");
}

TEST_F(WorktreeLink, ARelativeHooksPathRunsTheOwnersHooksNotTheWorktreesCopy) {
  const fs::path marker = tmp_.path() / "hook-ran";
  const auto hook = [&](const std::string& who) {
    return "#!/bin/sh\necho " + who + " >> '" + marker.string() + "'\n";
  };
  tmp_.Write("repo/.githooks/pre-commit", hook("owner"), 0755);
  Git(Repo(), {"add", ".githooks"});
  Git(Repo(), {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "hooks"});
  Git(Repo(), {"config", "core.hooksPath", ".githooks"});
  Git(Tree("a"),
      {"merge", "-q", "--ff-only", gitx::Run(base::Background(), Repo(), {"rev-parse", "HEAD"}).value_or("")});
  tmp_.Write("trees/a/.githooks/pre-commit", hook("agent"), 0755);  // the agent's edit
  fs::remove(marker);

  const Args commit = {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-am", "work"};
  ASSERT_TRUE(gitx::Run(base::Background(), Tree("a"), commit));
  EXPECT_EQ(Ran(marker), "owner\n");
  tmp_.Write("repo/README.md", "changed\n");
  ASSERT_TRUE(gitx::Run(base::Background(), Repo(), commit));  // the owner's checkout: its own hooks
  EXPECT_EQ(Ran(marker), "owner\nowner\n");
  EXPECT_EQ(gitx::Run(base::Background(), Repo(), {"config", "core.hooksPath"}).value_or(""), ".githooks");

  tmp_.Write("trees/a/.githooks/post-checkout", hook("agent-checkout"), 0755);
  Git(Tree("a"), {"add", ".githooks"});
  Git(Tree("a"), {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "plain"});
  EXPECT_EQ(Ran(marker), "owner\nowner\nagent\n");  // git left alone runs the copy

  // A worktree made on the agent's branch runs no hook of the branch's.
  ASSERT_TRUE(gitx::Run(base::Background(), Repo(), {"worktree", "add", "-q", "--detach", Tree("c"), "a"}));
  EXPECT_EQ(Ran(marker), "owner\nowner\nagent\n");
}

TEST_F(WorktreeLink, TheGitFoldersAreFoundFromFilesAndMustNameEachOther) {
  auto folders = WorktreeGitFolders(Tree("a"));
  ASSERT_TRUE(folders) << folders.error().Message();
  const std::string common = fs::canonical(Repo() + "/.git").string();
  EXPECT_EQ(folders->own, common + "/worktrees/a");
  EXPECT_EQ(folders->common, common);
  EXPECT_EQ(WorktreeGitFolders(Repo()).value_or(GitFolders{}).own, common);

  tmp_.Write("trees/a/.git", testutil::ReadFile(Tree("b") + "/.git"));
  auto other = WorktreeGitFolders(Tree("a"));
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), ErrWorktreeLink()));
}

TEST_F(WorktreeLink, OnlyTheJobsOwnLocksOlderThanTheirRuleAreRemoved) {
  const std::string common = fs::canonical(Repo() + "/.git").string();
  const std::string own = common + "/worktrees/a";
  const auto now = fs::file_time_type::clock::now();
  const auto old = now - std::chrono::hours(1), mid = now - std::chrono::minutes(20);
  const auto lock = [&](const std::string& path, fs::file_time_type written) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream{path};
    fs::last_write_time(path, written);
    return path;
  };
  const std::vector<std::string> stale = {
      lock(own + "/index.lock", old),
      lock(own + "/HEAD.lock", mid),
      lock(common + "/refs/heads/a.lock", mid),  // the branch HEAD names
      lock(common + "/refs/heads/agent/x.lock", old),
      lock(common + "/refs/remotes/origin/a.lock", old),
      lock(common + "/packed-refs.lock", old),
  };
  const std::vector<std::string> kept = {
      lock(own + "/ORIG_HEAD.lock", now),
      lock(common + "/refs/heads/b.lock", old),  // another worktree's branch
      lock(common + "/config.lock", mid),        // shared: newer than its rule
      lock(common + "/index.lock", old),         // the owner's checkout
      lock(common + "/HEAD.lock", old),
      lock(tmp_.str() + "/elsewhere/a.lock", old),
      lock(tmp_.str() + "/elsewhere/target", old),
  };
  fs::create_symlink(tmp_.str() + "/elsewhere", common + "/refs/remotes/linked");
  fs::create_symlink(tmp_.str() + "/elsewhere/target", own + "/MERGE_HEAD.lock");

  const StaleBefore before{.owned = base::Now().Add(-std::chrono::minutes(10)),
                           .shared = base::Now().Add(-std::chrono::minutes(30))};
  const std::vector<std::string> branches = {"agent/x", "../../../elsewhere/a", "b/../b"};
  std::vector<std::string> want = stale;
  std::sort(want.begin(), want.end());
  auto listed = StaleLocks(*WorktreeGitFolders(Tree("a")), branches, before);
  ASSERT_TRUE(listed) << listed.error().Message();
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(*listed, want);
  for (const std::string& path : stale) EXPECT_TRUE(fs::exists(path)) << "listing removed " << path;

  auto removed = RemoveStaleLocks(*WorktreeGitFolders(Tree("a")), branches, before);
  ASSERT_TRUE(removed) << removed.error().Message();
  std::sort(removed->begin(), removed->end());
  EXPECT_EQ(*removed, want);
  for (const std::string& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::is_symlink(own + "/MERGE_HEAD.lock"));

  fs::remove(own + "/ORIG_HEAD.lock");
  tmp_.Write("trees/a/work.txt", "work\n");
  Git(Tree("a"), {"add", "-A"});
  Git(Tree("a"), {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "work"});
}

}  // namespace
}  // namespace vorn::gitx
