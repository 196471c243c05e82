/*
 * Checks the helpers with literal cases, and ImportChat and LoadHistory through a fixture of fake
 * callbacks. The fakes for bind, follow and emit write to one shared list of strings, so a test
 * sees the order between binding, following and emitted events and not just that they happened.
 * Tests swap a single callback or the bind result to force a failure, and clear the list between
 * steps. The last test puts a real Follower behind the follow hook and drives it by hand with a
 * fake clock over a temporary transcript.
 */
#include "internal/runner/chatimport/chatimport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/fake_clock.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/testutil/testutil.h"

namespace vorn::chatimport {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Roles alternate from "user", so an even n gives whole exchanges and each item counts as a
// message. The text size sets what an item costs in the budget.
std::vector<ChatItem> Messages(int n, size_t text_size = 10) {
  std::vector<ChatItem> items;
  for (int i = 0; i < n; ++i) items.push_back({i % 2 ? "assistant" : "user", std::string(text_size, 'x'), ""});
  return items;
}

TEST(HistoryParts, GreedyPartsWithinTheBudget) {
  // The part for no items leaves its list unset, which is why the JSON below has null and not an
  // empty array.
  auto none = HistoryParts({}, 3);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(*base::ToJSON(none[0]), R"({"part":1,"parts":1,"dropped":3,"items":null})");

  // 16 items of 16000 bytes fit a part (16 x 16032 = 256512), a 17th does not.
  auto parts = HistoryParts(Messages(40, 16000), 7);
  // 40 items split as 16, 16 and 8.
  ASSERT_EQ(parts.size(), 3u);
  for (const auto& p : parts) {
    EXPECT_EQ(p.parts, 3);
    EXPECT_EQ(p.dropped, 7);
    EXPECT_FALSE(p.latest);
  }
  EXPECT_EQ(parts[0].items->size(), 16u);
  EXPECT_EQ(parts[2].items->size(), 8u);
  EXPECT_EQ(parts[2].part, 3);

  // One text lies exactly at the limit and the other one byte above it, so only the second is
  // trimmed.
  auto cut = HistoryParts({{"user", std::string(kItemTextLimit, 'a'), ""}, {"tool", std::string(kItemTextLimit + 1, 'b'), "Bash"}}, 0);
  EXPECT_EQ((*cut[0].items)[0].text.size(), kItemTextLimit);
  EXPECT_EQ((*cut[0].items)[1].text, std::string(kItemTextLimit, 'b') + "\n…(trimmed)");
  EXPECT_EQ((*cut[0].items)[1].name, "Bash");

  // The first item costs 33 of the 1000 bytes. The second is still above 16384 after trimming, so
  // it first flushes the part before it and then exceeds the budget alone.
  auto alone = HistoryParts({{"user", "a", ""}, {"user", std::string(300 * 1024, 'b'), ""}}, 0, 1000);
  EXPECT_EQ(alone.size(), 2u) << "an oversized item forms a part of its own";
}

TEST(LatestParts, DroppedCountsTheMessagesBefore) {
  EXPECT_THAT(LatestParts({}, 10), IsEmpty());
  auto parts = LatestParts({{"user", "q", ""}, {"tool", "ls", "Bash"}, {"assistant", "a", ""}}, 10);
  ASSERT_EQ(parts.size(), 1u);
  // The tool item does not count, so two of the 10 messages are shown and 8 remain.
  EXPECT_EQ(parts[0].dropped, 8);
  EXPECT_TRUE(parts[0].latest);
  // Four messages shown against a total of 2 would give -2; the result stops at 0.
  EXPECT_EQ(LatestParts(Messages(4), 2)[0].dropped, 0);
}

TEST(LinkedEvents, ReminderHistoryAndTheTwoStatuses) {
  // 23:00 UTC on March 4, one hour east, is midnight on March 5, so the expected text proves that
  // the offset is applied before the date is taken.
  base::Time updated = base::Time::FromSys(std::chrono::sys_days(std::chrono::March / 4 / 2026) + std::chrono::hours(23), 3600);
  auto events = LinkedEvents(LatestParts(Messages(2), 12), {12, updated});
  std::vector<std::string> shown;
  for (const Event& e : events) shown.push_back(std::string(e.type.text()) + " " + e.payload);
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0], R"(reminder {"kind":"linked","text":"12 messages, last active Mar 5"})");
  EXPECT_THAT(shown[1], HasSubstr(R"("latest":true)"));
  EXPECT_EQ(shown[2], R"(status {"status":"running","reason":"imported"})");
  EXPECT_EQ(shown[3], R"(status {"status":"done","reason":"imported"})");
  // A zero time leaves out the "last active" words, and without parts the reminder is still the
  // first event.
  EXPECT_EQ(LinkedEvents({}, {3, {}})[0].payload, R"({"kind":"linked","text":"3 messages"})");
}

