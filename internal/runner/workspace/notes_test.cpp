/*
 * Tests the notes and dependency helpers on real files, in two settings. NotesTest uses a git
 * repository and compares the exact bytes of its exclude file, usually after a second call, since
 * repeated calls must not add anything. LegacyNotesTest needs no git: it lays out both notes
 * folders in a temporary folder, sets modification times by hand and checks which side survives
 * the merge. The last test drives the same move through GitWorktrees over several job folders.
 */
#include "internal/runner/workspace/notes.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/runner/workspace/testrepo.h"

namespace vorn::workspace {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testrepo::Err;
using testrepo::MustGit;
using testrepo::WriteFile;

class NotesTest : public ::testing::Test {
 protected:
  testrepo::TestRepo t;
  std::string Exclude() const { return testutil::ReadFile(fs::path(t.repo) / ".git" / "info" / "exclude"); }
  // Starts from a new file each time and recreates the info folder, because a test may have
  // deleted it.
  void SetExclude(const std::string& content) const {
    fs::path p = fs::path(t.repo) / ".git" / "info" / "exclude";
    if (fs::exists(p)) fs::remove(p);
    fs::create_directories(p.parent_path());
    WriteFile(p.parent_path().string(), "exclude", content);
  }
};

// The expected bytes are spelled out here instead of being built from the constants in notes.cpp,
// so a change of the written text makes these tests fail.
constexpr const char* kNotesBlock = "# Vorn: the agent's notes in session worktrees\n/.vorn/\n";

TEST_F(NotesTest, IgnoreNotesAppendsOnceAndOnlyWhenNeeded) {
  struct Case {
    std::string before;  // "-" for a missing file
    std::string after;
  } cases[] = {
      {"-", kNotesBlock},
      {"", kNotesBlock},
      {"*.o\n", std::string("*.o\n") + kNotesBlock},
      {"*.o", std::string("*.o\n") + kNotesBlock},
      {"/.vorn\n", "/.vorn\n"},
      {"  .vorn  \n", "  .vorn  \n"},
      {".vorn/", ".vorn/"},
      {"/.vorn/\n", "/.vorn/\n"},
  };
  for (const auto& c : cases) {
    // Removes the whole info folder, so cases do not affect each other and the "-" case also shows
    // that the folder is created again.
    fs::remove_all(fs::path(t.repo) / ".git" / "info");
    if (c.before != "-") SetExclude(c.before);
    ASSERT_TRUE(IgnoreNotes(t.repo).has_value()) << c.before;
    // The second call must find the line written by the first; a duplicate block would break the
    // comparison below.
    ASSERT_TRUE(IgnoreNotes(t.repo).has_value()) << c.before;
    EXPECT_EQ(Exclude(), c.after) << c.before;
  }
}

// Git cannot name a common folder here, so the call fails before it reaches an exclude file.
TEST_F(NotesTest, IgnoreNotesOutsideARepositoryFails) { EXPECT_FALSE(IgnoreNotes(t.home.tmp.str()).has_value()); }

TEST_F(NotesTest, LinkDependenciesFindsLinksAndExcludesOnce) {
  WriteFile(t.repo, "node_modules/left-pad/index.js", "x");
  WriteFile(t.repo, "packages/web/node_modules/y/index.js", "y");
  fs::create_directories(fs::path(t.repo) / "packages" / "web" / "node_modules");
  fs::create_directories(fs::path(t.repo) / "packages" / "api" / ".venv");
  fs::create_directories(fs::path(t.repo) / "dist" / ".venv");                        // never entered
  fs::create_directories(fs::path(t.repo) / "a" / "b" / "c" / "node_modules");        // 4th level: found
  fs::create_directories(fs::path(t.repo) / "a" / "b" / "c" / "d" / "node_modules");  // too deep
  SetExclude("*.o\n");

  const std::string job = (fs::path(t.home.tmp.path()) / "job").string();
  fs::create_directories(fs::path(job) / "packages" / "web");
  fs::create_directories(fs::path(job) / "packages" / "api" / ".venv");  // its own, kept
  // no "a/b/c" in the job folder: that link is skipped

  auto first = LinkDependencies(t.repo, job);
  ASSERT_TRUE(first.status.has_value()) << Err(first.status);
  // Four folders are found, but two are not linked: packages/api/.venv already exists in the job
  // folder, and a/b/c has no parent there.
  EXPECT_THAT(first.linked, ElementsAre("node_modules", "packages/web/node_modules"));
  EXPECT_EQ(fs::read_symlink(fs::path(job) / "node_modules"), fs::path(t.repo) / "node_modules");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(fs::path(job) / "packages" / "api" / ".venv")));
  // All four found paths are excluded, linked or not, in the byte order of the search. Nothing
  // from dist or from below a/b/c/d appears.
  EXPECT_EQ(Exclude(),
            "*.o\n\n# vorn: dependencies linked into job worktrees\n/a/b/c/node_modules\n/node_modules\n"
            "/packages/api/.venv\n/packages/web/node_modules\n");

  auto second = LinkDependencies(t.repo, job);
  ASSERT_TRUE(second.status.has_value()) << Err(second.status);
  // The links from the first run now occupy their places, so they are skipped and not reported
  // again.
  EXPECT_THAT(second.linked, ::testing::IsEmpty());
  EXPECT_THAT(Exclude(), ::testing::EndsWith("/packages/web/node_modules\n")) << "no second block";

  // The checkout's own dependency folders are excluded too.
  EXPECT_EQ(MustGit(t.repo, {"status", "--porcelain"}), "");
}

