/*
 * Tests the search for a rollout file and the reading of its last token count. The pure functions
 * get strings built by the helpers below, while the fixture writes real files into a temporary
 * home folder and goes through RolloutPath, ReadTail and the combined call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"
#include "internal/workers/codex/rollout.h"

namespace vorn::codex {
namespace {

// The total_token_usage of 99999 is a decoy: a reader that took the running total instead of
// last_token_usage would fail every comparison.
std::string TokenCount(int64_t total, int64_t window) {
  return R"({"timestamp":"2025-01-01T00:00:00Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":99999},"last_token_usage":{"total_tokens":)" +
         std::to_string(total) + R"(},"model_context_window":)" + std::to_string(window) + "}}}\n";
}
const std::string kNullInfo = R"({"type":"event_msg","payload":{"type":"token_count","info":null}})"
                              "\n";
const std::string kMessage = R"({"type":"response_item","payload":{"type":"message","text":"hi"}})"
                             "\n";

// Read from the end, the first text passes a message, a null info and a zero total before it
// reaches 12000; the older 5000 must not be returned.
TEST(LastContextUsage, NewestNonZeroRecordWins) {
  EXPECT_EQ(LastContextUsage(TokenCount(5000, 200000) + TokenCount(12000, 272000) + TokenCount(0, 1) + kNullInfo +
                             kMessage),
            (workers::ContextUsage{12000, 272000}));
  // A fragment at the start and lines that mention token_count but are not
  // records of it are passed over.
  EXPECT_EQ(LastContextUsage("nt\":{\"total_tokens\":1}}}\n" + TokenCount(700, 1000) +
                             R"({"payload":{"type":"note","text":"\"token_count\""}})"),
            (workers::ContextUsage{700, 1000}));
  EXPECT_FALSE(LastContextUsage(kMessage + kNullInfo));
  EXPECT_FALSE(LastContextUsage(""));
}

TEST(SafeThreadID, HexDigitsAndHyphensOnly) {
  EXPECT_TRUE(SafeThreadID("0199a213-81C0-7800-8AA1-bbab2a035a53"));
  // Each of these breaks the rule in its own way, among them the empty id, path separators,
  // wildcards and g, the first letter past the hex digits.
  for (const char* bad : {"", "abc/def", "abc*", "abg", "../a", "a b", "a?"}) EXPECT_FALSE(SafeThreadID(bad)) << bad;
}

class RolloutTest : public ::testing::Test {
 protected:
  std::string Rollout(const std::string& day, const std::string& stamp, const std::string& id,
                      const std::string& content) {
    return home.Write("sessions/" + day + "/rollout-" + stamp + "-" + id + ".jsonl", content).string();
  }
  // Each test gets its own fixture object and so its own home folder.
  testutil::TempDir home;
};

TEST_F(RolloutTest, TheLaterFileInNameOrderIsRead) {
  const std::string id = "0199A213-81c0";
  Rollout("2025/01/02", "2025-01-02T10-00-00", id, TokenCount(300, 1000));
  const std::string later = Rollout("2025/02/01", "2025-02-01T09-00-00", id, TokenCount(400, 1000));
  // A newer file of another thread, which must not win by its date.
  Rollout("2025/03/01", "2025-03-01T09-00-00", "0199a213-81c1", TokenCount(500, 1000));
  home.Write("sessions/2025/04/rollout-x-" + id + ".jsonl", TokenCount(600, 1000));  // too shallow
  EXPECT_EQ(RolloutPath(home.str(), id), later);
  EXPECT_EQ(ThreadContextUsage(home.str(), id), (workers::ContextUsage{400, 1000}));
  // The beginning of an id is not enough, as the file name must end with the whole id.
  EXPECT_FALSE(RolloutPath(home.str(), "0199a213"));
  EXPECT_FALSE(RolloutPath(home.str(), "*"));
  EXPECT_FALSE(ThreadContextUsage(home.str(), "../" + id));
}

TEST_F(RolloutTest, OnlyTheLastHalfMegabyteIsRead) {
  const std::string id = "abc";
  // Messages are added only until the size first passes the limit, so the cut falls inside the
  // record at the start. What is left of it still names token_count but is not a whole object, and
  // must not be taken for a record.
  std::string content = TokenCount(12000, 272000);
  while (content.size() <= kRolloutTail) content += kMessage;
  Rollout("2025/01/02", "t", id, content);
  EXPECT_FALSE(ThreadContextUsage(home.str(), id));

  // The same text with a record at the very end, which lies within the part that is read.
  Rollout("2025/01/02", "t", id, content + TokenCount(13000, 272000));
  EXPECT_EQ(ThreadContextUsage(home.str(), id), (workers::ContextUsage{13000, 272000}));
  auto tail = ReadTail(RolloutPath(home.str(), id).value(), kRolloutTail);
  ASSERT_TRUE(tail);
  // A larger file gives exactly the limit, and the small one below comes back whole.
  EXPECT_EQ(tail->size(), kRolloutTail);
  EXPECT_EQ(ReadTail(home.Write("small", "abc").string(), kRolloutTail), "abc");
  EXPECT_FALSE(ReadTail((home.path() / "missing").string(), kRolloutTail));
}

}  // namespace
}  // namespace vorn::codex
