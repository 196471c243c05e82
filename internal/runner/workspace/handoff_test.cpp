#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/runner/workspace/notes.h"
#include "internal/runner/workspace/testrepo.h"
#include "internal/runner/workspace/worktrees.h"

namespace vorn::workspace {
namespace {

namespace fs = std::filesystem;
using testrepo::Err;
using testrepo::MustGit;
using testrepo::WriteFile;

// A source job with a commit of its own, uncommitted work and notes.
class HandoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = t.store.Prepare(t.repo, "job_s");
    ASSERT_TRUE(f.has_value()) << Err(f);
    source = *f;
    ASSERT_TRUE(IgnoreNotes(t.repo).has_value());
    ASSERT_TRUE(t.store.SaveRecord("job_s", {.repo = "web", .repo_path = t.repo, .kept = true}).has_value());
    head = t.Commit(source, "feature.txt", "committed", "feature");
    WriteFile(source, "feature.txt", "uncommitted");
    WriteFile(source, ".vorn/checkpoints.json", "[1]");
    WriteFile(source, ".vorn/PR.md", "source's pull request");
    WriteFile(source, ".vorn/COMMIT.md", "source's commit");
    WriteFile(source, ".vorn/plan.md", "plan");
  }
  std::string Branch(const std::string& folder) { return MustGit(folder, {"rev-parse", "--abbrev-ref", "HEAD"}); }

  testrepo::TestRepo t;
  std::string source;
  std::string head;
};

TEST_F(HandoffTest, AdoptionMovesTheFolderToTheContinuingJob) {
  auto adopted = t.store.Adopt(t.repo, "job_s", "job_j");
  ASSERT_TRUE(adopted.has_value()) << Err(adopted);
  EXPECT_EQ(*adopted, t.root + "/job_j");
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(Branch(*adopted), "agent/job_j");
  EXPECT_EQ(MustGit(*adopted, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(testutil::ReadFile(fs::path(*adopted) / "feature.txt"), "uncommitted");
  EXPECT_EQ(testutil::ReadFile(fs::path(*adopted) / ".vorn" / "plan.md"), "plan");
  EXPECT_FALSE(fs::exists(fs::path(*adopted) / ".vorn" / "PR.md"));
  EXPECT_FALSE(fs::exists(fs::path(*adopted) / ".vorn" / "COMMIT.md"));
  EXPECT_FALSE(fs::exists(fs::path(*adopted) / ".vorn" / "checkpoints.json"));
  EXPECT_EQ(testutil::ReadFile(fs::path(t.store.StateDir()) / "job_s-checkpoints.json"), "[1]");

  auto from = *t.store.Record("job_s");
  EXPECT_EQ(from.continued_to, "job_j");
  EXPECT_EQ(from.branch, "agent/job_s");
  EXPECT_EQ(from.head, head);
  auto to = *t.store.Record("job_j");
  EXPECT_EQ(to, (FolderRecord{.adopted_from = "job_s",
                              .repo = "web",
                              .repo_path = t.repo,
                              .branch = "agent/job_s",
                              .head = head,
                              .kept = true}));

  // The source is refused from now on; the new job finds its folder.
  EXPECT_EQ(Err(t.store.Prepare(t.repo, "job_s")),
            "this task continued in chat job_j; open that chat or explicitly start a separate worktree");
  EXPECT_EQ(*t.store.Prepare(t.repo, "job_j"), *adopted);
  // A repeated adoption returns at once.
  EXPECT_EQ(*t.store.Adopt(t.repo, "job_s", "job_j"), *adopted);
  EXPECT_EQ(Err(t.store.Adopt(t.repo, "job_s", "job_k")), "source already continued in job_j");
}

TEST_F(HandoffTest, AnInterruptedAdoptionIsFinishedByTheNextCall) {
  // Marked and moved, but stopped before the new branch was made.
  ASSERT_TRUE(t.store.SaveRecord("job_s", {.repo = "web", .kept = true, .continued_to = "job_j"}).has_value());
  MustGit(t.repo, {"worktree", "move", source, t.root + "/job_j"});

  auto adopted = GitWorktrees(t.root).Adopt(t.repo, "job_s", "job_j");
  ASSERT_TRUE(adopted.has_value()) << Err(adopted);
  EXPECT_EQ(Branch(*adopted), "agent/job_j");
  EXPECT_EQ(t.store.Record("job_j")->adopted_from, "job_s");
  EXPECT_EQ(t.store.Record("job_s")->continued_to, "job_j");
}

TEST_F(HandoffTest, AdoptionRefusals) {
  EXPECT_EQ(Err(t.store.Adopt(t.repo, "job_s", "job_s")), "invalid handoff ids");
  EXPECT_EQ(Err(t.store.Adopt(t.repo, "job_S", "job_j")), "invalid handoff ids");
  EXPECT_TRUE(fs::exists(source));

  auto gone = t.store.Adopt(t.repo, "job_gone", "job_j");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), ErrNoWorktree()));
  EXPECT_EQ(gone.error().Message(), "no worktree on this machine");

  // The new job already has a folder of its own on an unrelated branch.
  MustGit(t.repo, {"worktree", "add", "-q", "-b", "feature/x", t.root + "/job_j"});
  EXPECT_EQ(Err(t.store.Adopt(t.repo, "job_s", "job_j")), "destination folder belongs to another branch");
  EXPECT_EQ(t.store.Record("job_s")->continued_to, "");
  EXPECT_TRUE(fs::exists(source));
}

