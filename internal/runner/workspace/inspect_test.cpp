/*
 * Exercises the store's Inspect against real git repositories: what it counts, what it lists as
 * blockers, when its fingerprint changes and how it reports trouble. The fixture prepares one job
 * folder, and the tests then bring that folder, or a saved record, into some state and compare the
 * returned WorktreeInfo. Inspect returns a plain struct instead of a Result, so failures are
 * looked for in its error field. Several tests inspect more than once and build on the state left
 * by their earlier steps, so the order inside a test matters.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/runner/workspace/notes.h"
#include "internal/runner/workspace/testrepo.h"
#include "internal/runner/workspace/worktrees.h"

namespace vorn::workspace {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testrepo::Err;
using testrepo::MustGit;
using testrepo::WriteFile;

// GoogleTest builds a new fixture for every test, so changes made to the repository or to job_a in
// one test are not seen by the next.
class InspectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = t.store.Prepare(t.repo, "job_a");
    ASSERT_TRUE(f.has_value()) << Err(f);
    folder = *f;
    // The exclude file belongs to the repository and also covers its worktrees. Without this step
    // a file under .vorn would show up as untracked in the job folder.
    ASSERT_TRUE(IgnoreNotes(t.repo).has_value());
  }
  protocol::WorktreeInfo Inspect(const std::string& id = "job_a") { return t.store.Inspect(ctx, t.repo, id); }

  testrepo::TestRepo t;
  base::Context ctx;
  std::string folder;
};

TEST_F(InspectTest, AnInspectionLeavesTheIndexAlone) {
  // A file whose times changed but not its content: a plain git status
  // would refresh the index, taking its lock while a delivery may need it.
  t.Commit(folder, "tracked.txt", "same\n", "tracked");
  // If git prints an absolute path, the / operator drops folder and keeps that path, so a relative
  // and an absolute answer both work.
  const fs::path index = fs::path(folder) / MustGit(folder, {"rev-parse", "--git-path", "index"});
  const fs::path file = fs::path(folder) / "tracked.txt";
  // Moving the time by a whole hour makes the file's cached stat data in the index stale while its
  // content still matches the commit.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::hours(1));
  const auto before = fs::last_write_time(index);
  struct stat st_before {};
  ASSERT_EQ(::stat(index.c_str(), &st_before), 0);

  auto info = Inspect();
  EXPECT_EQ(info.error, "");
  EXPECT_EQ(info.changed, 0);
  struct stat st_after {};
  ASSERT_EQ(::stat(index.c_str(), &st_after), 0);
  // Git replaces its index by renaming a lock file over it, which gives the path a new inode.
  // Comparing inodes therefore notices a rewrite even when the timestamp is too coarse to show it.
  EXPECT_EQ(st_after.st_ino, st_before.st_ino) << "the index was written again";
  EXPECT_EQ(fs::last_write_time(index), before);
}

TEST_F(InspectTest, ACleanFolderAndItsFingerprint) {
  auto info = Inspect();
  EXPECT_EQ(info.error, "");
  EXPECT_EQ(info.id, "job_a");
  EXPECT_TRUE(info.present);
  EXPECT_EQ(info.path, folder);
  EXPECT_EQ(info.branch, "agent/job_a");
  EXPECT_EQ(info.head, MustGit(folder, {"rev-parse", "HEAD"}));
  EXPECT_EQ(info.changed + info.untracked + info.ignored, 0);
  EXPECT_FALSE(info.backed_up);
  ASSERT_TRUE(info.size_bytes.has_value());
  EXPECT_GT(*info.size_bytes, 0);
  // The repository has no origin at this point, so even an untouched folder carries this one
  // blocker.
  EXPECT_THAT(*info.blockers, ElementsAre("The current commit has no verified remote-tracking copy"));
  EXPECT_EQ(info.revision.size(), 64u);

  // Unchanged folder, same fingerprint; the notes are not part of it.
  EXPECT_EQ(Inspect().revision, info.revision);
  WriteFile(folder, ".vorn/notes.md", "notes are not part of the review");
  auto again = Inspect();
  EXPECT_EQ(again.revision, info.revision);
  EXPECT_EQ(again.changed + again.untracked, 0);
  EXPECT_THAT(again.files, IsEmpty());

  // A commit is a new state.
  t.Commit(folder, "feature.txt", "x", "feature");
  auto committed = Inspect();
  EXPECT_NE(committed.revision, info.revision);
  // The second inspection shows that the new fingerprint is stable, so the difference above comes
  // from the commit and not from chance.
  EXPECT_EQ(Inspect().revision, committed.revision);

  // So is an edit of a tracked file.
  WriteFile(folder, "feature.txt", "y");
  // The edit swaps one byte for another, so the file's size stays the same and cannot be what
  // gives the change away.
  auto edited = Inspect();
  EXPECT_NE(edited.revision, committed.revision);
  EXPECT_EQ(edited.changed, 1);
}

TEST_F(InspectTest, PushedWorkIsBackedUp) {
  t.AddOrigin();
  t.Commit(folder, "feature.txt", "x", "feature");
  EXPECT_FALSE(Inspect().backed_up);
  // A push also moves the local remote-tracking branch, so no fetch is needed before the next
  // inspection.
  MustGit(folder, {"push", "-q", "origin", "agent/job_a"});
  auto info = Inspect();
  EXPECT_TRUE(info.backed_up);
  EXPECT_THAT(*info.blockers, IsEmpty());
}

TEST_F(InspectTest, CountsChangesUntrackedAndIgnoredFiles) {
  t.Commit(folder, "a.txt", "a", "a");
  t.Commit(folder, "b.txt", "b", "b");
  WriteFile(folder, "a.txt", "changed");
  MustGit(folder, {"mv", "b.txt", "c.txt"});
  // Untracked files are counted one by one: the folder new/ adds 30 to the count, not 1.
  for (int i = 0; i < 30; i++) WriteFile(folder, "new/" + std::to_string(i) + ".txt", "n");
  WriteFile(folder, ".gitignore", "node_modules/\n*.log\n.env\n");
  // Adding .gitignore to the index makes it a tracked change, so it counts under changed and not
  // under untracked.
  MustGit(folder, {"add", ".gitignore"});
  WriteFile(folder, "node_modules/x/index.js", "x");
  WriteFile(folder, "build.log", "log");
  WriteFile(folder, ".env", "SECRET=1");

  auto info = Inspect();
  EXPECT_EQ(info.error, "");
  EXPECT_EQ(info.changed, 3) << "a.txt, the rename once, .gitignore";
  EXPECT_EQ(info.untracked, 30);
  EXPECT_EQ(info.ignored, 1) << ".env";
  // These match the verdicts of Regenerable: node_modules is a known name and build.log has a
  // known ending, while .env fits neither and is left for the owner to judge.
  EXPECT_EQ(info.regenerable, 2) << "node_modules/, build.log";
  // The 3 changes and 30 untracked files make 33 entries, yet 20 are listed. The list is cut short
  // while the counters stay complete.
  ASSERT_EQ(info.files.size(), 20u);
  size_t renames = 0;
  for (const auto& f : info.files) renames += f.path == "c.txt" ? 1 : 0;
  EXPECT_EQ(renames, 1u);
  EXPECT_THAT(*info.blockers, ElementsAre("3 tracked file changes", "30 untracked files",
                                          "Ignored local files need review on the machine",
                                          "The current commit has no verified remote-tracking copy"));
}

TEST_F(InspectTest, ProblemsLandInErrorAndBlock) {
  MustGit(folder, {"checkout", "-q", "--detach"});
  auto detached = Inspect();
  EXPECT_EQ(detached.error, "detached HEAD needs local review");
  EXPECT_FALSE(detached.head.empty());
  EXPECT_EQ(detached.changed, 0);
  // Only the first blocker is checked, since a failed inspection may list others after it.
  EXPECT_EQ(detached.blockers->front(), "Inspection failed; inspect this folder on the machine");

  // HEAD is on a branch again, which clears the detached case, but the name is not the agent/job_a
  // that belongs to this folder.
  MustGit(folder, {"checkout", "-q", "-b", "feature/other"});
  EXPECT_EQ(Inspect().error, "folder is on a branch not managed by this chat");

  MustGit(folder, {"checkout", "-q", "agent/job_a"});
  // The folder is back on its own branch first, so the link in place of .vorn is the only problem
  // left to report.
  fs::create_symlink(t.home.tmp.path(), fs::path(folder) / ".vorn");
  EXPECT_EQ(Inspect().error, "notes are not a real directory; review them locally");

  EXPECT_EQ(Inspect("job_ABC").error, "invalid worktree id");
}

TEST_F(InspectTest, AnAbsentFolderComesFromItsRecord) {
  const std::string head = MustGit(folder, {"rev-parse", "HEAD"});
  // No folder was ever prepared for job_r, so the repo, branch and head checked below can only
  // come from this record.
  ASSERT_TRUE(
      t.store.SaveRecord("job_r", {.repo = "web", .branch = "agent/job_r", .head = head, .removed = true}).has_value());
  auto info = Inspect("job_r");
  EXPECT_EQ(info.error, "");
  EXPECT_FALSE(info.present);
  EXPECT_TRUE(info.recoverable);
  EXPECT_EQ(info.repo, "web");
  EXPECT_EQ(info.branch, "agent/job_r");
  EXPECT_EQ(info.head, head);
  EXPECT_FALSE(info.size_bytes.has_value());
  EXPECT_THAT(*info.blockers,
              ElementsAre("Folder is not on this machine", "The current commit has no verified remote-tracking copy"));

  // The next two records still name an existing commit but are not recoverable: one was continued
  // to job_s, the other names a branch that is not agent/job_r.
  ASSERT_TRUE(
      t.store.SaveRecord("job_r", {.branch = "agent/job_r", .head = head, .removed = true, .continued_to = "job_s"})
          .has_value());
  EXPECT_FALSE(Inspect("job_r").recoverable);
  ASSERT_TRUE(t.store.SaveRecord("job_r", {.branch = "agent/other", .head = head, .removed = true}).has_value());
  EXPECT_FALSE(Inspect("job_r").recoverable);
}

TEST_F(InspectTest, AHugeFolderHasNoSizeAndNoError) {
  fs::create_directories(fs::path(folder) / "big");
  for (int i = 0; i < 20001; i++) {
    // The stream is a temporary that closes at the end of the statement, so the loop leaves empty
    // files behind without holding thousands of descriptors open.
    std::ofstream(fs::path(folder) / "big" / std::to_string(i));
  }
  // Ignoring big/ keeps its 20001 files from being reported as untracked.
  WriteFile(folder, ".gitignore", "big/\n");
  auto info = Inspect();
  EXPECT_EQ(info.error, "");
  EXPECT_FALSE(info.size_bytes.has_value());
}

}  // namespace
}  // namespace vorn::workspace
