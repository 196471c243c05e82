/*
 * Keeps the messages that wait behind a running job: it answers commands that change the queue,
 * and rebuilds the queue from the journal. ControlQueue works on the live JobMachine and stores
 * each answer by request id, so that a repeated request gets the same answer. The journal readers
 * all replay events through one walker, which follows what was queued, taken, answered or removed.
 * Events must be given in journal order, since each one acts on what earlier ones left behind.
 */
#include "internal/runner/executor/queue.h"

#include <algorithm>
#include <optional>

#include "internal/base/strings.h"

namespace vorn::executor {
namespace {

using protocol::CommandKind;
using protocol::JobEvent;

// Gives nothing for a payload that cannot be decoded. The callers then ignore that event instead
// of stopping the replay.
template <class T>
std::optional<T> PayloadOf(const JobEvent& event) {
  auto decoded = base::FromJSON<T>(event.payload.bytes);
  if (!decoded) return std::nullopt;
  return *std::move(decoded);
}

Effect ReminderEffect(const protocol::ReminderPayload& answer) {
  return EmitEffect(protocol::kEventReminder, PayloadJSON(answer));
}

void RemoveID(std::vector<protocol::TextPayload>& list, const std::string& id) {
  std::erase_if(list, [&](const protocol::TextPayload& t) { return t.message_id == id; });
}

// The queued messages of a journal, walked event by event: what is waiting,
// and what each "running" status took.
class QueueWalk {
 public:
  // Handles one event; returns the messages a "running" status took (none
  // for any other event).
  std::vector<protocol::TextPayload> Step(const JobEvent& event) {
    switch (event.type.value()) {
      case protocol::EventType::kUser:
        User(event);
        break;
      case protocol::EventType::kStatus:
        return Status(event);
      case protocol::EventType::kRewound:
        // A rewind runs only on an idle job, whose queue is empty: what is
        // queued by now arrived while it ran and goes next.
        direct_.clear();
        break;
      case protocol::EventType::kReminder:
        Reminder(event);
        break;
      default:
        break;
    }
    return {};
  }

  // Messages to remove from a caller's own list too (removals by id).
  const std::vector<std::string>& removed() const { return removed_; }
  void ClearRemoved() { removed_.clear(); }

  const std::vector<protocol::TextPayload>& pending() const { return pending_; }
  const std::vector<std::string>& direct() const { return direct_; }

 private:
  // A queued message is kept even without an id, as a later "unqueued" may take back simply the
  // newest one. A direct message without an id is dropped, since the waiting ones are reported by
  // id.
  void User(const JobEvent& event) {
    auto text = PayloadOf<protocol::TextPayload>(event);
    if (!text) return;
    if (text->queued) {
      pending_.push_back(*std::move(text));
    } else if (!text->message_id.empty()) {
      direct_.push_back(text->message_id);
    }
  }

  std::vector<protocol::TextPayload> Status(const JobEvent& event) {
    auto status = PayloadOf<protocol::StatusPayload>(event);
    if (!status) return {};
    // Any status after a direct message answers it: its turn began, or
    // ended before it could.
    direct_.clear();
    // A cancellation empties the queue unless its reason is kQueueKeptText; then the messages go
    // on waiting.
    if (status->status == protocol::JobStatus::kCancelled && status->reason != kQueueKeptText) {
      pending_.clear();
      return {};
    }
    // Only an agent turn's "running" names the messages it took (an empty
    // list when none); one without a list (a compaction, an import) took
    // nothing, and what waits behind it goes to the next turn.
    if (status->status != protocol::JobStatus::kRunning || !status->message_ids) return {};
    std::vector<protocol::TextPayload> taken;
    const auto& ids = *status->message_ids;
    std::vector<protocol::TextPayload> keep;
    for (protocol::TextPayload& p : pending_) {
      // Both lists keep the order in which the messages were queued, not the order of the ids in
      // the status.
      const bool in_list = std::find(ids.begin(), ids.end(), p.message_id) != ids.end();
      (in_list ? taken : keep).push_back(std::move(p));
    }
    pending_ = std::move(keep);
    return taken;
  }

