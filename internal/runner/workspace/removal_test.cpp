#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/runner/workspace/notes.h"
#include "internal/runner/workspace/testrepo.h"
#include "internal/runner/workspace/worktrees.h"

namespace vorn::workspace {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testrepo::Err;
using testrepo::MustGit;
using testrepo::WriteFile;

// A job folder with a pushed commit and notes: nothing would be lost by
// removing it.
class RemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.AddOrigin();
    auto f = t.store.Prepare(t.repo, "job_a");
    ASSERT_TRUE(f.has_value()) << Err(f);
    folder = *f;
    ASSERT_TRUE(IgnoreNotes(t.repo).has_value());
    head = t.Commit(folder, "feature.txt", "x", "feature");
    MustGit(folder, {"push", "-q", "origin", "agent/job_a"});
    WriteFile(folder, ".vorn/PR.md", "the pull request text");
    WriteFile(folder, ".vorn/attachments/a.png", "png");
  }
  std::string Revision() { return t.store.Inspect(ctx, t.repo, "job_a").revision; }
  fs::path Retained() const { return fs::path(t.store.StateDir()) / "job_a-notes"; }

  testrepo::TestRepo t;
  base::Context ctx;
  std::string folder;
  std::string head;
};

TEST_F(RemovalTest, RemovedFolderKeepsNotesAndRecordAndComesBackOnItsBranch) {
  ASSERT_TRUE(t.store.RemoveReviewed(ctx, t.repo, "job_a", Revision()).has_value());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(MustGit(t.repo, {"worktree", "list", "--porcelain"}).find("job_a"), std::string::npos);
  EXPECT_EQ(testutil::ReadFile(Retained() / "PR.md"), "the pull request text");
  auto rec = t.store.Record("job_a");
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(rec->removed);
  EXPECT_EQ(rec->branch, "agent/job_a");
  EXPECT_EQ(rec->head, head);
  EXPECT_EQ(rec->repo_path, t.repo);

  // A second removal finds nothing to do and changes nothing.
  ASSERT_TRUE(t.store.Remove(t.repo, "job_a").has_value());
  EXPECT_EQ(*t.store.Record("job_a"), *rec);

  auto info = t.store.Inspect(ctx, t.repo, "job_a");
  EXPECT_TRUE(info.recoverable);

  auto restored = GitWorktrees(t.root).Restore(ctx, t.repo, "job_a");
  ASSERT_TRUE(restored.has_value()) << Err(restored);
  EXPECT_EQ(*restored, folder);
  EXPECT_EQ(MustGit(folder, {"rev-parse", "--abbrev-ref", "HEAD"}), "agent/job_a");
  EXPECT_EQ(MustGit(folder, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(testutil::ReadFile(fs::path(folder) / ".vorn" / "PR.md"), "the pull request text");
  EXPECT_EQ(testutil::ReadFile(fs::path(folder) / ".vorn" / "attachments" / "a.png"), "png");
  EXPECT_FALSE(fs::exists(Retained()));
  EXPECT_FALSE(t.store.Record("job_a")->removed);

  // Restoring a present folder changes nothing.
  auto again = t.store.Restore(ctx, t.repo, "job_a");
  ASSERT_TRUE(again.has_value()) << Err(again);
  EXPECT_EQ(*again, folder);
}

TEST_F(RemovalTest, PrepareRestoresARemovedFolder) {
  ASSERT_TRUE(t.store.Remove(t.repo, "job_a").has_value());
  auto prepared = t.store.Prepare(t.repo, "job_a");
  ASSERT_TRUE(prepared.has_value()) << Err(prepared);
  EXPECT_EQ(MustGit(folder, {"rev-parse", "HEAD"}), head);
  EXPECT_TRUE(fs::exists(fs::path(folder) / ".vorn" / "PR.md"));
}

TEST_F(RemovalTest, LocalWorkBlocksRemovalAndSaysWhy) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string message;
  } cases[] = {
      {"uncommitted",
       [&] {
         t.Commit(folder, "b.txt", "b", "b");
         MustGit(folder, {"push", "-q", "origin", "agent/job_a"});
         WriteFile(folder, "feature.txt", "edited");
         WriteFile(folder, "b.txt", "edited");
         WriteFile(folder, "new.txt", "new");
       },
       "2 tracked file changes; 1 untracked files"},
      {"unpushed", [&] { t.Commit(folder, "c.txt", "c", "not pushed"); },
       "The current commit has no verified remote-tracking copy"},
  };
  for (const auto& c : cases) {
    c.make();
    auto st = t.store.RemoveReviewed(ctx, t.repo, "job_a", Revision());
    EXPECT_EQ(Err(st), c.message) << c.name;
    EXPECT_TRUE(fs::exists(fs::path(folder) / ".vorn" / "PR.md")) << c.name;
    EXPECT_FALSE(t.store.Record("job_a")->removed) << c.name;
    MustGit(folder, {"reset", "-q", "--hard", "origin/agent/job_a"});
    MustGit(folder, {"clean", "-q", "-f"});
  }
}

