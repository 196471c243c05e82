/*
 * Drives the outbox through real temporary folders, mostly under a fake clock, and checks both
 * what it reports and which files lie on disk. A restart is played by opening a second Outbox on
 * the same folder, usually while the first is still alive; one case kills a real child process
 * instead. Small helpers build events and flatten the pending list to strings such as "job_b:1",
 * so that content and order are compared in one step.
 */
#include "internal/runner/outbox/outbox.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/fake_clock.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/testutil/testutil.h"

namespace vorn::outbox {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The text is pasted into the JSON unescaped, so it must hold nothing that needs escaping. The
// wrapping {"text":""} adds 11 bytes, which the payload size checks further down count on: 65536
// characters of text make 65547 bytes.
protocol::JobEvent Event(std::string job, int64_t seq, std::string text = "hi") {
  return protocol::JobEvent{std::move(job), seq, "log", base::RawJSON{R"({"text":")" + text + R"("})"}, {}};
}

// ASSERT macros need a function returning void, so a failed open is recorded with EXPECT and null
// is returned. The outbox keeps a reference to clock, which is why the tests declare the clock
// first.
std::unique_ptr<Outbox> MustOpen(const std::string& dir, const base::Clock& clock) {
  auto out = Outbox::Open(dir, clock);
  EXPECT_TRUE(out) << out.error().Message();
  return out ? std::move(*out) : nullptr;
}

std::vector<std::string> Seqs(const Outbox& out) {
  std::vector<std::string> got;
  for (const SharedEntry& e : out.Pending()) got.push_back(e->event.job_id + ":" + std::to_string(e->event.seq));
  return got;
}

// Access and modification time are both set. Anything finer than a microsecond is cut off, which
// matters where a test sits exactly on an age limit.
void SetMtime(const fs::path& p, base::Time t) {
  timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = t.unix_sec;
  tv[0].tv_usec = tv[1].tv_usec = t.nsec / 1000;
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

TEST(Outbox, KeepsStoredOrderAcrossRestartsAndClockSteps) {
  testutil::TempDir tmp;
  base::FakeClock clock;
  auto out = MustOpen(tmp.str(), clock);
  ASSERT_TRUE(out->Put(Event("job_b", 1)));
  ASSERT_TRUE(out->Put(Event("job_a", 1)));  // same nanosecond
  // From here the clock lies below the orders already given, so it can no longer supply the next
  // one. If the first Put got T, the second gets T+1 and this third one T+2.
  clock.SetNow(clock.Now().Add(-std::chrono::hours(1)));
  ASSERT_TRUE(out->Put(Event("job_b", 2)));  // clock set back
  EXPECT_THAT(Seqs(*out), ElementsAre("job_b:1", "job_a:1", "job_b:2"));
  const int64_t highest = out->Pending().back()->order;

  auto again = MustOpen(tmp.str(), clock);
  EXPECT_THAT(Seqs(*again), ElementsAre("job_b:1", "job_a:1", "job_b:2"));
  // The clock is still an hour behind, so highest + 1 can only come out if opening took the last
  // order from the files it loaded.
  ASSERT_TRUE(again->Put(Event("job_a", 2)));
  const Entry last = *again->Pending().back();
  EXPECT_EQ(last.order, highest + 1);
  EXPECT_EQ(last.name, fmt::format("{:020d}.json", highest + 1));

  // The file holds the event as given, compact, "at" left out when zero.
  const fs::path file = tmp.path() / last.name;
  EXPECT_EQ(testutil::ReadFile(file), R"({"job_id":"job_a","seq":2,"type":"log","payload":{"text":"hi"}})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner reads and writes,
  // nobody else does either.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Outbox, OpenDropsBrokenFilesAndIgnoresTemporaryOnes) {
  testutil::TempDir tmp;
  base::FakeClock clock;
  tmp.Write("00000000000000000001.json", base::ToJSON(Event("job_a", 1)).value());
  // Two kinds of damage: this file ends in the middle of its object, while the next is well-formed
  // JSON whose seq has the wrong type. Opening must delete both.
  tmp.Write("00000000000000000002.json", "{\"job_id\":");
  tmp.Write("00000000000000000003.json", R"({"job_id":"job_a","seq":"three"})");
  // The content is a valid event, so only the temporary name keeps it from being loaded; a write
  // that never reached its rename does not count as stored.
  tmp.Write(".00000000000000000004.json.tmp", base::ToJSON(Event("job_a", 4)).value());
  // Not names the outbox writes: neither loaded nor deleted.
  for (const char* name : {"-0000000000000000005.json", "-5.json", "6.json", "+0000000000000000007.json"}) {
    // The content is valid here too, which leaves the sign or the missing padding in the name as
    // the only reason to pass these files over.
    tmp.Write(name, base::ToJSON(Event("job_a", 5)).value());
  }
  auto out = MustOpen(tmp.str(), clock);
  EXPECT_THAT(Seqs(*out), ElementsAre("job_a:1"));
  EXPECT_TRUE(fs::exists(tmp.path() / "-5.json"));
  EXPECT_FALSE(fs::exists(tmp.path() / "00000000000000000002.json"));
  EXPECT_FALSE(fs::exists(tmp.path() / "00000000000000000003.json"));
  EXPECT_TRUE(fs::exists(tmp.path() / ".00000000000000000004.json.tmp"));
}

TEST(Outbox, SettlingRemovesOrMovesTheFile) {
  testutil::TempDir tmp;
  base::FakeClock clock;
  auto out = MustOpen(tmp.str(), clock);
  for (int64_t seq : {1, 2, 3}) ASSERT_TRUE(out->Put(Event("job_a", seq)));
  // These shared entries keep the names usable for the file checks after the outbox has forgotten
  // them.
  auto pending = out->Pending();

  ASSERT_TRUE(out->Done(*pending[0]));
  EXPECT_FALSE(fs::exists(tmp.path() / pending[0]->name));
  EXPECT_TRUE(out->Done(*pending[0]));  // a second time changes nothing

  fs::remove(tmp.path() / pending[1]->name);  // gone behind the outbox's back
  EXPECT_TRUE(out->Done(*pending[1]));

  // Read before the move, so that the dead letter can be compared byte for byte with the stored
  // file.
  const std::string bytes = testutil::ReadFile(tmp.path() / pending[2]->name);
  ASSERT_TRUE(out->DeadLetter(*pending[2]));
  EXPECT_EQ(testutil::ReadFile(tmp.path() / "dead" / pending[2]->name), bytes);
  EXPECT_FALSE(fs::exists(tmp.path() / pending[2]->name));
  EXPECT_TRUE(out->Pending().empty());
  EXPECT_EQ(out->MaxPendingSeq("job_a"), 0);
}

// Two pending events may carry the same number, so the index has to count them. Settling the first
// 7 leaves a count of one and the maximum at 7; settling the second lets it fall to 3.
TEST(Outbox, MaxPendingSeqCountsDuplicates) {
  testutil::TempDir tmp;
  base::FakeClock clock;
  auto out = MustOpen(tmp.str(), clock);
  ASSERT_TRUE(out->Put(Event("job_a", 7)));
  ASSERT_TRUE(out->Put(Event("job_a", 7)));
  ASSERT_TRUE(out->Put(Event("job_a", 3)));
  ASSERT_TRUE(out->Put(Event("job_b", 9)));
  auto pending = out->Pending();
  EXPECT_EQ(out->MaxPendingSeq("job_a"), 7);
  EXPECT_EQ(out->MaxPendingSeq("job_c"), 0);
  ASSERT_TRUE(out->Done(*pending[0]));
  EXPECT_EQ(out->MaxPendingSeq("job_a"), 7);
  ASSERT_TRUE(out->DeadLetter(*pending[1]));
  EXPECT_EQ(out->MaxPendingSeq("job_a"), 3);
  // A fresh outbox has to rebuild the index from the files alone.
  EXPECT_EQ(MustOpen(tmp.str(), clock)->MaxPendingSeq("job_b"), 9);
}

TEST(Outbox, PendingHandsOutTheStoredEntriesThemselves) {
  testutil::TempDir tmp;
  base::FakeClock clock;
  auto out = MustOpen(tmp.str(), clock);
  const std::string big(512 * 1024, 'x');
  for (int64_t seq : {1, 2, 3}) ASSERT_TRUE(out->Put(Event("job_a", seq, big)));
  const auto all = out->Pending();
  const auto first = out->Pending(2);
  ASSERT_EQ(all.size(), 3u);
  ASSERT_EQ(first.size(), 2u);
  // A limit above the backlog gives the whole backlog, and a limit of zero gives nothing.
  EXPECT_EQ(out->Pending(10).size(), 3u);
  EXPECT_TRUE(out->Pending(0).empty());
  for (size_t i = 0; i < first.size(); ++i) {
    // The same entry, payload and all: nothing was copied.
    EXPECT_EQ(first[i].get(), all[i].get());
    EXPECT_EQ(first[i]->event.payload.bytes.data(), all[i]->event.payload.bytes.data());
  }
  ASSERT_TRUE(out->Done(*all[0]));
  EXPECT_EQ(out->Pending(1)[0].get(), all[1].get());
  // Entries handed out stay whole after the outbox forgot them.
  EXPECT_EQ(all[0]->event.payload.bytes.size(), big.size() + 11);
}

// Three Puts leave a single wake-up behind, so a receiver has to read the whole backlog per
// wake-up, not one entry. Looking at Ready does not use the wake-up up; TryReceive does.
TEST(Outbox, PutsBeforeTheReceiverLooksWakeItOnce) {
  testutil::TempDir tmp;
  base::FakeClock clock;
  auto out = MustOpen(tmp.str(), clock);
  EXPECT_FALSE(out->Wake().Ready().Closed());
  for (int64_t seq : {1, 2, 3}) ASSERT_TRUE(out->Put(Event("job_a", seq)));
  EXPECT_TRUE(out->Wake().Ready().Closed());
  EXPECT_TRUE(out->Wake().TryReceive());
  EXPECT_FALSE(out->Wake().TryReceive());
  EXPECT_FALSE(out->Wake().Ready().Closed());
}

TEST(Outbox, DeadLettersArePrunedAfterFourteenDays) {
  testutil::TempDir tmp;
  base::FakeClock clock;
  const base::Time now = clock.Now();
  const auto days14 = std::chrono::hours(24 * 14);
  tmp.Write("dead/00000000000000000001.json", "{}");
  SetMtime(tmp.path() / "dead/00000000000000000001.json", now.Add(-days14 - std::chrono::seconds(1)));
  tmp.Write("dead/00000000000000000002.json", "{}");
  // Exactly 14 days old is not yet more than 14 days, so this file must survive the pruning at
  // open.
  SetMtime(tmp.path() / "dead/00000000000000000002.json", now.Add(-days14));
  // At 28 days this is well past the limit, but it is a folder, and pruning removes files only.
  fs::create_directories(tmp.path() / "dead" / "keep");
  SetMtime(tmp.path() / "dead" / "keep", now.Add(-days14 * 2));

  auto out = MustOpen(tmp.str(), clock);  // Open prunes once
  EXPECT_FALSE(fs::exists(tmp.path() / "dead/00000000000000000001.json"));
  EXPECT_TRUE(fs::exists(tmp.path() / "dead/00000000000000000002.json"));
  EXPECT_TRUE(fs::exists(tmp.path() / "dead/keep"));

  // The daily loop: nothing happens before a day has passed.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread loop([&, ctx = ctx] { EXPECT_TRUE(out->KeepDeadPruned(ctx)); });
  // The loop must be asleep before the clock moves. If the clock advanced first, the loop would
  // start its 24 hours from the later time and never wake.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(clock.Sleeps().back(), std::chrono::hours(24));
  // The second dead letter is now 15 days old, so this round must remove it.
  clock.Advance(std::chrono::hours(24));
  ASSERT_TRUE(clock.WaitForSleepers(1));  // back asleep: the pruning ran
  EXPECT_FALSE(fs::exists(tmp.path() / "dead/00000000000000000002.json"));
  EXPECT_TRUE(fs::exists(tmp.path() / "dead/keep"));
  // The loop ends only with its context, so joining before the cancel would hang.
  cancel();
  loop.join();

  // Only the folder is left by now; passing over it counts neither as a removal nor as a failure.
  auto result = out->PruneDead(now);
  EXPECT_EQ(result.removed, 0);
  EXPECT_TRUE(result.status);
}

// Orders must rise strictly over all writers, and within each job the events must keep the
// sequence in which its one writer stored them.
TEST(Outbox, ConcurrentPutsKeepEachWritersOrder) {
  testutil::TempDir tmp;
  auto out = MustOpen(tmp.str(), base::SystemClock());
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int64_t seq = 1; seq <= 50; ++seq) {
        ASSERT_TRUE(out->Put(Event("job_" + std::to_string(w), seq)));
      }
    });
  }
  for (auto& t : writers) t.join();
  auto pending = out->Pending();
  ASSERT_EQ(pending.size(), 200u);
  std::map<std::string, int64_t> last_seq;
  for (size_t i = 0; i < pending.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(pending[i - 1]->order, pending[i]->order);
    }
    // A job's counter starts at 0 on first use, so its events must read 1, 2, 3 and so on without
    // a gap or a swap.
    EXPECT_EQ(pending[i]->event.seq, ++last_seq[pending[i]->event.job_id]);
  }
  EXPECT_EQ(out->MaxPendingSeq("job_3"), 50);
  EXPECT_EQ(MustOpen(tmp.str(), base::SystemClock())->Pending().size(), 200u);
}

