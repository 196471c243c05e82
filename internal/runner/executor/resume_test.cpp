// Resuming turns a restart cut short: decided from the journal alone at
// start, once per cut turn; a resumed turn cut again fails the job, and a
// run that was not an agent turn (a compaction) is never resumed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/runner/executor/after_turn.h"
#include "internal/runner/executor/harness_test.h"
#include "internal/runner/executor/resume.h"
#include "internal/runner/executor/script_worker_test.h"

namespace vorn::executor {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;

constexpr std::string_view kPickUp = "[Vorn: vorn restarted on this machine";

void ResumeNow(Executor& e) { e.ResumeInterrupted(base::Now()); }

std::string Line(std::string_view kind, std::string_view text) { return fmt::format("{}:{}", kind, text); }

TEST(Resume, ACutTurnIsResumedOnceThenGivenUp) {
  Harness h;
  h.Build();
  protocol::Job job = h.Job("job_g", "gate", "do it");
  h.StartJob(job);
  ASSERT_TRUE(h.gate().WaitTurns(1));
  // The worktree line, "running" and the gate's "working".
  ASSERT_TRUE(h.WaitFor("job_g", [](const auto& ev) { return ev.size() == 3; }));
  const size_t before = 3;

  h.Restart(ResumeNow);
  ASSERT_TRUE(h.gate().WaitTurns(2));
  const std::string prompt = h.gate().Prompts()[1];
  EXPECT_THAT(prompt, StartsWith(kPickUp));
  EXPECT_THAT(prompt, EndsWith(" You were answering:]\n\ndo it"));
  ASSERT_TRUE(h.WaitFor("job_g", [&](const auto& ev) { return ev.size() >= before + 4; }));
  auto events = h.Events("job_g");
  std::vector<std::string> tail = Lines({events.begin() + static_cast<std::ptrdiff_t>(before), events.end()});
  EXPECT_THAT(tail, ElementsAre(Line("reminder:restarted", kRestartedReminder), Line("status:done", kResumedReason),
                                "status:running", "log"));
  EXPECT_EQ(Count(events, "user:" + prompt), 0u);  // silent
  ASSERT_TRUE(h.WaitLog("picking up a turn vorn's restart cut short"));

  // Cut again: no third turn, the job fails with the giving-up text.
  h.Restart(ResumeNow);
  ASSERT_TRUE(h.WaitStatus("job_g", "failed", kGaveUpReason));
  EXPECT_EQ(h.gate().Prompts().size(), 2u);
  EXPECT_EQ(Count(h.Events("job_g"), Line("reminder:restarted", kRestartedReminder)), 1u);
  // Nothing more at the next start.
  const size_t settled = h.Events("job_g").size();
  h.Restart(ResumeNow);
  EXPECT_EQ(h.Events("job_g").size(), settled);
  EXPECT_FALSE(h.engine().HasActor("job_g"));
}

// What an earlier stop lost is told at the next start, numbered after it;
// a run whose end was among the lost events gets that end again and is not
// picked up as cut short, while a turn cut with its end not yet emitted is.
TEST(Resume, LostEventsAreToldAtStartAndARunTheyEndedIsNotResumed) {
  Harness h;
  std::map<std::string, LostEvents> lost;
  h.with_options = [&](Options& o) { o.lost_events = [&] { return std::exchange(lost, {}); }; };
  h.Build();
  for (const char* id : {"job_e", "job_c"}) {
    h.StartJob(h.Job(id, "gate", "do it"));
    ASSERT_TRUE(h.WaitFor(id, [](const auto& ev) { return ev.size() == 3; }));
  }
  ASSERT_TRUE(h.gate().WaitTurns(2));
  const protocol::StatusPayload done{.status = protocol::JobStatus::kDone};
  lost = {{"job_e", {"4–6", 6, done}}, {"job_c", {"4", 4, std::nullopt}}};

  h.Restart(ResumeNow);
  auto told = [](std::string_view numbers) {
    return fmt::format(
        "error:this machine could not store events {} of this job before vorn stopped there (is its "
        "disk full?), so they are lost",
        numbers);
  };
  ASSERT_TRUE(h.gate().WaitTurns(3));  // job_c's resumed turn; none for job_e
  ASSERT_TRUE(h.WaitFor("job_c", [](const auto& ev) { return Count(ev, "status:running") == 2; }));
  std::vector<std::string> ended = Lines(h.Events("job_e"));
  EXPECT_THAT(std::vector(ended.begin() + 3, ended.end()), ElementsAre(told("4–6"), "status:done"));
  EXPECT_EQ(h.Events("job_e").back().seq, 8);  // after the numbers named
  std::vector<std::string> cut = Lines(h.Events("job_c"));
  EXPECT_EQ(cut.at(3), told("4"));
  EXPECT_EQ(cut.at(5), Line("status:done", kResumedReason));
  EXPECT_EQ(h.gate().Prompts().size(), 3u);
}

TEST(Resume, ACompactionCutShortEndsWithoutATurn) {
  Harness h;
  auto w = std::make_shared<ScriptWorker>();
  w->caps.compact = true;
  w->on_compact = [](const base::Context& ctx, workers::Emitter&) -> base::Result<workers::Compaction> {
    ctx.Done().Wait();
    return base::Fail(ctx.Err().error());
  };
  h.workers = {w};
  h.Build();
  protocol::Job job = h.Job("job_k", "script");
  h.StartJob(job);
  ASSERT_TRUE(h.WaitStatus("job_k", "done"));
  protocol::JobCommand compact;
  compact.kind = protocol::CommandKind::kCompact;
  h.Send(job, compact, "c1");
  ASSERT_TRUE(w->WaitCompactions(1));

  h.Restart(ResumeNow);
  ASSERT_TRUE(h.WaitStatus("job_k", "done", kStoppedByRestartReason));
  const auto events = h.Events("job_k");
  EXPECT_EQ(Count(events, Line("reminder:restarted", kRestartedReminder)), 0u);
  EXPECT_EQ(w->Turns().size(), 1u);
  EXPECT_EQ(w->Compactions(), 1u);
  EXPECT_EQ(Count(events, "status:running"), 2u);
  // Settled for good: the next start does nothing.
  h.Restart(ResumeNow);
  EXPECT_EQ(h.Events("job_k").size(), events.size());
}

TEST(Resume, OldJobsAndJobsOpenInATerminalAreLeft) {
  Harness h;
  h.Build();
  h.StartJob(h.Job("job_g"));
  ASSERT_TRUE(h.gate().WaitTurns(1));
  h.Crash();
  h.Build();
  const size_t cut = h.Events("job_g").size();
  h.engine().ResumeInterrupted(base::Now().Add(std::chrono::hours(24 * 31)));
  {
    auto held = joblock::Locks{h.locks_dir()}.TryLock("job_g");
    ASSERT_TRUE(held);
    h.engine().ResumeInterrupted(base::Now());
    (*held)();
  }
  EXPECT_EQ(h.Events("job_g").size(), cut);
  EXPECT_EQ(h.gate().Prompts().size(), 1u);
  // Once it is free again the turn is resumed.
  h.engine().ResumeInterrupted(base::Now());
  ASSERT_TRUE(h.gate().WaitTurns(2));
}

protocol::JobEvent Ev(std::string_view type, std::string payload) {
  protocol::JobEvent e;
  e.type = protocol::EventType(std::string(type));
  e.payload.bytes = std::move(payload);
  return e;
}
protocol::JobEvent Running(std::string ids = "[]") {
  return Ev("status", fmt::format(R"({{"status":"running","message_ids":{}}})", ids));
}
protocol::JobEvent Status(std::string_view status, std::string_view reason = "") {
  return Ev("status", fmt::format(R"({{"status":"{}","reason":"{}"}})", status, reason));
}
protocol::JobEvent User(std::string_view text, std::string_view id = "", bool queued = false) {
  return Ev("user", fmt::format(R"({{"text":"{}","message_id":"{}","queued":{}}})", text, id, queued));
}

TEST(Interrupted, WhatTheJournalAsksFor) {
  // Not cut: finished turns, and nothing at all.
  for (std::string_view end : {"done", "failed", "cancelled", "awaiting_input"}) {
    EXPECT_FALSE(Interrupted("p", {Running(), Status(end)})) << end;
  }
  EXPECT_FALSE(Interrupted("p", {}));
  EXPECT_FALSE(Interrupted("p", {Status("done")}));

  // A mirrored terminal turn ends "done" with "terminal" and no turn.
  auto terminal = Interrupted("p", {Ev("status", R"({"status":"running","reason":"terminal"})")});
  ASSERT_TRUE(terminal);
  EXPECT_EQ(terminal->status->reason, kTerminalReason);
  EXPECT_TRUE(terminal->prompt.empty());

  // A later turn: the messages since the previous turn, the queued ones it
  // had taken, and those still waiting.
  std::vector<protocol::JobEvent> later = {
      Running(),
      Status("done"),
      User("fix the tests", "m1"),
      Running(R"(["m1"])"),
      User("also docs", "m2", true),
      User("and lint", "m3", true),
  };
  auto cut = Interrupted("first prompt", later);
  ASSERT_TRUE(cut && cut->status);
  EXPECT_EQ(cut->status->status, protocol::JobStatus::kDone);
  EXPECT_EQ(cut->status->reason, kResumedReason);
  EXPECT_THAT(cut->prompt, EndsWith(" You were answering:]\n\nfix the tests\n\nI also sent these while you were "
                                    "working, in order:\n\n1. also docs\n\n2. and lint"));
  EXPECT_THAT(cut->message_ids, ElementsAre("m2", "m3"));

  // Announced at one start but never begun: resumed again without a status.
  later.push_back(Status("done", kResumedReason));
  auto again = Interrupted("first prompt", later);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->status);
  EXPECT_EQ(again->prompt, cut->prompt);

