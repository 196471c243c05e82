#include "internal/base/files.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace vorn::base {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

ino_t InodeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs in a forked child: exits 0 when the write failed with EFBIG.
void WriteUnderSizeLimit(const fs::path& p, rlim_t limit, const std::string& bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim {};
  lim.rlim_cur = lim.rlim_max = limit;
  ::setrlimit(RLIMIT_FSIZE, &lim);
  auto st = WriteFileAtomic(p, bytes);
  std::_Exit(!st && ErrnoOf(st.error()) == EFBIG ? 0 : 1);
}

TEST(MkdirAllTest, CreatesParentsWithModeAndAcceptsExisting) {
  TempDir tmp;
  fs::path deep = tmp.path() / "a" / "b" / "c";
  ASSERT_TRUE(MkdirAll(deep));
  EXPECT_EQ(ModeOf(tmp.path() / "a"), 0700u);
  EXPECT_EQ(ModeOf(deep), 0700u);
  EXPECT_TRUE(MkdirAll(deep));
  EXPECT_TRUE(MkdirAll(tmp.path() / "a" / "b/"));
}

TEST(MkdirAllTest, FailsWhenAFileIsInTheWay) {
  TempDir tmp;
  tmp.Write("f", "x");
  for (fs::path p : {tmp.path() / "f", tmp.path() / "f" / "sub"}) {
    auto st = MkdirAll(p);
    ASSERT_FALSE(st) << p;
    EXPECT_EQ(ErrnoOf(st.error()), ENOTDIR) << st.error().Message();
  }
}

TEST(ReadFileTest, ReadsContentAndReportsMissingFiles) {
  TempDir tmp;
  std::string big(200000, 'z');
  big += "\0end";
  auto p = tmp.Write("f", big);
  EXPECT_EQ(ReadFile(p).value(), big);
  EXPECT_TRUE(Exists(p));

  auto missing = ReadFile(tmp.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "open " + (tmp.path() / "nope").string() + ": No such file or directory");
  EXPECT_FALSE(Exists(tmp.path() / "nope"));
}

TEST(WriteFileAtomicTest, ReplacesWithExactModeAndLeavesNoTemporaryFile) {
  TempDir tmp;
  fs::path p = tmp.path() / "state.json";
  ASSERT_TRUE(WriteFileAtomic(p, "one"));
  EXPECT_EQ(ModeOf(p), 0600u);
  ASSERT_TRUE(WriteFileAtomic(p, "two", {.mode = 0644}));
  EXPECT_EQ(ReadFile(p).value(), "two");
  EXPECT_EQ(ModeOf(p), 0644u);
  ASSERT_TRUE(WriteFileAtomic(p, "three", {.random_temp = true, .sync_file = false, .sync_dir = false}));
  EXPECT_EQ(ReadFile(p).value(), "three");
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteFileAtomicTest, ReplacesAStaleTemporaryFileWithoutFollowingIt) {
  TempDir tmp;
  fs::path victim = tmp.Write("victim", "keep me");
  fs::create_symlink(victim, tmp.path() / ".state.json.tmp");
  fs::path p = tmp.path() / "state.json";
  ASSERT_TRUE(WriteFileAtomic(p, "new"));
  EXPECT_EQ(ReadFile(p).value(), "new");
  EXPECT_EQ(ReadFile(victim).value(), "keep me");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / ".state.json.tmp")));

  ASSERT_TRUE(WriteFileAtomic(p, "named", {.temp_name = "custom.tmp"}));
  EXPECT_EQ(ReadFile(p).value(), "named");
  EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"state.json", "victim"}));
}

TEST(WriteFileAtomicTest, FailuresLeaveTheOldStateAndNoTemporaryFile) {
  TempDir tmp;
  tmp.Write("file", "x");
  // The parent is a file: the temporary file cannot even be created.
  EXPECT_FALSE(WriteFileAtomic(tmp.path() / "file" / "state.json", "new"));

  // The target is a non-empty folder: the rename fails after the write.
  tmp.Write("dir/inside", "y");
  for (bool random : {false, true}) {
    auto st = WriteFileAtomic(tmp.path() / "dir", "new", {.random_temp = random});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().rfind("rename ", 0), 0u) << st.error().Message();
  }
  EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"dir", "file"}));
  EXPECT_EQ(ReadFile(tmp.path() / "dir" / "inside").value(), "y");
}

TEST(WriteFileAtomicTest, AFailedWriteKeepsTheOldContent) {
  TempDir tmp;
  fs::path p = tmp.Write("state.json", "old");
  // A file-size limit makes the write itself fail part-way (EFBIG).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(WriteUnderSizeLimit(p, 1024, std::string(100000, 'n')), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadFile(p).value(), "old");
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteFileAtomicTest, WithoutReplaceCreatesOnceAndNeverOverwrites) {
  TempDir tmp;
  fs::path p = tmp.path() / "pairing.json";
  ASSERT_TRUE(WriteFileAtomic(p, "first", {.replace = false}));
  EXPECT_EQ(ModeOf(p), 0600u);
  auto again = WriteFileAtomic(p, "second", {.replace = false});
  ASSERT_FALSE(again);
  EXPECT_EQ(ErrnoOf(again.error()), EEXIST);
  EXPECT_EQ(ReadFile(p).value(), "first");
  // A dangling symbolic link in the way is not followed either.
  fs::create_symlink(tmp.path() / "elsewhere", tmp.path() / "link.json");
  EXPECT_FALSE(WriteFileAtomic(tmp.path() / "link.json", "x", {.replace = false}));
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
  EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"link.json", "pairing.json"}));
}

TEST(WriteFileInPlaceTest, RewritesTheSameFileKeepingItsMode) {
  TempDir tmp;
  fs::path p = tmp.Write("notes.md", "a much longer original text", 0640);
  ino_t before = InodeOf(p);
  ASSERT_TRUE(WriteFileInPlace(p, "short"));
  EXPECT_EQ(ReadFile(p).value(), "short");
  EXPECT_EQ(ModeOf(p), 0640u);
  EXPECT_EQ(InodeOf(p), before);

  fs::path fresh = tmp.path() / "fresh";
  ASSERT_TRUE(WriteFileInPlace(fresh, "x"));
  EXPECT_EQ(ModeOf(fresh), 0600u);
  EXPECT_TRUE(IsNotExist(WriteFileInPlace(tmp.path() / "no" / "f", "x").error()));
}

TEST(AppendFileTest, CreatesThenAppends) {
  TempDir tmp;
  fs::path p = tmp.path() / "events.jsonl";
  ASSERT_TRUE(AppendFile(p, "{\"seq\":1}\n"));
  ASSERT_TRUE(AppendFile(p, "{\"seq\":2}\n"));
  EXPECT_EQ(ReadFile(p).value(), "{\"seq\":1}\n{\"seq\":2}\n");
  EXPECT_EQ(ModeOf(p), 0600u);
}

}  // namespace
}  // namespace vorn::base
