// The engine end to end over a temporary home: numbering, redaction,
// fitting, queued messages and queue control, the job lock and the wait for
// machine resources.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/runner/eventsize/eventsize.h"
#include "internal/runner/executor/actor.h"
#include "internal/runner/executor/harness_test.h"
#include "internal/runner/joblock/joblock.h"

namespace vorn::executor {
namespace {

using protocol::CommandKind;
using ::testing::Contains;

// Type and text are fixed, so stored events differ only in job and number.
protocol::JobEvent Stored(const std::string& job, int64_t seq) {
  protocol::JobEvent e;
  e.job_id = job;
  e.seq = seq;
  e.type = "log";
  e.payload.bytes = R"({"text":"old"})";
  return e;
}

// Keeps the order in which the outbox returns its entries, so comparing the result with a rising
// list checks the order as well as the numbers.
std::vector<int64_t> OutboxSeqs(outbox::Outbox& box, const std::string& job) {
  std::vector<int64_t> seqs;
  for (const auto& entry : box.Pending()) {
    if (entry->event.job_id == job) seqs.push_back(entry->event.seq);
  }
  return seqs;
}

// A from beyond the last event is clamped to the size and gives an empty list instead of an
// iterator past the end.
std::vector<std::string> Tail(const std::vector<protocol::JobEvent>& events, size_t from) {
  std::vector<protocol::JobEvent> tail(events.begin() + static_cast<std::ptrdiff_t>(std::min(from, events.size())),
                                       events.end());
  return Lines(tail);
}

TEST(Engine, StartNumbersEventsFromOneInJournalAndOutbox) {
  Harness h;
  h.Build();
  protocol::Job job = h.Job("job_a", "echo", "hello there");
  h.StartJob(job, 1);
  ASSERT_TRUE(h.WaitStatus("job_a", "done"));
  // The run lets go of the job only after its "done"; a message sent before
  // that would be queued, not run.
  ASSERT_TRUE(h.WaitFor("job_a", [&](const auto&) { return !h.engine().JobBusy("job_a"); }));
  h.Send(job, Harness::Message("again", "m1"), "c1");
  ASSERT_TRUE(h.WaitFor("job_a", [](const auto& ev) { return Count(ev, "status:done") == 2; }));

  // The expected numbers are built from the journal's own length, so this part checks for gaps,
  // repeats and order; the exact events are compared below.
  const auto events = h.Events("job_a");
  std::vector<int64_t> want;
  for (size_t i = 1; i <= events.size(); ++i) want.push_back(static_cast<int64_t>(i));
  EXPECT_EQ(Seqs(events), want);
  EXPECT_EQ(OutboxSeqs(h.outbox(), "job_a"), want);
  EXPECT_EQ(Tail(events, 0),
            (std::vector<std::string>{"log", "status:running", "log", "assistant:Received 2 words for repo \"app\".",
                                      "assistant:You said: hello there", "assistant:Done.", "title", "status:done",
                                      "user:again", "status:running", "title", "log",
                                      "assistant:Received 1 words for repo \"app\".", "assistant:You said: again",
                                      "assistant:Done.", "status:done"}));
  // Two turns but one save, because the same actor served both.
  EXPECT_EQ(h.saves(), 1);
  auto lines = base::ReadFile(h.home() + "/jobs/job_a/events.jsonl");
  ASSERT_TRUE(lines);
  // Searching the raw file finds the key in whichever stored event might carry it.
  EXPECT_EQ(lines->find("\"at\""), std::string::npos);
  EXPECT_TRUE(h.PendingCommands().empty());
}

// Each job gets its next number from a different source. job_a's highest number is in the outbox,
// job_b's comes from the relay, and both journals end at 40.
TEST(Engine, NumberingContinuesPastJournalOutboxAndRelay) {
  Harness h;
  for (int64_t seq = 1; seq <= 40; ++seq) {
    ASSERT_TRUE(h.journal().Append(Stored("job_a", seq)));
    ASSERT_TRUE(h.journal().Append(Stored("job_b", seq)));
  }
  // Number 41 is missing on purpose: the highest stored number counts, not how many events there
  // are.
  ASSERT_TRUE(h.outbox().Put(Stored("job_a", 42)));
  h.Build();

  protocol::JobCommand cancel;
  cancel.kind = CommandKind::kCancel;
  // The relay's 35 is behind the 42 in the outbox, so the cancelled status gets 43.
  h.Send(h.Job("job_a"), cancel, "c1", 35);
  ASSERT_TRUE(h.WaitStatus("job_a", "cancelled", "cancelled by user"));
  EXPECT_EQ(h.Events("job_a").back().seq, 43);

  // Here the relay is ahead. The journal's 40 would give 41, but the raise to 50 wins and 41 to 49
  // stay unused.
  h.Send(h.Job("job_b"), cancel, "c2", 50);
  ASSERT_TRUE(h.WaitStatus("job_b", "cancelled", "cancelled by user"));
  EXPECT_EQ(h.Events("job_b").back().seq, 50);
  // A start for a job whose journal holds events is ignored, also by a
  // fresh actor.
  h.StartJob(h.Job("job_b"), 51);
  ASSERT_TRUE(h.WaitLog("job.start for a job already started here; ignored"));
  // The 40 stored events plus the cancelled status. The ignored start raised the counter to 51 but
  // wrote nothing.
  EXPECT_EQ(h.Events("job_b").size(), 41u);
}

// One secret is the beginning of the other. Replacing the shorter one first would leave "-longer"
// in the text, so the expected line shows both values replaced whole.
TEST(Engine, SecretsAreRedactedInJournalAndOutbox) {
  Harness h;
  h.secrets = [](const base::Context&, const std::string&) -> base::Result<projectsecrets::Values> {
    return projectsecrets::Values{{"TOKEN", "s3cr3t"}, {"LONG", "s3cr3t-longer"}};
  };
  h.Build();
  h.StartJob(h.Job("job_a", "echo", "use s3cr3t-longer and s3cr3t"), 1);
  ASSERT_TRUE(h.WaitStatus("job_a", "done"));
  // The run has reported "done" by now, yet the reason must still be redacted: the table of
  // secrets belongs to the job and not to the run.
  h.engine().EmitStatus("job_a", protocol::JobStatus::kFailed, "bad s3cr3t");
  h.engine().Emit("job_a", [](int64_t seq) {
    protocol::JobEvent e;
    e.job_id = "job_a";
    e.seq = seq;
    e.type = "log";
    // The object key equals a secret, and the number has more digits than a double can hold. The
    // check below wants the key and all twenty digits unchanged and only the string value
    // replaced.
    e.payload.bytes = R"({"s3cr3t":["s3cr3t",12345678901234567890]})";
    return e;
  });

  const auto events = h.Events("job_a");
  EXPECT_THAT(Lines(events), Contains("assistant:You said: use [REDACTED] and [REDACTED]"));
  EXPECT_THAT(Lines(events), Contains("status:failed:bad [REDACTED]"));
  EXPECT_EQ(events.back().payload.bytes, R"({"s3cr3t":["[REDACTED]",12345678901234567890]})");
  // Comparing whole events shows that redaction takes place before the event is split between
  // journal and outbox.
  std::vector<protocol::JobEvent> sent;
  for (const auto& entry : h.outbox().Pending()) sent.push_back(entry->event);
  EXPECT_EQ(sent, events);
  auto raw = base::ReadFile(h.home() + "/jobs/job_a/events.jsonl");
  ASSERT_TRUE(raw);
  // Only the longer value is searched for, because the shorter one is still in the file as the
  // object key emitted above.
  EXPECT_EQ(raw->find("s3cr3t-longer"), std::string::npos);
}

TEST(Engine, EachRunsSecretsJoinTheJobsRedactions) {
  Harness h;
  std::atomic<int> calls{0};
  h.secrets = [&](const base::Context&, const std::string&) -> base::Result<projectsecrets::Values> {
    // The second run's values lack the first run's secret, so "alpha-one" is redacted in the
    // second turn only if the job keeps the values of both runs.
    return ++calls == 1 ? projectsecrets::Values{{"A", "alpha-one"}} : projectsecrets::Values{{"B", "bravo-two"}};
  };
  h.Build();
  protocol::Job job = h.Job("job_a", "echo", "first");
  h.StartJob(job);
  ASSERT_TRUE(h.WaitStatus("job_a", "done"));
  h.Send(job, Harness::Message("say alpha-one and bravo-two", "m1"), "c1");
  ASSERT_TRUE(h.WaitFor("job_a", [](const auto& ev) { return Count(ev, "status:done") == 2; }));
  EXPECT_THAT(Lines(h.Events("job_a")), Contains("assistant:You said: say [REDACTED] and [REDACTED]"));
  // The message's own "user" event comes before this run's secrets: the
  // first run's value is already known. (It is marked queued when the first
  // run was still letting go of the job as the message arrived.)
  EXPECT_THAT(Lines(h.Events("job_a")), Contains(::testing::StartsWith("user:say [REDACTED] and bravo-two")));
}

// The same refusal is reached in two ways: without a source of secrets the reason names the
// project, with one it is a fixed text.
TEST(Engine, AProjectNoLongerAllowedFailsTheTurn) {
  Harness h;
  h.Build();
  protocol::Job job = h.Job("job_a", "echo");
  localconfig::Config none;
  // The project is taken away after Build, so the engine must look at the current config when the
  // turn starts and not at the one it was built with.
  h.engine().SetConfig(none);
  h.StartJob(job);
  // Waits for the first event of any kind, then compares the whole list, so a "running" status or
  // a log event before the failure would show up.
  ASSERT_TRUE(h.WaitFor("job_a", [](const auto& ev) { return !ev.empty(); }));
  EXPECT_EQ(Lines(h.Events("job_a")),
            std::vector<std::string>{"status:failed:repo is not in this runner's allowlist: \"app\""});

  Harness with_secrets;
  with_secrets.secrets = [](const base::Context&, const std::string&) -> base::Result<projectsecrets::Values> {
    return projectsecrets::Values{};
  };
  with_secrets.Build();
  with_secrets.engine().SetConfig(none);
  with_secrets.StartJob(job);
  ASSERT_TRUE(with_secrets.WaitStatus("job_a", "failed", "project is no longer allowlisted"));
  // Executor::Fail writes this line just before it emits the failed status.
  ASSERT_TRUE(with_secrets.WaitLog("job rejected"));
}

// No run is involved: the emit creates the job's actor by itself, and with nothing stored the
// event gets number 1.
TEST(Engine, OversizedEventsAreStoredCut) {
  Harness h;
  h.Build();
  const std::string big(600 * 1024, 'x');
  h.engine().EmitText("job_a", protocol::kEventAssistant, big);
  const auto events = h.Events("job_a");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_LE(eventsize::FrameSize(events[0]), eventsize::kEventLimit);
  EXPECT_NE(events[0].payload.bytes.find("[truncated"), std::string::npos);
  // The cut is made before the sink is called, so the outbox must hold the same shortened event as
  // the journal.
  EXPECT_EQ(h.outbox().Pending().at(0)->event, events[0]);
  ASSERT_TRUE(h.WaitLog("event too large for the relay; cut to fit"));
  // Other log lines may be present, so the fields are checked only on those about the cut.
  // "replaced=false" means the text was shortened and the event itself kept.
  for (const std::string& line : h.Logs()) {
    if (line.find("cut to fit") == std::string::npos) continue;
    EXPECT_NE(line.find("job=job_a seq=1 type=assistant"), std::string::npos) << line;
    EXPECT_NE(line.find("replaced=false"), std::string::npos) << line;
  }
}

TEST(Engine, MessagesDuringATurnQueueAndRunInOrder) {
  Harness h;
  h.Build();
  protocol::Job job = h.Job("job_q");
  h.StartJob(job);
  // The messages must arrive while the first turn is held at the gate. Sent earlier or later, they
  // might not be queued behind it.
  ASSERT_TRUE(h.gate().WaitTurns(1));
  EXPECT_TRUE(h.engine().Busy());
  EXPECT_TRUE(h.engine().JobBusy("job_q"));
  h.Send(job, Harness::Message("one", "m1"), "c1");
  h.Send(job, Harness::Message("two", "m2"), "c2");
  h.Send(job, Harness::Message("two", "m2"), "c2b");  // the same message again: nothing
  h.Send(job, Harness::Message("three", "m3"), "c3");
  ASSERT_TRUE(h.WaitFor("job_q", [](const auto& ev) { return Count(ev, "user:three queued") == 1; }));
  // Held by the machine until their turns get under way.
  EXPECT_EQ(h.PendingCommands(), (std::vector<std::string>{"c1", "c2", "c3"}));

  // One release for the start's own turn and one for each of the three messages. They are all
  // given ahead, so the gate has to count them.
  for (int i = 0; i < 4; ++i) h.gate().Release();
  ASSERT_TRUE(h.WaitFor("job_q", [](const auto& ev) { return Count(ev, "status:done") == 4; }));
  EXPECT_EQ(h.gate().Prompts(), (std::vector<std::string>{"do it", "one", "two", "three"}));
  EXPECT_EQ(Count(h.Events("job_q"), "user:two queued"), 1u);
  EXPECT_TRUE(h.PendingCommands().empty());
  // The last "done" is stored before the run lets go of the job, so the engine may still be busy
  // for a moment.
  ASSERT_TRUE(h.WaitFor("job_q", [&](const auto&) { return !h.engine().Busy(); }));
}

TEST(Engine, QueueControlAnswersOncePerRequestAlsoAfterRestart) {
  Harness h;
  h.Build();
  protocol::Job job = h.Job("job_c");
  h.StartJob(job);
  ASSERT_TRUE(h.gate().WaitTurns(1));
  h.Send(job, Harness::Message("one", "m1"), "c1");
  h.Send(job, Harness::Message("two", "m2"), "c2");
  h.Send(job, Harness::Message("three", "m3"), "c3");
  // With the first turn held, the queue goes from m1, m2, m3 to m3, m2, m1 after the reorder and
  // to m3, m1 after the removal. The edit changes the text of m1 and not its place.
  h.Send(job, Harness::QueueRequest(CommandKind::kEditQueued, "r1", "m1", "one, edited"), "q1");
  h.Send(job, Harness::QueueRequest(CommandKind::kReorderQueue, "r2", "m3", "m3\nm2\nm1"), "q2");
  h.Send(job, Harness::QueueRequest(CommandKind::kUnqueue, "r3", "m2"), "q3");
  // Request r1 comes a second time with another text. It must get the first answer again, and the
  // text "ignored" must not reach the queue, which the prompt checked below confirms.
  h.Send(job, Harness::QueueRequest(CommandKind::kEditQueued, "r1", "m1", "ignored"), "q4");
  // The repeated r1 was sent last, so once its answer is there the requests before it have been
  // answered too.
  ASSERT_TRUE(h.WaitFor("job_c", [](const auto& ev) { return Count(ev, "reminder:queue_result:edited") == 2; }));
  const auto events = h.Events("job_c");
  EXPECT_EQ(Count(events, "reminder:queue_result:reordered"), 1u);
  EXPECT_EQ(Count(events, "reminder:queue_result:removed"), 1u);
  // The removed message's stored command is let go.
  ASSERT_TRUE(h.WaitFor("job_c", [&](const auto&) {
    // The commands are still listed in the order they were sent, although the queue now has m3
    // before m1.
    return h.PendingCommands() == std::vector<std::string>{"c1", "c3"};
  }));

  // m1 is now last in the queue, so sending up to it takes m3 along and leaves nothing behind.
  h.Send(job, Harness::QueueRequest(CommandKind::kSendNow, "r4", "m1"), "q5");
  ASSERT_TRUE(h.WaitFor("job_c", [](const auto& ev) { return Count(ev, "reminder:queue_result:armed") == 1; }));
  // The turn stops at its next step; the next turn carries the queue up to
  // the target, in the new order, with the edit.
  h.gate().Release();
  ASSERT_TRUE(h.WaitStatus("job_c", "done", "interrupted for your message"));
  ASSERT_TRUE(h.gate().WaitTurns(2));
  EXPECT_EQ(h.gate().Prompts()[1],
            "While you were working I sent these messages, in order:\n\n1. three\n\n2. one, edited");
  // A "tool" event would mean that the first turn went on with its work after the release instead
  // of stopping there.
  EXPECT_EQ(Count(h.Events("job_c"), "tool"), 0u);

  h.Restart();
  // Replays of answered requests get the recorded answer, nothing else.
  h.Send(job, Harness::QueueRequest(CommandKind::kUnqueue, "r3", "m2"), "q6");
  // m1 has already been delivered, so handling the request afresh could only answer "not_queued".
  // The count of zero below shows that the recorded answer was used.
  h.Send(job, Harness::QueueRequest(CommandKind::kSendNow, "r4", "m1"), "q7");
  ASSERT_TRUE(h.WaitFor("job_c", [](const auto& ev) { return Count(ev, "reminder:queue_result:armed") == 2; }));
  EXPECT_EQ(Count(h.Events("job_c"), "reminder:queue_result:removed"), 2u);
  EXPECT_EQ(Count(h.Events("job_c"), "reminder:queue_result:not_queued"), 0u);
  // Counting is not enough here: the payload repeated after the restart must equal the first one
  // byte for byte.
  std::vector<std::string> answers;
  for (const auto& e : h.Events("job_c")) {
    if (e.type == protocol::EventType::kReminder && e.payload.bytes.find("\"r3\"") != std::string::npos) {
      answers.push_back(e.payload.bytes);
    }
  }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], answers[1]);
}

