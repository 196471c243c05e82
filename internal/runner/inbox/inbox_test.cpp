/*
 * Runs the inbox against real temporary folders and checks both its answers and the files it
 * leaves. Most cases drive Accept and Done, then open a second inbox on the same folder to see
 * what survives a restart; others write the files by hand first, to give Open states that normal
 * calls would not leave. The pure helpers are tested without a disk. The last two tests belong
 * together: one is an endless writer that runs only as a child process, and the other starts it,
 * kills it and inspects the folder.
 */
#include <algorithm>
#include "internal/runner/inbox/inbox.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/event.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/testutil/testutil.h"

namespace vorn::inbox {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The base time for the tests, passed in explicitly so that results do not depend on the real
// clock.
const base::Time kT0 = base::Time::FromUnixNano(1'700'000'000'000'000'000);

protocol::JobCommandFrame Frame(std::string job, std::string id) {
  protocol::JobCommandFrame f;
  f.job.id = std::move(job);
  f.command.kind = "message";
  // Built before id is moved away below. The text depends only on the id, so two frames made from
  // the same arguments compare equal.
  f.command.text = "hello " + id;
  f.command_id = std::move(id);
  return f;
}

std::unique_ptr<Inbox> MustOpen(const std::string& dir, base::Time now = kT0) {
  auto in = Inbox::Open(dir, now);
  // The message is evaluated only when the check fails, so error() is not called on a good result.
  // EXPECT is used because ASSERT needs a function returning void.
  EXPECT_TRUE(in) << in.error().Message();
  return in ? std::move(*in) : nullptr;
}

// Keeps the order Pending gives, so ElementsAre on the result checks the order as well as the ids.
std::vector<std::string> PendingIDs(const Inbox& in) {
  std::vector<std::string> ids;
  for (const Entry& e : in.Pending()) ids.push_back(e.frame.command_id);
  return ids;
}

std::vector<std::string> Files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& de : fs::directory_iterator(dir)) names.push_back(de.path().filename().string());
  // Directory iteration has no set order; sorting makes the lists comparable.
  std::ranges::sort(names);
  return names;
}

// Sets access and modification time alike. It must run after the file is written, since a write
// would set the time anew. utimes takes microseconds, so nsec is divided by 1000.
void SetMtime(const fs::path& p, base::Time t) {
  timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = t.unix_sec;
  tv[0].tv_usec = tv[1].tv_usec = t.nsec / 1000;
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

TEST(Inbox, DecisionsSurviveReopening) {
  testutil::TempDir tmp;
  auto in = MustOpen(tmp.str());
  auto d = in->Accept(Frame("job_a", "c1"), kT0);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, Decision::kNew);
  EXPECT_EQ(*in->Accept(Frame("job_a", "c1"), kT0), Decision::kDuplicatePending);
  ASSERT_TRUE(in->Accept(Frame("job_a", "c2"), kT0));
  ASSERT_TRUE(in->Done("job_a", "c1"));
  EXPECT_EQ(*in->Accept(Frame("job_a", "c1"), kT0), Decision::kDuplicateDone);

  // This inbox shares no memory with the first one, so its answers come from the files alone.
  auto again = MustOpen(tmp.str());
  EXPECT_EQ(*again->Accept(Frame("job_a", "c1"), kT0), Decision::kDuplicateDone);
  EXPECT_EQ(*again->Accept(Frame("job_a", "c2"), kT0), Decision::kDuplicatePending);
  ASSERT_THAT(PendingIDs(*again), ElementsAre("c2"));
  const Entry e = again->Pending()[0];
  EXPECT_EQ(e.frame, Frame("job_a", "c2"));
  EXPECT_TRUE(e.received_at.Equal(kT0));

  // The stored file: compact {"frame", "received_at"}, mode 0600 in a 0700 folder.
  const fs::path file = tmp.path() / "job_a" / e.name;
  // The exact text also shows that name and order are not stored in the file.
  EXPECT_EQ(testutil::ReadFile(file), R"({"frame":)" + base::ToJSON(Frame("job_a", "c2")).value() +
                                          R"(,"received_at":"2023-11-14T22:13:20Z"})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp.path() / "job_a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(testutil::ReadFile(tmp.path() / "job_a" / "done.json"), R"(["c1"])");
}

TEST(Inbox, RefusesBadIDsAndWritesNothing) {
  testutil::TempDir tmp;
  auto in = MustOpen(tmp.str());
  // One character over the limit of 64 after the prefix; the last line of this test shows that
  // exactly 64 is accepted.
  const std::string long_id = "job_" + std::string(65, 'a');
  struct Case {
    std::string job, id, message;
  } cases[] = {
      {"job_A", "c1", R"(inbox: bad command "c1" for job "job_A")"},
      {long_id, "c1", R"(inbox: bad command "c1" for job ")" + long_id + "\""},
      {"job_a", "", R"(inbox: bad command "" for job "job_a")"},
      {"job_../x", "c1", R"(inbox: bad command "c1" for job "job_../x")"},
  };
  for (const Case& c : cases) {
    auto d = in->Accept(Frame(c.job, c.id), kT0);
    ASSERT_FALSE(d) << c.job;
    EXPECT_EQ(d.error().Message(), c.message);
  }
  // Not even a job folder may appear, so the ids have to be checked before anything is created.
  EXPECT_THAT(Files(tmp.path()), IsEmpty());
  EXPECT_TRUE(in->Accept(Frame("job_" + std::string(64, 'z'), "c1"), kT0));
}