TEST_F(NotesTest, LinkDependenciesWithNothingToLinkWritesNothing) {
  SetExclude("x\n");
  // The job folder does not even exist. With nothing found, neither it nor the exclude file is
  // touched.
  auto r = LinkDependencies(t.repo, (fs::path(t.home.tmp.path()) / "job").string());
  EXPECT_TRUE(r.status.has_value());
  EXPECT_EQ(Exclude(), "x\n");
}

// Sets the modification time of path (links not followed) to unix seconds.
void SetMTime(const fs::path& path, time_t seconds) {
  // The first entry is the access time, the second the modification time. A failed ASSERT in a
  // helper only leaves the helper, so the calling test would go on, marked as failed.
  struct timeval tv[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::lutimes(path.c_str(), tv), 0) << path;
}

class LegacyNotesTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp;
  fs::path Legacy() const { return tmp.path() / ".quorvane"; }
  fs::path Notes() const { return tmp.path() / ".vorn"; }
};

TEST_F(LegacyNotesTest, NothingToDoWithoutALegacyFolder) {
  EXPECT_TRUE(MoveLegacyNotes(tmp.str()).has_value());
  EXPECT_FALSE(fs::exists(Notes()));
}

// With no .vorn in place the merge is a single rename of the legacy folder, so nested files come
// along untouched.
TEST_F(LegacyNotesTest, RenamedWhenTheNotesFolderIsMissing) {
  tmp.Write(".quorvane/plans/a.md", "plan");
  ASSERT_TRUE(MoveLegacyNotes(tmp.str()).has_value());
  EXPECT_EQ(testutil::ReadFile(Notes() / "plans" / "a.md"), "plan");
  EXPECT_FALSE(fs::exists(Legacy()));
}

TEST_F(LegacyNotesTest, MergeKeepsTheNewerFileAndEveryFileOnlyOneSideHas) {
  tmp.Write(".vorn/PR.md", "new pr");
  tmp.Write(".quorvane/PR.md", "old pr");
  tmp.Write(".vorn/COMMIT.md", "old commit");
  tmp.Write(".quorvane/COMMIT.md", "new commit");
  tmp.Write(".vorn/plans/mine.md", "mine");
  tmp.Write(".quorvane/plans/theirs.md", "theirs");
  tmp.Write(".quorvane/attachments/a.png", "png");
  // Files written moments apart have times too close to rely on, so each pair is set 1000 seconds
  // apart. PR.md is newer in the notes (2000 against 1000) and stays; COMMIT.md is newer in the
  // legacy folder and is replaced.
  SetMTime(Notes() / "PR.md", 2000);
  SetMTime(Legacy() / "PR.md", 1000);
  SetMTime(Notes() / "COMMIT.md", 1000);
  SetMTime(Legacy() / "COMMIT.md", 2000);

  ASSERT_TRUE(MoveLegacyNotes(tmp.str()).has_value());
  EXPECT_EQ(testutil::ReadFile(Notes() / "PR.md"), "new pr");
  EXPECT_EQ(testutil::ReadFile(Notes() / "COMMIT.md"), "new commit");
  // Both sides have a plans folder, so the merge descends into it and the two different files end
  // up side by side.
  EXPECT_EQ(testutil::ReadFile(Notes() / "plans" / "mine.md"), "mine");
  EXPECT_EQ(testutil::ReadFile(Notes() / "plans" / "theirs.md"), "theirs");
  EXPECT_EQ(testutil::ReadFile(Notes() / "attachments" / "a.png"), "png");
  EXPECT_FALSE(fs::exists(Legacy()));
}