TEST_F(RemovalTest, IgnoredFilesBlockUnlessDiscarded) {
  WriteFile(folder, ".gitignore", ".env\nnode_modules/\n");
  MustGit(folder, {"add", ".gitignore"});
  MustGit(folder, {"commit", "-q", "-m", "ignore"});
  MustGit(folder, {"push", "-q", "origin", "agent/job_a"});
  WriteFile(folder, ".env", "SECRET=1");
  WriteFile(folder, "node_modules/x/index.js", "rebuildable");

  EXPECT_EQ(Err(t.store.RemoveReviewed(ctx, t.repo, "job_a", Revision())),
            "Ignored local files need review on the machine");
  ASSERT_TRUE(t.store.RemoveReviewedDiscarding(ctx, t.repo, "job_a", Revision(), true).has_value());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(Retained() / "PR.md"));
}

TEST_F(RemovalTest, MergedWorkNeedsNoRemoteCopy) {
  t.Commit(folder, "c.txt", "c", "merged upstream, never pushed from here");
  EXPECT_EQ(Err(t.store.RemoveReviewed(ctx, t.repo, "job_a", Revision())),
            "The current commit has no verified remote-tracking copy");
  ASSERT_TRUE(t.store.RemoveMerged(ctx, t.repo, "job_a", Revision()).has_value());
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(RemovalTest, AStaleReviewIsRefused) {
  const std::string reviewed = Revision();
  WriteFile(folder, "feature.txt", "edited after the review");
  MustGit(folder, {"commit", "-q", "-am", "more"});
  MustGit(folder, {"push", "-q", "origin", "agent/job_a"});
  EXPECT_EQ(Err(t.store.RemoveReviewed(ctx, t.repo, "job_a", reviewed)),
            "folder changed since review; refresh and review it again");
  EXPECT_TRUE(fs::exists(folder));
}

// A detached HEAD may hold commits that no branch or remote has; such a
// folder is kept, and the refusal says why.
TEST_F(RemovalTest, ADetachedHeadIsKept) {
  MustGit(folder, {"checkout", "-q", "--detach"});
  t.Commit(folder, "lonely.txt", "x", "on no branch");
  for (auto remove : {&GitWorktrees::RemoveReviewed, &GitWorktrees::RemoveMerged}) {
    auto st = (t.store.*remove)(ctx, t.repo, "job_a", "");
    EXPECT_THAT(Err(st), StartsWith("Inspection failed; inspect this folder on the machine; "));
    EXPECT_THAT(Err(st), ::testing::EndsWith("; inspection error: detached HEAD needs local review"));
  }
  EXPECT_TRUE(fs::exists(fs::path(folder) / "lonely.txt"));
}

TEST_F(RemovalTest, RetainedNotesAreNeverOverwritten) {
  fs::create_directories(Retained());
  EXPECT_EQ(Err(t.store.Remove(t.repo, "job_a")), "retained notes already exist; restore or review them locally first");
  EXPECT_TRUE(fs::exists(fs::path(folder) / ".vorn" / "PR.md"));
}

TEST_F(RemovalTest, AFailedWorktreeRemovalPutsTheNotesBack) {
  // A locked worktree cannot be removed without force.
  MustGit(t.repo, {"worktree", "lock", folder});
  auto st = t.store.Remove(t.repo, "job_a");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), StartsWith("git worktree remove"));
  EXPECT_TRUE(fs::exists(fs::path(folder) / ".vorn" / "PR.md"));
  EXPECT_FALSE(fs::exists(Retained()));
  EXPECT_TRUE(t.store.Record("job_a")->removed);

  // The next preparation completes the picture.
  MustGit(t.repo, {"worktree", "unlock", folder});
  auto prepared = t.store.Prepare(t.repo, "job_a");
  ASSERT_TRUE(prepared.has_value()) << Err(prepared);
  EXPECT_FALSE(t.store.Record("job_a")->removed);
}

