/*
 * Drives the journal against real files in a temporary folder and checks both what its calls
 * return and the bytes, modes and folders they leave on disk. The fixture hands out a journal
 * whose folder does not exist when the test begins. Damage is made by appending raw bytes past the
 * journal, as a cut write would leave them, and is then read back through Events, LastSeq and
 * Follow. The test of live following runs Follow on a second thread and meets it through
 * Collector. A closing table checks the terminal line that Format gives for an event.
 */
#include "internal/runner/journal/journal.h"

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/testutil/testutil.h"

namespace vorn::journal {
namespace {

using namespace std::chrono_literals;
using protocol::JobEvent;
using testutil::TempDir;

// The payload is raw JSON text put into the event as it is, so a test can pass one of the wrong
// shape, as FormatTest does with an array. The time stays unset, and the stored line then has no
// "at" key.
JobEvent Event(std::string job, int64_t seq, std::string type = "log", std::string payload = R"({"text":"hi"})") {
  return JobEvent{.job_id = std::move(job), .seq = seq, .type = std::move(type), .payload = {std::move(payload)}};
}

// Reduces events to their numbers, so that one comparison shows order, gaps and repeats.
std::vector<int64_t> Seqs(const std::vector<JobEvent>& events) {
  std::vector<int64_t> out;
  for (const auto& e : events) out.push_back(e.seq);
  return out;
}

class JournalTest : public ::testing::Test {
 protected:
  // Must stay above journal_, whose initializer reads tmp_.path(): members are built in
  // declaration order.
  TempDir tmp_;
  // The 2ms poll replaces the 300ms default, so that Follow notices new lines quickly.
  Journal journal_{.dir = (tmp_.path() / "jobs").string(), .poll = 2ms};
  std::filesystem::path EventsFile(const std::string& id) { return tmp_.path() / "jobs" / id / "events.jsonl"; }
};

// Saves twice, so that the second, longer record has to replace the first rather than be added to
// it.
TEST_F(JournalTest, SavesAndLoadsTheJobRecord) {
  protocol::Job job{.id = "job_a1", .repo = "web", .cli = "claude", .prompt = "fix <it>", .status = "running"};
  ASSERT_TRUE(journal_.SaveJob(job));
  job.title = "second save";
  ASSERT_TRUE(journal_.SaveJob(job));

  const auto file = tmp_.path() / "jobs" / "job_a1" / "job.json";
  const std::string text = testutil::ReadFile(file);
  EXPECT_EQ(text, base::ToJSONIndent(job, "  ").value());
  // A search that may only match at position 0 is a starts-with test. It pins the indent and the
  // first key without relying on ToJSONIndent, which made the expected text above.
  EXPECT_EQ(text.rfind("{\n  \"id\": \"job_a1\",", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits, leaving the permissions: the owner alone may read
  // the record or enter its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto back = journal_.LoadJob("job_a1");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, job);

  auto missing = journal_.LoadJob("job_zz");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound()));
  EXPECT_EQ(missing.error().Message(), "this runner has no record of that job");
}

TEST_F(JournalTest, BadJobIdsFailBeforeTouchingTheDisk) {
  // The ids cover path parts in three places, a dash for the underscore, nothing after the prefix,
  // upper case, 65 characters where 64 is the limit, an empty id, and a newline behind an
  // otherwise valid one.
  const std::string ids[] = {"job/../x", "../job_a", "job_a/../../x", "job-abc", "job_", "job_ABC",
                             "job_" + std::string(65, 'a'), "", "job_a\n"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    // The message shows a newline as a backslash and an n, so the expected text is escaped for
    // that one id.
    const std::string want = "invalid job id \"" + (id == "job_a\n" ? std::string("job_a\\n") : id) + "\"";
    auto save = journal_.SaveJob(protocol::Job{.id = id});
    ASSERT_FALSE(save);
    EXPECT_EQ(save.error().Message(), want);
    auto append = journal_.Append(Event(id, 1));
    ASSERT_FALSE(append);
    EXPECT_EQ(append.error().Message(), want);
    EXPECT_FALSE(journal_.LoadJob(id));
    // Events answers a valid id that has no file with an empty list, so a failure here shows that
    // the id itself was refused.
    EXPECT_FALSE(journal_.Events(id));
    EXPECT_FALSE(journal_.LastActivity(id));
  }
  // Not even the "jobs" folder may exist, so the id has to be refused before any folder is made.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path())) << "nothing may be created anywhere";
  EXPECT_TRUE(ValidJobID("job_" + std::string(64, '9')));
}

TEST_F(JournalTest, AppendWritesOneCompactLinePerEventAndReadersSkipCorruptLines) {
  ASSERT_TRUE(journal_.Append(Event("job_a", 1)));
  // A line cut short by a crash, followed by later lines.
  ASSERT_TRUE(base::AppendFile(EventsFile("job_a"), "{\"job_id\":\"job_a\",\"seq\":\n"));
  // The odd half second shows that fractions are kept: 500'000'000 ns past the whole second is
  // written as "20.5Z", and the comparison of the whole event below reads it back.
  JobEvent at = Event("job_a", 2, "status", R"({"status":"done"})");
  at.at = base::Time::FromUnixNano(1'700'000'000'500'000'000);
  ASSERT_TRUE(journal_.Append(at));

  EXPECT_EQ(testutil::ReadFile(EventsFile("job_a")),
            "{\"job_id\":\"job_a\",\"seq\":1,\"type\":\"log\",\"payload\":{\"text\":\"hi\"}}\n"
            "{\"job_id\":\"job_a\",\"seq\":\n"
            "{\"job_id\":\"job_a\",\"seq\":2,\"type\":\"status\",\"payload\":{\"status\":\"done\"},"
            "\"at\":\"2023-11-14T22:13:20.5Z\"}\n");

  auto events = journal_.Events("job_a");
  ASSERT_TRUE(events) << events.error().Message();
  EXPECT_EQ(Seqs(*events), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ((*events)[1], at);

  auto none = journal_.Events("job_b");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A crash or a full disk cut the last write short. The torn line is skipped,
// the next event starts a line of its own, and the lost event's number is
// never given again.
TEST_F(JournalTest, ATornLastLineIsEndedBeforeTheNextAppendAndItsNumberCounts) {
  struct Case {
    std::string name;
    std::string torn;  // the bytes the cut write left
    int64_t last_seq;  // what numbering must stay above
  };
  // ToJSON adds no newline, so this text also stands for a write that lost just its last byte.
  // Dropping five bytes instead cuts inside "done", well past the number.
  const std::string whole = base::ToJSON(Event("job_a", 6, "status", R"({"status":"done"})")).value();
  const Case cases[] = {
      {"number survived", whole.substr(0, whole.size() - 5), 6},
      {"cut just after the number", "{\"job_id\":\"job_a\",\"seq\":6,", 6},
      {"number cut", "{\"job_id\":\"job_a\",\"seq\":", 3},  // at least the next after 2
      {"one byte", "{", 3},
      {"only the newline missing", whole, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh journal, because the expected numbers assume exactly events 1 and 2
    // ahead of the torn bytes.
    TempDir tmp;
    Journal j{.dir = (tmp.path() / "jobs").string()};
    ASSERT_TRUE(j.Append(Event("job_a", 1)));
    ASSERT_TRUE(j.Append(Event("job_a", 2)));
    const auto file = tmp.path() / "jobs" / "job_a" / "events.jsonl";
    ASSERT_TRUE(base::AppendFile(file, c.torn));

    auto before = j.Events("job_a");
    ASSERT_TRUE(before);
    // Even the case whose JSON is complete is not read yet: without the newline, a reader cannot
    // tell it from a line still being written.
    EXPECT_EQ(Seqs(*before), (std::vector<int64_t>{1, 2}));
    // LastSeq does count the torn line: as 6 where the digit survived, otherwise as 2 + 1 = 3.
    EXPECT_EQ(j.LastSeq("job_a").value(), c.last_seq);

    // Numbering goes on above LastSeq, as a writer would do it. With the number cut, 4 and 5
    // follow and the list reads 1, 2, 4, 5. With only the newline missing, this append supplies
    // it, so event 6 becomes readable and the list reads 1, 2, 6, 7, 8.
    ASSERT_TRUE(j.Append(Event("job_a", c.last_seq + 1)));
    ASSERT_TRUE(j.Append(Event("job_a", c.last_seq + 2)));
    const std::string text = testutil::ReadFile(file);
    EXPECT_EQ(text.back(), '\n');
    auto after = j.Events("job_a");
    ASSERT_TRUE(after);
    std::vector<int64_t> want = {1, 2};
    if (c.torn == whole) want.push_back(6);  // complete but for its newline: kept
    want.push_back(c.last_seq + 1);
    want.push_back(c.last_seq + 2);
    EXPECT_EQ(Seqs(*after), want) << text;
    EXPECT_EQ(j.LastSeq("job_a").value(), c.last_seq + 2);
  }
  EXPECT_EQ(journal_.LastSeq("job_none").value(), 0);
}

// Collects what a Follow running on another thread delivers.
struct Collector {
  // Guards events, which the follower thread fills while the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<JobEvent> events;

  void Add(const JobEvent& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
    cv.notify_all();
  }
  // True once at least n events have arrived, false if kDrivenWait passes first. The predicate is
  // tested before sleeping, so events added before the call count too.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, testutil::kDrivenWait, [&] { return events.size() >= n; });
  }
  std::vector<int64_t> SeqsNow() {
    std::lock_guard lock(mu);
    return Seqs(events);
  }
};

TEST_F(JournalTest, FollowDeliversALineWrittenInTwoPiecesOnce) {
  Collector got;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Written by the follower thread and read only after join, which orders the two without a lock.
  base::Status result;
  // Started before the job has any events: that is not an error.
  std::jthread follower([&, ctx] {
    result = journal_.Follow(ctx, "job_a", true, [&](const JobEvent& e) { got.Add(e); });
  });

  const std::string second = base::ToJSON(Event("job_a", 2)).value() + "\n";
  // The line is 64 bytes with its newline, so the cut at 32 falls right after the "type" key: the
  // event's number is already there, but the JSON is not complete.
  const size_t half = second.size() / 2;
  std::filesystem::create_directories(EventsFile("job_a").parent_path());
  // Event 1 and the first half of event 2 land together, so the pass that
  // delivers event 1 has also seen the half line.
  const std::string first = base::ToJSON(Event("job_a", 1)).value() + "\n";
  ASSERT_TRUE(base::AppendFile(EventsFile("job_a"), first + second.substr(0, half)));
  ASSERT_TRUE(got.WaitFor(1));
  ASSERT_TRUE(base::AppendFile(EventsFile("job_a"), second.substr(half)));
  ASSERT_TRUE(got.WaitFor(2));
  // Event 3 closes the check: had event 2 been delivered twice, the repeat would come before 3 and
  // the final list would differ.
  ASSERT_TRUE(journal_.Append(Event("job_a", 3)));
  ASSERT_TRUE(got.WaitFor(3));

  cancel();
  follower.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(got.SeqsNow(), (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(JournalTest, FollowWithoutFollowingReturnsAfterOnePass) {
  int calls = 0;
  // The background context never ends, so returning at all shows that one pass was enough. The
  // pass must not create the journal folder either.
  ASSERT_TRUE(journal_.Follow(base::Background(), "job_a", false, [&](const JobEvent&) { ++calls; }));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "jobs"));
}

TEST_F(JournalTest, JobIDsListsOnlyJobFolders) {
  auto empty = journal_.JobIDs();
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  const auto jobs = tmp_.path() / "jobs";
  // job_b is made before job_a1, so the expected order is not the order of creation. The other
  // names break the id rule.
  for (const char* name : {"job_b", "job_a1", "job_", "job_ABC", "other"}) {
    std::filesystem::create_directories(jobs / name);
  }
  std::filesystem::create_directories(jobs / ("job_" + std::string(65, 'x')));
  // "job_file" is a valid id, so only its being a regular file keeps it off the list.
  tmp_.Write("jobs/job_file", "");
  auto ids = journal_.JobIDs();
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(*ids, (std::vector<std::string>{"job_a1", "job_b"}));
}

TEST_F(JournalTest, LastActivityIsTheTimeOfTheLastEvent) {
  auto none = journal_.LastActivity("job_a");
  ASSERT_FALSE(none);
  // Unlike Events, this call treats a job without events as an error, one that callers can
  // recognise with IsNotExist.
  EXPECT_TRUE(base::IsNotExist(none.error()));

  ASSERT_TRUE(journal_.Append(Event("job_a", 1)));
  auto at = journal_.LastActivity("job_a");
  ASSERT_TRUE(at) << at.error().Message();
  // The time comes from the file system, so it is compared with the clock by a wide margin in
  // either direction.
  EXPECT_LT(std::chrono::abs(base::Now().Sub(*at)), 1min);
}

TEST_F(JournalTest, TheAnsweredNoteKeepsTheLastNumberAndReadsAsNoneWhenUnreadable) {
  EXPECT_EQ(journal_.Answered("job_a"), 0);
  ASSERT_TRUE(journal_.NoteAnswered("job_a", 7));
  ASSERT_TRUE(journal_.NoteAnswered("job_a", 12));
  EXPECT_EQ(journal_.Answered("job_a"), 12);
  EXPECT_FALSE(journal_.NoteAnswered("../job_a", 3));
  // An empty note, trailing letters, a negative number, and 20 nines, which exceed the int64 limit
  // of 9223372036854775807. Each has to read as 0, not as the part that would parse, such as the
  // 12 in "12x".
  for (const char* damaged : {"", "12x\n", "-4\n", "99999999999999999999\n"}) {
    tmp_.Write("jobs/job_a/answered", damaged);
    EXPECT_EQ(journal_.Answered("job_a"), 0) << damaged;
  }
}

// Takes both notes through their whole life: absent, written, and absent again after clearing,
// with 0 or an empty text as the reading for absent.
TEST_F(JournalTest, TheAgentPendingAndAfterTurnNotesAreReplacedAndRemoved) {
  EXPECT_EQ(journal_.AgentPending("job_a"), 0);
  EXPECT_EQ(journal_.AfterTurn("job_a"), "");
  EXPECT_TRUE(journal_.ClearAgentPending("job_a"));  // none is no error
  ASSERT_TRUE(journal_.NoteAgentPending("job_a", 4));
  ASSERT_TRUE(journal_.NoteAgentPending("job_a", 9));
  EXPECT_EQ(journal_.AgentPending("job_a"), 9);
  ASSERT_TRUE(journal_.ClearAgentPending("job_a"));
  EXPECT_EQ(journal_.AgentPending("job_a"), 0);
  ASSERT_TRUE(journal_.NoteAfterTurn("job_a", R"({"after_seq":3})"));
  EXPECT_EQ(journal_.AfterTurn("job_a"), R"({"after_seq":3})");
  ASSERT_TRUE(journal_.ClearAfterTurn("job_a"));
  EXPECT_EQ(journal_.AfterTurn("job_a"), "");
  EXPECT_FALSE(journal_.NoteAfterTurn("../job_a", "{}"));
  EXPECT_FALSE(journal_.NoteAgentPending("job_A", 1));
}

TEST(FormatTest, PrintsEachEventTypeAsOneLine) {
  struct Case {
    std::string type;
    std::string payload;
    std::string want;
  };
  // Rows worth noting: a tool without detail keeps its trailing space while a status without
  // reason has none, "Text" is matched despite its capital, an unknown type prints its raw
  // payload, and a payload that is no object prints as if its text were empty.
  const Case cases[] = {
      {"pr", R"({"url":"https://gh/pr/1"})", "PR: https://gh/pr/1"},
      {"log", R"({"text":"building"})", "  building"},
      {"diff", R"({"files":3,"insertions":10,"deletions":2})", "  3 files +10 \u22122"},
      {"tool", R"({"name":"Bash","detail":"ls"})", "  \u00b7 Bash ls"},
      {"tool", R"({"name":"Read"})", "  \u00b7 Read "},
      {"user", R"({"text":"hello"})", "you  \u203a hello"},
      {"error", R"({"message":"boom"})", "error: boom"},
      {"status", R"({"status":"running"})", "\u2500\u2500 running"},
      {"status", R"({"status":"failed","reason":"timeout"})", "\u2500\u2500 failed timeout"},
      {"assistant", R"({"Text":"done"})", "agent\u203a done"},
      {"title", R"({"title": "x"})", R"({"title": "x"})"},
      {"log", R"(["not an object"])", "  "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Format(Event("job_a", 1, c.type, c.payload)), c.want) << c.type << " " << c.payload;
  }
}

}  // namespace
}  // namespace vorn::journal
