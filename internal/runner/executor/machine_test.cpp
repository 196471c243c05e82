#include "internal/runner/executor/machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/runner/executor/queue.h"

namespace vorn::executor {
namespace {

using protocol::CommandKind;

protocol::Job TestJob() {
  protocol::Job job;
  job.id = "job_a";
  job.runner_id = "run_1";
  job.repo = "app";
  job.cli = "echo";
  job.prompt = "fix the bug";
  job.instructions = "be brief";
  return job;
}

protocol::Job BareJob() {
  protocol::Job job;
  job.id = "job_a";
  return job;
}

JobMachine Idle() {
  JobMachine m;
  m.job = TestJob();
  m.started = true;
  return m;
}

JobMachine Running(RunKind kind, std::vector<QueuedMessage> queue = {}) {
  JobMachine m = Idle();
  m.phase = Phase::kRunning;
  m.kind = kind;
  m.queue = std::move(queue);
  return m;
}

QueuedMessage Queued(std::string id, std::string text, std::string command_id = "") {
  return QueuedMessage{.text = std::move(text), .id = std::move(id), .command_id = std::move(command_id)};
}

Input Command(CommandKind kind, std::string text = "", std::string message_id = "", std::string command_id = "") {
  Input in;
  in.kind = InputKind::kCommand;
  in.job = TestJob();
  in.command.kind = kind;
  in.command.text = std::move(text);
  in.command.message_id = std::move(message_id);
  in.command_id = std::move(command_id);
  in.machine = "studio";
  return in;
}

Input Finished(RunOutcome outcome = {}) {
  Input in;
  in.kind = InputKind::kFinished;
  in.outcome = std::move(outcome);
  return in;
}

Launch TurnLaunch() {
  Launch l;
  l.kind = RunKind::kTurn;
  l.job = TestJob();
  return l;
}

Launch KindLaunch(RunKind kind, CommandKind command = CommandKind::kUnknown) {
  Launch l;
  l.kind = kind;
  l.job = TestJob();
  if (command != CommandKind::kUnknown) l.command.kind = command;
  return l;
}

std::string Status(std::string_view status, std::string_view reason) {
  protocol::StatusPayload p;
  p.status = status;
  p.reason = std::string(reason);
  return PayloadJSON(p);
}

std::string Error(std::string message) { return PayloadJSON(protocol::ErrorPayload{std::move(message)}); }

Effect Settle(std::vector<std::string> ids) {
  Effect e = SimpleEffect(EffectKind::kSettle);
  e.command_ids = std::move(ids);
  return e;
}

Effect Cancel(bool kept) {
  Effect e = SimpleEffect(EffectKind::kCancel);
  e.queue_kept = kept;
  return e;
}

struct Case {
  std::string name;
  JobMachine before;
  Input in;
  JobMachine after;
  std::vector<Effect> effects;
};

void Check(const Case& c) {
  SCOPED_TRACE(c.name);
  Transitioned t = Transition(c.before, c.in);
  EXPECT_EQ(t.machine, c.after);
  ASSERT_EQ(t.effects.size(), c.effects.size());
  for (size_t i = 0; i < c.effects.size(); ++i) {
    EXPECT_EQ(t.effects[i], c.effects[i]) << "effect " << i << " kind " << static_cast<int>(t.effects[i].kind)
                                          << " payload " << t.effects[i].event.payload;
  }
}

TEST(Machine, StartsAndIgnoresRepeatedStarts) {
  Input start;
  start.kind = InputKind::kStart;
  start.job = TestJob();
  start.next_seq = 1;
  start.images = {protocol::Image{"image/png", "AAAA"}};

  Launch first = TurnLaunch();
  first.first = true;
  first.is_new = true;
  first.prompt = "fix the bug";
  first.instructions = "be brief";
  first.images = start.images;
  JobMachine started = Running(RunKind::kTurn);

  Input known = start;
  known.known = true;
  Input late = start;
  late.next_seq = 7;
  Launch late_launch = first;
  late_launch.is_new = false;

  JobMachine fresh;
  JobMachine busy = Running(RunKind::kDelivery);
  busy.started = false;
  std::vector<Case> cases = {
      {"first start launches the first turn", fresh, start, started, {LaunchEffect(first)}},
      {"a start whose stream began is not new", fresh, late, started, {LaunchEffect(late_launch)}},
      {"start already started", Idle(), start, Idle(), {SimpleEffect(EffectKind::kIgnoredStart)}},
      {"start known from the journal", fresh, known, fresh, {SimpleEffect(EffectKind::kIgnoredStart)}},
      {"start while a run goes", busy, start, busy, {SimpleEffect(EffectKind::kIgnoredStart)}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(Machine, MessagesStartQueueOrRepeat) {
  Input msg = Command(CommandKind::kMessage, "hello", "msg_1", "cmd_1");
  msg.command.shown_image_ids = {"img_1"};
  Launch direct = TurnLaunch();
  direct.prompt = "hello";
  direct.message_id = "msg_1";
  direct.image_ids = {"img_1"};

  Input replayed = msg;
  replayed.announced = true;
  Launch replayed_launch = direct;
  replayed_launch.announced = true;

  Input duplicate = msg;
  duplicate.duplicate_message = true;

  JobMachine queued = Running(RunKind::kTurn, {Queued("msg_1", "hello", "cmd_1")});
  protocol::TextPayload user;
  user.text = "hello";
  user.message_id = "msg_1";
  user.queued = true;
  user.image_ids = {"img_1"};

  JobMachine stopping = Running(RunKind::kTurn);
  stopping.phase = Phase::kStopping;
  JobMachine stopping_queued = queued;
  stopping_queued.phase = Phase::kStopping;

  std::vector<Case> cases = {
      {"idle: a direct turn", Idle(), msg, Running(RunKind::kTurn), {LaunchEffect(direct)}},
      {"idle, replayed after a restart: not announced again", Idle(), replayed, Running(RunKind::kTurn),
       {LaunchEffect(replayed_launch)}},
      {"busy: queued, shown, its command held",
       Running(RunKind::kTurn),
       msg,
       queued,
       {EmitEffect(protocol::kEventUser, PayloadJSON(user)), SimpleEffect(EffectKind::kWait)}},
      {"busy, replayed: queued without a second user event", Running(RunKind::kTurn), replayed, queued,
       {SimpleEffect(EffectKind::kWait)}},
      {"stopping: queued too", stopping, msg, stopping_queued,
       {EmitEffect(protocol::kEventUser, PayloadJSON(user)), SimpleEffect(EffectKind::kWait)}},
      {"duplicate id: nothing", Idle(), duplicate, Idle(), {}},
      {"id already queued: nothing", queued, msg, queued, {}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(Machine, DeliveryCompactAndBusyRefusals) {
  Input merge = Command(CommandKind::kMerge, "", "", "cmd_m");
  JobMachine waiting = Running(RunKind::kTurn);
  waiting.waiting = {WaitingCommand{RunKind::kDelivery, merge.command, "cmd_m"}};
  Input compact = Command(CommandKind::kCompact, "", "", "cmd_c");
  JobMachine compact_waits = Running(RunKind::kDelivery);
  compact_waits.waiting = {WaitingCommand{RunKind::kCompact, compact.command, "cmd_c"}};
  Input sync = Command(CommandKind::kSync);
  Input import = Command(CommandKind::kImport, "sess_1");
  Launch import_launch = KindLaunch(RunKind::kDelivery, CommandKind::kImport);
  import_launch.command.text = "sess_1";

  std::vector<Case> cases = {
      {"merge idle launches", Idle(), merge, Running(RunKind::kDelivery),
       {LaunchEffect(KindLaunch(RunKind::kDelivery, CommandKind::kMerge))}},
      {"merge busy waits", Running(RunKind::kTurn), merge, waiting, {SimpleEffect(EffectKind::kWait)}},
      {"compact busy waits", Running(RunKind::kDelivery), compact, compact_waits, {SimpleEffect(EffectKind::kWait)}},
      {"compact idle", Idle(), compact, Running(RunKind::kCompact),
       {LaunchEffect(KindLaunch(RunKind::kCompact, CommandKind::kCompact))}},
      {"sync idle", Idle(), sync, Running(RunKind::kDelivery),
       {LaunchEffect(KindLaunch(RunKind::kDelivery, CommandKind::kSync))}},
      {"sync busy dropped", Running(RunKind::kTurn), sync, Running(RunKind::kTurn), {}},
      {"import idle", Idle(), import, Running(RunKind::kDelivery), {LaunchEffect(import_launch)}},
      {"import busy", Running(RunKind::kTurn), import, Running(RunKind::kTurn),
       {EmitEffect(protocol::kEventError, Error(std::string(kSessionBusyText)))}},
      {"history busy", Running(RunKind::kSweep), Command(CommandKind::kHistory), Running(RunKind::kSweep),
       {EmitEffect(protocol::kEventError, Error(std::string(kSessionBusyText)))}},
      {"rewind idle", Idle(), Command(CommandKind::kRewind), Running(RunKind::kRewind),
       {LaunchEffect(KindLaunch(RunKind::kRewind, CommandKind::kRewind))}},
      {"rewind busy", Running(RunKind::kTurn), Command(CommandKind::kRewind), Running(RunKind::kTurn),
       {EmitEffect(protocol::kEventError, Error(std::string(kRewindBusyText)))}},
      {"unknown kind", Idle(), Command(CommandKind("teleport")), Idle(),
       {EmitEffect(protocol::kEventError, Error("update vorn on studio to use teleport"))}},
      {"edit without a request id is unknown", Running(RunKind::kTurn), Command(CommandKind::kEditQueued),
       Running(RunKind::kTurn), {EmitEffect(protocol::kEventError, Error("update vorn on studio to use edit_queued"))}},
  };
  for (const Case& c : cases) Check(c);

  Input unnamed = Command(CommandKind::kReorderQueue);
  unnamed.machine.clear();
  Check({"unnamed machine", Idle(), unnamed, Idle(),
         {EmitEffect(protocol::kEventError, Error("update vorn on this machine to use reorder_queue"))}});
}

TEST(Machine, CancelCleanupAndFlags) {
  std::vector<QueuedMessage> two = {Queued("m1", "one", "c1"), Queued("m2", "two", "c2")};
  JobMachine stopping_kept = Running(RunKind::kTurn, two);
  stopping_kept.phase = Phase::kStopping;
  JobMachine with_after = Running(RunKind::kTurn);
  with_after.after_turn = protocol::JobCommand{};
  with_after.send_now = true;
  JobMachine stopped = Running(RunKind::kTurn);
  stopped.phase = Phase::kStopping;

  JobMachine crowded = Running(RunKind::kTurn, two);
  crowded.waiting = {WaitingCommand{RunKind::kDelivery, protocol::JobCommand{}, "c3"}};
  crowded.after_turn = protocol::JobCommand{};
  JobMachine deleting = Running(RunKind::kTurn);
  deleting.phase = Phase::kStopping;
  deleting.deleting = true;
  JobMachine idle_deleting = Running(RunKind::kCleanup);
  idle_deleting.deleting = true;

  JobMachine armed = Running(RunKind::kTurn, two);
  armed.send_now = true;
  protocol::ReminderPayload unqueued;
  unqueued.kind = "unqueued";
  unqueued.text = "two";
  unqueued.message_id = "m2";

  std::vector<Case> cases = {
      {"cancel idle", Idle(), Command(CommandKind::kCancel), Idle(),
       {EmitEffect(protocol::kEventStatus, Status("cancelled", "cancelled by user"))}},
      {"cancel with a queue keeps it", Running(RunKind::kTurn, two), Command(CommandKind::kCancel), stopping_kept,
       {Cancel(true)}},
      {"cancel drops the after-turn command and send-now", with_after, Command(CommandKind::kCancel), stopped,
       {Cancel(false)}},
      {"second cancel", stopped, Command(CommandKind::kCancel), stopped, {}},
      {"cleanup while running drops and lets go of everything held", crowded, Command(CommandKind::kCleanup),
       deleting, {Settle({"c1", "c2", "c3"}), Cancel(false)}},
      {"cleanup idle", Idle(), Command(CommandKind::kCleanup), idle_deleting,
       {LaunchEffect(KindLaunch(RunKind::kCleanup))}},
      {"commands while deleting are ignored", deleting, Command(CommandKind::kMessage, "hi", "m9"), deleting, {}},
      {"bare cancel of an unknown job", JobMachine{}, [] {
         Input in = Command(CommandKind::kCancel);
         in.job = BareJob();
         return in;
       }(), JobMachine{}, {}},
      {"send-now arms a turn with a queue", Running(RunKind::kTurn, two), Command(CommandKind::kSendNow), armed,
       {SimpleEffect(EffectKind::kSendNow)}},
      {"send-now twice", armed, Command(CommandKind::kSendNow), armed, {}},
      {"send-now with an empty queue", Running(RunKind::kTurn), Command(CommandKind::kSendNow),
       Running(RunKind::kTurn), {}},
      {"send-now during a delivery", Running(RunKind::kDelivery, two), Command(CommandKind::kSendNow),
       Running(RunKind::kDelivery, two), {}},
      {"unqueue takes back the newest and lets its command go", Running(RunKind::kTurn, two),
       Command(CommandKind::kUnqueue), Running(RunKind::kTurn, {two[0]}),
       {EmitEffect(protocol::kEventReminder, PayloadJSON(unqueued)), Settle({"c2"})}},
      {"unqueue while armed", armed, Command(CommandKind::kUnqueue), armed, {}},
      {"start anyway during compaction", Running(RunKind::kCompact), Command(CommandKind::kStartAnyway),
       Running(RunKind::kCompact), {SimpleEffect(EffectKind::kStartAnyway)}},
      {"start anyway during a delivery", Running(RunKind::kDelivery), Command(CommandKind::kStartAnyway),
       Running(RunKind::kDelivery), {}},
      {"start anyway idle", Idle(), Command(CommandKind::kStartAnyway), Idle(), {}},
      {"fork a turn", Running(RunKind::kTurn), Command(CommandKind::kForkSession), Running(RunKind::kTurn),
       {SimpleEffect(EffectKind::kForkSession)}},
      {"fork while stopping", stopped, Command(CommandKind::kForkSession), stopped, {}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(Machine, FinishedRunsPickTheNextWork) {
  std::vector<QueuedMessage> three = {Queued("m1", "one"), Queued("m2", "two"), Queued("m3", "three"),
                                      Queued("m4", "four")};
  Launch take_one = TurnLaunch();
  take_one.queued = {three[0]};
  Launch take_three = TurnLaunch();
  take_three.queued = {three[0], three[1], three[2]};
  JobMachine armed = Running(RunKind::kTurn, three);
  armed.send_now = true;
  armed.send_now_through = "m3";

  RunOutcome follow;
  follow.follow_up = "resolve the conflicts";
  follow.follow_up_browser = true;
  follow.after = protocol::JobCommand{};
  follow.after->kind = CommandKind::kMerge;
  JobMachine follow_after = Running(RunKind::kTurn);
  follow_after.after_turn = follow.after;
  Launch follow_turn = TurnLaunch();
  follow_turn.queued = {QueuedMessage{.text = "resolve the conflicts", .browser = true}};

  RunOutcome compact_too = follow;
  compact_too.compact = true;
  JobMachine compacting = Running(RunKind::kCompact, {QueuedMessage{.text = "resolve the conflicts", .browser = true}});
  compacting.after_turn = follow.after;

  JobMachine after_due = Running(RunKind::kTurn);
  after_due.after_turn = follow.after;
  after_due.waiting = {WaitingCommand{RunKind::kDelivery, protocol::JobCommand{}, "cw"}};
  Launch resuming = KindLaunch(RunKind::kDelivery, CommandKind::kMerge);
  resuming.resuming = true;
  JobMachine after_resumed = Running(RunKind::kDelivery);
  after_resumed.waiting = after_due.waiting;
  Launch waited = KindLaunch(RunKind::kDelivery);
  waited.command = protocol::JobCommand{};
  waited.command_id = "cw";

  RunOutcome succeeded;
  succeeded.succeeded = true;

  JobMachine cleaning = Running(RunKind::kCleanup);
  cleaning.deleting = true;
  JobMachine retiring = Idle();
  retiring.phase = Phase::kRetiring;
  retiring.deleting = true;
  JobMachine stopped_deleting = Running(RunKind::kTurn);
  stopped_deleting.phase = Phase::kStopping;
  stopped_deleting.deleting = true;

  JobMachine rest_of_three = Running(RunKind::kTurn, {three[3]});
  std::vector<Case> cases = {
      {"finished while idle: nothing", Idle(), Finished(), Idle(), {}},
      {"queue: the oldest message next", Running(RunKind::kTurn, three), Finished(),
       Running(RunKind::kTurn, {three[1], three[2], three[3]}), {LaunchEffect(take_one)}},
      {"send-now target: up to it in one turn", armed, Finished(), rest_of_three, {LaunchEffect(take_three)}},
      {"follow-up first, after-turn kept", Running(RunKind::kDelivery), Finished(follow), follow_after,
       {LaunchEffect(follow_turn)}},
      {"compaction before the follow-up", Running(RunKind::kTurn), Finished(compact_too), compacting,
       {LaunchEffect(KindLaunch(RunKind::kCompact))}},
      {"after-turn command after a successful turn", after_due, Finished(succeeded), after_resumed,
       {LaunchEffect(resuming)}},
      {"after-turn dropped after a failed turn; the waiting command runs", after_due, Finished(),
       Running(RunKind::kDelivery), {LaunchEffect(waited)}},
      {"cleanup ends: retire", cleaning, Finished(), retiring, {SimpleEffect(EffectKind::kRetire)}},
      {"stopped for a cleanup: the cleanup runs", stopped_deleting, Finished(), cleaning,
       {LaunchEffect(KindLaunch(RunKind::kCleanup))}},
      {"nothing more: idle", Running(RunKind::kTurn), Finished(succeeded), Idle(), {}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(Machine, SweepMirrorIdleAndResume) {
  base::Time now = base::Time::FromUnixNano(1'700'000'000'000'000'000);
  Input sweep;
  sweep.kind = InputKind::kSweep;
  sweep.job = TestJob();
  sweep.now = now;
  Launch sweep_launch = KindLaunch(RunKind::kSweep);
  sweep_launch.now = now;
  JobMachine unknown;
  JobMachine swept = Running(RunKind::kSweep);
  swept.started = false;

  Input mirror;
  mirror.kind = InputKind::kMirror;
  Input idle;
  idle.kind = InputKind::kIdle;
  JobMachine retiring = Idle();
  retiring.phase = Phase::kRetiring;
  JobMachine queued_idle = Idle();
  queued_idle.queue = {Queued("m1", "one")};

  Input resume;
  resume.kind = InputKind::kResume;
  resume.job = TestJob();
  resume.prompt = "[Vorn: pick up]";
  resume.resume_message_ids = {"m1"};
  Launch resumed = TurnLaunch();
  resumed.prompt = "[Vorn: pick up]";
  resumed.resume_message_ids = {"m1"};
  resumed.silent = true;
  JobMachine resume_queued = Running(RunKind::kDelivery, {QueuedMessage{.text = "[Vorn: pick up]"}});
  // An answered turn's rest, with a message sent while it worked (one the
  // inbox already handed over again is not queued twice).
  Input finish;
  finish.kind = InputKind::kResume;
  finish.job = TestJob();
  finish.cut = CutTurn{.checked = true, .after_seq = 4};
  finish.later = {Queued("m2", "and docs"), Queued("m1", "one")};
  Launch finishing = TurnLaunch();
  finishing.cut = finish.cut;
  finishing.silent = true;
  JobMachine finish_running = Running(RunKind::kTurn, {Queued("m2", "and docs"), Queued("m1", "one")});
  JobMachine finish_queued = Running(RunKind::kDelivery, {Queued("m1", "one"), Queued("m2", "and docs")});
  JobMachine deleting = Running(RunKind::kCleanup);
  deleting.deleting = true;

  std::vector<Case> cases = {
      {"sweep idle", unknown, sweep, swept, {LaunchEffect(sweep_launch)}},
      {"sweep busy", Running(RunKind::kTurn), sweep, Running(RunKind::kTurn), {}},
      {"sweep with queued messages", queued_idle, sweep, queued_idle, {}},
      {"mirror idle commits", Idle(), mirror, Idle(), {SimpleEffect(EffectKind::kCommitMirror)}},
      {"mirror busy", Running(RunKind::kTurn), mirror, Running(RunKind::kTurn), {}},
      {"idle timer retires", Idle(), idle, retiring, {SimpleEffect(EffectKind::kRetire)}},
      {"idle timer with a queue", queued_idle, idle, queued_idle, {}},
      {"idle timer while running", Running(RunKind::kTurn), idle, Running(RunKind::kTurn), {}},
      {"resume idle: a silent turn", unknown, resume, Running(RunKind::kTurn), {LaunchEffect(resumed)}},
      {"resume busy: queued as a plain message", Running(RunKind::kDelivery), resume, resume_queued, {}},
      {"resume while deleting", deleting, resume, deleting, {}},
      {"answered idle: the rest of the turn, then the later message",
       unknown,
       finish,
       finish_running,
       {LaunchEffect(finishing)}},
      {"answered busy: only the later messages wait",
       Running(RunKind::kDelivery, {Queued("m1", "one")}),
       finish,
       finish_queued,
       {}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(Machine, QueueThroughTakesUpToTheTarget) {
  std::vector<QueuedMessage> q = {Queued("a", "1"), Queued("b", "2"), Queued("c", "3")};
  EXPECT_EQ(QueueThrough(q, false, "c").taken.size(), 1u);
  EXPECT_EQ(QueueThrough(q, true, "").taken.size(), 1u);
  EXPECT_EQ(QueueThrough(q, true, "b").taken.size(), 2u);
  EXPECT_EQ(QueueThrough(q, true, "zz").taken.size(), 1u);
  EXPECT_EQ(QueueThrough(q, true, "c").rest.size(), 0u);
  EXPECT_TRUE(QueueThrough({}, true, "c").taken.empty());
}

TEST(Machine, TransitionLeavesTheGivenRecordAlone) {
  JobMachine before = Running(RunKind::kTurn, {Queued("m1", "one")});
  const JobMachine copy = before;
  (void)Transition(before, Command(CommandKind::kCleanup));
  EXPECT_EQ(before, copy);
  EXPECT_EQ(String(RunKind::kDelivery), "delivery");
  EXPECT_EQ(String(RunKind::kRewind), "rewind");
}

}  // namespace
}  // namespace vorn::executor
