/*
 * Runs the change-reading functions against real git repositories in temporary folders, and feeds
 * the text parsers hand-written git output. The repository tests start from a job branch cut from
 * main, add files, and compare the results with values worked out from those files. The turn tests
 * share one piece of state, the marker ref: a measured turn moves it to HEAD, so the order of
 * commits and turns decides what the next turn reports. The size tests pick lengths around the
 * per-file limit and the budget, and one also watches the process's peak memory.
 */
#include "internal/runner/publish/changes.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/gitx/gitx.h"
#include "internal/testutil/testutil.h"

namespace vorn::publish {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// A real repository whose main branch has one commit of base.txt, with the
// job branch agent/job checked out on top of it.
class Repo {
 public:
  Repo() {
    // The order matters: the name and email must be set before the first commit, and agent/job is
    // cut only after it, so main stays at that commit and serves as the compare ref.
    Git({"init", "-q", "-b", "main"});
    Git({"config", "user.email", "t@example.com"});
    Git({"config", "user.name", "Tess"});
    dir_.Write("base.txt", "base\n");
    Commit("base");
    Git({"checkout", "-q", "-b", "agent/job"});
  }
  // A failing command marks the test as failed but does not stop it, and the caller gets "".
  // Marker() therefore belongs after a measured turn, since asking for a ref that does not exist
  // counts as a failure here.
  std::string Git(const gitx::Args& args) {
    auto out = gitx::Run(base::Background(), dir_.str(), args);
    EXPECT_TRUE(out) << out.error().Message();
    return out ? *out : "";
  }
  void Write(const std::string& rel, const std::string& content) { dir_.Write(rel, content); }
  void Commit(const std::string& message) {
    Git({"add", "-A"});
    // --allow-empty lets a test commit without writing a file first.
    Git({"commit", "-q", "--allow-empty", "-m", message});
  }
  std::string Marker() { return Git({"rev-parse", "-q", "--verify", std::string(kTurnRef)}); }
  std::string Head() { return Git({"rev-parse", "HEAD"}); }
  std::optional<protocol::TurnDiff> Turn(const std::string& compare = "main") {
    return TurnChanges(base::Background(), dir_.str(), compare);
  }
  const std::string str() const { return dir_.str(); }

