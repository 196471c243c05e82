/*
 * Decides what a job does next, without doing any of it: Transition takes the machine by value
 * with one input and returns the changed machine plus the effects for the caller to carry out.
 * StartRun turns an idle machine into a running one and yields a launch effect; input that comes
 * while it is busy is queued, kept waiting, answered with an error or dropped. When the run ends,
 * the caller feeds in kFinished, and OnFinished picks the next work in a fixed order. Cancel and
 * cleanup pass a running job through kStopping, and a finished cleanup ends in kRetiring.
 */
#include "internal/runner/executor/machine.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace vorn::executor {
namespace {

using protocol::CommandKind;

// Unchanged refers to the missing effects: m may already carry new fields, as when kResume has
// queued messages before returning through here.
Transitioned Unchanged(JobMachine m) { return {std::move(m), {}}; }

Transitioned With(JobMachine m, std::vector<Effect> effects) { return {std::move(m), std::move(effects)}; }

// The command ids held by the given queue and waiting list, in order.
std::vector<std::string> HeldCommands(const std::vector<QueuedMessage>& queue,
                                      const std::vector<WaitingCommand>& waiting) {
  std::vector<std::string> ids;
  for (const QueuedMessage& q : queue) {
    // Messages without a stored command, such as the follow-ups WithFollowUp queues, have an empty
    // id and nothing to settle.
    if (!q.command_id.empty()) ids.push_back(q.command_id);
  }
  for (const WaitingCommand& w : waiting) {
    if (!w.command_id.empty()) ids.push_back(w.command_id);
  }
  return ids;
}

// Drops everything the machine holds for later; the stored commands of what
// is dropped are marked done by the returned effects (none when nothing was
// held).
std::vector<Effect> DropHeld(JobMachine& m) {
  std::vector<Effect> effects;
  // The ids must be collected before the lists are cleared below, or their stored commands would
  // never be settled.
  std::vector<std::string> ids = HeldCommands(m.queue, m.waiting);
  if (!ids.empty()) {
    Effect settle = SimpleEffect(EffectKind::kSettle);
    settle.command_ids = std::move(ids);
    effects.push_back(std::move(settle));
  }
  m.queue.clear();
  m.waiting.clear();
  return effects;
}

Effect StatusEffect(protocol::JobStatus status, std::string_view reason) {
  protocol::StatusPayload payload;
  payload.status = status;
  payload.reason = std::string(reason);
  return EmitEffect(protocol::kEventStatus, PayloadJSON(payload));
}

Effect ErrorEffect(std::string message) {
  return EmitEffect(protocol::kEventError, PayloadJSON(protocol::ErrorPayload{std::move(message)}));
}

void Append(std::vector<Effect>& to, std::vector<Effect> from) {
  for (Effect& e : from) to.push_back(std::move(e));
}

// A "message" command: start a turn, queue it, or drop a repeat.
Transitioned OnMessage(JobMachine m, const Input& in) {
  const protocol::JobCommand& c = in.command;
  // An empty message id never counts as a repeat, so two messages without ids are both queued.
  const bool queued_already =
      !c.message_id.empty() &&
      std::any_of(m.queue.begin(), m.queue.end(), [&](const QueuedMessage& q) { return q.id == c.message_id; });
  if (in.duplicate_message || queued_already) return Unchanged(std::move(m));
  if (m.phase == Phase::kIdle) {
    Launch l;
    l.kind = RunKind::kTurn;
    l.job = m.job;
    l.prompt = c.text;
    l.instructions = c.instructions;
    l.images = c.images;
    l.image_ids = c.shown_image_ids;
    l.message_id = c.message_id;
    l.announced = in.announced;
    // StartRun changes m, so it has to finish before m is moved into With. As two arguments of one
    // call their order would not be fixed. The same split recurs wherever a run is started.
    auto effects = StartRun(m, std::move(l));
    return With(std::move(m), std::move(effects));
  }
  // Taken in any phase but idle, so also while a cancelled run is still stopping. The command id
  // is kept so that dropping or unqueueing the message can settle its stored command.
  m.queue.push_back(QueuedMessage{.text = c.text,
                                  .images = c.images,
                                  .id = c.message_id,
                                  .browser = false,
                                  .instructions = c.instructions,
                                  .command_id = in.command_id});
  std::vector<Effect> effects;
  // A message that was already announced must not show up as a second user event.
  if (!in.announced) {
    protocol::TextPayload user;
    user.text = c.text;
    user.message_id = c.message_id;
    user.queued = true;
    user.images = static_cast<int64_t>(c.images.size());
    user.image_ids = c.shown_image_ids;
    effects.push_back(EmitEffect(protocol::kEventUser, PayloadJSON(user)));
  }
  // The machine holds the stored command with the message.
  effects.push_back(SimpleEffect(EffectKind::kWait));
  return With(std::move(m), std::move(effects));
}

Transitioned OnCancel(JobMachine m) {
  switch (m.phase) {
    case Phase::kIdle:
      // There is no run to stop, so the cancelled status is emitted here directly.
      return With(std::move(m), {StatusEffect(protocol::JobStatus::kCancelled, kCancelledByUser)});
    case Phase::kRunning: {
      m.phase = Phase::kStopping;
      // The command meant to follow the turn is dropped, but the queue is kept. With send_now off,
      // the end of the cancelled run launches just the first queued message: with a and b queued,
      // a starts and b stays.
      m.after_turn.reset();
      m.send_now = false;
      Effect cancel = SimpleEffect(EffectKind::kCancel);
      cancel.queue_kept = !m.queue.empty();
      return With(std::move(m), {std::move(cancel)});
    }
    // A job that is already stopping or retiring needs no second cancel.
    default:
      return Unchanged(std::move(m));
  }
}

Transitioned OnCleanup(JobMachine m) {
  // Set in every phase: from here on OnCommand drops commands without a queue request id, and
  // OnFinished starts the cleanup once a busy run has ended.
  m.deleting = true;
  m.after_turn.reset();
  std::vector<Effect> effects = DropHeld(m);
  if (m.phase == Phase::kIdle) {
    Launch l;
    l.kind = RunKind::kCleanup;
    l.job = m.job;
    // Appended after the settle effect, so the dropped commands are settled before the cleanup
    // launches if effects are carried out in order.
    Append(effects, StartRun(m, std::move(l)));
  } else if (m.phase == Phase::kRunning) {
    // The cleanup itself cannot start yet; the deleting flag makes OnFinished launch it when this
    // run reports its end. A run that is already stopping needs no further cancel.
    m.phase = Phase::kStopping;
    effects.push_back(SimpleEffect(EffectKind::kCancel));
  }
  return With(std::move(m), std::move(effects));
}

// "unqueue" without a request id: takes back the newest queued message.
Transitioned OnUnqueue(JobMachine m) {
  // Refused once send_now is set, because the queued messages are then about to be taken by the
  // next turn.
  if (m.phase != Phase::kRunning || m.send_now || m.queue.empty()) return Unchanged(std::move(m));
  QueuedMessage last = std::move(m.queue.back());
  m.queue.pop_back();
  protocol::ReminderPayload note;
  note.kind = std::string(protocol::kReminderUnqueued);
  note.text = last.text;
  note.message_id = last.id;
  std::vector<Effect> effects = {EmitEffect(protocol::kEventReminder, PayloadJSON(note))};
  // The message leaves the machine for good, so its stored command is settled here; nothing later
  // would know its id.
  if (!last.command_id.empty()) {
    Effect settle = SimpleEffect(EffectKind::kSettle);
    settle.command_ids = {last.command_id};
    effects.push_back(std::move(settle));
  }
  return With(std::move(m), std::move(effects));
}

// A command the idle job runs at once and a busy one drops (sync), or
// answers with busy_text (import, history, rewind).
Transitioned RunWhenIdle(JobMachine m, const Input& in, RunKind kind, std::string_view busy_text) {
  if (m.phase != Phase::kIdle) {
    // An empty text is the sign to drop the command without an answer.
    if (busy_text.empty()) return Unchanged(std::move(m));
    return With(std::move(m), {ErrorEffect(std::string(busy_text))});
  }
  Launch l;
  l.kind = kind;
  l.job = m.job;
  l.command = in.command;
  auto effects = StartRun(m, std::move(l));
  return With(std::move(m), std::move(effects));
}

// A flag for the running run: only while running and when allowed.
Transitioned Signal(JobMachine m, bool allowed, EffectKind kind) {
  // The phase is checked because m.kind keeps its value while a cancelled run is stopping, when
  // such a flag would come too late.
  if (m.phase != Phase::kRunning || !allowed) return Unchanged(std::move(m));
  return With(std::move(m), {SimpleEffect(kind)});
}

}  // namespace

