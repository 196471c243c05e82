#include "internal/runner/workspace/worktrees.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/runner/workspace/branches.h"
#include "internal/runner/workspace/folders.h"
#include "internal/runner/workspace/notes.h"
#include "internal/runner/workspace/testrepo.h"

namespace vorn::workspace {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testrepo::Err;
using testrepo::MustGit;
using testrepo::WriteFile;

class PrepareTest : public ::testing::Test {
 protected:
  testrepo::TestRepo t;
  std::string Branch(const std::string& folder) { return MustGit(folder, {"rev-parse", "--abbrev-ref", "HEAD"}); }
};

TEST_F(PrepareTest, NewJobGetsItsFolderOnItsBranchAndKeepsItAcrossRestarts) {
  const std::string head = MustGit(t.repo, {"rev-parse", "HEAD"});
  auto folder = t.store.Prepare(t.repo, "job_a1");
  ASSERT_TRUE(folder.has_value()) << Err(folder);
  EXPECT_EQ(*folder, t.root + "/job_a1");
  EXPECT_EQ(Branch(*folder), "agent/job_a1");
  EXPECT_EQ(MustGit(*folder, {"rev-parse", "HEAD"}), head);

  // The engine keeps the notes out of git after every preparation.
  ASSERT_TRUE(IgnoreNotes(t.repo).has_value());
  WriteFile(*folder, ".vorn/PR.md", "draft");
  WriteFile(t.repo, ".vorn/x.md", "notes in the checkout");
  EXPECT_EQ(MustGit(*folder, {"status", "--porcelain", "--untracked-files=all"}), "");
  EXPECT_EQ(MustGit(t.repo, {"status", "--porcelain", "--untracked-files=all"}), "");

  // Work done in the folder survives a restart: a new store over the root
  // finds the same folder on the same branch.
  std::string work = t.Commit(*folder, "feature.txt", "work", "work");
  GitWorktrees restarted(t.root);
  EXPECT_EQ(restarted.Existing("job_a1").path, *folder);
  EXPECT_TRUE(restarted.Existing("job_a1").present);
  auto again = restarted.Prepare(t.repo, "job_a1");
  ASSERT_TRUE(again.has_value()) << Err(again);
  EXPECT_EQ(*again, *folder);
  EXPECT_EQ(Branch(*again), "agent/job_a1");
  EXPECT_EQ(MustGit(*again, {"rev-parse", "HEAD"}), work);
  EXPECT_EQ(testutil::ReadFile(fs::path(*again) / ".vorn" / "PR.md"), "draft");
}

TEST_F(PrepareTest, RefusesBadIdsBeforeTouchingTheDisk) {
  for (const std::string& id : std::vector<std::string>{"job_ABC", "job_a/b", "job_" + std::string(65, 'a')}) {
    auto r = t.store.Prepare(t.repo, id);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error().Message(), "refusing unexpected job id \"" + id + "\"");
  }
  EXPECT_FALSE(fs::exists(t.root));
}