// git would move the source into a folder that is in the way.
TEST_F(HandoffTest, AFolderInTheWayIsNeverMovedInto) {
  fs::create_directories(t.root + "/job_j/leftover");
  EXPECT_EQ(Err(t.store.Adopt(t.repo, "job_s", "job_j")), "destination folder already exists; review it locally");
  EXPECT_EQ(t.store.Record("job_s")->continued_to, "");
  EXPECT_TRUE(fs::exists(fs::path(source) / ".vorn" / "PR.md"));
  EXPECT_FALSE(fs::exists(t.root + "/job_j/job_s"));
}

TEST_F(HandoffTest, AFailedMoveClearsTheMark) {
  MustGit(t.repo, {"worktree", "lock", source});
  auto r = t.store.Adopt(t.repo, "job_s", "job_j");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("git worktree move"));
  EXPECT_EQ(t.store.Record("job_s")->continued_to, "");
  EXPECT_TRUE(fs::exists(fs::path(source) / ".vorn" / "PR.md"));
}

// A repository that tracks its notes folder, or the notes in it, as links to
// the owner's files: the hand-over moves and deletes none of those files.
TEST(Handoff, AdoptionFollowsNoLinkOfTheNotesFolder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // tracked path, target
  };
  const Case cases[] = {
      {"linked notes folder", {{".vorn", "../../owner"}}},
      {"linked notes",
       {{".vorn/PR.md", "../../../owner/PR.md"},
        {".vorn/COMMIT.md", "../../../owner/COMMIT.md"},
        {".vorn/checkpoints.json", "../../../owner/checkpoints.json"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testrepo::TestRepo t;
    const fs::path owner = fs::path(t.root).parent_path() / "owner";
    for (const char* name : {"PR.md", "COMMIT.md", "checkpoints.json"}) WriteFile(owner.string(), name, name);
    for (const auto& [path, target] : c.links) {
      fs::create_directories((fs::path(t.repo) / path).parent_path());
      fs::create_symlink(target, fs::path(t.repo) / path);
      MustGit(t.repo, {"add", "--", path});
    }
    MustGit(t.repo, {"commit", "-q", "-m", "links"});
    ASSERT_TRUE(IgnoreNotes(t.repo).has_value());
    auto source = t.store.Prepare(t.repo, "job_s");
    ASSERT_TRUE(source.has_value()) << Err(source);
    ASSERT_TRUE(fs::is_symlink(fs::path(*source) / c.links.front().first));
    ASSERT_TRUE(t.store.SaveRecord("job_s", {.repo = "web", .repo_path = t.repo}).has_value());

    auto adopted = t.store.Adopt(t.repo, "job_s", "job_j");
    ASSERT_TRUE(adopted.has_value()) << Err(adopted);
    for (const char* name : {"PR.md", "COMMIT.md", "checkpoints.json"}) {
      EXPECT_EQ(testutil::ReadFile(owner / name), name) << name;
    }
    EXPECT_EQ(t.store.Record("job_j")->adopted_from, "job_s");
  }
}

TEST_F(HandoffTest, ForkCopiesTheSourceCommitAndLeavesTheSourceAlone) {
  auto forked = t.store.Fork(t.repo, "job_s", "job_f", "");
  ASSERT_TRUE(forked.has_value()) << Err(forked);
  EXPECT_EQ(Branch(*forked), "agent/job_f");
  EXPECT_EQ(MustGit(*forked, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(testutil::ReadFile(fs::path(*forked) / "feature.txt"), "committed");
  EXPECT_EQ(testutil::ReadFile(fs::path(source) / "feature.txt"), "uncommitted");
  EXPECT_EQ(t.store.Record("job_s")->continued_to, "");
  EXPECT_EQ(*t.store.Record("job_f"), FolderRecord{});
  // Done before: the same folder again.
  EXPECT_EQ(*t.store.Fork(t.repo, "job_s", "job_f", ""), *forked);
}

TEST_F(HandoffTest, ForkFromABaseOrTheSourcesBranch) {
  const std::string first = MustGit(t.repo, {"rev-parse", "HEAD"});
  auto based = t.store.Fork(t.repo, "job_s", "job_b", first);
  ASSERT_TRUE(based.has_value()) << Err(based);
  EXPECT_EQ(MustGit(*based, {"rev-parse", "HEAD"}), first);

  // The source folder is gone: its newest branch gives the commit.
  MustGit(t.repo, {"branch", "agent/job_s-2", head});
  MustGit(source, {"stash", "-q"});
  MustGit(t.repo, {"worktree", "remove", source});
  auto from_branch = t.store.Fork(t.repo, "job_s", "job_c", "");
  ASSERT_TRUE(from_branch.has_value()) << Err(from_branch);
  EXPECT_EQ(MustGit(*from_branch, {"rev-parse", "HEAD"}), head);

  // agent/J already at that commit is reused; at another commit refused.
  MustGit(t.repo, {"branch", "agent/job_d", head});
  EXPECT_TRUE(t.store.Fork(t.repo, "job_s", "job_d", head).has_value());
  MustGit(t.repo, {"branch", "agent/job_e", first});
  EXPECT_EQ(Err(t.store.Fork(t.repo, "job_s", "job_e", head)),
            "destination branch already contains different work; inspect it locally");
}

TEST_F(HandoffTest, ForkRefusals) {
  EXPECT_EQ(Err(t.store.Fork(t.repo, "job_s", "bad", "")), "invalid continuation id");
  EXPECT_EQ(Err(t.store.Fork(t.repo, "job_s", "job_f", head.substr(1))), "invalid source commit");
  std::string upper = head;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(Err(t.store.Fork(t.repo, "job_s", "job_f", upper)), "invalid source commit");
  EXPECT_EQ(Err(t.store.Fork(t.repo, "job_s", "job_f", std::string(40, 'a'))),
            "the source commit is not available on this machine or origin; publish it first");
  EXPECT_EQ(Err(t.store.Fork(t.repo, "job_none", "job_f", "")),
            "source branch is missing; restore or publish it first");
  EXPECT_FALSE(fs::exists(t.root + "/job_f"));
}

}  // namespace
}  // namespace vorn::workspace
