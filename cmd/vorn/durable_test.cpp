#include "cmd/vorn/durable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "internal/testutil/testutil.h"

namespace vorn::cmd {
namespace {

const base::Time kT0 = base::Time::FromUnixNano(1'700'000'000'000'000'000);

protocol::JobEvent Event(int64_t seq) {
  return protocol::JobEvent{.job_id = "job_a",
                            .seq = seq,
                            .type = std::string("log"),
                            .payload = {R"({"text":"line )" + std::to_string(seq) + R"("})"}};
}

protocol::JobCommandFrame Frame(std::string job, std::string id) {
  protocol::JobCommandFrame f;
  f.job.id = std::move(job);
  f.command.kind = "message";
  f.command_id = std::move(id);
  return f;
}

// Log records, one string each.
struct Logs {
  base::Logger logger() {
    return base::Logger(base::LogFormat::kText, base::LogLevel::kInfo,
                        [this](std::string_view r) { records.emplace_back(r); });
  }
  int Count(std::string_view text) const {
    int n = 0;
    for (const auto& r : records) n += r.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> records;
};

// Replaces a folder by a plain file, so nothing can be written inside it.
void Block(const std::string& dir) {
  std::filesystem::remove_all(dir);
  FILE* f = std::fopen(dir.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
}

std::vector<int64_t> Seqs(const std::vector<protocol::JobEvent>& events) {
  std::vector<int64_t> out;
  for (const auto& e : events) out.push_back(e.seq);
  return out;
}

class Sink : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = outbox::Outbox::Open(tmp_.str() + "/outbox");
    ASSERT_TRUE(opened);
    outbox_ = std::move(*opened);
  }
  std::vector<int64_t> Stored() const {
    std::vector<int64_t> out;
    for (const auto& e : outbox_->Pending()) out.push_back(e->event.seq);
    return out;
  }

