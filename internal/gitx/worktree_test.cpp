#include "internal/gitx/worktree.h"

#include <filesystem>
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

}  // namespace
}  // namespace vorn::gitx
