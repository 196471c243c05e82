/*
 * Runs the folder, diff and file queries against real temporary folders, links and git
 * repositories, and ParseDiff against diff text built by hand. Problems are expected as error text
 * in the answer, so the refusal tests compare exact sentences and check that nothing else was
 * filled in. The limit tests sit just around each limit, to show which item is the first to be
 * left out. Each test makes its own folders, so none depends on another.
 */
#include "internal/runner/machinesetup/queries.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "internal/base/process.h"
#include "internal/testutil/testutil.h"

namespace vorn::machinesetup {
namespace {

namespace fs = std::filesystem;
namespace p = protocol;

// An absent list reads as an empty one, so a missing list fails a comparison of names instead of
// being dereferenced.
std::vector<std::string> Names(const p::FolderListing& l) {
  std::vector<std::string> out;
  for (const auto& f : l.folders.value_or(std::vector<p::Folder>{})) out.push_back(f.name);
  return out;
}

TEST(ListFoldersTest, ListsTheHomeFolderWithoutParent) {
  testutil::TempDir home;
  fs::create_directories(home.path() / "beta");
  fs::create_directories(home.path() / "Alpha/.git");
  fs::create_directories(home.path() / "linked");
  home.Write("linked/.git", "gitdir: /elsewhere\n");
  fs::create_directories(home.path() / ".hidden");
  home.Write("file.txt", "");
  fs::create_directory_symlink(home.path() / "beta", home.path() / "link-to-beta");
  // The project's folder is given with a trailing slash to show that keys are cleaned before they
  // are matched.
  const p::FolderListing l = ListFolders(home.str(), "", {{home.str() + "/beta/", "proj"}});
  EXPECT_EQ(l.error, "");
  EXPECT_EQ(l.path, home.str());
  EXPECT_EQ(l.parent, "");
  // The hidden folder, the plain file and the link to beta are all missing, and "Alpha" sorts
  // among the others regardless of case.
  EXPECT_EQ(Names(l), (std::vector<std::string>{"Alpha", "beta", "linked"}));
  EXPECT_TRUE((*l.folders)[0].repo);
  EXPECT_FALSE((*l.folders)[1].repo);
  EXPECT_EQ((*l.folders)[1].project, "proj");
  EXPECT_TRUE((*l.folders)[2].repo) << "a .git file is a linked worktree";

  // The ".." and the trailing slash are resolved by text before the listing, so both path and
  // parent come back clean.
  const p::FolderListing sub = ListFolders(home.str(), home.str() + "/beta/../Alpha/", {});
  EXPECT_EQ(sub.path, home.str() + "/Alpha");
  EXPECT_EQ(sub.parent, home.str());
  EXPECT_EQ(sub.error, "");
}

TEST(ListFoldersTest, Refusals) {
  testutil::TempDir home, outside;
  // By its text this path is inside home; only resolving the link shows that it leads elsewhere.
  fs::create_directory_symlink(outside.path(), home.path() / "out");
  struct Case {
    std::string path, error;
  } cases[] = {
      {"~/x", "That is not a full path."},
      {"relative", "That is not a full path."},
      {home.str() + "/out", "Only folders in your home folder can be browsed."},
      {outside.str(), "Only folders in your home folder can be browsed."},
      {home.str() + "/gone", "That folder is not on this machine any more."},
  };
  for (const Case& c : cases) {
    const p::FolderListing l = ListFolders(home.str(), c.path, {});
    EXPECT_EQ(l.error, c.error) << c.path;
    // Refusals return before parent is set, so even a path with an obvious parent folder reports
    // none.
    EXPECT_EQ(l.parent, "") << c.path;
    ASSERT_TRUE(l.folders.has_value());
    EXPECT_TRUE(l.folders->empty());
  }
  // An empty home holds nothing, so an existing full path is refused as outside rather than as
  // gone.
  EXPECT_EQ(ListFolders("", "/tmp", {}).error, "Only folders in your home folder can be browsed.");
}

TEST(ListFoldersTest, KeepsTheFirst500InByteOrderThenSortsIgnoringCase) {
  testutil::TempDir home;
  // These make 600 folders, 100 more than the limit.
  for (int i = 0; i < 300; ++i) {
    fs::create_directories(home.path() / fmt::format("D{:03}", i));
    fs::create_directories(home.path() / fmt::format("a{:03}", i));
  }
  // Both names sort before "D000" in byte order. If they used up places in the limit, fewer than
  // 200 of the "a" folders would remain and the checks below would fail.
  fs::create_directories(home.path() / ".dot");
  fs::create_directory_symlink(home.path() / "D000", home.path() / "A-link");
  const p::FolderListing l = ListFolders(home.str(), "", {});
  EXPECT_TRUE(l.truncated);
  const auto names = Names(l);
  ASSERT_EQ(names.size(), 500u);
  // Capitals come first in byte order: all 300 "D" and the first 200 "a".
  EXPECT_EQ(names.front(), "a000");
  EXPECT_EQ(names[199], "a199");
  EXPECT_EQ(names[200], "D000");
  EXPECT_EQ(names.back(), "D299");
  for (const auto& n : names) EXPECT_TRUE(n != ".dot" && n != "A-link") << n;
}

TEST(InsideHomeTest, FollowsLinksAndNeedsExistence) {
  testutil::TempDir home, outside;
  fs::create_directories(home.path() / "in");
  fs::create_directory_symlink(outside.path(), home.path() / "out");
  EXPECT_TRUE(InsideHome(home.str(), home.str()));
  EXPECT_TRUE(InsideHome(home.str(), home.str() + "/in/"));
  EXPECT_FALSE(InsideHome(home.str(), home.str() + "/out"));
  // A path that does not exist cannot be resolved, and InsideHome turns that error into false.
  EXPECT_FALSE(InsideHome(home.str(), home.str() + "/missing"));
  EXPECT_FALSE(InsideHome(home.str(), "/etc"));
  EXPECT_FALSE(InsideHome("", home.str()));
}

// The hunk header is the same whatever the body holds, which works because ParseDiff counts the
// lines themselves and does not read the numbers after "@@".
std::string Section(const std::string& path, const std::string& body) {
  return "diff --git a/" + path + " b/" + path + "\nindex 1..2 100644\n--- a/" + path + "\n+++ b/" + path +
         "\n@@ -1 +1 @@\n" + body;
}

TEST(ParseDiffTest, StatusesPathsAndCounts) {
  // Each file here takes its name from a different place: the "---" line when deleted, the "+++"
  // line when added, the rename lines, or the first header line for the image and the mode change.
  const std::string diff =
      "diff --git a/gone.txt b/gone.txt\ndeleted file mode 100644\nindex 1..0\n--- a/gone.txt\n+++ /dev/null\n"
      "@@ -1,2 +0,0 @@\n-one\n-two\n"
      "diff --git a/new.txt b/new.txt\nnew file mode 100644\nindex 0..1\n--- /dev/null\n+++ b/new.txt\n"
      "@@ -0,0 +1 @@\n+hello\n"
      "diff --git a/img.png b/img.png\nindex 1..2 100644\nBinary files a/img.png and b/img.png differ\n"
      "diff --git a/old name.txt b/new name.txt\nsimilarity index 90%\nrename from old name.txt\n"
      "rename to new name.txt\n"
      "diff --git a/run.sh b/run.sh\nold mode 100644\nnew mode 100755\n" +
      Section("mod.txt", "-a\n+b\n+c\n--- not a header\n");
  const ParsedDiff parsed = ParseDiff(diff, false);
  EXPECT_FALSE(parsed.truncated);
  ASSERT_EQ(parsed.files.size(), 6u);
  const auto& f = parsed.files;
  EXPECT_EQ(f[0].path, "gone.txt");
  EXPECT_EQ(f[0].status, "deleted");
  EXPECT_EQ(f[0].deletions, 2);
  EXPECT_EQ(f[1].path, "new.txt");
  EXPECT_EQ(f[1].status, "added");
  EXPECT_EQ(f[1].insertions, 1);
  EXPECT_EQ(f[2].path, "img.png");
  EXPECT_TRUE(f[2].binary);
  // A binary file is listed without a patch, and that alone does not mark the diff as truncated.
  EXPECT_EQ(f[2].patch, "");
  EXPECT_EQ(f[2].insertions + f[2].deletions, 0);
  EXPECT_EQ(f[3].path, "new name.txt");
  EXPECT_EQ(f[3].old_path, "old name.txt");
  EXPECT_EQ(f[3].status, "renamed");
  EXPECT_EQ(f[4].path, "run.sh");
  EXPECT_EQ(f[4].status, "modified");
  EXPECT_EQ(f[5].insertions, 2);
  // The two deletions are "-a" and "--- not a header", which comes after "@@" and so counts as
  // content.
  EXPECT_EQ(f[5].deletions, 2);
  EXPECT_TRUE(f[5].patch.starts_with("diff --git a/mod.txt"));
  // Line ends are stripped from the end of a section, so a patch does not finish with an empty
  // line.
  EXPECT_FALSE(f[5].patch.ends_with("\n"));
}

TEST(ParseDiffTest, SizeLimits) {
  // One file of 70,000 bytes loses its patch; the others keep theirs.
  const std::string big = Section("big.txt", "+" + std::string(70000, 'x') + "\n");
  ParsedDiff parsed = ParseDiff(Section("a.txt", "+a\n") + big + Section("c.txt", "+c\n"), false);
  // The big section exceeds the 65,536-byte limit for one patch and is not added to the total,
  // which leaves room for c.txt after it.
  ASSERT_EQ(parsed.files.size(), 3u);
  EXPECT_TRUE(parsed.truncated);
  EXPECT_TRUE(parsed.files[1].patch_cut);
  EXPECT_EQ(parsed.files[1].patch, "");
  EXPECT_FALSE(parsed.files[0].patch.empty());
  EXPECT_FALSE(parsed.files[2].patch.empty());

  // Five sections of 60,000 bytes: four fit in the total, the fifth does not.
  std::string five;
  // Each section is 60,070 bytes once its last newline is gone: 60,001 of body and 69 of headers.
  // Four make 240,280, under the total of 262,144; a fifth would bring it to 300,350.
  for (int i = 0; i < 5; ++i) five += Section(fmt::format("f{}", i), "+" + std::string(60000, 'y') + "\n");
  parsed = ParseDiff(five, false);
  ASSERT_EQ(parsed.files.size(), 5u);
  EXPECT_FALSE(parsed.files[3].patch_cut);
  EXPECT_TRUE(parsed.files[4].patch_cut);

  // A cut text: the last file loses its patch.
  parsed = ParseDiff(Section("a.txt", "+a\n") + Section("b.txt", "+b"), true);
  EXPECT_TRUE(parsed.truncated);
  EXPECT_FALSE(parsed.files[0].patch_cut);
  EXPECT_TRUE(parsed.files[1].patch_cut);
  // With no files there is no last patch to clear, so the cut alone does not mark the result.
  EXPECT_FALSE(ParseDiff("", true).truncated);

  std::string many;
  // The sections are tiny, far below both patch limits, so only the count of 301 files can cause
  // the truncation.
  for (int i = 0; i < 301; ++i) many += Section(fmt::format("f{}", i), "+\n");
  parsed = ParseDiff(many, false);
  EXPECT_EQ(parsed.files.size(), 300u);
  EXPECT_TRUE(parsed.truncated);
}

// Identity, first branch name and signing are given on the command line so the result does not
// hang on the machine's git settings. A failed ASSERT_TRUE leaves only this helper, not the test
// that called it.
void Git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir, "-c", "user.name=t", "-c", "user.email=t@e", "-c",
                             "init.defaultBranch=main", "-c", "commit.gpgsign=false"});
  auto run = base::RunProcess(base::Background(), {.argv = args});
  ASSERT_TRUE(run && run->Success()) << (run ? run->stderr_data : run.error().Message());
}