// A newer legacy file never replaces a folder of the notes (nor a newer
// legacy folder a file): both sides are kept and the owner is told.
TEST_F(LegacyNotesTest, AFolderIsNeverReplacedByAFileOrTheReverse) {
  tmp.Write(".vorn/plans/today.md", "keep me");
  tmp.Write(".quorvane/plans", "a file named like the folder");
  tmp.Write(".vorn/backlog.json", "[]");
  tmp.Write(".quorvane/backlog.json/item", "legacy folder");
  tmp.Write(".quorvane/other.md", "moved");
  // Set after all the writes, because creating an entry in a folder updates that folder's own
  // time. The legacy side is newer in both pairs, so a merge that looked at age alone would pick
  // it.
  SetMTime(Notes() / "plans", 1000);
  SetMTime(Legacy() / "plans", 2000);
  SetMTime(Notes() / "backlog.json", 1000);
  SetMTime(Legacy() / "backlog.json", 2000);

  auto st = MoveLegacyNotes(tmp.str());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrLegacyNotesLeft()));
  EXPECT_THAT(st.error().Message(), HasSubstr("review both locally"));
  EXPECT_EQ(testutil::ReadFile(Notes() / "plans" / "today.md"), "keep me");
  EXPECT_EQ(testutil::ReadFile(Notes() / "backlog.json"), "[]");
  // A conflict does not stop the merge: this entry has no counterpart in the notes and is moved
  // anyway.
  EXPECT_EQ(testutil::ReadFile(Notes() / "other.md"), "moved");
  EXPECT_EQ(testutil::ReadFile(Legacy() / "plans"), "a file named like the folder");
  EXPECT_EQ(testutil::ReadFile(Legacy() / "backlog.json" / "item"), "legacy folder");

  // Running again changes nothing and says the same.
  EXPECT_FALSE(MoveLegacyNotes(tmp.str()).has_value());
  // The repeated call meets the same two conflicts, so it fails again and the legacy folder is
  // still kept.
  EXPECT_EQ(testutil::ReadFile(Notes() / "plans" / "today.md"), "keep me");
}

// A .vorn that is a link counts as a conflict of the top folder itself, so nothing is written
// through it and the legacy notes stay where they are.
TEST_F(LegacyNotesTest, NotesThatAreALinkAreNotMergedInto) {
  testutil::TempDir elsewhere;
  fs::create_symlink(elsewhere.path(), Notes());
  tmp.Write(".quorvane/a.md", "a");
  EXPECT_FALSE(MoveLegacyNotes(tmp.str()).has_value());
  EXPECT_FALSE(fs::exists(elsewhere.path() / "a.md"));
  EXPECT_EQ(testutil::ReadFile(Legacy() / "a.md"), "a");
}

TEST(MoveAllLegacyNotes, EveryJobFolderUnderTheRoot) {
  testutil::TempDir tmp;
  tmp.Write("job_a/.quorvane/x.md", "a");
  tmp.Write("job_b/.quorvane/y.md", "b");
  // The name other is not a valid job id, so its legacy folder must be left as it is.
  tmp.Write("other/.quorvane/z.md", "z");
  GitWorktrees(tmp.str()).MoveAllLegacyNotes();
  EXPECT_EQ(testutil::ReadFile(tmp.path() / "job_a" / ".vorn" / "x.md"), "a");
  EXPECT_EQ(testutil::ReadFile(tmp.path() / "job_b" / ".vorn" / "y.md"), "b");
  EXPECT_TRUE(fs::exists(tmp.path() / "other" / ".quorvane" / "z.md"));
  GitWorktrees((tmp.path() / "missing").string()).MoveAllLegacyNotes();  // silently nothing
}

}  // namespace
}  // namespace vorn::workspace