  // The resumed turn began and was cut: give up; once it ended: nothing.
  later.push_back(Running(R"(["m2","m3"])"));
  auto twice = Interrupted("first prompt", later);
  ASSERT_TRUE(twice && twice->status);
  EXPECT_EQ(twice->status->status, protocol::JobStatus::kFailed);
  EXPECT_EQ(twice->status->reason, kGaveUpReason);
  EXPECT_TRUE(twice->prompt.empty());
  // Unless the agent had answered and its delivery had begun: then only the
  // delivery was cut.
  auto delivering = later;
  delivering.push_back(Ev("log", R"({"text":"delivering the work"})"));
  EXPECT_EQ(Interrupted("first prompt", delivering)->status->reason, kDeliveryGaveUpReason);
  later.push_back(Status("done"));
  EXPECT_FALSE(Interrupted("first prompt", later));

  // A run that was not an agent turn ("running" without message ids).
  auto compaction = Interrupted("p", {Running(), Status("done"), Status("running")});
  ASSERT_TRUE(compaction && compaction->status);
  EXPECT_EQ(compaction->status->reason, kStoppedByRestartReason);
  EXPECT_TRUE(compaction->prompt.empty());

  // A blank first prompt: nothing being answered.
  EXPECT_EQ(Interrupted("  ", {Running()})->prompt,
            "[Vorn: vorn restarted on this machine while you were working, which cut your last turn short. Pick up "
            "where you left off: check what you already did (`git status`, the branch's recent commits, your notes) "
            "and carry on without redoing finished work.]");
}