  testutil::TempDir tmp_;
  std::unique_ptr<outbox::Outbox> outbox_;
  journal::Journal journal_{tmp_.str() + "/jobs"};
  Logs logs_;
};

TEST_F(Sink, StoresEveryEventInTheOutboxAndTheJournalInOrder) {
  EventSink sink = executor::DurableSink(heldwrites::HeldWrites::Of(*outbox_, journal_, logs_.logger()));
  for (int64_t seq = 1; seq <= 3; ++seq) sink(Event(seq));
  EXPECT_EQ(Stored(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(outbox_->MaxPendingSeq("job_a"), 3);
  auto events = journal_.Events("job_a");
  ASSERT_TRUE(events);
  EXPECT_EQ(*events, (std::vector<protocol::JobEvent>{Event(1), Event(2), Event(3)}));
  EXPECT_TRUE(logs_.records.empty());
}

TEST_F(Sink, WhatOneStoreRefusesIsWrittenThereInOrderOnceItCanBe) {
  for (const std::string blocked : {"outbox", "jobs"}) {
    SCOPED_TRACE(blocked);
    journal_ = journal::Journal{tmp_.str() + "/jobs-" + blocked};
    const std::string dir = blocked == "outbox" ? tmp_.str() + "/outbox" : journal_.dir;
    auto held = heldwrites::HeldWrites::Of(*outbox_, journal_, logs_.logger());
    Block(dir);
    for (int64_t seq = 1; seq <= 3; ++seq) held->Write(Event(seq));
    // The other store took them at once.
    if (blocked == "outbox") {
      EXPECT_TRUE(Stored().empty());
      EXPECT_EQ(Seqs(journal_.Events("job_a").value()), (std::vector<int64_t>{1, 2, 3}));
    } else {
      EXPECT_EQ(Stored(), (std::vector<int64_t>{1, 2, 3}));
    }
    EXPECT_EQ(held->MaxHeldSeq("job_a"), 3);
    EXPECT_FALSE(held->Retry());

    std::filesystem::remove(dir);
    std::filesystem::create_directories(dir);
    held->Write(Event(4));  // goes behind the held ones
    EXPECT_TRUE(held->Retry());
    EXPECT_EQ(Stored(), (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(Seqs(journal_.Events("job_a").value()), (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(held->MaxHeldSeq("job_a"), 0);
    for (const auto& entry : outbox_->Pending()) ASSERT_TRUE(outbox_->Done(*entry));
  }
  EXPECT_EQ(logs_.Count("could not store event; it is kept until it can be written"), 2);
  EXPECT_EQ(logs_.Count("could not store event; it will be lost"), 0);
}

// A home folder without room, played through the writers: everything is
// refused while it is full.
class FullDisk : public Sink {
 protected:
  std::shared_ptr<heldwrites::HeldWrites> Held(size_t limit = heldwrites::kHeldLimit) {
    auto refuse = [this] { return base::Fail(base::ErrnoError(ENOSPC, "write", "home")); };
    heldwrites::HeldWrites::Writers w;
    w.put = [this, refuse](const protocol::JobEvent& e) { return full_ ? refuse() : outbox_->Put(e); };
    w.append = [this, refuse](const protocol::JobEvent& e) {
      return full_ && !journal_room_ ? refuse() : journal_.Append(e);
    };
    w.save = [this, refuse](const protocol::Job& j) { return full_ ? refuse() : journal_.SaveJob(j); };
    // The note of lost events finds room where the events did not, as a
    // short line can.
    w.note_lost = [this, refuse](const std::string& id, int64_t first, int64_t last) {
      return full_ && !note_room_ ? refuse() : journal_.NoteLost(id, {first, last});
    };
    // Written in place: a full disk does not refuse it.
    if (record_) {
      w.record = [this](const std::vector<journal::Unstored>& entries) -> base::Status {
        VORN_RETURN_IF_ERROR(record_->Write(entries));
        return base::Ok();
      };
    }
    w.keep_numbers = [this, refuse](const std::string& id, int64_t last) {
      outbox_->NoteLastSeq(id, last);
      return full_ ? refuse() : outbox_->SaveLastSeqs();
    };
    return std::make_shared<heldwrites::HeldWrites>(std::move(w), logs_.logger(), limit);
  }
  // A start of the next run: the stores reopened, what the last one lost
  // found.
  std::shared_ptr<heldwrites::HeldWrites> Restart() {
    outbox_ = std::move(*outbox::Outbox::Open(tmp_.str() + "/outbox"));
    std::vector<journal::Unstored> recorded = record_ ? record_->Load().value() : std::vector<journal::Unstored>{};
    auto held = Held();
    executor::FindLostEvents(*outbox_, journal_, recorded, *held, logs_.logger());
    return held;
  }
  static protocol::JobEvent Done(int64_t seq) {
    protocol::JobEvent e = Event(seq);
    e.type = std::string("status");
    e.payload.bytes = R"({"status":"done","reason":"all set"})";
    return e;
  }

  bool full_ = true;
  bool journal_room_ = false;  // the journal takes events while full_
  bool note_room_ = true;      // the journal's note of lost events is taken while full_
  std::optional<journal::UnstoredRecord> record_;
};

TEST_F(FullDisk, EventsAndJobRecordsAreWrittenOnceThereIsRoomAgain) {
  auto held = Held();
  const protocol::Job job{.id = "job_a", .repo = "app", .prompt = "Say hello"};
  ASSERT_FALSE(held->SaveJob(job));
  EXPECT_EQ(held->HeldJob("job_a")->prompt, "Say hello");
  for (int64_t seq = 1; seq <= 3; ++seq) held->Write(Event(seq));
  protocol::JobEvent other = Event(7);
  other.job_id = "job_b";
  held->Write(other);
  EXPECT_EQ(held->MaxHeldSeq("job_a"), 3);
  EXPECT_EQ(held->MaxHeldSeq("job_b"), 7);
  EXPECT_THAT(held->TakeTrouble("job_a"), ::testing::HasSubstr("write home"));
  EXPECT_EQ(held->TakeTrouble("job_a"), "");  // said once
  EXPECT_FALSE(held->Retry());

  full_ = false;
  EXPECT_TRUE(held->Retry());
  EXPECT_TRUE(held->Retry());  // nothing is written twice
  std::vector<std::pair<std::string, int64_t>> sent;
  for (const auto& e : outbox_->Pending()) sent.emplace_back(e->event.job_id, e->event.seq);
  std::ranges::sort(sent);  // jobs are independent of one another
  EXPECT_EQ(sent,
            (std::vector<std::pair<std::string, int64_t>>{{"job_a", 1}, {"job_a", 2}, {"job_a", 3}, {"job_b", 7}}));
  EXPECT_EQ(Seqs(journal_.Events("job_a").value()), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(journal_.LoadJob("job_a").value().prompt, "Say hello");
  EXPECT_FALSE(held->HeldJob("job_a"));
  EXPECT_EQ(logs_.Count("stored the events held while they could not be written"), 2);
}

TEST_F(FullDisk, AnEventBeyondTheLimitIsLostAndSaidSo) {
  auto held = Held(2 * (Event(1).payload.bytes.size() + 5 + 64));
  for (int64_t seq = 1; seq <= 3; ++seq) held->Write(Event(seq));
  EXPECT_EQ(logs_.Count("level=ERROR msg=\"could not store event; it will be lost\" job=job_a seq=3"), 1);
  full_ = false;
  EXPECT_TRUE(held->Retry());
  EXPECT_EQ(Stored(), (std::vector<int64_t>{1, 2}));
}

// A flood while full: a job's output beyond its own limit is dropped and
// recorded as lost at once (a kill keeps the numbers from use), its end and
// what tells it are kept beyond the limit, another job's events are not
// pushed out, and once the telling is stored the numbers leave the record.
TEST_F(FullDisk, OutputBeyondAJobsLimitIsRecordedAsLostAndItsEndIsKept) {
  record_ = journal::UnstoredRecord::Reserve(journal_.dir).value();
  // Each output event costs 1000 bytes as held: ten fit under the limit.
  const auto big = [](const std::string& job, int64_t seq) {
    protocol::JobEvent e = Event(seq);
    e.job_id = job;
    e.payload.bytes = R"({"text":")" + std::string(1000 - 64 - job.size() - 12, 'x') + R"("})";
    return e;
  };
  const auto stored = [this](const std::string& job) {
    std::vector<int64_t> out;
    for (const auto& e : outbox_->Pending()) {
      if (e->event.job_id == job) out.push_back(e->event.seq);
    }
    std::ranges::sort(out);
    return out;
  };
  auto held = Held(10'000);
  for (int64_t seq = 1; seq <= 40; ++seq) held->Write(big("job_a", seq));
  held->Write(big("job_b", 1));
  held->Write(Done(41));
  EXPECT_EQ(logs_.Count("could not store event; it will be lost"), 1) << "one line per run of drops";
  EXPECT_EQ(held->MaxHeldSeq("job_a"), 41);

  // A kill now: the next start knows every number no store holds, the end
  // among them, and numbers past them.
  {
    auto next = Restart();
    auto lost = next->TakeLost();
    EXPECT_EQ(lost["job_a"].numbers, "1–41");
    ASSERT_TRUE(lost["job_a"].status);
    EXPECT_EQ(lost["job_a"].status->status, protocol::JobStatus::kDone);
    EXPECT_EQ(lost["job_b"].numbers, "1");
    EXPECT_EQ(next->MaxHeldSeq("job_a"), 41);
  }

  // The job is told what was dropped, once.
  ASSERT_EQ(held->TakeLost("job_a")->numbers, "11–40");
  EXPECT_FALSE(held->TakeLost("job_a"));
  EXPECT_FALSE(held->TakeLost("job_b"));
  protocol::JobEvent telling = Event(42);
  telling.type = std::string("error");
  telling.payload.bytes = R"({"message":"events 11–40 are lost"})";
  held->Write(telling);

  full_ = false;
  EXPECT_TRUE(held->Retry());
  std::vector<int64_t> want = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 41, 42};
  EXPECT_EQ(stored("job_a"), want);
  EXPECT_EQ(stored("job_b"), (std::vector<int64_t>{1}));
  EXPECT_TRUE(record_->Load().value().empty());
  EXPECT_TRUE(Restart()->TakeLost().empty());
  EXPECT_GE(outbox_->LastSeq("job_a"), 42);
}

TEST_F(FullDisk, AtTheStopWhatIsHeldIsWrittenOnceMore) {
  auto held = Held();
  for (int64_t seq = 1; seq <= 3; ++seq) held->Write(Event(seq));
  full_ = false;  // room again, before the retry loop came round
  held->Stop();
  EXPECT_EQ(Stored(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(Seqs(journal_.Events("job_a").value()), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(logs_.Count("before the stop"), 0);
  EXPECT_TRUE(held->TakeLost().empty());
}

TEST_F(FullDisk, WhatTheStopCannotWriteIsLoggedWithItsNumbersAndFoundAtTheNextStart) {
  auto held = Held();
  journal_room_ = true;  // the journal takes job_b's, the outbox does not
  for (int64_t seq : {7, 9}) {
    protocol::JobEvent other = Event(seq);
    other.job_id = "job_b";
    held->Write(other);
  }
  journal_room_ = false;
  for (int64_t seq = 4; seq <= 6; ++seq) held->Write(Event(seq));
  held->Stop();
  EXPECT_EQ(logs_.Count("level=ERROR msg=\"could not store events before the stop; they are lost\" job=job_a "
                        "first=4 last=6"),
            1);
  EXPECT_EQ(logs_.Count("level=WARN msg=\"events only the journal holds at the stop; the next start sends them\" "
                        "job=job_b first=7 last=9"),
            1);
  // The next start finds them in the journal's note, once.
  auto next = Restart();
  auto lost = next->TakeLost();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost["job_a"].numbers, "4–6");
  EXPECT_TRUE(next->TakeLost().empty());
  EXPECT_TRUE(Restart()->TakeLost().empty());
}

// Whatever the stop, and whether the disk stays full: the next start knows
// which numbers no store kept (less those a store did take), with the
// run's end among them, numbers them out of use until the job was told and
// what told it is stored, and then forgets them.
TEST_F(FullDisk, TheNextStartFindsWhatNoStoreKeptFromTheReservedRecord) {
  struct Case {
    std::string name;
    bool orderly;      // Stop ran (a SIGTERM); otherwise a kill ran nothing
    bool journal_got;  // the journal took 3 whole, the outbox did not
    bool torn;         // the journal holds 4 torn, as a kill mid-write leaves it
  };
  int n = 0;
  for (const Case& c : {Case{"term", true, false, false}, Case{"kill", false, false, false},
                        Case{"kill, journal took one", false, true, false}, Case{"kill, torn line", false, false, true}}) {
    SCOPED_TRACE(c.name);
    logs_.records.clear();
    journal_ = journal::Journal{tmp_.str() + "/jobs-" + std::to_string(++n)};
    record_ = journal::UnstoredRecord::Reserve(journal_.dir).value();
    note_room_ = false;  // the note finds no room either
    full_ = false;
    auto held = Held();
    for (int64_t seq = 1; seq <= 2; ++seq) held->Write(Event(seq));
    full_ = true;
    journal_room_ = c.journal_got;
    held->Write(Event(3));
    journal_room_ = false;
    held->Write(Event(4));
    held->Write(Done(5));
    if (c.torn) {
      std::ofstream(journal_.dir + "/job_a/events.jsonl", std::ios::app) << R"({"job_id":"job_a","seq":4,"ty)";
    }
    if (c.orderly) held->Stop();
    held.reset();

    auto next = Restart();  // still full
    const std::string numbers = c.journal_got ? "4–5" : "3–5";
    auto lost = next->TakeLost();
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost["job_a"].numbers, numbers);
    EXPECT_EQ(lost["job_a"].last, 5);
    ASSERT_TRUE(lost["job_a"].status);
    EXPECT_EQ(lost["job_a"].status->reason, "all set");
    EXPECT_EQ(next->MaxHeldSeq("job_a"), 5);
    EXPECT_EQ(logs_.Count("msg=\"events of the job were lost at the last stop; the job is told\" job=job_a first=" +
                          numbers.substr(0, 1) + " last=5"),
              1);
    // What tells the job is held too, and a kill takes it as well: the
    // start after still knows, the telling among the lost.
    next->Write(Event(6));
    next.reset();
    next = Restart();
    EXPECT_EQ(next->TakeLost()["job_a"].numbers, c.journal_got ? "4–6" : "3–6");

    // Room again: once the telling is stored, the numbers stay out of use
    // through the outbox and leave the record.
    full_ = false;
    next->Write(Event(7));
    EXPECT_EQ(outbox_->LastSeq("job_a"), 7);
    EXPECT_EQ(next->MaxHeldSeq("job_a"), 0);
    EXPECT_TRUE(record_->Load().value().empty());
    EXPECT_TRUE(Restart()->TakeLost().empty());
    for (const auto& entry : outbox_->Pending()) ASSERT_TRUE(outbox_->Done(*entry));
  }
}

TEST_F(Sink, AtStartWhatOnlyTheJournalHoldsIsSentOnce) {
  for (int64_t seq = 1; seq <= 5; ++seq) ASSERT_TRUE(journal_.Append(Event(seq)));
  protocol::JobEvent other = Event(1);
  other.job_id = "job_b";
  ASSERT_TRUE(journal_.Append(other));
  auto held = heldwrites::HeldWrites::Of(*outbox_, journal_, logs_.logger());

  // An outbox without a record yet: the journals count as sent.
  executor::ResendJournal(*outbox_, journal_, *held, logs_.logger(), base::Now());
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(outbox_->LastSeq("job_a"), 5);

  // The outbox took job_a's events up to 3 only; job_b's never.
  outbox_ = std::move(*outbox::Outbox::Open(tmp_.str() + "/outbox2"));
  for (int64_t seq = 1; seq <= 3; ++seq) ASSERT_TRUE(outbox_->Put(Event(seq)));
  for (const auto& entry : outbox_->Pending()) ASSERT_TRUE(outbox_->Done(*entry));
  ASSERT_TRUE(outbox_->SaveLastSeqs());
  outbox_ = std::move(*outbox::Outbox::Open(tmp_.str() + "/outbox2"));
  held = heldwrites::HeldWrites::Of(*outbox_, journal_, logs_.logger());
  executor::ResendJournal(*outbox_, journal_, *held, logs_.logger(), base::Now());
  std::vector<std::pair<std::string, int64_t>> sent;
  for (const auto& e : outbox_->Pending()) sent.emplace_back(e->event.job_id, e->event.seq);
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, int64_t>>{{"job_a", 4}, {"job_a", 5}, {"job_b", 1}}));
  EXPECT_EQ(logs_.Count("msg=\"sending the relay events only the journal held\" job=job_a first=4 last=5"), 1);
  // The journal is not written twice, and a second start sends nothing more.
  EXPECT_EQ(Seqs(journal_.Events("job_a").value()), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  for (const auto& entry : outbox_->Pending()) ASSERT_TRUE(outbox_->Done(*entry));
  executor::ResendJournal(*outbox_, journal_, *held, logs_.logger(), base::Now());
  EXPECT_TRUE(Stored().empty());
}

// The engine's side of a replay: what it was handed.
struct Recorder final : connection::Handler {
  void Start(const protocol::JobStart&) override {}
  void Command(const protocol::JobCommandFrame& f) override { ids.push_back(f.command_id); }
  std::vector<std::string> ids;
};

class CommandStore : public ::testing::Test {
 protected:
  std::unique_ptr<inbox::Inbox> Open() {
    auto in = inbox::Inbox::Open(tmp_.str() + "/inbox", kT0);
    EXPECT_TRUE(in);
    return in ? std::move(*in) : nullptr;
  }
  static EnvLookup Switch(std::optional<std::string> value) {
    return [value](std::string_view name) { return name == kFaultExitSwitch ? value : std::nullopt; };
  }

  testutil::TempDir tmp_;
  Logs logs_;
  int exits_ = 0;
  std::function<void()> exit_ = [this] { ++exits_; };
};

TEST_F(CommandStore, WithoutTheSwitchCommandsAreOnlyStored) {
  auto durable = Open();
  for (auto value : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    auto in = CommandInbox(*durable, Switch(value), logs_.logger(), exit_);
    EXPECT_EQ(in->Accept(Frame("job_a", "c" + std::to_string(durable->Pending().size())), kT0).value(),
              inbox::Decision::kNew);
  }
  EXPECT_EQ(exits_, 0);
  EXPECT_TRUE(logs_.records.empty());
}

TEST_F(CommandStore, TheSwitchEndsTheRunnerRightAfterANewCommandWasStored) {
  auto durable = Open();
  auto in = CommandInbox(*durable, Switch("1"), logs_.logger(), exit_);
  EXPECT_EQ(logs_.Count("level=WARN msg=\"fault injection on: vorn exits after storing the next command\" "
                        "switch=VORN_FAULT_EXIT_AFTER_COMMAND_ACCEPT"),
            1);
  ASSERT_EQ(in->Accept(Frame("job_a", "c1"), kT0).value(), inbox::Decision::kNew);
  EXPECT_EQ(exits_, 1);
  // The command was on disk before the exit.
  EXPECT_EQ(Open()->Pending().size(), 1u);

  // A command already stored (pending, or done) does not end it; errors pass through.
  EXPECT_EQ(in->Accept(Frame("job_a", "c1"), kT0).value(), inbox::Decision::kDuplicatePending);
  ASSERT_TRUE(durable->Done("job_a", "c1"));
  EXPECT_EQ(in->Accept(Frame("job_a", "c1"), kT0).value(), inbox::Decision::kDuplicateDone);
  EXPECT_FALSE(in->Accept(Frame("bad id", "c2"), kT0));
  EXPECT_EQ(exits_, 1);
}

TEST_F(CommandStore, ReplayHandsEveryPendingCommandOnOldestFirstAndKeepsThem) {
  auto durable = Open();
  Recorder engine;
  ReplayInbox(*durable, engine, logs_.logger());
  EXPECT_TRUE(engine.ids.empty());
  EXPECT_TRUE(logs_.records.empty());

  ASSERT_TRUE(durable->Accept(Frame("job_b", "b1"), kT0));
  ASSERT_TRUE(durable->Accept(Frame("job_a", "a1"), kT0));
  ASSERT_TRUE(durable->Accept(Frame("job_b", "b2"), kT0));
  auto reopened = Open();
  ReplayInbox(*reopened, engine, logs_.logger());
  EXPECT_EQ(engine.ids, (std::vector<std::string>{"b1", "a1", "b2"}));
  EXPECT_EQ(logs_.Count("level=INFO msg=\"carrying out commands received before the restart\" count=3"), 1);
  EXPECT_EQ(reopened->Pending().size(), 3u);
}

}  // namespace
}  // namespace vorn::cmd