std::string_view String(RunKind kind) {
  // Indexed by the enum's value, so the names must stay in the order of RunKind. A value past the
  // end gives an empty view.
  static constexpr std::array<std::string_view, 7> kNames = {"none",  "turn",    "compact", "delivery",
                                                             "sweep", "cleanup", "rewind"};
  const auto i = static_cast<size_t>(kind);
  return i < kNames.size() ? kNames[i] : std::string_view();
}

Effect LaunchEffect(Launch launch) {
  Effect e;
  e.kind = EffectKind::kLaunch;
  e.launch = std::move(launch);
  return e;
}

Effect EmitEffect(protocol::EventType type, std::string payload) {
  Effect e;
  e.kind = EffectKind::kEmit;
  e.event = ImportEvent{std::move(type), std::move(payload)};
  return e;
}

Effect SimpleEffect(EffectKind kind) {
  Effect e;
  e.kind = kind;
  return e;
}

// All three fields must be empty. OnCommand ignores cancel and cleanup for such a job.
bool IsBareJob(const protocol::Job& job) { return job.runner_id.empty() && job.repo.empty() && job.cli.empty(); }

std::string UnknownCommandText(std::string_view machine, std::string_view kind) {
  return fmt::format("update vorn on {} to use {}", machine.empty() ? std::string_view("this machine") : machine,
                     kind);
}