TEST(Preamble, OnlyForTerminalJobsWithAProject) {
  protocol::Job job;
  job.origin = "terminal";
  std::string got = Preamble(job, "/w/job", std::string("/src/app"));
  EXPECT_THAT(got, ::testing::StartsWith("[Vorn: this conversation now continues in the git worktree /w/job. Read and "
                                         "edit files only there, never in /src/app. You may use git"));
  EXPECT_THAT(got, ::testing::EndsWith("the chat displays it.]\n\n"));
  // A project that failed to resolve gives no preamble even though the origin is right.
  EXPECT_EQ(Preamble(job, "/w/job", base::Failf("not allowlisted")), "");
  job.origin = "console";
  EXPECT_EQ(Preamble(job, "/w/job", std::string("/src/app")), "");
}

TEST(ChooseFolder, AJobWithAFolderOfItsOwnKeepsIt) {
  // The facts are filled in by position, in the order of the fields of FolderFacts, and those left
  // out keep their defaults. Several neighbours are strings, so reordering the struct would change
  // what the cases mean without a compile error.
  struct Case {
    std::string name;
    FolderFacts facts;
    FolderChoice want;
  } cases[] = {
      {"continues nothing", {"J", "", "", true}, FolderChoice::kFirstTurn},
      {"no folder yet: take over the source", {"J", "S", "", false}, FolderChoice::kFirstTurn},
      {"explicit mode decides itself", {"J", "S", "reuse", true}, FolderChoice::kFirstTurn},
      {"own folder, source untouched", {"J", "S", "", true, false, "", ""}, FolderChoice::kOwn},
      {"own folder, source continued elsewhere", {"J", "S", "", true, false, "", "K"}, FolderChoice::kOwn},
      {"hand-over already finished", {"J", "S", "", true, false, "S", "J"}, FolderChoice::kOwn},
      {"hand-over left half done", {"J", "S", "", true, false, "", "J"}, FolderChoice::kFinishHandOver},
      {"own folder removed: restore it", {"J", "S", "", false, true, "", ""}, FolderChoice::kOwn},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseFolder(c.facts), c.want) << c.name;
}

// Knows one chat, "sess", and one bound job, "job_1"; other ids fail in locate and bound_session.
// The last exchange and the history are the same for whatever id is asked.
class Import : public ::testing::Test {
 protected:
  void SetUp() override {
    job_.id = "job_1";
    job_.cli = "claude";
    chats_.locate = [this](const std::string&, const std::string& session) -> base::Result<Chats::Located> {
      if (session != "sess") return base::Failf("no chat {}", session);
      return Chats::Located{{10, {}}, "/t/sess.jsonl"};
    };
    chats_.bind = [this](const std::string& agent, const std::string& job, const std::string& session,
                         const std::string& path, const std::string& wt) {
      // Recorded before the result is returned, so a bind that fails still leaves one entry in
      // calls_.
      calls_.push_back("bind " + agent + " " + job + " " + session + " " + path + " " + wt);
      return bind_result_;
    };
    chats_.last_exchange = [](const std::string&, const std::string&) -> base::Result<std::vector<ChatItem>> {
      return std::vector<ChatItem>{{"user", "q", ""}, {"assistant", "a", ""}};
    };
    chats_.bound_session = [](const std::string&, const std::string& job) -> std::optional<std::string> {
      if (job == "job_1") return "sess";
      return std::nullopt;
    };
    chats_.history = [](const std::string&, const std::string&, int64_t n) -> base::Result<Chats::Window> {
      // Checks the window size at the point where LoadHistory asks for it; the 250 earlier
      // messages must come back as dropped.
      EXPECT_EQ(n, 150);
      return Chats::Window{Messages(150), 250};
    };
    hooks_.emit = [this](const Event& e) { calls_.push_back(std::string(e.type.text()) + " " + e.payload); };
    hooks_.follow = [this](const std::string& job, const std::string& agent, const std::string& path) {
      calls_.push_back("follow " + job + " " + agent + " " + path);
    };
  }
  protocol::Job job_;
  Chats chats_;
  Hooks hooks_;
  // What the fake bind returns. The default value counts as success, which the tests that leave it
  // alone depend on.
  base::Status bind_result_;
  std::vector<std::string> calls_;
};

TEST_F(Import, BindsFollowsAndShowsTheLastExchange) {
  ASSERT_TRUE(ImportChat(chats_, hooks_, job_, "sess", "/w/job_1"));
  // In order: bind, follow, reminder, one history part, running and done. The chat has 10 messages
  // and shows 2, hence 8 dropped.
  ASSERT_EQ(calls_.size(), 6u);
  EXPECT_EQ(calls_[0], "bind claude job_1 sess /t/sess.jsonl /w/job_1");
  EXPECT_EQ(calls_[1], "follow job_1 claude /t/sess.jsonl");
  EXPECT_EQ(calls_[2], R"(reminder {"kind":"linked","text":"10 messages"})");
  EXPECT_THAT(calls_[3], HasSubstr(R"("dropped":8,)"));
}