TEST(Interrupted, ATurnCutAfterTheAgentAnsweredIsFinishedWithoutTheAgent) {
  const protocol::JobEvent delivering = Ev("log", R"({"text":"delivering the work"})");
  const auto numbered = [](std::vector<protocol::JobEvent> events) {
    for (size_t i = 0; i < events.size(); ++i) events[i].seq = static_cast<int64_t>(i) + 7;
    return events;
  };
  // Answered (noted when the events went up to 8; the program may still
  // have been exiting): the checks are left; delivering: only the delivery
  // is, noted or not.
  for (const bool checked : {false, true}) {
    SCOPED_TRACE(checked);
    std::vector<protocol::JobEvent> events = {Running(), Ev("assistant", R"({"text":"Done."})")};
    if (checked) events.push_back(delivering);
    events = numbered(events);
    const int64_t answered = checked ? 0 : 8;
    auto cut = Interrupted("do it", events, answered);
    ASSERT_TRUE(cut && cut->status && cut->cut);
    EXPECT_EQ(*cut->cut, (CutTurn{.checked = checked, .after_seq = 7}));
    EXPECT_TRUE(cut->prompt.empty());
    EXPECT_TRUE(cut->later.empty());
    EXPECT_EQ(cut->status->status, protocol::JobStatus::kDone);
    EXPECT_EQ(cut->status->reason, kDeliveryResumedReason);

    // Announced but never begun: again, without a second status.
    events.push_back(Status("done", kDeliveryResumedReason));
    events = numbered(events);
    auto again = Interrupted("do it", events, answered);
    ASSERT_TRUE(again && again->cut);
    EXPECT_FALSE(again->status);

    // The resumed rest cut as well: given up, saying the delivery was cut
    // and not the agent; once it ended: nothing.
    events.push_back(Running());
    events = numbered(events);
    auto twice = Interrupted("do it", events, answered);
    ASSERT_TRUE(twice && twice->status);
    EXPECT_EQ(twice->status->status, protocol::JobStatus::kFailed);
    EXPECT_EQ(twice->status->reason, kDeliveryGaveUpReason);
    EXPECT_FALSE(twice->cut);
    events.push_back(Status("done"));
    EXPECT_FALSE(Interrupted("do it", numbered(events), answered));
  }

  // A message sent while the answered turn worked gets a turn of its own
  // after it; the one the cut turn had taken was answered.
  auto later = Interrupted("do it",
                           numbered({Running(), User("also docs", "m2", true), Running(R"(["m2"])"),
                                     Ev("assistant", R"({"text":"Done."})"), User("and lint", "m3", true)}),
                           10);
  ASSERT_TRUE(later && later->cut);
  EXPECT_EQ(later->cut->after_seq, 9);
  EXPECT_TRUE(later->prompt.empty());
  EXPECT_TRUE(later->message_ids.empty());
  EXPECT_THAT(later->later, ElementsAre(QueuedMessage{.text = "and lint", .id = "m3"}));

  // A reply is no answer until the result, and an answer noted in an
  // earlier turn is not this one's: the agent picks up.
  for (const int64_t noted : {int64_t{0}, int64_t{7}}) {
    auto agent = Interrupted(
        "do it", numbered({Running(), Status("done"), Running(), Ev("assistant", R"({"text":"Half"})")}), noted);
    ASSERT_TRUE(agent);
    EXPECT_FALSE(agent->cut);
    EXPECT_THAT(agent->prompt, StartsWith(kPickUp));
    EXPECT_EQ(agent->status->reason, kResumedReason);
  }
}