TEST(Inbox, DoneOfUnknownThingsChangesNothing) {
  testutil::TempDir tmp;
  auto in = MustOpen(tmp.str());
  ASSERT_TRUE(in->Accept(Frame("job_a", "c1"), kT0));
  ASSERT_TRUE(in->Done("job_a", "c1"));
  const auto before = Files(tmp.path() / "job_a");
  // An unknown job, an id never accepted and an id already done all report success, so a caller
  // may repeat Done freely.
  EXPECT_TRUE(in->Done("job_b", "c1"));
  EXPECT_TRUE(in->Done("job_a", "never"));
  EXPECT_TRUE(in->Done("job_a", "c1"));
  EXPECT_EQ(Files(tmp.path() / "job_a"), before);
  EXPECT_EQ(testutil::ReadFile(tmp.path() / "job_a" / "done.json"), R"(["c1"])");
  EXPECT_FALSE(fs::exists(tmp.path() / "job_b"));
}

TEST(Inbox, DoneKeepsTheNewest500IDs) {
  testutil::TempDir tmp;
  auto in = MustOpen(tmp.str());
  // A few Done calls through the inbox, then the state 500 calls leave
  // (written directly: each call costs two flushes to stable storage), then
  // the 501st call.
  for (int i = 0; i < 3; ++i) {
    const std::string id = "c" + std::to_string(i);
    ASSERT_TRUE(in->Accept(Frame("job_a", id), kT0));
    ASSERT_TRUE(in->Done("job_a", id));
  }
  EXPECT_EQ(testutil::ReadFile(tmp.path() / "job_a" / "done.json"), R"(["c0","c1","c2"])");
  std::vector<std::string> five_hundred;
  for (int i = 0; i < 500; ++i) five_hundred.push_back("c" + std::to_string(i));
  // Replaces the file behind the open inbox, which still remembers only c0 to c2. The reopening
  // below is what loads the 500 ids.
  tmp.Write("job_a/done.json", base::ToJSON(five_hundred).value());
  in = MustOpen(tmp.str());
  ASSERT_TRUE(in->Accept(Frame("job_a", "c500"), kT0));
  ASSERT_TRUE(in->Done("job_a", "c500"));
  auto done = base::FromJSON<std::vector<std::string>>(testutil::ReadFile(tmp.path() / "job_a" / "done.json"));
  ASSERT_TRUE(done);
  ASSERT_EQ(done->size(), 500u);
  // c500 makes 501 ids, one over the limit, so c0 is dropped from the front.
  EXPECT_EQ(done->front(), "c1");
  EXPECT_EQ(done->back(), "c500");
  // A forgotten id is taken as new again: duplicates are recognised only among the ids still in
  // the list.
  EXPECT_EQ(*in->Accept(Frame("job_a", "c0"), kT0), Decision::kNew);
  EXPECT_EQ(*MustOpen(tmp.str())->Accept(Frame("job_a", "c1"), kT0), Decision::kDuplicateDone);
}