TEST_F(PrepareTest, ARepositoryWithoutCommitsIsRefused) {
  std::string empty = (t.home.tmp.path() / "empty").string();
  fs::create_directories(empty);
  MustGit(empty, {"init", "-q"});
  auto r = t.store.Prepare(empty, "job_a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), empty + " must be a git repository with at least one commit");
}

TEST_F(PrepareTest, AFolderDeletedByHandComesBackOnTheNewestRound) {
  auto first = t.store.Prepare(t.repo, "job_x");
  ASSERT_TRUE(first.has_value()) << Err(first);
  MustGit(t.repo, {"branch", "agent/job_x-2"});
  fs::remove_all(*first);  // git still has it registered

  auto again = t.store.Prepare(t.repo, "job_x");
  ASSERT_TRUE(again.has_value()) << Err(again);
  EXPECT_EQ(Branch(*again), "agent/job_x-2");
}

TEST_F(PrepareTest, NamedBranchWinsATieOfRounds) {
  const std::string job = "job_0123ab12cd34";
  MustGit(t.repo, {"branch", "agent/job_0123ab12cd34-2"});
  MustGit(t.repo, {"branch", "agent/fix-ab12cd34-2"});
  MustGit(t.repo, {"branch", "agent/fix-ffffffff-9"});  // another job's
  auto folder = t.store.Prepare(t.repo, job);
  ASSERT_TRUE(folder.has_value()) << Err(folder);
  EXPECT_EQ(Branch(*folder), "agent/fix-ab12cd34-2");
}

TEST_F(PrepareTest, BranchOnlyOnOriginIsFetchedUnlessTheJobIsNew) {
  const std::string job = "job_0123ab12cd34";
  t.AddOrigin();
  MustGit(t.repo, {"branch", "agent/job_0123ab12cd34"});
  std::string pushed = t.Commit(t.repo, "remote.txt", "r", "remote work");
  MustGit(t.repo, {"push", "-q", "origin", "HEAD:refs/heads/agent/fix-ab12cd34-3"});
  MustGit(t.repo, {"reset", "-q", "--hard", "HEAD~1"});

  auto fresh = t.store.PrepareNew(t.repo, job);
  ASSERT_TRUE(fresh.has_value()) << Err(fresh);
  EXPECT_EQ(Branch(*fresh), "agent/job_0123ab12cd34");

  GitWorktrees other((t.home.tmp.path() / "root2").string());
  MustGit(t.repo, {"worktree", "remove", *fresh});
  auto fetched = other.Prepare(t.repo, job);
  ASSERT_TRUE(fetched.has_value()) << Err(fetched);
  EXPECT_EQ(Branch(*fetched), "agent/fix-ab12cd34-3");
  EXPECT_EQ(MustGit(*fetched, {"rev-parse", "HEAD"}), pushed);
}

TEST_F(PrepareTest, AJobThatContinuedElsewhereIsRefused) {
  ASSERT_TRUE(t.store.SaveRecord("job_a", {.continued_to = "job_b"}).has_value());
  auto r = t.store.Prepare(t.repo, "job_a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "this task continued in chat job_b; open that chat or explicitly start a separate worktree");
}

TEST_F(PrepareTest, LinksTheCheckoutsDependencies) {
  WriteFile(t.repo, "node_modules/x/index.js", "x");
  auto folder = t.store.Prepare(t.repo, "job_a");
  ASSERT_TRUE(folder.has_value()) << Err(folder);
  EXPECT_TRUE(fs::is_symlink(fs::path(*folder) / "node_modules"));
  EXPECT_EQ(MustGit(*folder, {"status", "--porcelain"}), "");
}

TEST_F(PrepareTest, RepositoryCheckRefusesWhatIsNotTheJobsWorktree) {
  auto folder = t.store.Prepare(t.repo, "job_a");
  ASSERT_TRUE(folder.has_value()) << Err(folder);
  const base::Context ctx;
  EXPECT_TRUE(CheckWorktree(ctx, t.repo, *folder).has_value());

  // A link to the real worktree.
  fs::create_symlink(*folder, t.root + "/job_link");
  EXPECT_EQ(Err(CheckWorktree(ctx, t.repo, t.root + "/job_link")), "managed folder must be a real directory");

  // A sub-folder of the worktree.
  fs::create_directories(fs::path(*folder) / "sub");
  EXPECT_EQ(Err(CheckWorktree(ctx, t.repo, *folder + "/sub")), "the folder has no .git file; git is not run there");

  // A worktree of another repository.
  std::string other = (t.home.tmp.path() / "other").string();
  fs::create_directories(other);
  MustGit(other, {"init", "-q"});
  t.Commit(other, "a", "a", "a");
  MustGit(other, {"worktree", "add", "-q", t.root + "/job_other"});
  const std::string foreign = "the worktree's .git file names " + RealPath(other).value() +
                              "/.git/worktrees/job_other, not a git folder of the project's repository; git is not "
                              "run there";
  EXPECT_EQ(Err(CheckWorktree(ctx, t.repo, t.root + "/job_other")), foreign);

  // A plain clone of the checkout shares nothing.
  MustGit(t.home.tmp.str(), {"clone", "-q", t.repo, t.root + "/job_clone"});
  EXPECT_EQ(Err(CheckWorktree(ctx, t.repo, t.root + "/job_clone")),
            "the worktree's .git is not the file git made for it; git is not run there");

  // A folder that is missing.
  EXPECT_TRUE(base::IsNotExist(CheckWorktree(ctx, t.repo, t.root + "/job_gone").error()));

  // Prepare of a job whose folder is such a stranger refuses it.
  auto r = t.store.Prepare(t.repo, "job_other");
  EXPECT_EQ(Err(r), foreign);
}

TEST_F(PrepareTest, AJobsFolderIsKnownByItsMarkedRootWhateverItsAgentDoesToItsGitFile) {
  // A root made before roots were marked: its folder is known by git's
  // links until the next preparation marks the root.
  auto old = t.store.Prepare(t.repo, "job_old");
  ASSERT_TRUE(old.has_value()) << Err(old);
  fs::remove_all(t.store.StateDir());
  EXPECT_TRUE(IsJobFolder(*old));
  ASSERT_TRUE(t.store.Prepare(t.repo, "job_old").has_value());
  EXPECT_TRUE(fs::is_directory(t.store.StateDir()));

  // Its agent removes or forges the folder's ".git" file: the mark stands.
  fs::remove(fs::path(*old) / ".git");
  EXPECT_TRUE(IsJobFolder(*old));
  WriteFile(*old, ".git", "gitdir: /nowhere\n");
  EXPECT_TRUE(IsJobFolder(*old));

  // A fork's new root is marked as well.
  GitWorktrees other(t.home.tmp.str() + "/other-root");
  auto forked = other.Fork(t.repo, "job_old", "job_fork", MustGit(t.repo, {"rev-parse", "HEAD"}));
  ASSERT_TRUE(forked.has_value()) << Err(forked);
  fs::remove(fs::path(*forked) / ".git");
  EXPECT_TRUE(IsJobFolder(*forked));

  // Not a job's: a folder in the root not named by a job id, a folder named
  // like one outside any root, and the owner's checkout.
  fs::create_directories(t.root + "/notes");
  fs::create_directories(t.home.tmp.str() + "/elsewhere/job_x");
  for (const std::string& dir : {t.root + "/notes", t.home.tmp.str() + "/elsewhere/job_x", t.repo}) {
    EXPECT_FALSE(IsJobFolder(dir)) << dir;
  }
}

}  // namespace
}  // namespace vorn::workspace