TEST(ReadSessionDiffTest, DiffsAgainstOriginsBaseWhenTheLocalOneIsMissing) {
  testutil::TempDir tmp;
  const std::string origin = tmp.str() + "/origin", wt = tmp.str() + "/wt";
  fs::create_directories(origin);
  Git(origin, {"init", "-q"});
  tmp.Write("origin/a.txt", "one\n");
  Git(origin, {"add", "."});
  Git(origin, {"commit", "-q", "-m", "one"});
  // The clone brings origin/main with it, the name that ReadSessionDiff falls back to.
  Git(tmp.str(), {"clone", "-q", origin, wt});
  Git(wt, {"checkout", "-q", "-b", "agent/job"});
  // git refuses to delete the branch that is checked out, so the switch to agent/job has to come
  // first.
  Git(wt, {"branch", "-q", "-D", "main"});
  tmp.Write("wt/a.txt", "one\ntwo\n");
  Git(wt, {"commit", "-q", "-am", "two"});
  tmp.Write("wt/a.txt", "one\ntwo\nthree\n");  // not committed: still counted
  tmp.Write("wt/new.txt", "new\n");            // untracked

  const p::SessionDiff d = ReadSessionDiff(base::Background(), wt, "main");
  EXPECT_EQ(d.error, "");
  ASSERT_EQ(d.files->size(), 1u);
  EXPECT_EQ((*d.files)[0].path, "a.txt");
  // One line is committed and one is not; both count because the comparison runs from the fork
  // point to the working tree.
  EXPECT_EQ((*d.files)[0].insertions, 2);
  EXPECT_EQ(d.untracked, (std::vector<std::string>{"new.txt"}));

  // "nowhere" is a well-formed name, so it passes the first check and fails only when neither it
  // nor origin/nowhere is found. The names below are refused by their form.
  EXPECT_EQ(ReadSessionDiff(base::Background(), wt, "nowhere").error,
            "Could not find where this session's branch left nowhere.");
  for (const std::string bad : {"-main", "a..b", "main/", "main.lock", ""}) {
    const p::SessionDiff r = ReadSessionDiff(base::Background(), wt, bad);
    EXPECT_EQ(r.error, "The session's base branch is not known.") << bad;
    EXPECT_TRUE(r.files.has_value() && r.files->empty());
  }
}

