/*
 * Tests the transcript follower from its pure parts up to the running loop. The free functions are
 * checked on literal items and small temporary files; the follower runs against a real store file
 * and a fake clock, with a mirror callback in the role of the job's actor. Committed events are
 * collected as short strings, and each check takes and clears them, so it sees only what came
 * since the last one. Byte offsets in the expectations follow from the lengths of the written
 * lines.
 */
#include "internal/runner/chatfollow/follow.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/fake_clock.h"
#include "internal/base/files.h"
#include "internal/testutil/testutil.h"

namespace vorn::chatfollow {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Lines "kind|text" or "tool|name|detail"; the real readers come from the
// local chat package.
std::vector<ChatItem> Parse(const std::string&, std::string_view lines) {
  // Needs input in which each line ends with a line feed, which ReadNewLines ensures by passing
  // complete lines only. Lines without a bar give no item.
  std::vector<ChatItem> items;
  size_t start = 0;
  while (start < lines.size()) {
    size_t end = lines.find('\n', start);
    std::string line(lines.substr(start, end - start));
    start = end + 1;
    size_t bar = line.find('|');
    if (bar == std::string::npos) continue;
    ChatItem item{line.substr(0, bar), line.substr(bar + 1), ""};
    if (item.kind == "tool") {
      size_t second = item.text.find('|');
      // For "tool|Bash|ls" the first split leaves "Bash|ls" as the text; the second makes "Bash"
      // the name and "ls" the text.
      item.name = item.text.substr(0, second);
      item.text = item.text.substr(second + 1);
    }
    items.push_back(item);
  }
  return items;
}

// An event in a readable short form.
std::string Show(const Event& e) {
  return std::string(e.type.text()) + " " + e.payload;
}

// Compared as exact text, so the order of the JSON fields matters too.
const std::string kRunning = R"(status {"status":"running","reason":"terminal"})";
const std::string kDone = R"(status {"status":"done","reason":"terminal"})";

TEST(TerminalTurns, ItemsBecomeTerminalTurnEvents) {
  auto [events, open] = TerminalTurns({{"user", "hi", ""}, {"assistant", "hello", ""}}, false);
  std::vector<std::string> shown;
  for (const Event& e : events) shown.push_back(Show(e));
  EXPECT_THAT(shown, ElementsAre(R"(user {"text":"hi"})", kRunning, R"(assistant {"text":"hello"})"));
  EXPECT_TRUE(open);

  // Begins with a turn still open, so the user item must first close it; the notice then closes
  // the new turn before its reminder.
  std::tie(events, open) = TerminalTurns({{"user", "again", ""}, {"tool", "ls -la", "Bash"}, {"notice", "stopped", ""}}, true);
  shown.clear();
  for (const Event& e : events) shown.push_back(Show(e));
  EXPECT_THAT(shown, ElementsAre(kDone, R"(user {"text":"again"})", kRunning, R"(tool {"name":"Bash","detail":"ls -la"})",
                                 kDone, R"(reminder {"kind":"interrupted","text":"stopped"})"));
  EXPECT_FALSE(open);

  std::tie(events, open) = TerminalTurns({}, true);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Show(events[0]), kDone);
  EXPECT_EQ(TerminalTurns({}, false).first.size(), 0u);
  // The two events are "running" and the tool step; the unknown kind adds none and does not close
  // the turn.
  std::tie(events, open) = TerminalTurns({{"tool", "x", "Read"}, {"other", "y", ""}}, false);
  EXPECT_EQ(events.size(), 2u);
  EXPECT_TRUE(open);
}

TEST(ReadNewLines, WholeLinesOnlyAndAShrunkFileRestarts) {
  testutil::TempDir dir;
  // "user|one" with its line feed is 9 bytes and "assis" another 5, which gives the offsets 9 and
  // 14 below.
  fs::path t = dir.Write("t.jsonl", "user|one\nassis");
  auto got = ReadNewLines({"claude", t, 0}, Parse);
  ASSERT_TRUE(got);
  EXPECT_THAT(got->items, ElementsAre(ChatItem{"user", "one", ""}));
  EXPECT_EQ(got->next, 9);
  got = ReadNewLines({"claude", t, 9}, Parse);
  ASSERT_TRUE(got);
  EXPECT_THAT(got->items, IsEmpty());
  EXPECT_EQ(got->next, 9) << "a partial line waits";
  // Offset 100 lies beyond the 14 bytes of the file, so the follow restarts at 14 without items.
  got = ReadNewLines({"claude", t, 100}, Parse);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->next, 14);
  auto missing = ReadNewLines({"claude", dir.path() / "gone", 0}, Parse);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
}