  // Removals come in two forms: a queue answer with the outcome "removed", or an "unqueued"
  // reminder. Other queue answers change nothing here, so edits and reorderings are not replayed.
  void Reminder(const JobEvent& event) {
    auto note = PayloadOf<protocol::ReminderPayload>(event);
    if (!note) return;
    if (note->queue && note->queue->outcome == protocol::QueueOutcome::kRemoved) {
      Remove(note->queue->message_id);
    } else if (note->kind == protocol::kReminderUnqueued) {
      if (!note->message_id.empty()) {
        Remove(note->message_id);
      } else if (!pending_.empty()) {
        // Without an id the newest waiting message is taken back. There is no id to report, so
        // removed_ stays as it is.
        pending_.pop_back();
      }
    }
  }

  // The id is recorded even when nothing in pending_ has it, because the message may already have
  // been taken and be in the caller's list.
  void Remove(const std::string& id) {
    RemoveID(pending_, id);
    removed_.push_back(id);
  }

  // Queued messages not yet taken by a turn, oldest first.
  std::vector<protocol::TextPayload> pending_;
  // Ids of messages sent without queueing that no status has answered yet.
  std::vector<std::string> direct_;
  std::vector<std::string> removed_;
};

}  // namespace

// Puts the named messages first, in the order of ids, and the rest behind them in their old order,
// so none is lost or doubled. For a queue a, b, c and ids c, x, a the result is c, a, b: the
// unknown x is ignored. An id given twice finds its message already taken the second time.
std::vector<QueuedMessage> ReorderQueue(const std::vector<QueuedMessage>& queue, const std::vector<std::string>& ids) {
  std::vector<bool> taken(queue.size(), false);
  std::vector<QueuedMessage> out;
  out.reserve(queue.size());
  for (const std::string& id : ids) {
    for (size_t i = 0; i < queue.size(); ++i) {
      if (!taken[i] && !queue[i].id.empty() && queue[i].id == id) {
        taken[i] = true;
        out.push_back(queue[i]);
        break;
      }
    }
  }
  for (size_t i = 0; i < queue.size(); ++i) {
    if (!taken[i]) out.push_back(queue[i]);
  }
  return out;
}

// Takes the machine by value and returns it changed, together with the effects to carry out.
// Exactly one reminder answers each command, whether or not it could be followed.
Transitioned ControlQueue(JobMachine m, const Input& in) {
  const protocol::JobCommand& c = in.command;
  // A request that already has an answer gets it again and the queue is left alone, so a repeated
  // command cannot act twice.
  if (in.previous_queue_result) return {std::move(m), {ReminderEffect(*in.previous_queue_result)}};
  if (auto it = m.queue_results.find(c.queue_request_id); it != m.queue_results.end()) {
    return {std::move(m), {ReminderEffect(it->second)}};
  }

  protocol::ReminderPayload answer;
  answer.kind = std::string(protocol::kReminderQueueResult);
  // The outcome starts as "not queued" and stays so if no waiting message has the target id, for
  // example because a turn has already taken it.
  answer.queue = protocol::QueueResult{.request_id = c.queue_request_id,
                                       .message_id = c.target_message_id,
                                       .action = c.kind,
                                       .outcome = protocol::QueueOutcome::kNotQueued};
  protocol::QueueResult& result = *answer.queue;
  std::vector<Effect> effects;

  auto found = std::find_if(m.queue.begin(), m.queue.end(),
                            [&](const QueuedMessage& q) { return q.id == c.target_message_id; });
  if (found != m.queue.end()) {
    // Once a "send now" is armed, the queue is closed to further changes, so the message it was
    // armed for cannot be edited, moved or removed.
    if (m.phase != Phase::kRunning || m.send_now) {
      result.outcome = protocol::QueueOutcome::kBusy;
    } else if (c.kind == CommandKind::kEditQueued) {
      // Blank text is accepted only for a message with images, which still has something to send.
      if (base::Blank(c.text) && found->images.empty()) {
        result.outcome = protocol::QueueOutcome::kBusy;
        answer.text = std::string(kEmptyEditText);
      } else {
        found->text = c.text;
        answer.text = c.text;
        result.outcome = protocol::QueueOutcome::kEdited;
      }
    } else if (c.kind == CommandKind::kReorderQueue) {
      // This replaces the whole queue, after which "found" must not be used. The target has to be
      // waiting for a reorder too, as this branch is reached only when it was found.
      m.queue = ReorderQueue(m.queue, protocol::ParseQueueOrder(c.text));
      result.outcome = protocol::QueueOutcome::kReordered;
      for (const QueuedMessage& q : m.queue) {
        if (!q.id.empty()) result.order.push_back(q.id);
      }
    } else if (c.kind == CommandKind::kUnqueue) {
      // Text and command id are read before the erase below, which invalidates "found".
      answer.text = found->text;
      // The message leaves the queue without a turn, so the command that brought it is settled
      // here.
      if (!found->command_id.empty()) {
        Effect settle = SimpleEffect(EffectKind::kSettle);
        settle.command_ids = {found->command_id};
        effects.push_back(std::move(settle));
      }
      m.queue.erase(found);
      result.outcome = protocol::QueueOutcome::kRemoved;
    } else if (c.kind == CommandKind::kSendNow && (m.kind == RunKind::kTurn || m.kind == RunKind::kDelivery)) {
      // The flag and the target id are kept in the machine. A turn gets the kSendNow effect and a
      // delivery kSkipLater; other kinds of run end up in the busy branch.
      m.send_now = true;
      m.send_now_through = c.target_message_id;
      result.outcome = protocol::QueueOutcome::kArmed;
      effects.insert(effects.begin(),
                     SimpleEffect(m.kind == RunKind::kTurn ? EffectKind::kSendNow : EffectKind::kSkipLater));
    } else {
      result.outcome = protocol::QueueOutcome::kBusy;
    }
  }
  // Refusals are stored as well: a request once answered "busy" gets "busy" again under the same
  // id, even if the job could follow it by now. A new try needs a new request id.
  m.queue_results[c.queue_request_id] = answer;
  // The answer goes out before the removed message's command is let go.
  auto at = std::find_if(effects.begin(), effects.end(), [](const Effect& e) { return e.kind == EffectKind::kSettle; });
  // Without a settle effect the position is the end, so the answer follows a kSendNow or
  // kSkipLater effect.
  effects.insert(at, ReminderEffect(answer));
  return {std::move(m), std::move(effects)};
}

QueueHistory QueueHistoryOf(const std::vector<protocol::JobEvent>& events) {
  QueueHistory h;
  for (const JobEvent& event : events) {
    if (event.type == protocol::EventType::kReminder) {
      auto note = PayloadOf<protocol::ReminderPayload>(event);
      // If several answers carry the same request id, the last one in the journal counts.
      if (note && note->queue) h.results[note->queue->request_id] = *note;
    } else if (event.type == protocol::EventType::kUser) {
      auto text = PayloadOf<protocol::TextPayload>(event);
      if (text && !text->message_id.empty()) h.announced.insert(text->message_id);
    }
  }
  const std::set<std::string> waiting = WaitingMessages(events);
  for (const std::string& id : h.announced) {
    // An announced message that no longer waits has been taken, answered, removed or cleared.
    if (!waiting.contains(id)) h.messages.insert(id);
  }
  return h;
}

// Joins direct and queued messages into one set of ids. Queued ones without an id still wait, but
// cannot be listed here.
std::set<std::string> WaitingMessages(const std::vector<protocol::JobEvent>& events) {
  QueueWalk walk;
  for (const JobEvent& event : events) (void)walk.Step(event);
  std::set<std::string> waiting(walk.direct().begin(), walk.direct().end());
  for (const protocol::TextPayload& p : walk.pending()) {
    if (!p.message_id.empty()) waiting.insert(p.message_id);
  }
  return waiting;
}

// Gives the messages that the "running" status at index took, and those still waiting at the end
// of the journal. If that status took a and b and a later answer removed a, taken holds only b. An
// index outside the journal, or one of another event, leaves taken empty.
Recovered RecoveryQueue(const std::vector<protocol::JobEvent>& events, size_t index) {
  QueueWalk walk;
  Recovered r;
  for (size_t i = 0; i < events.size(); ++i) {
    // A rewind after the status at index drops what that turn took, so it is not brought back.
    if (events[i].type == protocol::EventType::kRewound) r.taken.clear();
    std::vector<protocol::TextPayload> took = walk.Step(events[i]);
    // Done after every event, since the walker knows only its own pending list and not the
    // messages already handed over.
    for (const std::string& id : walk.removed()) RemoveID(r.taken, id);
    walk.ClearRemoved();
    if (i == index) r.taken = std::move(took);
  }
  r.pending = walk.pending();
  return r;
}

}  // namespace vorn::executor