TEST(Engine, AJobOpenInATerminalIsRefused) {
  Harness h;
  h.Build();
  protocol::Job job = h.Job("job_l", "echo");
  h.StartJob(job);
  ASSERT_TRUE(h.WaitStatus("job_l", "done"));
  ASSERT_TRUE(h.WaitFor("job_l", [&](const auto&) { return !h.engine().JobBusy("job_l"); }));
  // The count is taken once the job is idle, so what comes after it was caused by the steps below.
  const size_t before = h.Events("job_l").size();

  const std::string locks = h.locks_dir();
  // The lock is held by another process, as it is when a terminal has the job open. The static
  // variable keeps it held after the function has returned.
  testutil::HoldingChild holder([&] {
    static auto held = joblock::Locks{locks}.TryLock("job_l");  // kept until the child is killed
    return held.has_value();
  });
  ASSERT_TRUE(holder.took());
  h.Send(job, Harness::Message("hello", "m1"), "c1");
  const std::string refusal =
      "error:this job is open in a terminal on the runner (`vorn open`); close it, then send your message again";
  ASSERT_TRUE(h.WaitFor("job_l", [&](const auto& ev) { return Count(ev, refusal) == 1; }))
      << testing::PrintToString(Lines(h.Events("job_l")));
  // The refusal is the only new event. In particular there is no "user" event, so the message does
  // not look delivered.
  EXPECT_EQ(Tail(h.Events("job_l"), before), std::vector<std::string>{refusal});
  // The refused message is settled as well; otherwise it would be handed over again after a
  // restart, although the owner was told to send it again.
  ASSERT_TRUE(h.WaitFor("job_l", [&](const auto&) { return h.PendingCommands().empty(); }));
  ASSERT_TRUE(h.WaitFor("job_l", [&](const auto&) { return !h.engine().JobBusy("job_l"); }));

  // A sweep is skipped with a log line only.
  Envelope sweep;
  sweep.in.kind = InputKind::kSweep;
  sweep.in.job = job;
  base::Event swept;
  // The engine gets a copy, and the test waits on its own object, so copies of the event have to
  // share their state.
  sweep.swept = swept;
  h.engine().Send("job_l", std::move(sweep));
  ASSERT_TRUE(swept.WaitFor(std::chrono::seconds(30)));
  ASSERT_TRUE(h.WaitLog("job is open in a terminal; skipped"));
  // One more than before: the refusal. The sweep has added no event.
  EXPECT_EQ(h.Events("job_l").size(), before + 1);

  holder.KillAndReap();
  h.Send(job, Harness::Message("hello", "m2"), "c2");
  // The refused message had the same text but left no "user" event, so the one counted here
  // belongs to m2.
  ASSERT_TRUE(h.WaitFor("job_l", [](const auto& ev) { return Count(ev, "user:hello") == 1; }));
}

