/*
 * Checks the summary text on hand-built event lists, then whole rewinds on a real repository. The
 * RewindTranscript tests need no files: they build events with Text and Rewound and compare the
 * exact result. The RewindRun fixture takes three checkpoints through CheckpointTurn and installs
 * hooks that record each call in its members, so a test can compare the files, the list on disk
 * and the reported events after RunRewind.
 */
#include "internal/runner/checkpoint/rewind.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/gitx/gitx.h"
#include "internal/runner/checkpoint/checkpoint.h"
#include "internal/testutil/testutil.h"

namespace vorn::checkpoint {
namespace {

namespace fs = std::filesystem;
using protocol::EventType;
using protocol::JobEvent;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Spelled out here instead of shared with the code, so a change to the introduction's wording
// fails these tests.
const std::string kHead =
    "The conversation was rewound to before the user's next message. What was said before it:\n\n";

// Every type gets a readable text payload, even kLog, so a log event missing from the summary was
// left out for its type and not for a parse failure.
JobEvent Text(int64_t seq, EventType type, std::string text) {
  JobEvent e;
  e.seq = seq;
  e.type = type;
  e.payload.bytes = *base::ToJSON(protocol::TextPayload{.text = std::move(text)});
  return e;
}
// The text stays empty because RewindTranscript reads only the to field.
JobEvent Rewound(int64_t seq, int64_t to) {
  JobEvent e;
  e.seq = seq;
  e.type = EventType::kRewound;
  e.payload.bytes = *base::ToJSON(protocol::RewoundPayload{to, ""});
  return e;
}

TEST(RewindTranscript, SummarisesWhatWasSaidBeforeTheMessage) {
  std::vector<JobEvent> events = {
      Text(1, EventType::kUser, "first?"),   Text(2, EventType::kAssistant, " one "),
      Text(3, EventType::kLog, "ignored"),   Text(4, EventType::kUser, "second?"),
      Text(5, EventType::kAssistant, "two"), Text(6, EventType::kAssistant, "  "),
  };
  // Event 3 has the wrong type, 4 is the target message itself, and 6 is not below before. Answer
  // 5 stays although its number is above the target's.
  EXPECT_EQ(RewindTranscript("  the task ", events, 4, 6),
            kHead + "User: the task\n\nUser: first?\n\nAssistant: one\n\nAssistant: two");
  EXPECT_EQ(RewindTranscript("the task", events, 0, 6), "");
  // With nothing said, the introduction must not appear on its own.
  EXPECT_EQ(RewindTranscript("", {}, 3, 6), "");
  EXPECT_EQ(MessageText("the task", events, 0), "the task");
  EXPECT_EQ(MessageText("the task", events, 4), "second?");
  // Event 5 exists but is an assistant event, so it does not count as a message.
  EXPECT_EQ(MessageText("the task", events, 5), "");
}

TEST(RewindTranscript, EarlierRewindsHideWhatTheyUndid) {
  std::vector<JobEvent> events = {
      Text(1, EventType::kUser, "u1"),
      Text(2, EventType::kAssistant, "a2"),
      Text(7, EventType::kUser, "u7"),
      Text(8, EventType::kAssistant, "a8"),
      Rewound(9, 7),
      Text(10, EventType::kUser, "u10"),
      Text(11, EventType::kAssistant, "a11"),
      Text(12, EventType::kUser, "u12"),
  };
  // The rewind at 9 to message 7 drops 7 and 8 and keeps 1 and 2; 10 and 11 are then added, and 12
  // is the new target.
  EXPECT_EQ(RewindTranscript("p", events, 12, 13),
            kHead + "User: p\n\nUser: u1\n\nAssistant: a2\n\nUser: u10\n\nAssistant: a11");
  std::vector<JobEvent> from_start = {Text(1, EventType::kUser, "u1"), Rewound(2, 0), Text(3, EventType::kUser, "u3"),
                                      Text(4, EventType::kAssistant, "a4"), Text(5, EventType::kUser, "u5")};
  // A rewind to 0 undoes the prompt as well, so "User: p" is missing along with u1.
  EXPECT_EQ(RewindTranscript("p", from_start, 5, 6), kHead + "User: u3\n\nAssistant: a4");
}

TEST(RewindTranscript, LongTranscriptKeepsItsEnd) {
  std::string big(50000, 'x');
  std::string got = RewindTranscript("p", {Text(1, EventType::kAssistant, big + "END")}, 2, 3);
  ASSERT_THAT(got, StartsWith(kHead + "…"));
  // The exact size holds because the text is plain ASCII: no continuation bytes are skipped at the
  // cut.
  EXPECT_EQ(got.size(), kHead.size() + std::string("…").size() + kTranscriptLimit);
  EXPECT_THAT(got, ::testing::EndsWith("xEND"));
}

// A repository with a checkpoint before each of three turns answering
// messages 3, 8 and 12.
class RewindRun : public ::testing::Test {
 protected:
  void SetUp() override {
    Git({"init", "-q"});
    Git({"config", "user.email", "t@example.com"});
    Git({"config", "user.name", "t"});
    dir_.Write("f.txt", "v0\n");
    Git({"add", "-A"});
    Git({"commit", "-q", "-m", "init"});
    for (int64_t seq : {3, 8, 12}) {
      // Each checkpoint gets its own file content, so the text found after a rewind tells which
      // one was restored.
      dir_.Write("f.txt", "before turn after " + std::to_string(seq) + "\n");
      CheckpointTurn(base::Background(), base::Logger(), "job_1", dir_.str(), seq);
    }
    // No checkpoint holds this content, so a rewind that restores nothing would show.
    dir_.Write("f.txt", "latest\n");
    hooks_.events = [this] { return events_; };
    hooks_.error = [this](std::string_view m) { errors_.emplace_back(m); };
    hooks_.rewound = [this](const protocol::RewoundPayload& p) { rewound_.push_back(p); };
    // The summary is recorded even when the configured result is a failure.
    hooks_.start_over = [this](const std::string& s) {
      summaries_.push_back(s);
      return start_over_result_;
    };
    events_ = {Text(9, EventType::kUser, "nine")};
  }
  // A failed ASSERT ends only this helper; SetUp carries on with its next step.
  void Git(const gitx::Args& args) { ASSERT_TRUE(gitx::Run(base::Background(), dir_.str(), args)); }
  RewindRequest Req(int64_t to) { return {"job_1", "claude", dir_.str(), "the task", to}; }