// Run as a child process by KillDuringPutLeavesNoHalfFile: stores events
// without end, printing a line after each.
TEST(OutboxChildProcess, PutForever) {
  const char* dir = std::getenv("VORN_TEST_OUTBOX_CHILD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "only runs as a child process";
  auto out = Outbox::Open(dir);
  if (!out) std::abort();
  for (int64_t seq = 1;; ++seq) {
    // Aborting ends the output, so the parent's wait for enough lines fails instead of passing on
    // a broken child.
    if (!(*out)->Put(Event("job_a", seq, std::string(64 * 1024, 'x')))) std::abort();
    // std::endl flushes each line; left in the buffer, it would reach the parent late and the
    // count would lag behind the files.
    std::cout << "stored " << seq << std::endl;
  }
}

// Each round starts a new child on the same folder and kills it after 10, 20 or 30 reported
// stores, most likely in the middle of another. Every file under a final name must then parse and
// have its full payload.
TEST(Outbox, KillDuringPutLeavesNoHalfFile) {
  testutil::TempDir tmp;
  for (int round = 1; round <= 3; ++round) {
    std::atomic<int> stored = 0;
    base::Event enough;
    base::ProcessSpec spec;
    // The child is this same test binary, narrowed to the one endless case.
    spec.argv = {*base::ExecutablePath(), "--gtest_filter=OutboxChildProcess.PutForever"};
    spec.env = base::MergeEnv(base::CurrentEnviron(), {"VORN_TEST_OUTBOX_CHILD_DIR=" + tmp.str()});
    // Without a grace period the child gets no time to finish a write in progress.
    spec.kill_grace = base::Duration::zero();
    spec.on_stdout_line = [&](std::string_view line) {
      if (line.starts_with("stored ") && ++stored == 10 * round) enough.Close();
    };
    auto child = base::Process::Start(spec);
    ASSERT_TRUE(child) << child.error().Message();
    ASSERT_TRUE(enough.WaitFor(testutil::kDrivenWait));
    ASSERT_TRUE((*child)->Kill());
    (*child)->Wait(base::Background());

    size_t whole = 0;
    for (const auto& de : fs::directory_iterator(tmp.path())) {
      const std::string name = de.path().filename().string();
      // Temporary files may well be cut short, so only final names are held to the rule.
      if (!name.ends_with(".json")) continue;
      auto event = base::FromJSON<protocol::JobEvent>(testutil::ReadFile(de.path()));
      ASSERT_TRUE(event) << name;
      EXPECT_EQ(event->payload.bytes.size(), 64u * 1024 + 11) << name;
      ++whole;
    }
    auto out = Outbox::Open(tmp.str());
    ASSERT_TRUE(out);
    // Equal counts show that opening loaded every whole file and dropped none.
    EXPECT_EQ((*out)->Pending().size(), whole);
  }
}

}  // namespace
}  // namespace vorn::outbox