// A machine whose load the test can switch while the engine runs. The flag is atomic because the
// engine reads it while the test's thread changes it; the reason stays the same in both states.
struct Machine {
  std::atomic<bool> loaded{true};
  LoadFunc Func() {
    return [this]() -> std::optional<protocol::RunnerLoad> {
      protocol::RunnerLoad l;
      l.loaded = loaded.load();
      l.reason = "CPU at 97%";
      return l;
    };
  }
};

// The complete line as Lines prints it, with Machine's reason put into the text. The 30 minutes
// are the limit under the harness's own config; a later test sets 10 and sees the text change.
const std::string kWaitingReminder =
    "reminder:waiting_resources:Waiting for the machine to be less busy: CPU at 97%. This turn starts on its own "
    "once it is, or in 30 minutes at the latest. Start it anyway if it cannot wait; closing other programs on the "
    "machine frees it sooner.";

TEST(Engine, ABusyMachineHoldsTheTurnUntilStartAnyway) {
  Harness h;
  Machine m;
  h.load = m.Func();
  h.Build();
  protocol::Job job = h.Job("job_w", "echo");
  h.StartJob(job);
  ASSERT_TRUE(h.WaitFor("job_w", [](const auto& ev) { return Count(ev, kWaitingReminder) == 1; }));
  ASSERT_TRUE(h.WaitLog("machine busy; the turn waits"));
  // The held turn is not shown as running: that status comes only when the wait is over.
  EXPECT_EQ(Count(h.Events("job_w"), "status:running"), 0u);
  protocol::JobCommand anyway;
  anyway.kind = CommandKind::kStartAnyway;
  h.Send(job, anyway, "c1");
  // Sent twice: the first ends the wait, and the second may find nothing to start. Both must be
  // settled, as the last check of this test shows.
  h.Send(job, anyway, "c2");
  ASSERT_TRUE(h.WaitStatus("job_w", "done"));
  ASSERT_TRUE(h.WaitLog("machine busy; the owner started the held turn anyway"));
  // The third event, so only two come before the turn runs, one of them the reminder.
  EXPECT_EQ(Tail(h.Events("job_w"), 0)[2], "status:running");
  ASSERT_TRUE(h.WaitFor("job_w", [&](const auto&) { return h.PendingCommands().empty(); }));
}

