// No acknowledged message is lost by a restart: a message's stored command
// stays in the inbox until a turn carrying it reports "running", so a
// restart at any point before that hands it over again, and it runs once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "internal/runner/executor/actor.h"
#include "internal/runner/executor/harness_test.h"
#include "internal/runner/executor/resume.h"
#include "internal/runner/executor/run.h"
#include "internal/runner/executor/script_worker_test.h"

namespace vorn::executor {
namespace {

using protocol::CommandKind;

// After a restart the message runs exactly once, announced exactly once.
void ExpectRunsOnceAfterRestart(Harness& h, const std::string& job_id) {
  ASSERT_TRUE(h.WaitFor(job_id, [](const auto& ev) { return Count(ev, "assistant:You said: hello") == 1; }));
  ASSERT_TRUE(h.WaitFor(job_id, [&](const auto&) { return h.PendingCommands().empty(); }));
  const auto events = h.Events(job_id);
  EXPECT_EQ(Count(events, "user:hello") + Count(events, "user:hello queued"), 1u);
  // The turn that carried it names it, so a later restart knows it ran.
  bool named = false;
  for (const auto& e : events) {
    auto status = base::FromJSON<protocol::StatusPayload>(e.payload.bytes);
    if (e.type == protocol::EventType::kStatus && status && status->message_ids) {
      for (const auto& id : *status->message_ids) named = named || id == "m1";
    }
  }
  const bool direct = Count(events, "user:hello") == 1;
  EXPECT_TRUE(named || direct);
  // Handed over once more (the relay resends it): a repeat, nothing runs.
  h.Send(h.Job(job_id, "echo"), Harness::Message("hello", "m1"), "c_again");
  ASSERT_TRUE(h.WaitFor(job_id, [&](const auto&) { return h.PendingCommands().empty(); }));
  h.Restart();
  ASSERT_TRUE(h.WaitFor(job_id, [&](const auto&) { return h.PendingCommands().empty(); }));
  EXPECT_EQ(Count(h.Events(job_id), "assistant:You said: hello"), 1u);
}

// A finished first turn, then the message "hello" (m1, stored as c1).
void StartAndSendHello(Harness& h, const std::string& job_id) {
  protocol::Job job = h.Job(job_id, "echo");
  h.StartJob(job);
  ASSERT_TRUE(h.WaitStatus(job_id, "done"));
  ASSERT_TRUE(h.WaitFor(job_id, [&](const auto&) { return !h.engine().JobBusy(job_id); }));
}

// An orderly stop or a crash while the message's turn waits for the
// machine: after the restart the message runs once.
TEST(Restart, DuringTheResourceWait) {
  for (const bool orderly : {false, true}) {
    SCOPED_TRACE(orderly ? "orderly stop" : "crash");
    Harness h;
    std::atomic<bool> loaded{false};
    h.load = [&]() -> std::optional<protocol::RunnerLoad> {
      protocol::RunnerLoad l;
      l.loaded = loaded.load();
      l.reason = "memory";
      return l;
    };
    h.Build();
    StartAndSendHello(h, "job_a");
    loaded = true;
    h.Send(h.Job("job_a", "echo"), Harness::Message("hello", "m1"), "c1");
    ASSERT_TRUE(h.WaitFor("job_a", [](const auto& ev) {
      for (const auto& line : Lines(ev)) {
        if (line.starts_with("reminder:waiting_resources")) return true;
      }
      return false;
    }));
    if (orderly) {
      h.Stop();
      EXPECT_TRUE(Lines(h.Events("job_a")).back().starts_with("reminder:waiting_resources"));
    }
    h.Crash();
    loaded = false;
    h.Restart();
    ExpectRunsOnceAfterRestart(h, "job_a");
  }
}

TEST(Restart, WhileFetchingTheProjectSecrets) {
  Harness h;
  std::atomic<bool> stall{false};
  base::Event fetching;
  h.secrets = [&](const base::Context& ctx, const std::string&) -> base::Result<projectsecrets::Values> {
    if (stall.load()) {
      fetching.Close();
      ctx.Done().Wait();
      return base::Fail(ctx.Err().error());
    }
    return projectsecrets::Values{};
  };
  h.Build();
  StartAndSendHello(h, "job_a");
  stall = true;
  h.Send(h.Job("job_a", "echo"), Harness::Message("hello", "m1"), "c1");
  ASSERT_TRUE(fetching.WaitFor(std::chrono::seconds(30)));
  h.Crash();
  stall = false;
  h.Restart();
  ExpectRunsOnceAfterRestart(h, "job_a");
}

// A message queued behind a run of another kind, then a restart.
void QueuedBehind(const std::function<void(Harness&)>& begin, const std::string& started) {
  Harness h;
  auto bodies = std::make_shared<HoldingBodies>();
  h.bodies = bodies;
  h.Build();
  StartAndSendHello(h, "job_a");
  begin(h);
  ASSERT_TRUE(bodies->WaitStarted(1));
  EXPECT_EQ(bodies->Started()[0], started);
  h.Send(h.Job("job_a", "echo"), Harness::Message("hello", "m1"), "c1");
  ASSERT_TRUE(h.WaitFor("job_a", [](const auto& ev) { return Count(ev, "user:hello queued") == 1; }));
  EXPECT_EQ(h.PendingCommands(), std::vector<std::string>{"c1"});
  h.Restart();
  ExpectRunsOnceAfterRestart(h, "job_a");
}

TEST(Restart, WithAMessageQueuedBehindADelivery) {
  QueuedBehind(
      [](Harness& h) {
        protocol::JobCommand publish;
        publish.kind = CommandKind::kPublish;
        h.Send(h.Job("job_a", "echo"), publish, "c0");
      },
      "delivery:publish");
}

TEST(Restart, WithAMessageQueuedBehindASweep) {
  QueuedBehind(
      [](Harness& h) {
        Envelope sweep;
        sweep.in.kind = InputKind::kSweep;
        sweep.in.job = h.Job("job_a", "echo");
        h.engine().Send("job_a", std::move(sweep));
      },
      "sweep");
}

TEST(Restart, WithAMessageQueuedBehindARewind) {
  QueuedBehind(
      [](Harness& h) {
        protocol::JobCommand rewind;
        rewind.kind = CommandKind::kRewind;
        h.Send(h.Job("job_a", "echo"), rewind, "c0");
      },
      "rewind");
}

TEST(Restart, WithMessagesQueuedBehindATurn) {
  Harness h;
  h.Build();
  protocol::Job job = h.Job("job_g");
  h.StartJob(job);
  ASSERT_TRUE(h.gate().WaitTurns(1));
  h.Send(job, Harness::Message("one", "m1"), "c1");
  h.Send(job, Harness::Message("two", "m2"), "c2");
  ASSERT_TRUE(h.WaitFor("job_g", [](const auto& ev) { return Count(ev, "user:two queued") == 1; }));
  h.Restart();
  // Without a resumption, the stored messages run again from the inbox, in
  // order, each once and announced once.
  ASSERT_TRUE(h.gate().WaitTurns(2));
  h.gate().Release();
  ASSERT_TRUE(h.gate().WaitTurns(3));
  h.gate().Release();
  ASSERT_TRUE(h.WaitFor("job_g", [](const auto& ev) { return Count(ev, "assistant:answer: two") == 1; }));
  EXPECT_EQ(h.gate().Prompts(), (std::vector<std::string>{"do it", "one", "two"}));
  const auto events = h.Events("job_g");
  EXPECT_EQ(Count(events, "user:one queued"), 1u);
  EXPECT_EQ(Count(events, "user:one"), 0u);
  ASSERT_TRUE(h.WaitFor("job_g", [&](const auto&) { return h.PendingCommands().empty(); }));
}

TEST(Restart, AfterRunningTheMessageIsNotRunAgain) {
  Harness h;
  h.Build();
  protocol::Job job = h.Job("job_g");
  h.StartJob(job);
  ASSERT_TRUE(h.gate().WaitTurns(1));
  h.gate().Release();
  ASSERT_TRUE(h.WaitStatus("job_g", "done"));
  h.Send(job, Harness::Message("one", "m1"), "c1");
  ASSERT_TRUE(h.gate().WaitTurns(2));
  // The turn carrying m1 is under way: its command is let go; a restart now
  // is for the resumption of cut turns to handle.
  ASSERT_TRUE(h.WaitFor("job_g", [&](const auto&) { return h.PendingCommands().empty(); }));
  h.Restart();
  h.Send(job, Harness::Message("one", "m1"), "c9");
  ASSERT_TRUE(h.WaitFor("job_g", [&](const auto&) { return h.PendingCommands().empty(); }));
  EXPECT_EQ(h.gate().Prompts().size(), 2u);
  EXPECT_FALSE(h.engine().JobBusy("job_g"));
}

TEST(Restart, ResumedMessagesAreNotRunTwiceFromTheInbox) {
  Harness h;
  h.Build();
  protocol::Job job = h.Job("job_g");
  h.StartJob(job);
  ASSERT_TRUE(h.gate().WaitTurns(1));
  h.Send(job, Harness::Message("one", "m1"), "c1");
  ASSERT_TRUE(h.WaitFor("job_g", [](const auto& ev) { return Count(ev, "user:one queued") == 1; }));
  // At start the resumption of the cut turn comes first and carries m1; the
  // replayed stored command of m1 is then a repeat.
  h.Restart([&](Executor& engine) { engine.Resume(job, "[Vorn: pick up] one", {"m1"}); });
  ASSERT_TRUE(h.gate().WaitTurns(2));
  ASSERT_TRUE(h.WaitFor("job_g", [&](const auto&) { return h.PendingCommands().empty(); }));
  h.gate().Release();
  ASSERT_TRUE(
      h.WaitFor("job_g", [](const auto& ev) { return Count(ev, "assistant:answer: [Vorn: pick up] one") == 1; }));
  ASSERT_TRUE(h.WaitFor("job_g", [&](const auto&) { return !h.engine().Busy(); }));
  EXPECT_EQ(h.gate().Prompts(), (std::vector<std::string>{"do it", "[Vorn: pick up] one"}));
}

TEST(Restart, CommandsACleanupDropsAreLetGo) {
  Harness h;
  auto bodies = std::make_shared<HoldingBodies>();
  h.bodies = bodies;
  h.Build();
  protocol::Job job = h.Job("job_a", "echo");
  h.StartJob(job);
  ASSERT_TRUE(h.WaitStatus("job_a", "done"));
  protocol::JobCommand publish;
  publish.kind = CommandKind::kPublish;
  h.Send(job, publish, "c1");
  ASSERT_TRUE(bodies->WaitStarted(1));
  protocol::JobCommand compact;
  compact.kind = CommandKind::kCompact;
  h.Send(job, compact, "c2");
  protocol::JobCommand ready;
  ready.kind = CommandKind::kReady;
  h.Send(job, ready, "c3");
  h.Send(job, Harness::Message("hello", "m1"), "c4");
  ASSERT_TRUE(h.WaitFor("job_a", [](const auto& ev) { return Count(ev, "user:hello queued") == 1; }));
  EXPECT_EQ(h.PendingCommands(), (std::vector<std::string>{"c2", "c3", "c4"}));
  protocol::JobCommand cleanup;
  cleanup.kind = CommandKind::kCleanup;
  h.Send(job, cleanup, "c5");
  ASSERT_TRUE(h.WaitFor("job_a", [&](const auto&) { return ExecutorPeer::ActorCount(h.engine()) == 0; }));
  EXPECT_TRUE(h.PendingCommands().empty());
  h.Restart();
  EXPECT_EQ(bodies->Started().size(), 1u);
  EXPECT_EQ(Count(h.Events("job_a"), "assistant:You said: hello"), 0u);
}

// The runner stopped in good order (an update, the machine going down)
// while the agent worked: the cut turn is left as running, so the next start
// picks it up like one a crash cut short.
TEST(Restart, AnOrderlyStopMidTurnIsPickedUpAtTheNextStart) {
  Harness h;
  h.Build();
  protocol::Job job = h.Job("job_g");
  h.StartJob(job);
  ASSERT_TRUE(h.gate().WaitTurns(1));
  // The turn is under way once its first output is stored; a stop before
  // that would leave "running" last.
  ASSERT_TRUE(
      h.WaitFor("job_g", [](const auto& ev) { return Count(ev, "status:running") == 1 && Lines(ev).back() == "log"; }));
  h.Stop();
  std::vector<std::string> lines = Lines(h.Events("job_g"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "log") << testing::PrintToString(lines);

  h.Restart([](Executor& engine) { engine.ResumeInterrupted(base::Now()); });
  ASSERT_TRUE(h.gate().WaitTurns(2));
  h.gate().Release();
  ASSERT_TRUE(h.WaitStatus("job_g", "done"));
  EXPECT_EQ(Count(h.Events("job_g"),
                  "reminder:restarted:vorn restarted on this machine while the agent was working. It picks up where it "
                  "left off."),
            1u);
}

void ResumeNow(Executor& e) { e.ResumeInterrupted(base::Now()); }

// The turns of the script worker that answered "hello".
size_t HelloTurns(ScriptWorker& w) {
  size_t n = 0;
  for (const workers::Turn& t : w.Turns()) n += t.prompt.find("hello") != std::string::npos;
  return n;
}

// A message that waits behind a compaction the turn before it asked for:
// the compaction's "running" names no messages and takes none, so a restart
// while it runs, or after it and before the message's turn is under way,
// still hands the message to exactly one turn.
TEST(Restart, AMessageQueuedBehindAnAutomaticCompactionRunsOnce) {
  for (const bool during : {true, false}) {
    SCOPED_TRACE(during ? "restart during the compaction" : "restart after it, before the next turn");
    Harness h;
    auto w = std::make_shared<ScriptWorker>();
    w->caps.compact = true;
    base::Event first_may_end;
    w->on_turn = [&](const base::Context& ctx, const workers::Turn&, workers::Emitter& e,
                     int n) -> base::Result<workers::Outcome> {
      if (n == 1) {
        const base::Event events[] = {first_may_end, ctx.Done()};
        if (base::WaitAny(events) == 1) return base::Fail(ctx.Err().error());
      }
      e.Assistant("ok");
      workers::Outcome o;
      o.context = workers::ContextUsage{.used_tokens = 500, .window_tokens = 1000};
      return o;
    };
    std::atomic<bool> hold_compaction{during};
    w->on_compact = [&](const base::Context& ctx, workers::Emitter&) -> base::Result<workers::Compaction> {
      if (hold_compaction.load()) {
        ctx.Done().Wait();
        return base::Fail(ctx.Err().error());
      }
      return workers::Compaction{.before_tokens = 500, .after_tokens = 10};
    };
    // After the compaction, the message's turn stalls fetching the secrets.
    std::atomic<int> fetches{0};
    std::atomic<bool> stall_third{!during};
    base::Event stalled;
    h.secrets = [&](const base::Context& ctx, const std::string&) -> base::Result<projectsecrets::Values> {
      if (fetches.fetch_add(1) == 2 && stall_third.load()) {
        stalled.Close();
        ctx.Done().Wait();
        return base::Fail(ctx.Err().error());
      }
      return projectsecrets::Values{};
    };
    h.workers = {w};
    h.Build();
    protocol::Job job = h.Job("job_k", "script");
    job.auto_compact_tokens = 1;
    h.StartJob(job);
    ASSERT_TRUE(w->WaitTurns(1));
    h.Send(job, Harness::Message("hello", "m1"), "c1");
    ASSERT_TRUE(h.WaitFor("job_k", [](const auto& ev) { return Count(ev, "user:hello queued") == 1; }));
    first_may_end.Close();
    ASSERT_TRUE(w->WaitCompactions(1));
    if (during) {
      ASSERT_TRUE(h.WaitFor("job_k", [](const auto& ev) { return Count(ev, "status:running") == 2; }));
    } else {
      ASSERT_TRUE(stalled.WaitFor(std::chrono::seconds(30)));
    }
    EXPECT_EQ(h.PendingCommands(), std::vector<std::string>{"c1"});
    hold_compaction = false;
    stall_third = false;
    h.Restart(ResumeNow);
    ASSERT_TRUE(h.WaitFor("job_k", [](const auto& ev) { return Count(ev, "assistant:ok") == 2; }));
    ASSERT_TRUE(h.WaitFor("job_k", [&](const auto&) { return h.PendingCommands().empty(); }));
    ASSERT_TRUE(h.WaitFor("job_k", [&](const auto&) { return !h.engine().Busy(); }));
    EXPECT_EQ(HelloTurns(*w), 1u);
    EXPECT_EQ(w->Turns().size(), 2u);
    EXPECT_EQ(Count(h.Events("job_k"), "user:hello queued"), 1u);
    if (during) {
      EXPECT_EQ(Count(h.Events("job_k"), "status:done:" + std::string(kStoppedByRestartReason)), 1u);
    }
  }
}

// Run bodies that leave in the journal what a rewind and a chat import
// leave, once the test lets them go on: a "rewound" event, or a "running"
// without message ids; then they hold until their context ends.
class MarkingBodies final : public BasicBodies {
 public:
  RunOutcome Delivery(Executor& e, const std::shared_ptr<Run>& run, const Launch& launch) override {
    return Hold(run, [&] { e.EmitStatus(launch.job.id, protocol::JobStatus::kRunning, ""); });
  }
  RunOutcome Rewind(Executor& e, const std::shared_ptr<Run>& run, const Launch& launch) override {
    return Hold(run, [&] {
      protocol::RewoundPayload rewound;
      rewound.to = 1;
      const std::string& id = launch.job.id;
      e.Emit(id, [&](int64_t seq) { return RecordEvent(id, seq, protocol::kEventRewound, rewound); });
    });
  }
  base::Event started;
  base::Event go;
  base::Event marked;

 private:
  RunOutcome Hold(const std::shared_ptr<Run>& run, const std::function<void()>& mark) {
    started.Close();
    const base::Event events[] = {go, run->ctx().Done()};
    if (base::WaitAny(events) == 0) {
      mark();
      marked.Close();
      run->ctx().Done().Wait();
    }
    return RunOutcome{.stopped = true};
  }
};

// A message that arrived while a rewind or a chat import ran, and a restart
// once the run has left its mark: the message runs once.
TEST(Restart, AMessageQueuedBehindARewindOrAnImportRunsOnce) {
  for (const CommandKind kind : {CommandKind::kRewind, CommandKind::kImport}) {
    SCOPED_TRACE(kind.text());
    Harness h;
    auto bodies = std::make_shared<MarkingBodies>();
    h.bodies = bodies;
    h.Build();
    StartAndSendHello(h, "job_a");
    protocol::JobCommand c;
    c.kind = kind;
    h.Send(h.Job("job_a", "echo"), c, "c0");
    ASSERT_TRUE(bodies->started.WaitFor(std::chrono::seconds(30)));
    h.Send(h.Job("job_a", "echo"), Harness::Message("hello", "m1"), "c1");
    ASSERT_TRUE(h.WaitFor("job_a", [](const auto& ev) { return Count(ev, "user:hello queued") == 1; }));
    bodies->go.Close();
    ASSERT_TRUE(bodies->marked.WaitFor(std::chrono::seconds(30)));
    h.Restart(ResumeNow);
    ExpectRunsOnceAfterRestart(h, "job_a");
  }
}

// A message sent without an id is known by its stored command's id: carried
// by the resumed turn, its command handed over again is a repeat.
TEST(Restart, AMessageWithoutAnIDRunsOnce) {
  Harness h;
  h.Build();
  protocol::Job job = h.Job("job_g");
  h.StartJob(job);
  ASSERT_TRUE(h.gate().WaitTurns(1));
  h.Send(job, Harness::Message("one", ""), "c1");
  ASSERT_TRUE(h.WaitFor("job_g", [](const auto& ev) { return Count(ev, "user:one queued") == 1; }));
  h.Restart(ResumeNow);
  ASSERT_TRUE(h.gate().WaitTurns(2));
  EXPECT_NE(h.gate().Prompts()[1].find("one"), std::string::npos) << h.gate().Prompts()[1];
  h.gate().Release();
  ASSERT_TRUE(h.WaitFor("job_g", [&](const auto&) { return h.PendingCommands().empty(); }));
  ASSERT_TRUE(h.WaitFor("job_g", [&](const auto&) { return !h.engine().Busy(); }));
  EXPECT_EQ(h.gate().Prompts().size(), 2u);

  // Queued behind a delivery and handed over again by the inbox: run once,
  // announced once.
  auto bodies = std::make_shared<MarkingBodies>();
  Harness h2;
  h2.bodies = bodies;
  h2.Build();
  StartAndSendHello(h2, "job_a");
  protocol::JobCommand publish;
  publish.kind = CommandKind::kPublish;
  h2.Send(h2.Job("job_a", "echo"), publish, "c0");
  ASSERT_TRUE(bodies->started.WaitFor(std::chrono::seconds(30)));
  h2.Send(h2.Job("job_a", "echo"), Harness::Message("hello", ""), "c1");
  ASSERT_TRUE(h2.WaitFor("job_a", [](const auto& ev) { return Count(ev, "user:hello queued") == 1; }));
  h2.Restart(ResumeNow);
  ASSERT_TRUE(h2.WaitFor("job_a", [](const auto& ev) { return Count(ev, "assistant:You said: hello") == 1; }));
  ASSERT_TRUE(h2.WaitFor("job_a", [&](const auto&) { return h2.PendingCommands().empty(); }));
  h2.Restart(ResumeNow);
  ASSERT_TRUE(h2.WaitFor("job_a", [&](const auto&) { return h2.PendingCommands().empty(); }));
  EXPECT_EQ(Count(h2.Events("job_a"), "assistant:You said: hello"), 1u);
  EXPECT_EQ(Count(h2.Events("job_a"), "user:hello queued"), 1u);
  EXPECT_EQ(Count(h2.Events("job_a"), "user:hello"), 0u);
}

// Cuts the last line of the job's journal in the middle, as a crash or a
// full disk mid-write leaves it; returns the number of the event torn.
int64_t TearLastLine(Harness& h, const std::string& job_id) {
  const auto events = h.Events(job_id);
  const std::string file = h.home() + "/jobs/" + job_id + "/events.jsonl";
  const std::string last = base::ToJSON(events.back()).value();
  std::filesystem::resize_file(file, std::filesystem::file_size(file) - last.size() / 2 - 1);
  return events.back().seq;
}

std::vector<int64_t> SortedSeqs(const std::vector<protocol::JobEvent>& events) {
  std::vector<int64_t> seqs = Seqs(events);
  std::sort(seqs.begin(), seqs.end());
  return seqs;
}

// The journal's final "done" torn while the outbox still holds it: the
// event comes back from the outbox, and the finished job is not run again.
TEST(Restart, ATornFinalEventComesBackFromTheOutbox) {
  Harness h;
  h.Build();
  protocol::Job job = h.Job("job_a", "echo");
  h.StartJob(job);
  ASSERT_TRUE(h.WaitStatus("job_a", "done"));
  ASSERT_TRUE(h.WaitFor("job_a", [&](const auto&) { return !h.engine().JobBusy("job_a"); }));
  const auto whole = h.Events("job_a");
  TearLastLine(h, "job_a");
  ASSERT_EQ(h.Events("job_a").size(), whole.size() - 1);

  h.Restart(ResumeNow);
  EXPECT_EQ(h.Events("job_a"), whole);
  EXPECT_FALSE(h.engine().HasActor("job_a"));
  h.Send(job, Harness::Message("more", "m1"), "c1");
  ASSERT_TRUE(h.WaitFor("job_a", [](const auto& ev) { return Count(ev, "assistant:You said: more") == 1; }));
  const auto events = h.Events("job_a");
  EXPECT_EQ(Count(events, "assistant:You said: do it"), 1u);
  const std::vector<int64_t> seqs = SortedSeqs(events);
  EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end()) << testing::PrintToString(seqs);
}

// The relay already has every event (the outbox is empty) when the
// journal's last line turns out torn: the lost event's number is never
// given again, and the next events are readable.
TEST(Restart, ATornLineTheRelayHasKeepsItsNumber) {
  Harness h;
  h.Build();
  protocol::Job job = h.Job("job_g");
  h.StartJob(job);
  ASSERT_TRUE(h.gate().WaitTurns(1));
  h.gate().Release();
  ASSERT_TRUE(h.WaitStatus("job_g", "done"));
  ASSERT_TRUE(h.WaitFor("job_g", [&](const auto&) { return !h.engine().JobBusy("job_g"); }));
  for (const outbox::SharedEntry& e : h.outbox().Pending()) ASSERT_TRUE(h.outbox().Done(*e));
  const size_t whole = h.Events("job_g").size();
  const int64_t torn = TearLastLine(h, "job_g");

  // Without its final status the journal shows a cut turn: it is resumed.
  h.Restart(ResumeNow);
  ASSERT_TRUE(h.gate().WaitTurns(2));
  h.gate().Release();
  ASSERT_TRUE(h.WaitStatus("job_g", "done", kResumedReason));
  ASSERT_TRUE(h.WaitFor("job_g", [](const auto& ev) { return Count(ev, "status:done") == 1; }));
  const auto events = h.Events("job_g");
  ASSERT_GT(events.size(), whole);
  for (size_t i = whole - 1; i < events.size(); ++i) EXPECT_GT(events[i].seq, torn) << Lines(events)[i];
  const std::vector<int64_t> seqs = SortedSeqs(events);
  EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end()) << testing::PrintToString(seqs);
  EXPECT_EQ(Count(events, "reminder:restarted:" + std::string(kRestartedReminder)), 1u);
}

// A stop between the sink's two writes leaves the newest event in the
// outbox only: the next start adds it to the journal, once. A number the
// journal already holds is not added again.
TEST(Restart, AnEventOnlyTheOutboxHoldsJoinsTheJournal) {
  Harness h;
  h.Build();
  protocol::Job job = h.Job("job_a", "echo");
  h.StartJob(job);
  ASSERT_TRUE(h.WaitStatus("job_a", "done"));
  ASSERT_TRUE(h.WaitFor("job_a", [&](const auto&) { return !h.engine().JobBusy("job_a"); }));
  auto events = h.Events("job_a");
  const int64_t last = events.back().seq;
  ASSERT_TRUE(h.outbox().Put(TextEvent("job_a", 1, protocol::kEventLog, "an old copy")));
  ASSERT_TRUE(h.outbox().Put(TextEvent("job_a", last + 1, protocol::kEventLog, "only in the outbox")));

  h.Restart();
  events.push_back(TextEvent("job_a", last + 1, protocol::kEventLog, "only in the outbox"));
  EXPECT_EQ(h.Events("job_a"), events);
  h.Restart();
  EXPECT_EQ(h.Events("job_a"), events);
  // Numbering goes on above it.
  h.Send(job, Harness::Message("more", "m1"), "c1");
  ASSERT_TRUE(h.WaitFor("job_a", [](const auto& ev) { return Count(ev, "assistant:You said: more") == 1; }));
  EXPECT_GT(h.Events("job_a")[events.size()].seq, last + 1);
}

// A journal that fails part-way counts with the events read before the
// failure: a job start the relay sends again is still a job already known.
TEST(Restart, AJournalReadFailingPartWayCountsWhatWasRead) {
  Harness h;
  h.Build();
  protocol::Job job = h.Job("job_a", "echo");
  h.StartJob(job);
  ASSERT_TRUE(h.WaitStatus("job_a", "done"));
  ASSERT_TRUE(h.WaitFor("job_a", [&](const auto&) { return !h.engine().JobBusy("job_a"); }));
  h.Restart();
  h.FailJournalReadsAfter(1);
  h.StartJob(job);
  ASSERT_TRUE(h.WaitLog("job.start for a job already started here; ignored"));
  EXPECT_TRUE(h.WaitLog("journal: read events"));
  h.FailJournalReadsAfter(-1);
  EXPECT_EQ(Count(h.Events("job_a"), "assistant:You said: do it"), 1u);
}

// The owner's merge and ready stay stored while their run goes on: a
// restart before its end hands them over again, and they are let go only
// as a run of theirs ends.
TEST(Restart, TheOwnersMergeAndReadyAreLetGoOnlyAsTheirRunEnds) {
  for (const CommandKind kind : {CommandKind(CommandKind::kMerge), CommandKind(CommandKind::kReady)}) {
    SCOPED_TRACE(kind.text());
    Harness h;
    auto bodies = std::make_shared<HoldingBodies>();
    h.bodies = bodies;
    h.Build();
    protocol::Job job = h.Job("job_a", "echo");
    h.StartJob(job);
    ASSERT_TRUE(h.WaitStatus("job_a", "done"));
    protocol::JobCommand command;
    command.kind = kind;
    h.Send(job, command, "c1");
    ASSERT_TRUE(bodies->WaitStarted(1));
    EXPECT_EQ(h.PendingCommands(), std::vector<std::string>{"c1"});
    h.Restart();
    ASSERT_TRUE(bodies->WaitStarted(2));
    bodies->Release();
    ASSERT_TRUE(h.WaitFor("job_a", [&](const auto&) { return h.PendingCommands().empty(); }));
  }
}

}  // namespace
}  // namespace vorn::executor