 private:
  testutil::TempDir dir_;
};

// n lines of width characters each (and a line feed).
std::string Lines(int n, int width, char c) {
  std::string out;
  // In a patch each line gains a leading "+", so Lines(300, 99, c) is 30,000 bytes on disk but
  // 30,300 bytes of added lines in the diff.
  for (int i = 0; i < n; ++i) out += std::string(width, c) + "\n";
  return out;
}

std::vector<std::string> Paths(const std::vector<protocol::FileChange>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(c.path);
  return out;
}

TEST(TurnChanges, EachTurnCoversWhatWasCommittedSinceTheLastOne) {
  Repo repo;
  repo.Write("one.txt", "a\nb\n");
  repo.Commit("first turn");
  repo.Write("base.txt", "changed\n");
  repo.Commit("first turn, second commit");

  // First measured turn: everything since the branch left main.
  auto first = repo.Turn();
  ASSERT_TRUE(first);
  // Three insertions are the two lines of one.txt plus the new line of base.txt; the one deletion
  // is the old "base" line.
  EXPECT_EQ(first->files, 2);
  EXPECT_EQ(first->insertions, 3);
  EXPECT_EQ(first->deletions, 1);
  ASSERT_TRUE(first->changes);
  // The order is git's path order, not commit order: base.txt was changed in the second commit.
  EXPECT_THAT(Paths(*first->changes), ElementsAre("base.txt", "one.txt"));
  EXPECT_EQ((*first->changes)[1].patch, "@@ -0,0 +1,2 @@\n+a\n+b");
  EXPECT_EQ(repo.Marker(), repo.Head());

  // A turn that committed nothing: no diff, the marker stays.
  const std::string marker = repo.Marker();
  // The marker already equals HEAD, so the range is empty, and an empty turn is reported as
  // nullopt rather than as a record of zeros.
  EXPECT_FALSE(repo.Turn());
  EXPECT_EQ(repo.Marker(), marker);

  // The next turn shows its own commit only.
  repo.Write("two.txt", "c\n");
  repo.Commit("second turn");
  auto second = repo.Turn();
  ASSERT_TRUE(second);
  EXPECT_THAT(Paths(*second->changes), ElementsAre("two.txt"));
  EXPECT_EQ(repo.Marker(), repo.Head());
}

TEST(TurnChanges, AFailedReadStillMovesTheMarker) {
  Repo repo;
  repo.Write("one.txt", "a\n");
  repo.Commit("turn");
  // Without a marker the range needs the compare ref, which does not exist here, so the read
  // fails; the marker must still end up at HEAD.
  EXPECT_FALSE(repo.Turn("no-such-base"));
  EXPECT_EQ(repo.Marker(), repo.Head());

  repo.Write("two.txt", "b\n");
  repo.Commit("next turn");
  // The same bad compare ref does no harm now, because the marker from the failed turn is used
  // instead. The first turn's one.txt is not reported again.
  auto next = repo.Turn("no-such-base");
  ASSERT_TRUE(next);
  EXPECT_THAT(Paths(*next->changes), ElementsAre("two.txt"));
}

TEST(TurnChanges, LargePatchesAreCutByFileLimitAndTurnBudgetWhileCountsStayWhole) {
  Repo repo;
  // Patches of about 40,000 and 30,000 bytes (400 or 300 lines of 100 bytes),
  // a binary file and a small one, in git's (path) order.
  repo.Write("a_huge.txt", Lines(400, 99, 'h'));
  // name[1] is the digit in the file name, so the four files differ in content. Each patch is an
  // 18-byte hunk line and 300 lines of 101 bytes less the last line feed, 30,317 bytes. Three take
  // 90,951 of the 98,304 budget and leave 7,353, too little for the fourth.
  for (const char* name : {"b1.txt", "b2.txt", "b3.txt", "b4.txt"}) repo.Write(name, Lines(300, 99, name[1]));
  // The length is passed because the literal begins with a NUL byte, which would otherwise end the
  // string at once. That NUL is also what makes git treat the file as binary.
  repo.Write("c.bin", std::string("\0\1\2binary", 9));
  repo.Write("d_small.txt", "small\n");
  repo.Commit("big turn");

  auto turn = repo.Turn();
  ASSERT_TRUE(turn && turn->changes);
  const auto& changes = *turn->changes;
  ASSERT_THAT(Paths(changes),
              ElementsAre("a_huge.txt", "b1.txt", "b2.txt", "b3.txt", "b4.txt", "c.bin", "d_small.txt"));
  // Over the per-file limit: always cut, and it takes nothing from the budget.
  EXPECT_TRUE(changes[0].cut);
  EXPECT_EQ(changes[0].patch, "");
  size_t kept = 0;
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_FALSE(changes[i].cut) << changes[i].path;
    EXPECT_GT(changes[i].patch.size(), 30'000u);
    kept += changes[i].patch.size();
  }
  EXPECT_LE(kept, kTurnPatchBudget);
  // The fourth no longer fits the budget; the walk goes on past it.
  EXPECT_TRUE(changes[4].cut);
  EXPECT_EQ(changes[4].patch, "");
  EXPECT_TRUE(changes[5].binary);
  EXPECT_FALSE(changes[5].cut);
  EXPECT_FALSE(changes[6].cut);
  EXPECT_EQ(changes[6].patch, "@@ -0,0 +1 @@\n+small");
  // Counts are complete for every file, cut or not.
  EXPECT_EQ(changes[0].insertions, 400);
  EXPECT_EQ(changes[4].insertions, 300);
  // The binary file adds no lines, so the sum is 400 + 1,200 + 1 = 1,601.
  EXPECT_EQ(turn->insertions, 400 + 4 * 300 + 1);
  EXPECT_EQ(turn->files, 7);
}

TEST(TurnChanges, ALatin1FileGivesValidJson) {
  Repo repo;
  // In Latin-1 these bytes are accented letters, but on their own they are not valid UTF-8.
  repo.Write("latin1.txt", "caf\xe9 cr\xe8me\n");
  repo.Commit("latin-1 text");
  auto turn = repo.Turn();
  ASSERT_TRUE(turn && turn->changes);
  ASSERT_EQ(turn->changes->size(), 1u);
  EXPECT_FALSE((*turn->changes)[0].binary);
  // The patch keeps the raw byte; the replacement happens only when the record is turned into
  // JSON.
  EXPECT_THAT((*turn->changes)[0].patch, HasSubstr("+caf\xe9"));

  auto json = base::ToJSON(*turn);
  ASSERT_TRUE(json) << json.error().Message();
  nlohmann::json parsed;
  ASSERT_NO_THROW(parsed = nlohmann::json::parse(*json)) << *json;
  // Each of the two invalid bytes becomes one U+FFFD, and the text around them is unchanged.
  EXPECT_EQ(parsed["changes"][0]["patch"].get<std::string>(), "@@ -0,0 +1 @@\n+caf\uFFFD cr\uFFFDme");
}

TEST(ChangesIn, RenamesShowAsTwoPathsAndUnusualNamesKeepTheirPatches) {
  Repo repo;
  repo.Write("old name.txt", "x\ny\n");
  repo.Write("tool.sh", "echo\n");
  repo.Commit("setup");
  // Taken after the setup commit, so the range covers only the rename and the edits that follow.
  const std::string from = repo.Head();
  repo.Git({"mv", "old name.txt", "new.txt"});
  repo.Write("café.txt", "é\n");
  repo.Write("with space.txt", "s\n");
  fs::permissions(fs::path(repo.str()) / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
  repo.Commit("rename and more");

  auto changes = ChangesIn(base::Background(), repo.str(), from + "..HEAD", kBranchPatchBudget);
  ASSERT_TRUE(changes) << changes.error().Message();
  // A rename appears as a deletion and an addition, each with a full patch. The accented name
  // comes back as written, not in the quoted, escaped form git prints by default.
  ASSERT_THAT(Paths(*changes), ElementsAre("café.txt", "new.txt", "old name.txt", "tool.sh", "with space.txt"));
  EXPECT_EQ((*changes)[0].patch, "@@ -0,0 +1 @@\n+é");
  EXPECT_EQ((*changes)[1].patch, "@@ -0,0 +1,2 @@\n+x\n+y");
  EXPECT_EQ((*changes)[2].patch, "@@ -1,2 +0,0 @@\n-x\n-y");
  EXPECT_EQ((*changes)[2].deletions, 2);
  // A mode change has no hunk and so no patch, and is not cut.
  EXPECT_EQ((*changes)[3].patch, "");
  EXPECT_FALSE((*changes)[3].cut);
  EXPECT_EQ((*changes)[4].patch, "@@ -0,0 +1 @@\n+s");

  // An unknown revision is an error, not an empty list of changes.
  EXPECT_FALSE(ChangesIn(base::Background(), repo.str(), "nope..HEAD", kBranchPatchBudget));
}

// The process's resident memory in KiB (the "VmRSS" or "VmHWM" line of
// /proc/self/status); 0 where it cannot be read.
int64_t StatusKiB(std::string_view key) {
  std::istringstream in(testutil::ReadFile("/proc/self/status"));
  for (std::string line; std::getline(in, line);) {
    // The key is passed with its colon, so size() + 1 steps over the tab after it; atoll then
    // skips the padding and stops before the "kB" unit.
    if (line.starts_with(key)) return std::atoll(line.c_str() + key.size() + 1);
  }
  return 0;
}

TEST(ChangesIn, AHugeFileIsCutWhileReadingAndTheOthersKeepTheirPatches) {
  Repo repo;
  repo.Commit("empty");
  const std::string from = repo.Head();
  // 40 MiB of lines in one file, written at once; a small file after it in
  // git's order.
  {
    // The inner block closes the stream, so all of the data is on disk before the commit. 524,288
    // lines of 80 bytes make 41,943,040 bytes, which is 40 MiB.
    std::ofstream big(fs::path(repo.str()) / "big.txt");
    const std::string line = std::string(79, 'x') + "\n";
    for (int i = 0; i < 524288; ++i) big << line;
  }
  repo.Write("small.txt", "one\ntwo\n");
  repo.Commit("big and small");

  // The peak is measured from here when the kernel lets it be reset.
  std::ofstream("/proc/self/clear_refs") << "5";
  const int64_t before = StatusKiB("VmRSS:");
  // The reset counts as done only if the peak is within 1 MiB of the resident size. Otherwise the
  // memory check at the end is skipped, while the checks on the changes still run.
  const bool measured = before > 0 && StatusKiB("VmHWM:") <= before + 1024;
  auto changes = ChangesIn(base::Background(), repo.str(), from + "..HEAD", kBranchPatchBudget);
  const int64_t peak = StatusKiB("VmHWM:");
  ASSERT_TRUE(changes) << changes.error().Message();
  ASSERT_THAT(Paths(*changes), ElementsAre("big.txt", "small.txt"));
  EXPECT_EQ((*changes)[0].insertions, 524288);
  EXPECT_TRUE((*changes)[0].cut);
  EXPECT_EQ((*changes)[0].patch, "");
  EXPECT_FALSE((*changes)[1].cut);
  EXPECT_EQ((*changes)[1].patch, "@@ -0,0 +1,2 @@\n+one\n+two");
  if (measured) {
    // 16 MiB is well below the 40 MiB of the patch, so a reader that held the whole patch would
    // fail here.
    EXPECT_LT(peak - before, 16 * 1024) << "KiB held while reading a 40 MiB patch";
  }
}

TEST(LimitChangesTo, KeepsTheFirstFilesAndATurnCountsOnlyThose) {
  std::vector<protocol::FileChange> changes;
  for (int i = 0; i < 301; ++i) {
    // The insertions equal the index, so the sum shows which files were counted: 0 to 299 give
    // 44,850, and the dropped f300 would add 300 more.
    changes.push_back({.path = "f" + std::to_string(i), .insertions = i, .deletions = 1, .patch = "@@ x"});
  }
  LimitChangesTo(changes, kMaxChangedFiles, 100);
  ASSERT_EQ(changes.size(), 300u);
  EXPECT_EQ(changes.back().path, "f299");
  // 25 patches of 4 bytes fill the budget of 100; the rest are cut.
  EXPECT_FALSE(changes[24].cut);
  EXPECT_TRUE(changes[25].cut);
  auto turn = TurnDiffOf(changes);
  EXPECT_EQ(turn.files, 300);
  EXPECT_EQ(turn.insertions, 299 * 300 / 2);
  EXPECT_EQ(turn.deletions, 300);
}

TEST(ParseNumstat, ReadsEntriesBinariesAndSkipsOtherLines) {
  // Of the seven lines, the blank one, the one with an empty path and the one without tabs are
  // skipped. The "x" count reads 0 but its entry stays, and everything after the second tab is the
  // path, further tabs included.
  auto changes = ParseNumstat("3\t1\ta.go\n-\t-\timg.png\nx\t2\tb c.txt\n\n4\t4\t\nno tabs\n5\t0\tpath\twith tab");
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[0], (protocol::FileChange{.path = "a.go", .insertions = 3, .deletions = 1}));
  EXPECT_EQ(changes[1], (protocol::FileChange{.path = "img.png", .binary = true}));
  EXPECT_EQ(changes[2], (protocol::FileChange{.path = "b c.txt", .insertions = 0, .deletions = 2}));
  EXPECT_EQ(changes[3].path, "path\twith tab");
}

TEST(SplitPatch, OnePatchPerPathFromTheFirstHunk) {
  // The removed line "-diff --git a/x b/x" must not start a new file: inside a hunk it carries a
  // "-" in front. The second "@@" line must stay part of the same patch.
  const std::string diff =
      "diff --git a/gone.txt b/gone.txt\n"
      "deleted file mode 100644\n"
      "index 1234567..0000000\n"
      "--- a/gone.txt\n"
      "+++ /dev/null\n"
      "@@ -1 +0,0 @@\n"
      "-bye\n"
      "diff --git a/img.png b/img.png\n"
      "Binary files a/img.png and b/img.png differ\n"
      "diff --git a/kept.txt b/kept.txt\n"
      "--- a/kept.txt\n"
      "+++ b/kept.txt\n"
      "@@ -1 +1 @@\n"
      "-diff --git a/x b/x\n"
      "+new\n"
      "@@ -9 +9 @@\n"
      " ctx\n\n\n";
  auto patches = SplitPatch(diff);
  // The size is checked before the lookups, because operator[] on the map would add a missing
  // path.
  EXPECT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches["gone.txt"], "@@ -1 +0,0 @@\n-bye");
  EXPECT_EQ(patches["kept.txt"], "@@ -1 +1 @@\n-diff --git a/x b/x\n+new\n@@ -9 +9 @@\n ctx");
  EXPECT_TRUE(SplitPatch("").empty());
}