TEST(Inbox, OrdersRiseStrictlyWhateverTheClock) {
  testutil::TempDir tmp;
  auto in = MustOpen(tmp.str());
  const base::Time later = kT0.Add(std::chrono::hours(1));
  ASSERT_TRUE(in->Accept(Frame("job_b", "b1"), later));
  ASSERT_TRUE(in->Accept(Frame("job_a", "a1"), later));                       // same nanosecond
  ASSERT_TRUE(in->Accept(Frame("job_b", "b2"), kT0));                         // clock set back
  // The orders are later, later + 1 and later + 2, so b2 comes last although its clock reading is
  // an hour earlier. The two jobs interleave, which shows that the order is shared by the whole
  // inbox.
  EXPECT_THAT(PendingIDs(*in), ElementsAre("b1", "a1", "b2"));
  const int64_t highest = in->Pending().back().order;
  EXPECT_EQ(highest, later.UnixNano() + 2);

  // Reopened with a clock reading earlier still: the next order goes above.
  auto again = MustOpen(tmp.str(), kT0);
  ASSERT_TRUE(again->Accept(Frame("job_a", "a2"), kT0));
  auto pending = again->Pending();
  ASSERT_EQ(pending.size(), 4u);
  EXPECT_EQ(pending.back().frame.command_id, "a2");
  // Open was given a clock reading below the stored orders, so the number can only come from the
  // highest order found on disk.
  EXPECT_EQ(pending.back().order, highest + 1);
  EXPECT_EQ(pending.back().name, fmt::format("{:020d}.json", highest + 1));
}

TEST(Inbox, OpenCleansJobFolders) {
  testutil::TempDir tmp;
  const fs::path job = tmp.path() / "job_a";
  // An Entry made without name and order serialises just like a stored one, since those two are
  // not written.
  const std::string good = base::ToJSON(Entry{Frame("job_a", "c2"), kT0}).value();
  tmp.Write("job_a/00000000000000000001.json", base::ToJSON(Entry{Frame("job_a", "c1"), kT0}).value());  // already done
  tmp.Write("job_a/00000000000000000002.json", good);
  tmp.Write("job_a/00000000000000000003.json", "{not json");
  tmp.Write("job_a/00000000000000000004.json", base::ToJSON(Entry{Frame("job_a", ""), kT0}).value());  // no id
  tmp.Write("job_a/.00000000000000000005.json.tmp", good);                               // left by a crash
  tmp.Write("job_a/notes.json", good);
  tmp.Write("job_a/6.json", good);  // not names the inbox writes
  // Twenty characters long like a real name, but the sign is not a digit, so it does not count as
  // an entry.
  tmp.Write("job_a/-0000000000000000007.json", base::ToJSON(Entry{Frame("job_a", "c7"), kT0}).value());
  tmp.Write("job_a/done.json", R"(["c1"])");
  tmp.Write("stray.txt", "x");
  // The capital letter makes this an invalid job id, so the folder is not loaded although its
  // entry is well formed.
  tmp.Write("Job_b/00000000000000000001.json", good);

  auto in = MustOpen(tmp.str());
  EXPECT_THAT(PendingIDs(*in), ElementsAre("c2"));
  // Files 1, 3 and 4 are gone: done, malformed and without an id. Names that are not entry names
  // are neither loaded nor deleted.
  EXPECT_THAT(Files(job), ElementsAre("-0000000000000000007.json", ".00000000000000000005.json.tmp",
                                      "00000000000000000002.json", "6.json", "done.json", "notes.json"));
  EXPECT_TRUE(fs::exists(tmp.path() / "stray.txt"));
  EXPECT_TRUE(fs::exists(tmp.path() / "Job_b" / "00000000000000000001.json"));
}