// The machine stays loaded throughout, so a job that got as far as the wait would leave the
// reminder. Each case must fail first, or the owner would wait up to half an hour for a turn that
// cannot run.
TEST(Engine, AJobThatCannotRunFailsBeforeWaitingForABusyMachine) {
  struct Case {
    std::string name;
    // Changes the config before the engine is built; null leaves it as the harness made it.
    std::function<void(localconfig::Config&)> configure;
    std::string cli;
    bool secrets = false;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"never allowed", [](auto& c) { c.repos.erase("app"); }, "echo", false,
       "repo is not in this runner's allowlist: \"app\""},
      {"not allowed, with secrets", [](auto& c) { c.repos.erase("app"); }, "echo", true,
       std::string(kNotAllowlistedText)},
      {"folder gone", [](auto& c) { c.repos["app"] = "/nonexistent/app"; }, "echo", false,
       "the project's folder /nonexistent/app is missing on this machine"},
      {"agent unknown", nullptr, "nope", false, "cli nope is not installed on this runner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Machine m;
    h.load = m.Func();
    h.configure = c.configure;
    if (c.secrets) {
      h.secrets = [](const base::Context&, const std::string&) -> base::Result<projectsecrets::Values> {
        return projectsecrets::Values{};
      };
    }
    h.Build();
    h.StartJob(h.Job("job_w", c.cli));
    ASSERT_TRUE(h.WaitStatus("job_w", "failed", c.reason));
    EXPECT_EQ(Count(h.Events("job_w"), kWaitingReminder), 0u);
    // The log is checked too, since it would reveal a wait that had begun without its reminder.
    for (const std::string& line : h.Logs()) EXPECT_EQ(line.find("machine busy"), std::string::npos) << line;
  }
}