// Does not look at the phase: callers make sure the machine is idle, or a running run would be
// overwritten. send_now is cleared because it belonged to the run before.
std::vector<Effect> StartRun(JobMachine& m, Launch launch) {
  m.phase = Phase::kRunning;
  m.kind = launch.kind;
  m.send_now = false;
  return {LaunchEffect(std::move(launch))};
}

std::vector<Effect> StartOrWait(JobMachine& m, RunKind kind, const Input& in) {
  if (m.phase == Phase::kIdle) {
    Launch l;
    l.kind = kind;
    l.job = in.job;
    l.command = in.command;
    return StartRun(m, std::move(l));
  }
  // The job is not stored with the command; OnFinished launches it with whatever m.job holds by
  // then.
  m.waiting.push_back(WaitingCommand{kind, in.command, in.command_id});
  return {SimpleEffect(EffectKind::kWait)};
}

void WithFollowUp(JobMachine& m, const RunOutcome& outcome) {
  if (outcome.follow_up.empty()) return;
  // Goes to the front, so the follow-up runs before messages queued during the turn. It has no id,
  // so it is never taken for a repeat.
  m.queue.insert(m.queue.begin(), QueuedMessage{.text = outcome.follow_up, .browser = outcome.follow_up_browser});
  // Replaces any earlier command, also with none. Without a follow-up this line is not reached and
  // after_turn stays as it was.
  m.after_turn = outcome.after;
}

QueueSplit QueueThrough(const std::vector<QueuedMessage>& queue, bool send_now, std::string_view target) {
  // One message is the default, also when the target is not in the queue. With a, b and c queued,
  // send_now and target b take a and b and leave c; without send_now just a is taken. An empty
  // queue gives two empty parts.
  size_t take = queue.empty() ? 0 : 1;
  if (send_now && !target.empty()) {
    for (size_t i = 0; i < queue.size(); ++i) {
      if (queue[i].id == target) {
        take = i + 1;
        break;
      }
    }
  }
  QueueSplit split;
  split.taken.assign(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(take));
  split.rest.assign(queue.begin() + static_cast<std::ptrdiff_t>(take), queue.end());
  return split;
}