TEST(ReadSessionFileTest, Refusals) {
  testutil::TempDir tmp, outside;
  outside.Write("secret", "s");
  tmp.Write("wt/ok.txt", "fine");
  fs::create_directories(tmp.path() / "wt/dir");
  // The link's own name is harmless and passes the path check; it is refused only after being
  // resolved.
  fs::create_symlink(outside.path() / "secret", tmp.path() / "wt/leak");
  // A FIFO the agent made is refused at once, never waited on.
  ASSERT_EQ(::mkfifo((tmp.path() / "wt/pipe").c_str(), 0600), 0);
  const std::string wt = tmp.str() + "/wt";
  // The first four paths are refused by their text alone. The pipe gets the same sentence by
  // another way: it opens without waiting and is then found not to be a regular file.
  struct Case {
    std::string worktree, path, error;
  } cases[] = {
      {wt, "../x", "That file path cannot be read."},
      {wt, "/etc/passwd", "That file path cannot be read."},
      {wt, "", "That file path cannot be read."},
      {wt, "a/../../x", "That file path cannot be read."},
      {wt, "leak", "That file is outside the session's folder."},
      {wt, "dir", "That path is a folder, not a file."},
      {wt, "pipe", "That file path cannot be read."},
      {wt, "missing.txt", "This file is not in the session's folder."},
      {tmp.str() + "/gone", "ok.txt", "This session's folder is not on the machine any more."},
  };
  for (const Case& c : cases) {
    const p::SessionFile f = ReadSessionFile(c.worktree, c.path);
    EXPECT_EQ(f.error, c.error) << c.path;
    EXPECT_EQ(f.content, "") << c.path;
    // The path comes back as it was asked for, even when it was refused.
    EXPECT_EQ(f.path, c.path);
  }
  const p::SessionFile ok = ReadSessionFile(wt, "ok.txt");
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.content, "fine");
  EXPECT_EQ(ok.size, 4);
}