TEST_F(RemovalTest, RestoreChecksTheRetainedBranch) {
  ASSERT_TRUE(t.store.Remove(t.repo, "job_a").has_value());
  MustGit(t.repo, {"branch", "-f", "agent/job_a", "main"});
  EXPECT_EQ(Err(t.store.Restore(ctx, t.repo, "job_a")), "retained branch is missing or changed; recover it locally");
  MustGit(t.repo, {"branch", "-D", "agent/job_a"});
  EXPECT_EQ(Err(t.store.Restore(ctx, t.repo, "job_a")), "retained branch is missing or changed; recover it locally");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(Retained() / "PR.md"));

  EXPECT_EQ(Err(t.store.Restore(ctx, t.repo, "job_none")), "no verified recovery record for this folder");
  ASSERT_TRUE(t.store.SaveRecord("job_b", {.branch = "agent/job_b", .head = head}).has_value());
  EXPECT_EQ(Err(t.store.Restore(ctx, t.repo, "job_b")), "no completed removal or recovery intent for this folder");
}

TEST_F(RemovalTest, AProgramWorkingInTheFolderBlocksRemoval) {
  if (!base::FindExecutable("lsof", std::getenv("PATH") ? std::getenv("PATH") : "")) GTEST_SKIP() << "no lsof";
  fs::create_directories(fs::path(folder) / "src");
  base::ProcessSpec spec;
  spec.argv = {"sleep", "600"};
  spec.dir = (fs::path(folder) / "src").string();
  auto shell = base::Process::Start(spec);
  ASSERT_TRUE(shell.has_value()) << Err(shell);

  auto st = t.store.Remove(t.repo, "job_a");
  EXPECT_EQ(Err(st),
            "process " + std::to_string((*shell)->Pid()) + " is using this folder; close it before continuing");
  EXPECT_TRUE(fs::exists(fs::path(folder) / ".vorn" / "PR.md"));
  EXPECT_FALSE(t.store.Record("job_a")->removed);
  EXPECT_TRUE((*shell)->Kill().has_value());
  (*shell)->Wait(ctx);
}

TEST_F(RemovalTest, WithoutLsofNothingIsRemoved) {
  testutil::TempDir bin;
  bin.Write("lsof", "#!/bin/sh\nexit 1\n", 0755);
  testutil::PathPrepend path(bin.path());
  EXPECT_EQ(Err(t.store.Remove(t.repo, "job_a")),
            "could not inspect open folders; ensure lsof is installed and try again");
  EXPECT_TRUE(fs::exists(folder));

  // A store with its own check uses that one instead.
  GitWorktrees custom(t.root, [](const base::Context&, const std::string&) { return base::Ok(); });
  EXPECT_TRUE(custom.Remove(t.repo, "job_a").has_value());
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace vorn::workspace