namespace {

// Launches a turn for job with the queued messages QueueThrough takes off m's
// queue; the rest stay queued.
Transitioned LaunchQueued(JobMachine m, protocol::Job job, bool send_now, std::string_view through) {
  // The messages travel in l.queued, not in l.prompt, which stays empty.
  QueueSplit split = QueueThrough(m.queue, send_now, through);
  m.queue = std::move(split.rest);
  Launch l;
  l.kind = RunKind::kTurn;
  l.job = std::move(job);
  l.queued = std::move(split.taken);
  auto effects = StartRun(m, std::move(l));
  return With(std::move(m), std::move(effects));
}

}  // namespace

Transitioned OnStart(JobMachine m, const Input& in) {
  // A repeated start, a job already known or one that is not idle gets an effect of its own
  // instead of silence, and m.job is left alone.
  if (m.started || in.known || m.phase != Phase::kIdle) {
    return With(std::move(m), {SimpleEffect(EffectKind::kIgnoredStart)});
  }
  m.job = in.job;
  m.started = true;
  Launch l;
  l.kind = RunKind::kTurn;
  l.job = in.job;
  l.first = true;
  // A next_seq of 0 or 1 counts as new, 2 and above does not.
  l.is_new = in.next_seq < 2;
  l.prompt = in.job.prompt;
  l.instructions = in.job.instructions;
  l.images = in.images;
  auto effects = StartRun(m, std::move(l));
  return With(std::move(m), std::move(effects));
}

Transitioned OnCommand(JobMachine m, const Input& in) {
  const CommandKind kind = in.command.kind;
  const bool ends_job = kind == CommandKind::kCancel || kind == CommandKind::kCleanup;
  // Must come before m.job is assigned, so that a cancel or cleanup for a bare job does not
  // overwrite the job the machine already has.
  if (IsBareJob(in.job) && ends_job) return Unchanged(std::move(m));
  // Refreshed with each command that gets this far, because OnFinished launches later runs from
  // m.job.
  m.job = in.job;
  // Comes before the deleting check, so queue requests reach ControlQueue even while the job is
  // being deleted.
  if (!in.command.queue_request_id.empty()) return ControlQueue(std::move(m), in);
  if (m.deleting) return Unchanged(std::move(m));

  switch (kind.value()) {
    case CommandKind::kMessage:
      return OnMessage(std::move(m), in);
    case CommandKind::kSync:
      // The empty text makes a busy job drop the sync without an error.
      return RunWhenIdle(std::move(m), in, RunKind::kDelivery, {});
    case CommandKind::kDraft:
    case CommandKind::kMerge:
    case CommandKind::kReady:
    case CommandKind::kFixCI:
    case CommandKind::kResolve:
    case CommandKind::kPublish:
    case CommandKind::kClosePR:
    case CommandKind::kAutoMerge:
    case CommandKind::kCancelAutoMerge: {
      // These commands share one run kind; the command carried in the launch tells them apart. On
      // a busy job they wait their turn instead of being refused.
      auto effects = StartOrWait(m, RunKind::kDelivery, in);
      return With(std::move(m), std::move(effects));
    }
    case CommandKind::kCompact: {
      auto effects = StartOrWait(m, RunKind::kCompact, in);
      return With(std::move(m), std::move(effects));
    }
    case CommandKind::kImport:
    case CommandKind::kHistory:
      return RunWhenIdle(std::move(m), in, RunKind::kDelivery, kSessionBusyText);
    case CommandKind::kRewind:
      return RunWhenIdle(std::move(m), in, RunKind::kRewind, kRewindBusyText);
    case CommandKind::kCancel:
      return OnCancel(std::move(m));
    case CommandKind::kCleanup:
      return OnCleanup(std::move(m));
    case CommandKind::kSendNow: {
      // Worked out before send_now is set, since the flag is part of the condition; a second
      // request during the same turn therefore has no effect.
      const bool allowed = m.kind == RunKind::kTurn && !m.queue.empty() && !m.send_now;
      if (allowed && m.phase == Phase::kRunning) m.send_now = true;
      return Signal(std::move(m), allowed, EffectKind::kSendNow);
    }
    case CommandKind::kUnqueue:
      return OnUnqueue(std::move(m));
    case CommandKind::kStartAnyway: {
      const bool allowed = m.kind == RunKind::kTurn || m.kind == RunKind::kCompact;
      return Signal(std::move(m), allowed, EffectKind::kStartAnyway);
    }
    case CommandKind::kForkSession: {
      const bool allowed = m.kind == RunKind::kTurn;
      return Signal(std::move(m), allowed, EffectKind::kForkSession);
    }
    default:
      return With(std::move(m), {ErrorEffect(UnknownCommandText(in.machine, kind.text()))});
  }
}