TEST(ParseLog, ReadsFourFieldLinesOnly) {
  // The literals are split after each \x1f because a hex escape takes in every hex digit that
  // follows; the "F" of "Fix" would otherwise become part of it.
  const std::string text =
      "abc\x1f"
      "Fix it\x1f"
      "Tess\x1f"
      "2024-05-01T10:00:00+02:00\n"
      "def\x1f"
      "Odd time\x1f"
      "Ann\x1f"
      "yesterday\n"
      "\x1f"
      "no id\x1f"
      "x\x1f"
      "2024-05-01T10:00:00Z\n"
      "ghi\x1f"
      "three\x1f"
      "fields\n";
  auto commits = ParseLog(text);
  // The line with an empty id and the line with three fields are dropped; the line with the
  // unreadable time stays and gets the zero time.
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].sha, "abc");
  EXPECT_EQ(commits[0].subject, "Fix it");
  EXPECT_EQ(commits[0].author, "Tess");
  // The time keeps its +02:00 offset and is not converted to UTC.
  EXPECT_EQ(base::FormatRFC3339(commits[0].at), "2024-05-01T10:00:00+02:00");
  EXPECT_TRUE(commits[1].at.IsZero());
}

TEST(ParseShortStat, ReadsTheKindsPresent) {
  struct Case {
    std::string text;
    DiffStat want;
  } cases[] = {
      {" 3 files changed, 10 insertions(+), 2 deletions(-)", {3, 10, 2}},
      {" 1 file changed, 1 insertion(+)", {1, 1, 0}},
      {" 2 files changed, 7 deletions(-)", {2, 0, 7}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseShortStat(c.text), c.want) << c.text;
}

TEST(BranchCommits, NewestFirstWithoutMerges) {
  Repo repo;
  repo.Write("one.txt", "1\n");
  repo.Commit("first");
  // The side branch starts from main, so its commit is not on main. After the merge it counts as
  // part of the job branch, while the merge commit itself is left out.
  repo.Git({"checkout", "-q", "-b", "side", "main"});
  repo.Write("side.txt", "s\n");
  repo.Commit("on side");
  repo.Git({"checkout", "-q", "agent/job"});
  repo.Git({"merge", "-q", "--no-ff", "-m", "merge side", "side"});
  repo.Write("two.txt", "2\n");
  repo.Commit("second");

  auto commits = BranchCommits(base::Background(), repo.str(), "main");
  ASSERT_TRUE(commits) << commits.error().Message();
  std::vector<std::string> subjects;
  for (const auto& c : *commits) subjects.push_back(c.subject);
  // The commits land within a second, so only the newest's place is certain.
  EXPECT_THAT(subjects, UnorderedElementsAre("second", "on side", "first"));
  EXPECT_EQ(subjects.front(), "second");
  EXPECT_EQ((*commits)[0].sha, repo.Head());
  EXPECT_EQ((*commits)[0].author, "Tess");
  EXPECT_FALSE((*commits)[0].at.IsZero());
  EXPECT_FALSE(BranchCommits(base::Background(), repo.str(), "no-such-base"));
}

TEST(HasLocalWork, CountsChangesOutsideTheNotesFolder) {
  Repo repo;
  EXPECT_FALSE(HasLocalWork(base::Background(), repo.str()));
  repo.Write(".vorn/PR.md", "title\n");
  EXPECT_FALSE(HasLocalWork(base::Background(), repo.str()));
  // The file is never added to the index, so an untracked file is enough to count as local work.
  repo.Write("new.txt", "n\n");
  EXPECT_TRUE(HasLocalWork(base::Background(), repo.str()));

  testutil::TempDir plain;
  EXPECT_TRUE(HasLocalWork(base::Background(), plain.str()));
}

}  // namespace
}  // namespace vorn::publish
