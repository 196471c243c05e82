/*
 * Runs hand-built inputs through the queue rules, with no engine, thread or disk involved. The
 * first tests put one request to Transition on a ready-made JobMachine and read the verdict from
 * the effects, the next machine state, or both. The later ones write a small journal as a vector
 * of events and ask what was answered, what was carried out, and what a cut turn leaves behind.
 * Journal payloads are real JSON, so the parsing is exercised too, and the position in the vector
 * matters because RecoveryQueue takes an index into it.
 */
#include "internal/runner/executor/queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::executor {
namespace {

using protocol::CommandKind;
using protocol::QueueOutcome;

// The id comes first here because most tests care only about ids. The designated initializers must
// keep the declaration order of QueuedMessage, so text comes before id below.
QueuedMessage Q(std::string id, std::string text = "t", std::string command_id = "") {
  return QueuedMessage{.text = std::move(text), .id = std::move(id), .command_id = std::move(command_id)};
}

std::vector<std::string> IDs(const std::vector<QueuedMessage>& q) {
  std::vector<std::string> ids;
  for (const auto& m : q) ids.push_back(m.id);
  return ids;
}

// The job id and repo match those in Request, so both speak of the same job. Tests that need an
// idle, armed or deleting job change the returned copy.
JobMachine Running(RunKind kind, std::vector<QueuedMessage> queue) {
  JobMachine m;
  m.job.id = "job_a";
  m.job.repo = "app";
  m.phase = Phase::kRunning;
  m.kind = kind;
  m.queue = std::move(queue);
  return m;
}

// What text means depends on the kind: the new words for an edit, a list of ids separated by
// newlines for a reorder, nothing for the others.
Input Request(CommandKind kind, std::string request, std::string target, std::string text = "") {
  Input in;
  in.kind = InputKind::kCommand;
  in.job.id = "job_a";
  in.job.repo = "app";
  in.command.kind = kind;
  in.command.queue_request_id = std::move(request);
  in.command.target_message_id = std::move(target);
  in.command.text = std::move(text);
  return in;
}

// The answer of the last "reminder" effect.
protocol::ReminderPayload Answer(const Transitioned& t) {
  // Searched from the back because the answer need not be the last effect: an unqueue puts a
  // kSettle after it.
  for (auto it = t.effects.rbegin(); it != t.effects.rend(); ++it) {
    if (it->kind == EffectKind::kEmit && it->event.type == protocol::EventType::kReminder) {
      return *base::FromJSON<protocol::ReminderPayload>(it->event.payload);
    }
  }
  // ASSERT macros need a function returning void, so the failure is recorded this way and an empty
  // payload returned.
  ADD_FAILURE() << "no reminder";
  return {};
}

// Runs each row as a single transition on its own machine. The answer's text depends on the
// outcome: an edit gives back the new text untrimmed, a removal gives the removed message's words,
// a blank edit gives the reason for the refusal, and the other rows leave it empty.
TEST(QueueControl, EachActionAndItsOutcome) {
  const std::vector<QueuedMessage> q = {Q("m1", "one", "c1"), Q("m2", "two", "c2"), Q("m3", "three", "c3")};
  struct Case {
    std::string name;
    JobMachine m;
    Input in;
    QueueOutcome outcome;
    std::string text;
    std::vector<std::string> queue_after;
  };
  JobMachine armed = Running(RunKind::kTurn, q);
  // With send_now set, even removing m1, which is in the queue, is refused as busy.
  armed.send_now = true;
  JobMachine idle = Running(RunKind::kTurn, q);
  // Only the phase differs from a running job; the messages are still there, so the busy answer
  // comes from the phase and not from a missing target.
  idle.phase = Phase::kIdle;
  QueuedMessage pictured = Q("m1", "one");
  // A picture makes a blank edit acceptable, while the same edit of a message without one is
  // refused.
  pictured.images = {protocol::Image{"image/png", "AAAA"}};
  // The reorder row also covers how the list is read: "m3\nm2\n m1 \n" gives m3, m2, m1, with the
  // blanks around m1 trimmed and the trailing newline adding no id. Arming a send-now leaves the
  // queue's order as it was, even when m2 is named ahead of m1.
  std::vector<Case> cases = {
      {"edit", Running(RunKind::kTurn, q), Request(CommandKind::kEditQueued, "r1", "m2", " new text "),
       QueueOutcome::kEdited, " new text ", {"m1", "m2", "m3"}},
      {"edit to blanks without pictures", Running(RunKind::kTurn, q), Request(CommandKind::kEditQueued, "r1", "m2", "  \n"),
       QueueOutcome::kBusy, std::string(kEmptyEditText), {"m1", "m2", "m3"}},
      {"edit to blanks with a picture", Running(RunKind::kTurn, {pictured}),
       Request(CommandKind::kEditQueued, "r1", "m1", "  "), QueueOutcome::kEdited, "  ", {"m1"}},
      {"reorder reversed", Running(RunKind::kTurn, q), Request(CommandKind::kReorderQueue, "r1", "m1", "m3\nm2\n m1 \n"),
       QueueOutcome::kReordered, "", {"m3", "m2", "m1"}},
      {"unqueue the target", Running(RunKind::kTurn, q), Request(CommandKind::kUnqueue, "r1", "m1"),
       QueueOutcome::kRemoved, "one", {"m2", "m3"}},
      {"not queued", Running(RunKind::kTurn, q), Request(CommandKind::kUnqueue, "r1", "gone"),
       QueueOutcome::kNotQueued, "", {"m1", "m2", "m3"}},
      {"idle job", idle, Request(CommandKind::kEditQueued, "r1", "m1", "x"), QueueOutcome::kBusy, "",
       {"m1", "m2", "m3"}},
      {"send-now armed already", armed, Request(CommandKind::kUnqueue, "r1", "m1"), QueueOutcome::kBusy, "",
       {"m1", "m2", "m3"}},
      {"send-now during compaction", Running(RunKind::kCompact, q), Request(CommandKind::kSendNow, "r1", "m2"),
       QueueOutcome::kBusy, "", {"m1", "m2", "m3"}},
      {"send-now during a turn", Running(RunKind::kTurn, q), Request(CommandKind::kSendNow, "r1", "m2"),
       QueueOutcome::kArmed, "", {"m1", "m2", "m3"}},
      {"cancel is no queue action", Running(RunKind::kTurn, q), Request(CommandKind::kCancel, "r1", "m2"),
       QueueOutcome::kBusy, "", {"m1", "m2", "m3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transitioned t = Transition(c.m, c.in);
    protocol::ReminderPayload answer = Answer(t);
    EXPECT_EQ(answer.kind, "queue_result");
    ASSERT_TRUE(answer.queue);
    EXPECT_EQ(answer.queue->request_id, "r1");
    // The target is echoed even when it matches nothing, as with "gone".
    EXPECT_EQ(answer.queue->message_id, c.in.command.target_message_id);
    EXPECT_EQ(answer.queue->action, c.in.command.kind);
    EXPECT_EQ(answer.queue->outcome, c.outcome);
    EXPECT_EQ(answer.text, c.text);
    EXPECT_EQ(IDs(t.machine.queue), c.queue_after);
    // Refusals are recorded as well as successes, so a repeated request id gets its first answer
    // whatever that was.
    EXPECT_EQ(t.machine.queue_results.at("r1"), answer);
  }
}

// Arming gives two effects, the action and then the answer. The action depends on the run: a turn
// gets kSendNow, a delivery gets kSkipLater, and the requester sees kArmed.
TEST(QueueControl, SendNowAndRemovalEffects) {
  const std::vector<QueuedMessage> q = {Q("m1", "one", "c1"), Q("m2", "two", "c2")};
  Transitioned turn = Transition(Running(RunKind::kTurn, q), Request(CommandKind::kSendNow, "r1", "m2"));
  ASSERT_EQ(turn.effects.size(), 2u);
  EXPECT_EQ(turn.effects[0].kind, EffectKind::kSendNow);
  EXPECT_TRUE(turn.machine.send_now);
  // The machine remembers which message was named, here m2, although m1 stands before it.
  EXPECT_EQ(turn.machine.send_now_through, "m2");

  Transitioned delivery = Transition(Running(RunKind::kDelivery, q), Request(CommandKind::kSendNow, "r1", "m1"));
  ASSERT_EQ(delivery.effects.size(), 2u);
  EXPECT_EQ(delivery.effects[0].kind, EffectKind::kSkipLater);
  EXPECT_EQ(Answer(delivery).queue->outcome, QueueOutcome::kArmed);

  // A removed message's stored command is let go after the answer.
  Transitioned removed = Transition(Running(RunKind::kTurn, q), Request(CommandKind::kUnqueue, "r1", "m2"));
  ASSERT_EQ(removed.effects.size(), 2u);
  EXPECT_EQ(removed.effects[0].kind, EffectKind::kEmit);
  EXPECT_EQ(removed.effects[1].kind, EffectKind::kSettle);
  // Only c2 is let go. c1 belongs to m1, which still waits and needs its stored command after a
  // restart.
  EXPECT_EQ(removed.effects[1].command_ids, std::vector<std::string>{"c2"});
}

TEST(QueueControl, AnsweredOncePerRequestID) {
  const std::vector<QueuedMessage> q = {Q("m1", "one"), Q("m2", "two")};
  Transitioned first = Transition(Running(RunKind::kTurn, q), Request(CommandKind::kUnqueue, "r1", "m1"));
  EXPECT_EQ(Answer(first).queue->outcome, QueueOutcome::kRemoved);
  // The same id again: the recorded answer, nothing changed, even though
  // m1 is no longer queued.
  Transitioned again = Transition(first.machine, Request(CommandKind::kUnqueue, "r1", "m2"));
  // The repeat names m2, yet the answer is still the one about m1: the request id alone decides,
  // and the new target is ignored.
  EXPECT_EQ(Answer(again), Answer(first));
  EXPECT_EQ(again.machine, first.machine);
  // Just the answer is emitted again; nothing is removed or settled a second time.
  ASSERT_EQ(again.effects.size(), 1u);

  // Answered in the journal before a restart: replayed as recorded.
  Input replay = Request(CommandKind::kEditQueued, "r9", "m2", "x");
  // The recorded answer travels with the input and wins over the request itself: r9 asks to edit
  // m2 but gets the answer about removing m1, and this fresh machine keeps both messages.
  replay.previous_queue_result = Answer(first);
  Transitioned replayed = Transition(Running(RunKind::kTurn, q), replay);
  EXPECT_EQ(Answer(replayed), Answer(first));
  EXPECT_EQ(IDs(replayed.machine.queue), (std::vector<std::string>{"m1", "m2"}));

  // Queue requests are answered even while the job is being deleted.
  JobMachine deleting = Running(RunKind::kCleanup, {});
  // The queue is empty here, so the outcome is kNotQueued and not kBusy, which a refusal because
  // of the deletion would give.
  deleting.deleting = true;
  EXPECT_EQ(Answer(Transition(deleting, Request(CommandKind::kUnqueue, "r2", "m1"))).queue->outcome,
            QueueOutcome::kNotQueued);
}

TEST(ReorderQueue, NamedFirstThenTheRest) {
  // Two messages have no id, so no list can name them; they must still survive every reorder.
  const std::vector<QueuedMessage> q = {Q("a"), Q(""), Q("b"), Q("c"), Q("")};
  EXPECT_EQ(IDs(ReorderQueue(q, {"c", "b", "a"})), (std::vector<std::string>{"c", "b", "a", "", ""}));
  EXPECT_EQ(IDs(ReorderQueue(q, {"c"})), (std::vector<std::string>{"c", "a", "", "b", ""}));
  // "zz" matches nothing, the second "b" is a repeat, and "" does not pick the messages without an
  // id. Only b moves: b, then a, "", c, "".
  EXPECT_EQ(IDs(ReorderQueue(q, {"zz", "b", "b", ""})), (std::vector<std::string>{"b", "a", "", "c", ""}));
}

// Takes the payload as raw text so that a test can also store something that is not JSON. No seq
// is set, so the vector's order is the only order.
protocol::JobEvent Ev(std::string_view type, std::string payload) {
  protocol::JobEvent e;
  e.job_id = "job_a";
  e.type = type;
  e.payload.bytes = std::move(payload);
  return e;
}
protocol::JobEvent User(std::string id, std::string text, bool queued) {
  return Ev("user", PayloadJSON(protocol::TextPayload{.text = std::move(text), .message_id = std::move(id), .queued = queued}));
}
// A missing id list and an empty one mean different things. An empty list is a turn that took
// nothing from the queue but still carries a direct message; nullopt is a run that carries no
// messages at all.
protocol::JobEvent Status(std::string_view status, std::string reason = "",
                          std::optional<std::vector<std::string>> ids = std::nullopt) {
  protocol::StatusPayload p;
  p.status = status;
  p.reason = std::move(reason);
  p.message_ids = std::move(ids);
  return Ev("status", PayloadJSON(p));
}
// The request id is derived from the message id, so the answer for m3 is found under "r_m3".
protocol::JobEvent Removed(std::string id) {
  protocol::ReminderPayload p;
  p.kind = "queue_result";
  p.queue = protocol::QueueResult{.request_id = "r_" + id, .message_id = id, .action = "unqueue", .outcome = "removed"};
  return Ev("reminder", PayloadJSON(p));
}

std::vector<std::string> Texts(const std::vector<protocol::TextPayload>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t.text);
  return out;
}

TEST(QueueHistory, RecordsAnswersAndCarriedMessages) {
  // m1 is direct and is carried by the first "running" although its list is empty; m2 is carried
  // because the second one names it; m3 counts because it was taken back. m4 is announced but has
  // no status after it, and the unreadable reminder is skipped.
  std::vector<protocol::JobEvent> events = {
      User("m1", "one", false),
      Status("running", "", std::vector<std::string>{}),
      User("m2", "two", true),
      User("m3", "three", true),
      Removed("m3"),
      Status("done"),
      Status("running", "", std::vector<std::string>{"m2"}),
      Status("done"),
      User("m4", "four", false),  // cut before its turn reported a status
      Ev("reminder", "not json"),
  };
  QueueHistory h = QueueHistoryOf(events);
  EXPECT_EQ(h.results.size(), 1u);
  EXPECT_TRUE(h.results.contains("r_m3"));
  EXPECT_EQ(h.messages, (std::set<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(h.announced, (std::set<std::string>{"m1", "m2", "m3", "m4"}));

  // A queued message behind a run that never took it is still waiting.
  events.push_back(Status("running", "", std::vector<std::string>{}));
  events.push_back(User("m5", "five", true));
  events.push_back(Status("done"));
  // The "running" added above also gave m4 its turn, so m4 no longer waits. m5 was queued and
  // never named, and "done" does not clear it.
  EXPECT_EQ(WaitingMessages(events), std::set<std::string>{"m5"});
}

TEST(RecoveryQueue, RebuildsTakenAndPending) {
  std::vector<protocol::JobEvent> events = {
      Status("running", "", std::vector<std::string>{}),
      User("m1", "one", true),
      User("m2", "two", true),
      User("m3", "three", true),
      Status("done"),
      Status("running", "", std::vector<std::string>{"m1"}),  // index 5: the cut turn
      User("m4", "four", true),
  };
  // m2 and m3 outlive the first run's "done" and are not in the list at index 5, so they stay
  // pending; m4 joins them from behind the cut turn.
  Recovered r = RecoveryQueue(events, 5);
  EXPECT_EQ(Texts(r.taken), std::vector<std::string>{"one"});
  EXPECT_EQ(Texts(r.pending), (std::vector<std::string>{"two", "three", "four"}));

  // A cancel that kept the queue keeps it; a plain cancel drops it.
  auto kept = events;
  // Both cancels have the same status; the reason text alone tells them apart.
  kept.push_back(Status("cancelled", std::string(kQueueKeptText)));
  EXPECT_EQ(RecoveryQueue(kept, 5).pending.size(), 3u);
  auto plain = events;
  plain.push_back(Status("cancelled", "cancelled by user"));
  EXPECT_TRUE(RecoveryQueue(plain, 5).pending.empty());
  // A rewind ends what came before it, but a message queued while it ran
  // still goes next.
  auto rewound = events;
  rewound.push_back(Status("done"));
  rewound.push_back(User("m5", "five", true));
  rewound.push_back(Ev("rewound", R"({"to":1})"));
  Recovered after_rewind = RecoveryQueue(rewound, 5);
  EXPECT_EQ(Texts(after_rewind.pending), (std::vector<std::string>{"two", "three", "four", "five"}));
  // Without the rewind m1 would be in taken, as above; the rewind leaves nothing of that turn to
  // resume.
  EXPECT_TRUE(after_rewind.taken.empty());

  // Removals by id, and an unqueue without an id that drops the newest.
  auto removals = events;
  // m1 was already taken by the cut turn, so a removal by id has to reach the taken list as well
  // as the pending one.
  removals.push_back(Removed("m1"));
  removals.push_back(Removed("m3"));
  removals.push_back(Ev("reminder", R"({"kind":"unqueued","text":"four"})"));
  Recovered r2 = RecoveryQueue(removals, 5);
  EXPECT_TRUE(r2.taken.empty());
  EXPECT_EQ(Texts(r2.pending), std::vector<std::string>{"two"});

  // A "running" status without a list (a compaction, an import) takes
  // nothing: the messages queued behind it are still waiting for a turn.
  std::vector<protocol::JobEvent> behind = {User("m1", "one", true), User("m2", "two", true), Status("running")};
  Recovered r3 = RecoveryQueue(behind, 2);
  EXPECT_TRUE(r3.taken.empty());
  EXPECT_EQ(Texts(r3.pending), (std::vector<std::string>{"one", "two"}));
  // Both views of the same journal must agree: what recovery reports as pending must also count as
  // waiting, or the message would be held as carried out and never run.
  EXPECT_EQ(WaitingMessages(behind), (std::set<std::string>{"m1", "m2"}));
}

}  // namespace
}  // namespace vorn::executor
