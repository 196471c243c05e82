/*
 * Checks marker recognition and line cutting on strings in memory, and file reading on real files
 * and links in a temporary folder. The cases sit on the borders: a run one character off, a line
 * one byte too long, a file one byte past the limit.
 */
#include "internal/gitx/markers.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace vorn::gitx {
namespace {

TEST(MarkerLineTest, ARunOfExactlyTheSizeEndingTheLineOrBeforeABlank) {
  struct Case {
    std::string line;
    size_t size;
    bool marker;
  };
  // The size must match exactly both ways: a run of seven is no marker when the size is 3, and
  // size 0 matches nothing.
  const std::vector<Case> cases = {
      {"<<<<<<< HEAD", 7, true},
      {"<<<<<<<", 7, true},
      {"||||||| base", 7, true},
      {"=======", 7, true},
      {">>>>>>> origin/main", 7, true},
      {">>>>>>> origin/main\r", 7, true},
      {"=======\r", 7, true},
      {"<<< HEAD", 3, true},
      {"===", 3, true},
      {"<<<<<<<< HEAD", 7, false},  // eight
      {"<<<<<< HEAD", 7, false},    // six
      {"<<<<<<<HEAD", 7, false},
      {"======= x", 7, false},  // a separator stands alone
      {"========", 7, false},
      {"<<<<<<< HEAD", 3, false},
      {"> quoted", 1, true},
      {"", 7, false},
      {"text", 7, false},
      {"<<<<<<< HEAD", 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsMarkerLine(c.line, c.size), c.marker) << c.line << " " << c.size;
}

TEST(LineCutterTest, HandsOverLinesAndNeverHoldsALongOne) {
  std::vector<std::string> lines;
  int long_lines = 0;
  LineCutter cutter([&](std::string_view line) { lines.emplace_back(line); }, [&] { ++long_lines; });
  cutter.Feed("a\r\nb");
  // Completes the "b" left by the feed before, giving the one line "bc".
  cutter.Feed("c\n");
  cutter.Feed(std::string(kScanLine + 1, 'x'));
  // The leading "x" still belongs to the long line, which is reported once, when its "\n" arrives.
  cutter.Feed("x\nlast");
  cutter.Finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "bc", "last"}));
  EXPECT_EQ(long_lines, 1);
}

TEST(EachFileLineTest, ReadsOnlyPlainFilesInsideTheFolder) {
  testutil::TempDir tmp;
  const std::string block = "<<<<<<< HEAD\nours\n=======\ntheirs\n>>>>>>> origin/main";  // no last line end
  tmp.Write("root/a/b.txt", block);
  tmp.Write("outside/c.txt", block);
  // One link stands for a folder on the way and the other for the file itself, since different
  // opens refuse them.
  std::filesystem::create_directory_symlink(tmp.path() / "outside", tmp.path() / "root/link");
  std::filesystem::create_symlink(tmp.path() / "outside/c.txt", tmp.path() / "root/c.txt");
  const std::string root = tmp.str() + "/root";
  std::vector<std::string> lines;
  EXPECT_EQ(EachFileLine(root, "a/b.txt", [&](std::string_view line) { lines.emplace_back(line); }), FileRead::kWhole);
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines.back(), ">>>>>>> origin/main");
  // In turn: a link on the way, a link at the end, a folder, a ".." part that is refused even
  // though it leads back inside, and a missing name.
  for (const char* path : {"link/c.txt", "c.txt", "a", "a/../a/b.txt", "missing"}) {
    EXPECT_EQ(EachFileLine(root, path, [](std::string_view) {}), FileRead::kNone) << path;
  }
  EXPECT_EQ(PathState(root, "missing"), "-");
  EXPECT_EQ(PathState(root, "a"), "d");
  EXPECT_TRUE(PathState(root, "c.txt").starts_with("l ")) << PathState(root, "c.txt");
  // The link is on the way here, so nothing is reported, unlike "c.txt", where the link is itself
  // the thing described.
  EXPECT_EQ(PathState(root, "link/c.txt"), "-");
  const std::string before = PathState(root, "a/b.txt");
  EXPECT_TRUE(before.starts_with("f ")) << before;
  // The new text has another length, so the states differ even if both writes get the same time.
  tmp.Write("root/a/b.txt", "other");
  EXPECT_NE(PathState(root, "a/b.txt"), before);
}

TEST(EachFileLineTest, AFileBeyondTheLimitIsCut) {
  testutil::TempDir tmp;
  // Only line ends, so each line is empty and none comes near kScanLine; the two files differ by
  // the single byte that decides between whole and cut.
  tmp.Write("root/exact", std::string(kScanLimit, '\n'));
  tmp.Write("root/over", std::string(kScanLimit + 1, '\n'));
  EXPECT_EQ(EachFileLine(tmp.str() + "/root", "exact", [](std::string_view) {}), FileRead::kWhole);
  EXPECT_EQ(EachFileLine(tmp.str() + "/root", "over", [](std::string_view) {}), FileRead::kCut);
}

}  // namespace
}  // namespace vorn::gitx