  testutil::TempDir dir_;
  RewindHooks hooks_;
  std::vector<JobEvent> events_;
  std::vector<std::string> errors_, summaries_;
  std::vector<protocol::RewoundPayload> rewound_;
  base::Status start_over_result_;
};

TEST_F(RewindRun, RestoresTheFirstCheckpointAtOrAfterTheMessageAndDropsLaterOnes) {
  EXPECT_EQ(RunRewind(base::Background(), Req(9), hooks_), RewindResult::kSucceeded);
  EXPECT_EQ(testutil::ReadFile(dir_.path() / "f.txt"), "before turn after 12\n");
  auto left = Load(dir_.str());
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[1].after_seq, 8);
  EXPECT_THAT(rewound_, ElementsAre(protocol::RewoundPayload{9, "nine"}));
  // The only event is message 9, the target, which is not below itself, so just the prompt
  // remains.
  EXPECT_THAT(summaries_, ElementsAre(kHead + "User: the task"));
  EXPECT_TRUE(errors_.empty());
}

TEST_F(RewindRun, RefusalsSayWhy) {
  // The newest checkpoint is numbered 12, so none reaches 13. Nothing is changed by this refusal,
  // and the steps below still find all three checkpoints.
  EXPECT_EQ(RunRewind(base::Background(), Req(13), hooks_), RewindResult::kRefused);
  EXPECT_THAT(errors_, ElementsAre(std::string(kTooEarly)));

  errors_.clear();
  // The copied hooks still capture this fixture, so the error lands in the same errors_ list.
  auto no_rewinder = hooks_;
  no_rewinder.start_over = nullptr;
  EXPECT_EQ(RunRewind(base::Background(), Req(0), no_rewinder), RewindResult::kRefused);
  EXPECT_THAT(errors_, ElementsAre("claude cannot rewind its conversation"));

  errors_.clear();
  start_over_result_ = base::Failf("session gone");
  // Message 0 selects the first checkpoint, numbered 3. The refusal comes after the restore, so
  // the files have changed even though no rewound event is sent.
  EXPECT_EQ(RunRewind(base::Background(), Req(0), hooks_), RewindResult::kRefused);
  EXPECT_THAT(errors_,
              ElementsAre("the files are back, but the agent's conversation could not be rewound: session gone"));
  EXPECT_EQ(testutil::ReadFile(dir_.path() / "f.txt"), "before turn after 3\n");
  EXPECT_TRUE(rewound_.empty());

  errors_.clear();
  // The run above left an empty list, which would end in kTooEarly. This entry is found for
  // message 0, and its head is then refused by Restore.
  dir_.Write(".vorn/checkpoints.json", R"([{"after_seq":5,"head":"--output=x","tree":"y"}])");
  EXPECT_EQ(RunRewind(base::Background(), Req(0), hooks_), RewindResult::kRefused);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_THAT(errors_[0], StartsWith("could not put the files back: checkpoint: "));

  errors_.clear();
  // An object instead of a list makes Load itself fail, before a checkpoint is chosen.
  dir_.Write(".vorn/checkpoints.json", "{}");
  EXPECT_EQ(RunRewind(base::Background(), Req(0), hooks_), RewindResult::kRefused);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_THAT(errors_[0], StartsWith("could not read this session's checkpoints: "));
}

}  // namespace
}  // namespace vorn::checkpoint