TEST(ReadSessionFileTest, SizesAndEncodings) {
  testutil::TempDir wt;
  // E9 and E8 are letters in Latin-1 but start three-byte sequences in UTF-8, and the bytes after
  // them do not continue one.
  const std::string latin1 = "caf\xe9 cr\xe8me";
  // "late nul" has its NUL at index 8192, one past the 8192 bytes searched, so it remains text
  // with all 8194 bytes. "long latin1" keeps 103 bytes: 100 letters and "caf". It is text only
  // because it is truncated, while the short form is binary.
  struct Case {
    std::string name, bytes;
    bool truncated, binary;
    size_t content;
  } cases[] = {
      {"empty", "", false, false, 0},
      {"exact", std::string(kMaxFileContent, 'a'), false, false, kMaxFileContent},
      {"one more", std::string(kMaxFileContent + 1, 'a'), true, false, kMaxFileContent},
      {"late nul", std::string(8192, 'a') + std::string(1, '\0') + "b", false, false, 8194},
      {"early nul", "a" + std::string(1, '\0'), false, true, 0},
      {"short latin1", latin1, false, true, 0},
      // A long text is shown up to its first byte that is not UTF-8.
      {"long latin1", std::string(100, 'a') + latin1 + std::string(kMaxFileContent, 'b'), true, false, 103},
      // A character split by the cut is dropped.
      {"split", std::string(kMaxFileContent - 1, 'a') + "\xc3\xa9", true, false, kMaxFileContent - 1},
  };
  for (const Case& c : cases) {
    wt.Write(c.name, c.bytes);
    const p::SessionFile f = ReadSessionFile(wt.str(), c.name);
    EXPECT_EQ(f.error, "") << c.name;
    EXPECT_EQ(f.truncated, c.truncated) << c.name;
    EXPECT_EQ(f.binary, c.binary) << c.name;
    EXPECT_EQ(f.content.size(), c.content) << c.name;
    // size is that of the file on disk, so it stays complete when the content is cut or withheld.
    EXPECT_EQ(f.size, static_cast<int64_t>(c.bytes.size())) << c.name;
  }
}

}  // namespace
}  // namespace vorn::machinesetup