TEST(ReadNewLines, ALineLongerThanAReadIsSkippedOnceComplete) {
  testutil::TempDir dir;
  // Ten bytes more than one read takes, so the line feed added later is found only by the second
  // read.
  std::string huge(kMaxRead + 10, 'x');
  fs::path t = dir.Write("t.jsonl", huge);
  auto got = ReadNewLines({"codex", t, 0}, Parse);
  ASSERT_TRUE(got);
  // The line has no end yet, so the offset must stay at its start instead of stopping in the
  // middle.
  EXPECT_EQ(got->next, 0);
  ASSERT_TRUE(base::AppendFile(t, "\nuser|after\n"));
  got = ReadNewLines({"codex", t, 0}, Parse);
  ASSERT_TRUE(got);
  // The offset lands just after the line feed, and the next read starts cleanly at the following
  // line.
  EXPECT_EQ(got->next, static_cast<int64_t>(huge.size()) + 1);
  got = ReadNewLines({"codex", t, got->next}, Parse);
  EXPECT_THAT(got->items, ElementsAre(ChatItem{"user", "after", ""}));
}

// A follower whose "actor" commits at once unless the job is busy.
class FollowerTest : public ::testing::Test {
 protected:
  // Each call builds a follower on the same store file, so a second call acts as a restart.
  std::unique_ptr<Follower> Make() {
    Follower::Options o;
    o.store = std::make_shared<FileStore>((dir_.path() / "followed-chats.json").string());
    o.clock = &clock_;
    o.parse = Parse;
    o.mirror = [this](const std::string& job, const std::vector<ChatItem>& items, int64_t from, int64_t to) {
      if (busy_) return false;
      // Commits through follower_, not through the follower being built, so the result must be
      // stored there before a pass can mirror anything.
      return follower_->CommitMirror(job, items, from, to, [this](const Event& e) {
        // In the loop test the events arrive on the loop's thread while the test thread takes
        // them, hence the lock.
        std::lock_guard lock(mu_);
        events_.push_back(Show(e));
        if (arrived_) arrived_->Close();
      });
    };
    return std::make_unique<Follower>(std::move(o));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  void Append(const std::string& s) { ASSERT_TRUE(base::AppendFile(transcript_, s)); }

  testutil::TempDir dir_;
  // Written before any follow starts, so Start places the offset behind this line.
  fs::path transcript_ = dir_.Write("chat.jsonl", "user|before the link\n");
  base::FakeClock clock_;
  std::unique_ptr<Follower> follower_;
  std::atomic<bool> busy_ = false;
  std::mutex mu_;
  std::vector<std::string> events_;
  std::optional<base::Event> arrived_;
};

TEST_F(FollowerTest, AppendedTurnsArePartialLinesWaitAndQuietEndsTheTurn) {
  follower_ = Make();
  follower_->Start("job_1", "claude", transcript_);
  follower_->FollowOnce();
  EXPECT_THAT(Take(), IsEmpty()) << "what was there before the link is not mirrored";

  Append("user|fix it\nassistant|done that\nassis");
  // The unfinished "assis" must give no item and stay in front of the offset.
  follower_->FollowOnce();
  EXPECT_THAT(Take(), ElementsAre(R"(user {"text":"fix it"})", kRunning, R"(assistant {"text":"done that"})"));
  // Completes the waiting bytes to "assistant|and more", which now come out as one reply.
  Append("tant|and more\n");
  follower_->FollowOnce();
  EXPECT_THAT(Take(), ElementsAre(R"(assistant {"text":"and more"})"));

  // One second short of the quiet time, counted from the last commit; the next second reaches it
  // exactly, and that is enough.
  clock_.Advance(std::chrono::seconds(19));
  follower_->FollowOnce();
  EXPECT_THAT(Take(), IsEmpty());
  clock_.Advance(std::chrono::seconds(1));
  follower_->FollowOnce();
  EXPECT_THAT(Take(), ElementsAre(kDone));
  // The commit of "done" cleared the open flag, so further quiet passes must not repeat it.
  follower_->FollowOnce();
  EXPECT_THAT(Take(), IsEmpty());

  // The positions survive a restart.
  auto again = Make();
  // The new follower gets its follows only from the file, so equality shows that offset, open flag
  // and activity time were all saved.
  EXPECT_EQ(again->Get("job_1"), follower_->Get("job_1"));
  struct stat st {};
  ASSERT_EQ(stat((dir_.path() / "followed-chats.json").c_str(), &st), 0);
  // The store file must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(testutil::ReadFile(dir_.path() / "followed-chats.json"), ::testing::HasSubstr("{\n  \"job_1\": {\n    \"agent\""));
}

TEST_F(FollowerTest, ABusyJobGetsTheLinesLaterAndOwnTurnsAreSkipped) {
  follower_ = Make();
  follower_->Start("job_1", "codex", transcript_);
  busy_ = true;
  Append("user|while busy\n");
  follower_->FollowOnce();
  EXPECT_THAT(Take(), IsEmpty());
  busy_ = false;
  // The refused batch left the offset where it was, so the same line is read and committed now.
  follower_->FollowOnce();
  EXPECT_THAT(Take(), ElementsAre(R"(user {"text":"while busy"})", kRunning));

  Append("assistant|the runner's own reply\n");
  // The user line above left the turn open. Skipping clears the flag without a "done" and, as the
  // agent is not "claude", moves the offset past the reply just appended.
  follower_->SkipOwnTurn("job_1");
  EXPECT_FALSE(follower_->Get("job_1")->open);
  follower_->FollowOnce();
  EXPECT_THAT(Take(), IsEmpty()) << "a codex follow moves past the runner's own turn";

  // The line written before the link alone is 21 bytes long, so a batch from offset 3 is out of
  // date and must be refused before emit is called.
  EXPECT_FALSE(follower_->CommitMirror("job_1", {{"user", "x", ""}}, 3, 4, [](const Event&) { FAIL(); }))
      << "a follow that moved is not mirrored twice";

  fs::remove(transcript_);
  follower_->FollowOnce();
  EXPECT_EQ(follower_->Get("job_1"), std::nullopt);
  // The follow must be gone from the store as well as from memory, or a restart would bring it
  // back.
  EXPECT_EQ(Make()->Get("job_1"), std::nullopt);
}

TEST_F(FollowerTest, TheLoopMirrorsWithinOnePeriod) {
  follower_ = Make();
  follower_->Start("job_1", "claude", transcript_);
  // Created before the thread starts, because the emit callback reads it on the loop's thread.
  arrived_.emplace();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread loop([&, ctx = ctx] { follower_->Run(ctx); });
  // The offset was fixed by Start, so this line counts as new whether or not the loop is already
  // running.
  Append("user|from the terminal\n");
  // Ticks come every 3 s of the fake clock; keep moving it until the pass ran.
  while (!arrived_->WaitFor(std::chrono::milliseconds(20))) clock_.Advance(kPeriod);
  cancel();
  // The first event already closes arrived_, possibly before "running" has been emitted; joining
  // lets the pass finish its batch before the events are taken.
  loop.join();
  EXPECT_THAT(Take(), ElementsAre(R"(user {"text":"from the terminal"})", kRunning));
}

TEST(FollowerStart, BrokenOrMissingFileStartsEmptyAndLinkedJobsAreFound) {
  testutil::TempDir dir;
  // Loading this fails, and the follower must then start with no follows instead of failing
  // itself.
  dir.Write("followed-chats.json", "{broken");
  fs::path t = dir.Write("t.jsonl", "user|x\n");
  Follower::Options o;
  o.store = std::make_shared<FileStore>((dir.path() / "followed-chats.json").string());
  // Only job_t meets both conditions: job_c does not come from the terminal, and job_u has no
  // bound session.
  o.linked.job_ids = [] { return base::Result<std::vector<std::string>>(std::vector<std::string>{"job_t", "job_c", "job_u"}); };
  o.linked.load_job = [](const std::string& id) -> base::Result<protocol::Job> {
    protocol::Job j;
    j.id = id;
    j.cli = "claude";
    if (id != "job_c") j.origin = "terminal";
    return j;
  };
  o.linked.bound_session = [](const std::string&, const std::string& id) -> std::optional<std::string> {
    if (id == "job_u") return std::nullopt;
    return "sess";
  };
  o.linked.locate = [t](const std::string&, const std::string&) -> base::Result<std::string> { return t.string(); };
  Follower f(std::move(o));
  EXPECT_EQ(f.Get("job_t"), std::nullopt);
  f.FollowLinkedChats();
  // The offset 7 is the length of "user|x" with its line feed, so following begins at the
  // transcript's end.
  EXPECT_EQ(f.Get("job_t"), (Follow{"claude", t.string(), 7, false, 0}));
  EXPECT_EQ(f.Get("job_c"), std::nullopt);
  EXPECT_EQ(f.Get("job_u"), std::nullopt);
}

}  // namespace
}  // namespace vorn::chatfollow
