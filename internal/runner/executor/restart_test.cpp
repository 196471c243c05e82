// No acknowledged message is lost by a restart: a message's stored command
// stays in the inbox until a turn carrying it reports "running", so a
// restart at any point before that hands it over again, and it runs once.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/runner/executor/actor.h"
#include "internal/runner/executor/harness_test.h"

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
        protocol::JobCommand merge;
        merge.kind = CommandKind::kMerge;
        h.Send(h.Job("job_a", "echo"), merge, "c0");
      },
      "delivery:merge");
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
  protocol::JobCommand merge;
  merge.kind = CommandKind::kMerge;
  h.Send(job, merge, "c1");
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

}  // namespace
}  // namespace vorn::executor