TEST(Engine, CancelEndsTheWaitBeforeStart) {
  Harness h;
  Machine m;
  h.load = m.Func();
  h.Build();
  protocol::Job job = h.Job("job_w", "echo");
  h.StartJob(job);
  ASSERT_TRUE(h.WaitFor("job_w", [](const auto& ev) { return Count(ev, kWaitingReminder) == 1; }));
  protocol::JobCommand cancel;
  cancel.kind = CommandKind::kCancel;
  h.Send(job, cancel, "c1");
  // A turn cancelled while waiting gets this reason instead of "cancelled by user", because its
  // agent has not run.
  ASSERT_TRUE(h.WaitStatus("job_w", "cancelled", "cancelled before start"));

  // With messages queued behind it, the cancel says they go next, and they do.
  m.loaded = false;
  h.Send(job, Harness::Message("first", "m1"), "c2");
  ASSERT_TRUE(h.WaitStatus("job_w", "done"));
  m.loaded = true;
  h.Send(job, Harness::Message("second", "m2"), "c3");
  // The count covers the whole job: one reminder from the cancelled start and one from "second".
  ASSERT_TRUE(h.WaitFor("job_w", [](const auto& ev) { return Count(ev, kWaitingReminder) == 2; }));
  h.Send(job, Harness::Message("third", "m3"), "c4");
  // The cancel must find "third" already in the queue, because the reason given depends on whether
  // messages are waiting.
  ASSERT_TRUE(h.WaitFor("job_w", [](const auto& ev) { return Count(ev, "user:third queued") == 1; }));
  h.Send(job, cancel, "c5");
  ASSERT_TRUE(h.WaitStatus("job_w", "cancelled", "stopped; your scheduled messages go next"));
  // "third" has to pass the same load check when its turn comes, so the machine must calm down
  // before it can be answered.
  m.loaded = false;
  ASSERT_TRUE(h.WaitFor("job_w", [](const auto& ev) { return Count(ev, "assistant:You said: third") == 1; }));
  // The cancel dropped the held message for good; it did not go back into the queue.
  EXPECT_EQ(Count(h.Events("job_w"), "assistant:You said: second"), 0u);
}