namespace vorn::outbox {
namespace {

TEST(Outbox, RemembersTheLastNumberStoredPerJobAcrossSettlesAndRestarts) {
  testutil::TempDir tmp;
  base::FakeClock clock;
  auto out = MustOpen(tmp.str(), clock);
  EXPECT_FALSE(out->KnowsLastSeqs());
  for (int64_t seq = 1; seq <= 3; ++seq) ASSERT_TRUE(out->Put(Event("job_a", seq)));
  ASSERT_TRUE(out->Put(Event("job_b", 7)));
  // Pending returns its own list, so Done can shrink the outbox's list while this loop runs.
  for (const SharedEntry& e : out->Pending()) ASSERT_TRUE(out->Done(*e));
  EXPECT_EQ(out->MaxPendingSeq("job_a"), 0);
  EXPECT_EQ(out->LastSeq("job_a"), 3);
  out->NoteLastSeq("job_c", 4);
  out->NoteLastSeq("job_c", 2);  // never lowered
  ASSERT_TRUE(out->SaveLastSeqs());
  // The saved record still says 3 for job_a, while a pending file says 4; the next open has to
  // take the higher.
  ASSERT_TRUE(out->Put(Event("job_a", 4)));  // pending, not yet saved

  auto again = MustOpen(tmp.str(), clock);
  EXPECT_TRUE(again->KnowsLastSeqs());
  EXPECT_EQ(again->LastSeq("job_a"), 4);  // the pending event counts too
  // No file of job_b is left, so its 7 can come only from the saved record.
  EXPECT_EQ(again->LastSeq("job_b"), 7);
  EXPECT_EQ(again->LastSeq("job_c"), 4);
  EXPECT_EQ(again->LastSeq("job_d"), 0);
  // The record is not an event: nothing of it is pending.
  EXPECT_THAT(Seqs(*again), ElementsAre("job_a:4"));
}

TEST(Outbox, NumbersThatCouldNotBeSavedAreSavedNextTime) {
  testutil::TempDir tmp;
  base::FakeClock clock;
  auto out = MustOpen(tmp.str() + "/outbox", clock);
  ASSERT_TRUE(out->Put(Event("job_a", 5)));
  fs::remove(tmp.path() / "outbox/last");
  tmp.Write("outbox/last", "");  // a file where the folder goes
  // The failed save must leave job_a marked as unsaved, or the save below would have nothing to
  // write.
  EXPECT_FALSE(out->SaveLastSeqs());
  fs::remove(tmp.path() / "outbox/last");
  ASSERT_TRUE(out->SaveLastSeqs());
  EXPECT_EQ(MustOpen(tmp.str() + "/outbox", clock)->LastSeq("job_a"), 5);
}

}  // namespace
}  // namespace vorn::outbox