// Cut while it waited for its worktree (the owner's git holding a lock
// there), before the agent started: the turn starts again with the
// messages as they were sent, and never says the agent was working.
TEST(Interrupted, ATurnCutBeforeItsAgentStartedStartsAgainAsSent) {
  const protocol::JobEvent waiting = Ev("reminder", R"({"kind":"waiting_worktree","text":"Waiting for a git."})");
  std::vector<protocol::JobEvent> events = {
      Running(), Status("done"), User("fix the tests", "m1"), Running(R"(["m1"])"), waiting,
  };
  auto cut = Interrupted("first prompt", events);
  ASSERT_TRUE(cut && cut->status);
  EXPECT_TRUE(cut->not_started);
  EXPECT_EQ(cut->prompt, "fix the tests");
  EXPECT_EQ(cut->status->reason, kStartedAgainReason);
  // Announced but never begun: the same turn again, without a status.
  events.push_back(Status("done", kStartedAgainReason));
  auto again = Interrupted("first prompt", events);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->status);
  EXPECT_EQ(again->prompt, "fix the tests");

  // Once anything followed the wait, the agent may have begun.
  events.pop_back();
  events.push_back(Ev("log", R"({"text":"the git finished"})"));
  auto began = Interrupted("first prompt", events);
  ASSERT_TRUE(began);
  EXPECT_FALSE(began->not_started);
  EXPECT_EQ(began->status->reason, kResumedReason);
}

