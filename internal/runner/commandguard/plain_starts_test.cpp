#include "internal/runner/commandguard/plain_starts.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/testutil/testutil.h"

namespace vorn::commandguard {
namespace {

namespace fs = std::filesystem;

TEST(PlainStarts, RecordsSurviveReopeningAndNothingElseCounts) {
  testutil::TempDir tmp;
  const fs::path dir = tmp.path() / "command-guard" / "plain-starts";
  {
    auto starts = PlainStarts::Open(dir.string()).value();
    ASSERT_TRUE(starts->Record("job_a1"));
    ASSERT_TRUE(starts->Record("job_a1"));  // once is enough
    EXPECT_TRUE(starts->Has("job_a1"));
    EXPECT_FALSE(starts->Has("job_b"));
    for (std::string bad : {"job_ABC", "../job_a", "job_", "x"}) {
      auto st = starts->Record(bad);
      ASSERT_FALSE(st) << bad;
      EXPECT_EQ(st.error().Message(), "plain starts: bad job id \"" + bad + "\"");
      EXPECT_FALSE(starts->Has(bad));
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "job_a1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // Entries that are not job ids, and folders, are left alone.
  ASSERT_TRUE(base::WriteFileInPlace(dir / "notes.json", "{}"));
  fs::create_directory(dir / "job_dir");
  auto reopened = PlainStarts::Open(dir.string()).value();
  EXPECT_TRUE(reopened->Has("job_a1"));
  EXPECT_FALSE(reopened->Has("notes.json"));
  EXPECT_FALSE(reopened->Has("job_dir"));

  // Without a folder the records live in RAM only.
  auto in_ram = PlainStarts::Open("").value();
  ASSERT_TRUE(in_ram->Record("job_r"));
  EXPECT_TRUE(in_ram->Has("job_r"));
}

TEST(PlainStarts, AFailedWriteRecordsNothing) {
  testutil::TempDir tmp;
  const fs::path dir = tmp.path() / "plain-starts";
  auto starts = PlainStarts::Open(dir.string()).value();
  // The folder is gone and a file stands in its place: nothing can be
  // written there.
  fs::remove(dir);
  ASSERT_TRUE(base::WriteFileInPlace(dir, ""));
  EXPECT_FALSE(starts->Record("job_a"));
  EXPECT_FALSE(starts->Has("job_a"));
}

}  // namespace
}  // namespace vorn::commandguard