TEST(Engine, TheWaitEndsWhenTheMachineCalmsOrAfterTheLimit) {
  // Declared before the harness, so the clock is destroyed after the engine that sleeps on it.
  base::FakeClock clock;
  Harness h;
  Machine m;
  h.load = m.Func();
  h.clock = &clock;
  h.Build();
  h.StartJob(h.Job("job_w", "echo"));
  ASSERT_TRUE(h.WaitFor("job_w", [](const auto& ev) { return Count(ev, kWaitingReminder) == 1; }));
  // The actor's idle timer and the wait sleep on the clock.
  ASSERT_TRUE(clock.WaitForSleepers(2));
  clock.Advance(std::chrono::seconds(5));  // still loaded: keeps waiting
  // Two sleepers again means that the wait has woken, found the machine still loaded and gone back
  // to sleep. Without this the next check could run before the load was looked at.
  ASSERT_TRUE(clock.WaitForSleepers(2));
  EXPECT_EQ(Count(h.Events("job_w"), "status:running"), 0u);
  m.loaded = false;
  // One more step of five seconds is enough for the wait to look again and see the calm machine.
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(h.WaitStatus("job_w", "done"));

  m.loaded = true;
  localconfig::Config config = h.engine().Config();
  config.load = localconfig::LoadLimits{.max_wait_minutes = 10};
  h.engine().SetConfig(config);
  h.StartJob(h.Job("job_x", "echo"));
  // Only the part with the minutes is searched for, as it shows that the new limit was taken from
  // the config set a moment ago.
  ASSERT_TRUE(h.WaitFor("job_x", [](const auto& ev) {
    for (const auto& line : Lines(ev)) {
      if (line.find("or in 10 minutes at the latest") != std::string::npos) return true;
    }
    return false;
  }));
  // The three are the idle timers of both actors and the wait of job_x.
  ASSERT_TRUE(clock.WaitForSleepers(3));
  // The machine is still loaded, so only the limit of 10 minutes can let this turn start.
  clock.Advance(std::chrono::minutes(10));
  ASSERT_TRUE(h.WaitStatus("job_x", "done"));
  ASSERT_TRUE(h.WaitLog("machine still busy; the held turn starts anyway"));
}