TEST(Inbox, MalformedDoneListMeansNothingIsDone) {
  testutil::TempDir tmp;
  tmp.Write("job_a/00000000000000000001.json", base::ToJSON(Entry{Frame("job_a", "c1"), kT0}).value());
  // Valid JSON but an object, not an array of strings. It reads as an empty list, so c1 stays
  // pending instead of being dropped.
  tmp.Write("job_a/done.json", R"({"c1":true})");
  auto in = MustOpen(tmp.str());
  EXPECT_THAT(PendingIDs(*in), ElementsAre("c1"));
}

TEST(Inbox, IdleJobFoldersExpireAfterSevenDays) {
  testutil::TempDir tmp;
  const base::Time now = kT0.Add(std::chrono::hours(24 * 30));
  const auto week = std::chrono::hours(24 * 7);
  tmp.Write("job_old/done.json", R"(["c1"])");
  // One second past the limit, so this folder goes.
  SetMtime(tmp.path() / "job_old" / "done.json", now.Add(-week - std::chrono::seconds(1)));
  tmp.Write("job_edge/done.json", R"(["c1"])");
  // Exactly seven days old. The comparison is strict, so this folder stays.
  SetMtime(tmp.path() / "job_edge" / "done.json", now.Add(-week));
  tmp.Write("job_busy/done.json", R"(["c1"])");
  tmp.Write("job_busy/00000000000000000001.json", base::ToJSON(Entry{Frame("job_busy", "c2"), kT0}).value());
  // Twice the limit, but the pending c2 keeps the folder.
  SetMtime(tmp.path() / "job_busy" / "done.json", now.Add(-week * 2));
  // Without a done.json there is no time to measure from, so an empty folder is kept.
  fs::create_directories(tmp.path() / "job_empty");

  auto in = MustOpen(tmp.str(), now);
  EXPECT_FALSE(fs::exists(tmp.path() / "job_old"));
  EXPECT_TRUE(fs::exists(tmp.path() / "job_edge"));
  EXPECT_TRUE(fs::exists(tmp.path() / "job_busy"));
  EXPECT_TRUE(fs::exists(tmp.path() / "job_empty"));
  // The done ids went with the folder, so an old command sent again is new, while job_edge still
  // knows its own.
  EXPECT_EQ(*in->Accept(Frame("job_old", "c1"), now), Decision::kNew);
  EXPECT_EQ(*in->Accept(Frame("job_edge", "c1"), now), Decision::kDuplicateDone);
}

TEST(Inbox, OpenFailsWhenADoneListCannotBeRead) {
  // A folder in the done list's place cannot be read by anyone, root
  // included (a file without read rights can).
  testutil::TempDir tmp;
  tmp.Write("job_a/00000000000000000001.json", base::ToJSON(Entry{Frame("job_a", "c1"), kT0}).value());
  fs::create_directories(tmp.path() / "job_a" / "done.json");
  // The read fails with something other than a missing file, which Open must not take for an empty
  // list.
  EXPECT_FALSE(Inbox::Open(tmp.str(), kT0));
  // The done list is read before the entries, so the failure comes before any entry could be
  // deleted.
  EXPECT_TRUE(fs::exists(tmp.path() / "job_a" / "00000000000000000001.json"));
}

TEST(InboxPure, RememberAndReplay) {
  const std::vector<std::string> done = {"a", "b", "c"};
  // An id already in the list stays in its place; it does not move to the newest end.
  EXPECT_THAT(Remember(done, "b", 3), ElementsAre("a", "b", "c"));
  EXPECT_THAT(Remember(done, "d", 3), ElementsAre("b", "c", "d"));
  EXPECT_THAT(Remember(done, "d", 5), ElementsAre("a", "b", "c", "d"));
  EXPECT_EQ(Classify(std::vector<std::string>{"x"}, done, "a"), Decision::kDuplicateDone);
  EXPECT_EQ(Classify(std::vector<std::string>{"x"}, done, "x"), Decision::kDuplicatePending);
  EXPECT_EQ(String(Decision::kDuplicatePending), "duplicate-pending");

  std::vector<Entry> entries = {{Frame("job_a", "a"), kT0}, {Frame("job_a", "z"), kT0}};
  // Passes a copy, so entries itself is left untouched.
  Replayed r = Replay(entries, done);
  ASSERT_EQ(r.pending.size(), 1u);
  EXPECT_EQ(r.pending[0].frame.command_id, "z");
  ASSERT_EQ(r.done.size(), 1u);
}

