#include <gtest/gtest.h>

#include "internal/workers/cliworker/probes.h"
#include "internal/workers/cliworker/text.h"

namespace vorn::cliworker {
namespace {

TEST(Summarize, OneShortLine) {
  EXPECT_EQ(Summarize("  ls -la  "), "ls -la");
  EXPECT_EQ(Summarize("first line  \nsecond"), "first line …");
  std::string long_text;
  for (int i = 0; i < 250; ++i) long_text += "é";
  const std::string cut = Summarize(long_text);
  EXPECT_EQ(cut.size(), 200 * 2 + std::string("…").size());  // 200 code points, not bytes
  EXPECT_TRUE(cut.ends_with("é…"));
  EXPECT_EQ(Summarize(std::string(200, 'x')), std::string(200, 'x'));
}

TEST(Relativize, RemovesTheWorktreeFolder) {
  EXPECT_EQ(Relativize("edit /w/job_1/src/a.go and /w/job_1/b", "/w/job_1/"), "edit src/a.go and b");
  EXPECT_EQ(Relativize("cd /w/job_1", "/w/job_1"), "cd /w/job_1");  // no slash after it
  EXPECT_EQ(Relativize("/a/b", ""), "/a/b");
  EXPECT_EQ(Relativize("/a/b", "/"), "/a/b");
}

TEST(LastLine, OfTheTrimmedText) {
  EXPECT_EQ(LastLine("a\nb\n\n"), "b");
  EXPECT_EQ(LastLine("  "), "");
}

TEST(JsonValueBound, CountsStructureOutsideStrings) {
  EXPECT_EQ(JsonValueBound(R"({"a":[1,2],"b":"x,y:[{"})"), 7u);
  EXPECT_EQ(JsonValueBound(R"(["a\",[[[","b"])"), 3u);  // an escaped quote does not end the string
  EXPECT_EQ(JsonValueBound("\"\\"), 1u);                 // an escape at the very end
  EXPECT_EQ(JsonValueBound("plain text"), 1u);
}

TEST(LatestOf, PrefersTheNewestPlainName) {
  EXPECT_EQ(LatestOf({"claude-opus-4-1", "claude-opus-4-5", "claude-sonnet-4-5"}, "opus"), "claude-opus-4-5");
  EXPECT_EQ(LatestOf({"claude-opus-4-1", "claude-sonnet-4-5"}, "haiku"), "");
  EXPECT_EQ(LatestOf({"gpt-5-mini", "gpt-5"}, "gpt"), "gpt-5");
  EXPECT_EQ(LatestOf({"opus4", "opusx-9", "claude-opus-4-5-20251101", "claude-opus-4-5"}, "opus"),
            "claude-opus-4-5-20251101");  // dated beats its alias; opusx is not of the family
  EXPECT_EQ(LatestOf({"sol-1-a", "sol-1-b"}, "sol"), "sol-1-a");  // full tie: the earlier
}

}  // namespace
}  // namespace vorn::cliworker
