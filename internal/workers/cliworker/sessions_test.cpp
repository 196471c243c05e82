#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "internal/testutil/testutil.h"
#include "internal/workers/cliworker/sessions.h"

namespace vorn::cliworker {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

int ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(FileSessions, StoresOneIdPerAgentAndJob) {
  testutil::TempDir tmp;
  FileSessions store((tmp.path() / "sessions").string());
  EXPECT_EQ(store.Get("claude", "job_1"), std::nullopt);
  ASSERT_TRUE(store.Put("claude", "job_1", "abc").has_value());
  EXPECT_EQ(testutil::ReadFile(tmp.path() / "sessions/claude/job_1"), "abc\n");
  EXPECT_EQ(ModeOf(tmp.path() / "sessions/claude/job_1"), 0600);
  EXPECT_EQ(ModeOf(tmp.path() / "sessions/claude"), 0700);
  EXPECT_EQ(store.Get("claude", "job_1"), "abc");
  EXPECT_EQ(store.Get("codex", "job_1"), std::nullopt);

  tmp.Write("sessions/claude/job_2", "\n");
  tmp.Write("sessions/claude/job_3", "def   \n");
  EXPECT_EQ(store.Get("claude", "job_2"), std::nullopt);
  EXPECT_EQ(store.Get("claude", "job_3"), "def");
  EXPECT_THAT(store.IDs("claude"), ElementsAre("abc", "def"));
  EXPECT_THAT(store.IDs("cursor"), IsEmpty());

  ASSERT_TRUE(store.Forget("claude", "job_1").has_value());
  EXPECT_EQ(store.Get("claude", "job_1"), std::nullopt);
  EXPECT_TRUE(store.Forget("claude", "job_1").has_value());  // already gone
}

TEST(FileSessions, InvalidNamesNeverReachTheDisk) {
  testutil::TempDir tmp;
  FileSessions store(tmp.str());
  for (auto [agent, job] : {std::pair{"claude", "job/../x"}, {"../x", "job_1"}, {"", "job_1"}, {"claude", "a b"}}) {
    EXPECT_EQ(store.Put(agent, job, "id").error().Message(), "invalid worker or job id") << agent << " " << job;
    EXPECT_EQ(store.Forget(agent, job).error().Message(), "invalid worker or job id");
    EXPECT_EQ(store.Get(agent, job), std::nullopt);
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  EXPECT_THAT(store.IDs(".."), IsEmpty());
}

TEST(CarriedSummary, SavedReadAndDropped) {
  testutil::TempDir tmp;
  EXPECT_EQ(ReadCarriedSummary(tmp.str()), std::nullopt);
  EXPECT_EQ(ReadCarriedSummary(""), std::nullopt);
  ASSERT_TRUE(SaveCarriedSummary(tmp.str(), "  Did A.\n").has_value());
  EXPECT_EQ(testutil::ReadFile(tmp.path() / ".vorn/COMPACTED.md"), "  Did A.\n\n");
  EXPECT_EQ(ModeOf(tmp.path() / ".vorn/COMPACTED.md"), 0600);
  EXPECT_EQ(ReadCarriedSummary(tmp.str()), "Did A.");
  tmp.Write(".vorn/COMPACTED.md", " \n");
  EXPECT_EQ(ReadCarriedSummary(tmp.str()), std::nullopt);
  DropCarriedSummary(tmp.str());
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / ".vorn/COMPACTED.md"));
  DropCarriedSummary(tmp.str());  // nothing to drop: no harm
  EXPECT_FALSE(SaveCarriedSummary("", "x").has_value());
}

}  // namespace
}  // namespace vorn::cliworker