// Noted as not yet at its agent (the runner's own reads before it, a
// restart between them): started again as sent, however often a restart
// cuts it before its agent, and never as a turn the agent worked on.
TEST(Interrupted, ATurnNotedBeforeItsAgentStartsAgainAsSentEveryTime) {
  const auto numbered = [](std::vector<protocol::JobEvent> events) {
    for (size_t i = 0; i < events.size(); ++i) events[i].seq = static_cast<int64_t>(i) + 5;
    return events;
  };
  // The note was written when the events went up to 7, before the second
  // turn's "running" (8).
  std::vector<protocol::JobEvent> events = {Running(), Status("done"), User("fix the tests", "m1"),
                                            Running(R"(["m1"])")};
  auto cut = Interrupted("first prompt", numbered(events), 0, 7);
  ASSERT_TRUE(cut && cut->status);
  EXPECT_TRUE(cut->not_started);
  EXPECT_EQ(cut->prompt, "fix the tests");
  EXPECT_EQ(cut->status->reason, kStartedAgainReason);
  // A note older than the turn before it is not this turn's.
  auto older = Interrupted("first prompt", numbered(events), 0, 4);
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->not_started);
  EXPECT_THAT(older->prompt, StartsWith(kPickUp));

  // Started again and cut before its agent once more: again, as sent.
  events.push_back(Ev("reminder", R"({"kind":"restarted","text":"x"})"));
  events.push_back(Status("done", kStartedAgainReason));
  events.push_back(Running(R"(["m1"])"));
  auto twice = Interrupted("first prompt", numbered(events), 0, 10);
  ASSERT_TRUE(twice && twice->status);
  EXPECT_TRUE(twice->not_started);
  EXPECT_EQ(twice->prompt, "fix the tests");
  EXPECT_EQ(twice->status->status, protocol::JobStatus::kDone);
  EXPECT_EQ(twice->status->reason, kStartedAgainReason);
  // Its agent had begun this time: a resumption with the message.
  auto worked = Interrupted("first prompt", numbered(events), 0, 0);
  ASSERT_TRUE(worked && worked->status);
  EXPECT_FALSE(worked->not_started);

  // A turn the agent worked on, then a resumed turn cut before its agent:
  // the resumption is still owed, as the earlier start decided it.
  std::vector<protocol::JobEvent> resumed = {Running(), Ev("assistant", R"({"text":"Half"})"),
                                             Ev("reminder", R"({"kind":"restarted","text":"x"})"),
                                             Status("done", kResumedReason), Running()};
  auto owed = Interrupted("do it", numbered(resumed), 0, 8);
  ASSERT_TRUE(owed && owed->status);
  EXPECT_THAT(owed->prompt, StartsWith(kPickUp));
  EXPECT_THAT(owed->prompt, EndsWith("do it"));
  EXPECT_EQ(owed->status->reason, kStartedAgainReason);
  // Cut while its agent worked: given up as before.
  auto gave_up = Interrupted("do it", numbered(resumed), 0, 0);
  ASSERT_TRUE(gave_up && gave_up->status);
  EXPECT_EQ(gave_up->status->reason, kGaveUpReason);
}

// Where a start finds the command noted to follow a turn.
TEST(AfterTurn, TheJournalAfterTheNoteTellsWhatIsOwed) {
  const auto numbered = [](std::vector<protocol::JobEvent> events) {
    for (size_t i = 0; i < events.size(); ++i) events[i].seq = static_cast<int64_t>(i) + 1;
    return events;
  };
  const std::vector<protocol::JobEvent> asked = {Running(), Status("done"), Ev("delivery", "{}")};
  const AfterTurnNote note{.after_seq = 3};
  const auto with = [&](std::vector<protocol::JobEvent> more) {
    std::vector<protocol::JobEvent> events = asked;
    events.insert(events.end(), more.begin(), more.end());
    return OwedAfter(note, numbered(events));
  };
  EXPECT_EQ(with({}), Owed::kTurnFirst);
  EXPECT_EQ(with({Status("running")}), Owed::kTurnFirst);  // a compaction is no turn
  EXPECT_EQ(with({Running()}), Owed::kWithTurn);
  EXPECT_EQ(with({Running(), Status("done", kResumedReason)}), Owed::kWithTurn);
  EXPECT_EQ(with({Running(), Status("done", kResumedReason), Running()}), Owed::kWithTurn);
  EXPECT_EQ(with({Running(), Status("done", kDeliveryResumedReason), Running(), Status("done")}), Owed::kNow);
  EXPECT_EQ(with({Running(), Status("done")}), Owed::kNow);
  EXPECT_EQ(with({Running(), Status("awaiting_input")}), Owed::kNow);
  EXPECT_EQ(with({Running(), Status("failed")}), Owed::kDropped);
  EXPECT_EQ(with({Running(), Status("cancelled"), Running(), Status("done")}), Owed::kDropped);
}

}  // namespace
}  // namespace vorn::executor
