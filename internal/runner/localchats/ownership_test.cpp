/*
 * Tests project matching first on plain strings, then on a temporary tree with a symbolic link, a
 * linked worktree and a relative gitdir. The last test covers the Scanner's rules for telling the
 * runner's chats from a person's inside the worktree root.
 */
#include "internal/runner/localchats/ownership.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/runner/localchats/localchats.h"
#include "internal/runner/localchats/scanner.h"
#include "internal/testutil/testutil.h"

namespace vorn::localchats {
namespace {

namespace fs = std::filesystem;

TEST(RepoFor, LongestHoldingPathWins) {
  // The trailing slash of "app" must not make it longer than "twin": cleaned, both have the same
  // length and the first one wins.
  std::vector<Repo> repos = {{"dev", "/u/dev"}, {"app", "/u/dev/app/"}, {"twin", "/u/dev/app"}};
  struct Case {
    std::string folder;
    std::optional<std::string> want;
  } cases[] = {
      {"/u/dev/app/src", "app"},        // longer path; the first of equal lengths
      {"/u/dev/application", "dev"},    // a name prefix is not a folder prefix
      {"/u/dev", "dev"},
      {"/u/dev/./app//x/..", "app"},
      {"/u/other", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(RepoFor(c.folder, repos), c.want) << c.folder;
}

TEST(RepoOf, FollowsLinksWorktreesAndHeldCheckouts) {
  testutil::TempDir dir;
  const std::string home = dir.str();
  const std::string app = home + "/dev/app";
  fs::create_directories(app + "/.git/worktrees/wt");
  fs::create_symlink(app, home + "/link");
  // A linked worktree outside the project points into its .git/worktrees.
  dir.Write("wt/.git", "gitdir: " + app + "/.git/worktrees/wt\n");
  fs::create_directories(home + "/wt/sub");
  std::vector<Repo> repos = {{"app", app}};

  EXPECT_EQ(RepoOf("", repos), std::nullopt);
  // The src folder does not exist, so resolving falls back to the link path and does not match.
  // GitRoot then finds .git through the link, and resolving that root gives the project.
  EXPECT_EQ(RepoOf(home + "/link/src", repos), "app");
  EXPECT_EQ(RepoOf(home + "/wt/sub", repos), "app");
  EXPECT_EQ(GitRoot(home + "/wt/sub"), app);
  EXPECT_EQ(GitRoot(app + "/a/b"), app);
  EXPECT_EQ(GitRoot(home + "/none"), "");
  // A relative gitdir is joined to the folder holding the file.
  dir.Write("rel/.git", "gitdir: ../dev/app/.git/worktrees/wt");
  // From rel, "../dev/app/.git/worktrees/wt" leads to dev/app/.git/worktrees/wt, which is cut to
  // dev/app.
  EXPECT_EQ(GitRoot(home + "/rel"), app);
  // Held checkout: ~/dev/app2 holds ~/dev/app2/app2.
  EXPECT_EQ(RepoOf(home + "/dev/app2", {{"main", home + "/dev/app2/app2"}}), "main");
}

TEST(RepoHeldBy, NeedsOneNameAmongTheCandidates) {
  std::vector<Repo> repos = {{"main", "/d/app/app"}, {"app2", "/d/app/other"}};
  // "main" matches by its folder name app; "app2" matches neither by folder nor by name. The entry
  // added next matches by project name, which makes two different names.
  EXPECT_EQ(RepoHeldBy("/d/app", repos), "main");
  repos.push_back({"app", "/d/app/zzz"});
  EXPECT_EQ(RepoHeldBy("/d/app", repos), std::nullopt);
}

TEST(Ownership, RunnerChatsAndPersonsChatsInWorktrees) {
  testutil::TempDir dir;
  Scanner s;
  s.worktree_root = dir.str() + "/worktrees";
  fs::create_directories(s.worktree_root + "/job_1");
  // No such file is created: OwnsClaudeFile looks at the name of the parent folder, not at the
  // disk.
  const std::string project_dir = "/p/" + ClaudeProjectDir(s.worktree_root + "/job_1") + "/x.jsonl";
  ChatFile claude{"claude", project_dir, {}, 0, ""};
  ChatFile codex{"codex", "/c/rollout-x.jsonl", {}, 0, ""};
  Meta runner{.cwd = s.worktree_root + "/job_1", .driver = "sdk-cli"};
  Meta person{.cwd = s.worktree_root + "/job_1", .driver = "cli"};
  EXPECT_TRUE(s.OwnsClaudeFile(claude));
  EXPECT_TRUE(s.OwnsChat(claude, runner));
  // File and folder are the same as above; the driver alone changes the answer.
  EXPECT_FALSE(s.OwnsChat(claude, person));
  // A codex path says nothing about the folder, so ownership has to come from cwd.
  EXPECT_TRUE(s.OwnsChat(codex, Meta{.cwd = s.worktree_root + "/job_1/src"}));
  EXPECT_FALSE(s.OwnsChat(codex, Meta{.cwd = dir.str() + "/worktreesx"}));
  EXPECT_TRUE(s.OwnsWorktree(s.worktree_root));
  EXPECT_FALSE(s.OwnsWorktree(""));
}

}  // namespace
}  // namespace vorn::localchats