TEST(Engine, IdleActorsRetireAndANewOneCarriesOn) {
  base::FakeClock clock;
  Harness h;
  h.clock = &clock;
  h.Build();
  protocol::Job job = h.Job("job_r", "echo");
  h.StartJob(job);
  ASSERT_TRUE(h.WaitStatus("job_r", "done"));
  ASSERT_TRUE(h.WaitFor("job_r", [&](const auto&) { return !h.engine().JobBusy("job_r"); }));
  ASSERT_EQ(ExecutorPeer::ActorCount(h.engine()), 1u);
  // The idle timer must be asleep before the clock moves; otherwise the time would pass before the
  // timer had begun to count.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // 599 seconds and then one more make the idle limit of 600, so the test sees the actor on both
  // sides of it.
  clock.Advance(std::chrono::seconds(599));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(ExecutorPeer::ActorCount(h.engine()), 1u);
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(h.WaitFor("job_r", [&](const auto&) { return ExecutorPeer::ActorCount(h.engine()) == 0; }));

  // A fresh actor: the start is still ignored (the journal knows the job),
  // a message continues the numbering.
  const int64_t last = h.Events("job_r").back().seq;
  h.StartJob(job);
  ASSERT_TRUE(h.WaitLog("job.start for a job already started here; ignored"));
  h.Send(job, Harness::Message("more", "m1"), "c1");
  ASSERT_TRUE(h.WaitFor("job_r", [](const auto& ev) { return Count(ev, "status:done") == 2; }));
  // Numbers start at 1 without gaps and the vector's index at 0, so index last is the first event
  // after the old ones: with last at 8, index 8 holds number 9.
  EXPECT_EQ(h.Events("job_r")[static_cast<size_t>(last)].seq, last + 1);
  EXPECT_EQ(h.saves(), 2);  // once per actor
}