Transitioned OnFinished(JobMachine m, const RunOutcome& outcome) {
  // An end reported for a machine with no run is ignored, so it cannot launch anything.
  if (!m.Busy()) return Unchanged(std::move(m));
  // The run's values are saved first, since the fields are reset for the next run while the
  // choices below still depend on the old ones.
  const RunKind finished = m.kind;
  const bool send_now = m.send_now;
  const std::string through = std::move(m.send_now_through);
  m.phase = Phase::kIdle;
  m.kind = RunKind::kNone;
  m.send_now = false;
  m.send_now_through.clear();

  if (finished == RunKind::kCleanup) {
    // A finished cleanup is the end of the job: whatever else is held, no further run is launched.
    m.phase = Phase::kRetiring;
    return With(std::move(m), {SimpleEffect(EffectKind::kRetire)});
  }
  if (m.deleting) {
    std::vector<Effect> effects = DropHeld(m);
    Launch l;
    l.kind = RunKind::kCleanup;
    l.job = m.job;
    Append(effects, StartRun(m, std::move(l)));
    return With(std::move(m), std::move(effects));
  }
  // The compaction runs first. The follow-up and the queue stay in the machine and are picked up
  // when the compaction itself finishes.
  if (finished == RunKind::kTurn && outcome.compact) {
    WithFollowUp(m, outcome);
    Launch l;
    l.kind = RunKind::kCompact;
    l.job = m.job;
    auto effects = StartRun(m, std::move(l));
    return With(std::move(m), std::move(effects));
  }
  WithFollowUp(m, outcome);
  // Queued messages go ahead of after_turn, which stays set meanwhile. With a and b queued, the
  // turns for a and b run first, and the command follows if b's turn succeeds.
  if (!m.queue.empty()) {
    // Copied beforehand, because m is moved into the same call.
    protocol::Job job = m.job;
    return LaunchQueued(std::move(m), std::move(job), send_now, through);
  }
  if (finished == RunKind::kTurn && m.after_turn) {
    protocol::JobCommand after = std::move(*m.after_turn);
    // Cleared whether or not the turn succeeded. After a failed turn the command is dropped and
    // the waiting commands below get their chance.
    m.after_turn.reset();
    if (outcome.succeeded) {
      Launch l;
      l.kind = RunKind::kDelivery;
      l.job = m.job;
      l.command = std::move(after);
      l.resuming = true;
      auto effects = StartRun(m, std::move(l));
      return With(std::move(m), std::move(effects));
    }
  }
  // One command is launched per finished run, oldest first; the rest wait for the next call. The
  // stored command id goes along with the launch.
  if (!m.waiting.empty()) {
    WaitingCommand w = std::move(m.waiting.front());
    m.waiting.erase(m.waiting.begin());
    Launch l;
    l.kind = w.kind;
    l.job = m.job;
    l.command = std::move(w.command);
    l.command_id = std::move(w.command_id);
    auto effects = StartRun(m, std::move(l));
    return With(std::move(m), std::move(effects));
  }
  return Unchanged(std::move(m));
}