// Run as a child process by KillDuringAcceptLeavesNoHalfFile: accepts
// commands without end, printing each id once it is stored.
TEST(InboxChildProcess, AcceptForever) {
  const char* dir = std::getenv("VORN_TEST_INBOX_CHILD_DIR");
  // In a normal run the variable is not set and the test is skipped; otherwise the loop below
  // would never end.
  if (dir == nullptr) GTEST_SKIP() << "only runs as a child process";
  auto in = Inbox::Open(dir, base::Now());
  if (!in) std::abort();
  for (int i = 0;; ++i) {
    // Spreads the commands over three jobs. Even numbers are also marked done, so c0, c4 and c2
    // give job_0, job_1 and job_2 their first done.json, and the odd ones stay pending.
    auto f = Frame("job_" + std::to_string(i % 3), "c" + std::to_string(i));
    f.command.text.assign(4096, 'x');  // a write long enough to be cut in the middle
    if (!(*in)->Accept(f, base::Now())) std::abort();
    if (i % 2 == 0 && !(*in)->Done(f.job.id, f.command_id)) std::abort();
    // endl flushes each line, so the parent hears of a command right after it is stored and not
    // when a buffer fills.
    std::cout << f.command_id << std::endl;
  }
}

TEST(Inbox, KillDuringAcceptLeavesNoHalfFile) {
  testutil::TempDir tmp;
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> stored = 0;
    base::Event enough;
    base::ProcessSpec spec;
    spec.argv = {*base::ExecutablePath(), "--gtest_filter=InboxChildProcess.AcceptForever"};
    spec.env = base::MergeEnv(base::CurrentEnviron(), {"VORN_TEST_INBOX_CHILD_DIR=" + tmp.str()});
    spec.kill_grace = base::Duration::zero();
    spec.on_stdout_line = [&](std::string_view line) {
      // Counts only id lines, which begin with c. Each round's child starts again at c0 and first
      // repeats ids already stored, so the target rises from 20 to 40 to 60 to reach new writes
      // every time. Comparing with == closes the event just once.
      if (line.starts_with("c") && ++stored == 20 * (round + 1)) enough.Close();
    };
    auto child = base::Process::Start(spec);
    ASSERT_TRUE(child) << child.error().Message();
    ASSERT_TRUE(enough.WaitFor(testutil::kDrivenWait));
    // The child is still looping, so the kill can land at any step of a write, a rename or a
    // delete.
    ASSERT_TRUE((*child)->Kill());
    (*child)->Wait(base::Background());

    // Every entry file on disk is whole; Open keeps all of them but those
    // already in done.json (a kill between writing done.json and removing
    // the entry leaves such a file, which counts as done).
    size_t files = 0;
    for (const auto& job : fs::directory_iterator(tmp.path())) {
      auto done = base::FromJSON<std::vector<std::string>>(testutil::ReadFile(job.path() / "done.json"));
      EXPECT_TRUE(done) << job.path();
      for (const auto& de : fs::directory_iterator(job.path())) {
        std::string name = de.path().filename().string();
        // Temporary files may be cut short, but Open ignores their names, so they are left out of
        // the count.
        if (name.starts_with(".") || name == "done.json") continue;
        auto entry = base::FromJSON<Entry>(testutil::ReadFile(de.path()));
        ASSERT_TRUE(entry) << name;
        EXPECT_EQ(entry->frame.command.text.size(), 4096u) << name;
        // Applies the same rule as Replay: an entry counts as pending only if done.json does not
        // list its id.
        if (!done || std::ranges::find(*done, entry->frame.command_id) == done->end()) ++files;
      }
    }
    auto in = MustOpen(tmp.str(), base::Now());
    // Equal counts mean that Open neither lost a stored command nor brought back a finished one.
    EXPECT_EQ(in->Pending().size(), files);
  }
}

}  // namespace
}  // namespace vorn::inbox