TEST_F(Import, FailuresSayWhatHappened) {
  // The call itself succeeds, as the unknown session is told to the job as an event.
  ASSERT_TRUE(ImportChat(chats_, hooks_, job_, "other", "/w"));
  EXPECT_THAT(calls_, ElementsAre(R"(status {"status":"failed","reason":"no chat other"})"));

  calls_.clear();
  bind_result_ = base::Failf("cannot bind");
  auto st = ImportChat(chats_, hooks_, job_, "sess", "/w");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot bind");
  EXPECT_EQ(calls_.size(), 1u) << "no follow, no events";

  calls_.clear();
  bind_result_ = base::Ok();
  chats_.last_exchange = [](const std::string&, const std::string&) -> base::Result<std::vector<ChatItem>> {
    return base::Failf("unreadable");
  };
  ASSERT_TRUE(ImportChat(chats_, hooks_, job_, "sess", "/w"));
  // Bind and follow come first, so only the history entry is missing from the usual six.
  EXPECT_EQ(calls_.size(), 5u) << "reminder and the two statuses, without history";

  // An empty Chats has no callbacks, so both functions must return before they call one.
  EXPECT_EQ(ImportChat({}, hooks_, job_, "sess", "/w").error().Message(), kNoChats);
  EXPECT_EQ(LoadHistory({}, hooks_, job_).error().Message(), kNoChats);
}

TEST_F(Import, HistoryOfTheBoundChat) {
  ASSERT_TRUE(LoadHistory(chats_, hooks_, job_));
  // 150 items of 10 bytes cost 150 x 42 = 6300, far below the budget, so they go out as one event.
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_THAT(calls_[0], ::testing::StartsWith(R"(history {"part":1,"parts":1,"dropped":250,"items":[{"kind":"user")"));
  // The fake binds only "job_1", so this job has no session.
  job_.id = "job_2";
  EXPECT_EQ(LoadHistory(chats_, hooks_, job_).error().Message(), kNotLinked);
}

// The import hands the transcript to the follower, which mirrors what the
// terminal appends later.
TEST_F(Import, ImportedChatIsFollowedFromItsEnd) {
  testutil::TempDir dir;
  std::filesystem::path transcript = dir.Write("sess.jsonl", "user|q\nassistant|a\n");
  chats_.locate = [&](const std::string&, const std::string&) -> base::Result<Chats::Located> {
    return Chats::Located{{2, {}}, transcript.string()};
  };
  // Declared before follower and so destroyed after it, because the follower's options hold a
  // pointer to this clock.
  base::FakeClock clock;
  std::unique_ptr<chatfollow::Follower> follower;
  chatfollow::Follower::Options o;
  o.clock = &clock;
  o.parse = [](const std::string&, std::string_view lines) {
    std::vector<ChatItem> items;
    for (size_t at = 0; at < lines.size();) {
      // The parser relies on whole lines, each ended by a newline, since the start of the next
      // line is taken from it.
      size_t end = lines.find('\n', at);
      std::string line(lines.substr(at, end - at));
      at = end + 1;
      items.push_back({line.substr(0, line.find('|')), line.substr(line.find('|') + 1), ""});
    }
    return items;
  };
  o.mirror = [&](const std::string& job, const std::vector<ChatItem>& items, int64_t from, int64_t to) {
    // The pointer is captured by reference because the follower is built from these options and
    // does not exist yet; it is set before anything can be mirrored.
    return follower->CommitMirror(job, items, from, to, hooks_.emit);
  };
  follower = std::make_unique<chatfollow::Follower>(std::move(o));
  hooks_.follow = [&](const std::string& job, const std::string& agent, const std::string& path) {
    follower->Start(job, agent, path);
  };
  ASSERT_TRUE(ImportChat(chats_, hooks_, job_, "sess", "/w"));
  // The replaced follow hook starts the follower and records nothing, so there are five entries
  // and not six.
  EXPECT_EQ(calls_.size(), 5u);  // bind, reminder, history, running, done
  calls_.clear();

  // The second line has no newline yet, as if the terminal were still writing it, so only the user
  // line may be mirrored.
  ASSERT_TRUE(base::AppendFile(transcript, "user|from the terminal\nassistant|par"));
  follower->FollowOnce();
  EXPECT_THAT(calls_, ElementsAre(R"(user {"text":"from the terminal"})",
                                  R"(status {"status":"running","reason":"terminal"})"));
  calls_.clear();
  // After kQuiet without another whole line the turn is reported as done, and the unfinished line
  // still does not appear.
  clock.Advance(chatfollow::kQuiet);
  follower->FollowOnce();
  EXPECT_THAT(calls_, ElementsAre(R"(status {"status":"done","reason":"terminal"})"));
}

}  // namespace
}  // namespace vorn::chatimport