TEST(Engine, BareCancelUsesTheJournalsRecord) {
  Harness h;
  h.Build();
  protocol::Job job = h.Job("job_b", "echo");
  h.StartJob(job);
  ASSERT_TRUE(h.WaitStatus("job_b", "done"));
  // The new engine has nothing about the job in memory, so what the cancel needs beyond the id
  // must come from the journal.
  h.Restart();
  protocol::Job bare;
  bare.id = "job_b";
  protocol::JobCommand cancel;
  cancel.kind = CommandKind::kCancel;
  h.Send(bare, cancel, "c1");
  ASSERT_TRUE(h.WaitStatus("job_b", "cancelled", "cancelled by user"));
  // Nobody knows job_z: a bare cancel does nothing, but is let go of.
  bare.id = "job_z";
  h.Send(bare, cancel, "c2");
  // The condition looks at the stored commands of every job; job_b is named only because WaitFor
  // needs a job to poll.
  ASSERT_TRUE(h.WaitFor("job_b", [&](const auto&) { return h.PendingCommands().empty(); }));
  EXPECT_TRUE(h.Events("job_z").empty());
}

// The gate is never released, so the turn ends through the clean-up alone. No fake clock is set
// either, so the actor goes without waiting out its idle time.
TEST(Engine, CleanupDuringATurnStopsItEmptiesTheQueueAndRetires) {
  Harness h;
  h.Build();
  protocol::Job job = h.Job("job_d");
  h.StartJob(job);
  ASSERT_TRUE(h.gate().WaitTurns(1));
  h.Send(job, Harness::Message("one", "m1"), "c1");
  // A merge that arrives during the turn waits like the message, and the clean-up has to drop and
  // settle both.
  protocol::JobCommand merge;
  merge.kind = CommandKind::kMerge;
  h.Send(job, merge, "c2");
  protocol::JobCommand cleanup;
  cleanup.kind = CommandKind::kCleanup;
  h.Send(job, cleanup, "c3");
  ASSERT_TRUE(h.WaitStatus("job_d", "cancelled", "cancelled by user"));
  ASSERT_TRUE(h.WaitFor("job_d", [&](const auto&) { return ExecutorPeer::ActorCount(h.engine()) == 0; }));
  // Nothing dropped by the cleanup is left to run after a restart.
  EXPECT_TRUE(h.PendingCommands().empty());
  // The one prompt is the start's own: the queued message never reached the agent.
  EXPECT_EQ(h.gate().Prompts().size(), 1u);
}

}  // namespace
}  // namespace vorn::executor
