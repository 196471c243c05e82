#include "internal/gitx/markers.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace vorn::gitx {
namespace {

std::set<uint64_t> BlocksOf(std::string_view text) {
  MarkerBlocks blocks;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    blocks.Line(text.substr(0, nl));
    text = nl == std::string_view::npos ? "" : text.substr(nl + 1);
  }
  return blocks.blocks();
}

TEST(MarkerBlocksTest, OnlyAWholeBlockInOrderCounts) {
  const std::string block = "<<<<<<< HEAD\nours\n=======\ntheirs\n>>>>>>> origin/main\n";
  struct Case {
    std::string name;
    std::string text;
    size_t blocks;
  };
  const std::vector<Case> cases = {
      {"git's block", "a\n" + block + "b\n", 1},
      {"diff3", "<<<<<<< HEAD\nours\n||||||| base\nold\n=======\ntheirs\n>>>>>>> x\n", 1},
      {"a heading", "License\n=======\n\nText\n", 0},
      {"headings and quotes", "Install\n=======\n>>>>>>> not a close\n<<<<<<< nor an open\n", 0},
      {"closed before its separator", "<<<<<<< a\nx\n>>>>>>> b\n=======\n", 0},
      {"longer markers, as an attribute chooses", "<<<<<<<<<< a\nx\n==========\ny\n>>>>>>>>>> b\n", 1},
      {"lengths that differ", "<<<<<<< a\nx\n========\ny\n>>>>>>> b\n", 0},
      {"a marker run on into a word", "<<<<<<<a\nx\n=======\ny\n>>>>>>> b\n", 0},
      {"six", "<<<<<< a\nx\n======\ny\n>>>>>> b\n", 0},
      {"no label", "<<<<<<<\nx\n=======\ny\n>>>>>>>\n", 1},
      {"two", block + block + "<<<<<<< HEAD\nother\n=======\n\n>>>>>>> x\n", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(BlocksOf(c.text).size(), c.blocks) << c.name;
  // A block is known by its lines, whatever their line ends.
  std::string crlf;
  for (char ch : block) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_EQ(BlocksOf(crlf), BlocksOf(block));
  EXPECT_NE(BlocksOf(block), BlocksOf("<<<<<<< HEAD\nours!\n=======\ntheirs\n>>>>>>> origin/main\n"));
}

TEST(ScanFileTest, ReadsOnlyPlainFilesInsideTheFolder) {
  testutil::TempDir tmp;
  const std::string block = "<<<<<<< HEAD\nours\n=======\ntheirs\n>>>>>>> origin/main";  // no last line end
  tmp.Write("root/a/b.txt", block);
  tmp.Write("outside/c.txt", block);
  std::filesystem::create_directory_symlink(tmp.path() / "outside", tmp.path() / "root/link");
  std::filesystem::create_symlink(tmp.path() / "outside/c.txt", tmp.path() / "root/c.txt");
  const std::string root = tmp.str() + "/root";
  MarkerBlocks found;
  EXPECT_TRUE(ScanFile(root, "a/b.txt", found));
  EXPECT_EQ(found.blocks().size(), 1u);
  for (const char* path : {"link/c.txt", "c.txt", "a", "a/../a/b.txt", "missing"}) {
    MarkerBlocks none;
    EXPECT_FALSE(ScanFile(root, path, none)) << path;
  }
  EXPECT_EQ(PathState(root, "missing"), "-");
  EXPECT_EQ(PathState(root, "a"), "d");
  EXPECT_TRUE(PathState(root, "c.txt").starts_with("l ")) << PathState(root, "c.txt");
  EXPECT_EQ(PathState(root, "link/c.txt"), "-");
  const std::string before = PathState(root, "a/b.txt");
  EXPECT_TRUE(before.starts_with("f ")) << before;
  tmp.Write("root/a/b.txt", "other");
  EXPECT_NE(PathState(root, "a/b.txt"), before);
}

}  // namespace
}  // namespace vorn::gitx