Transitioned Transition(JobMachine m, const Input& in) {
  switch (in.kind) {
    case InputKind::kStart:
      return OnStart(std::move(m), in);
    case InputKind::kCommand:
      return OnCommand(std::move(m), in);
    case InputKind::kFinished:
      return OnFinished(std::move(m), in.outcome);
    case InputKind::kSweep: {
      // A sweep gives way to real work and is skipped, not queued, when the job is busy or has
      // messages.
      if (m.phase != Phase::kIdle || !m.queue.empty()) return Unchanged(std::move(m));
      // Only fills in a machine that has no job yet; the launch uses in.job either way.
      if (m.job.id.empty()) m.job = in.job;
      Launch l;
      l.kind = RunKind::kSweep;
      l.job = in.job;
      l.now = in.now;
      auto effects = StartRun(m, std::move(l));
      return With(std::move(m), std::move(effects));
    }
    case InputKind::kMirror:
      if (m.phase != Phase::kIdle) return Unchanged(std::move(m));
      // The phase stays idle, because this starts no run and no kFinished follows.
      return With(std::move(m), {SimpleEffect(EffectKind::kCommitMirror)});
    case InputKind::kIdle:
      if (m.phase != Phase::kIdle || !m.queue.empty()) return Unchanged(std::move(m));
      // Leaving kIdle keeps later input from launching a run on a job that is about to be retired.
      m.phase = Phase::kRetiring;
      return With(std::move(m), {SimpleEffect(EffectKind::kRetire)});
    case InputKind::kResume: {
      if (m.deleting) return Unchanged(std::move(m));
      m.job = in.job;
      // Makes OnStart ignore a later start for the job being resumed.
      m.started = true;
      // Messages sent while the answered turn worked get a turn of their
      // own after it, unless already queued.
      for (const QueuedMessage& q : in.later) {
        const bool queued = !q.id.empty() && std::any_of(m.queue.begin(), m.queue.end(),
                                                         [&](const QueuedMessage& w) { return w.id == q.id; });
        if (!queued) m.queue.push_back(q);
      }
      if (!in.outcome.follow_up.empty()) {
        // A follow-up turn a restart cut before it began, and the command
        // after it: as when the run that asked for them ended.
        WithFollowUp(m, in.outcome);
        // The follow-up is already at the front of the queue, so a busy machine reaches it through
        // OnFinished.
        if (m.phase != Phase::kIdle) return Unchanged(std::move(m));
        // Without send_now exactly one message is taken: the follow-up just put in front. The
        // messages from in.later stay queued for later turns.
        return LaunchQueued(std::move(m), in.job, false, "");
      }
      // Kept in the machine so that OnFinished can run it after the resumed turn, provided that
      // turn succeeds.
      if (in.after) m.after_turn = in.after;
      if (in.prompt.empty() && !in.cut) {
        // Only the command after a turn that ended well is left.
        if (!in.after || m.phase != Phase::kIdle) return Unchanged(std::move(m));
        // The command is launched right here, so it must be cleared, or the next successful turn
        // would run it a second time.
        m.after_turn.reset();
        Launch l;
        l.kind = RunKind::kDelivery;
        l.job = in.job;
        l.command = *in.after;
        l.resuming = true;
        auto effects = StartRun(m, std::move(l));
        return With(std::move(m), std::move(effects));
      }
      if (m.phase != Phase::kIdle) {
        // A cut turn whose agent had answered has no message to queue; the
        // next turn delivers.
        if (!in.cut) m.queue.push_back(QueuedMessage{.text = in.prompt});
        return Unchanged(std::move(m));
      }
      // Messages added from in.later are not part of this launch; OnFinished starts their turns
      // once this one has ended.
      Launch l;
      l.kind = RunKind::kTurn;
      l.job = in.job;
      l.prompt = in.prompt;
      l.resume_message_ids = in.resume_message_ids;
      l.cut = in.cut;
      l.silent = true;
      auto effects = StartRun(m, std::move(l));
      return With(std::move(m), std::move(effects));
    }
  }
  return Unchanged(std::move(m));
}

}  // namespace vorn::executor
