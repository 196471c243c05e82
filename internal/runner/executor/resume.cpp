#include "internal/runner/executor/resume.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <functional>

#include "internal/base/strings.h"
#include "internal/runner/executor/actor.h"
#include "internal/runner/executor/after_turn.h"
#include "internal/runner/executor/bodies.h"
#include "internal/runner/executor/executor.h"
#include "internal/runner/executor/queue.h"

namespace vorn::executor {
namespace {

std::optional<protocol::StatusPayload> StatusAt(const std::vector<protocol::JobEvent>& events, size_t i) {
  auto status = base::FromJSON<protocol::StatusPayload>(events[i].payload.bytes);
  if (!status) return std::nullopt;
  return *std::move(status);
}

std::string ReasonAt(const std::vector<protocol::JobEvent>& events, size_t i) {
  auto status = StatusAt(events, i);
  return status ? status->reason : std::string();
}

bool IsResumption(std::string_view reason) {
  return reason == kResumedReason || reason == kDeliveryResumedReason || reason == kStartedAgainReason;
}

// Whether the turn whose "running" status is at x was cut while it waited
// for its worktree (a git of the owner's holding a lock there, a chat
// still using it), before its agent started: its newest event is the
// reminder that says so.
bool CutWhileWaiting(const std::vector<protocol::JobEvent>& events, size_t x) {
  if (events.size() <= x + 1 || events.back().type != protocol::EventType::kReminder) return false;
  auto note = base::FromJSON<protocol::ReminderPayload>(events.back().payload.bytes);
  return note && note->kind == protocol::kReminderWaitingWorktree;
}

// Whether the turn whose "running" status is at x is the first agent turn
// begun after the note of a turn whose agent had not started (pending_seq).
bool PendingAgent(const std::vector<protocol::JobEvent>& events, size_t x, int64_t pending_seq) {
  if (pending_seq <= 0 || events[x].seq <= pending_seq) return false;
  for (size_t i = x; i-- > 0 && events[i].seq > pending_seq;) {
    auto status = StatusAt(events, i);
    if (status && status->status == protocol::JobStatus::kRunning && status->message_ids) return false;
  }
  return true;
}

// Whether the turn whose "running" status is at x logged text.
bool Logged(const std::vector<protocol::JobEvent>& events, size_t x, std::string_view text) {
  for (size_t i = x + 1; i < events.size(); ++i) {
    if (events[i].type != protocol::EventType::kLog) continue;
    auto log = base::FromJSON<protocol::TextPayload>(events[i].payload.bytes);
    if (log && log->text == text) return true;
  }
  return false;
}

// What is left of the turn whose "running" status is at x once its agent
// had answered (noted at answered_seq, or seen in its delivery having
// begun); none while the agent had not.
std::optional<CutTurn> AnsweredTurn(const std::vector<protocol::JobEvent>& events, size_t x, int64_t answered_seq) {
  const bool delivering = Logged(events, x, kDeliveringText);
  const bool answered = answered_seq > 0 && answered_seq >= events[x].seq;
  if (!delivering && !answered) return std::nullopt;
  return CutTurn{.checked = delivering, .after_seq = events[x].seq};
}

protocol::StatusPayload Status(protocol::JobStatus status, std::string_view reason) {
  protocol::StatusPayload payload;
  payload.status = status;
  payload.reason = std::string(reason);
  return payload;
}

}  // namespace

namespace {

// Interrupted, where never_began tells whether the cut turn (the journal's
// last "running" status) never reached its agent.
std::optional<Interruption> InterruptedWith(
    std::string_view prompt, const std::vector<protocol::JobEvent>& events, int64_t answered_seq,
    const std::function<bool(const std::vector<protocol::JobEvent>&, size_t)>& never_began) {
  std::vector<size_t> statuses;
  std::vector<size_t> running;
  for (size_t i = 0; i < events.size(); ++i) {
    std::optional<protocol::JobStatus> status = protocol::StatusOf(events[i]);
    if (!status) continue;
    statuses.push_back(i);
    if (*status == protocol::JobStatus::kRunning) running.push_back(i);
  }
  if (statuses.empty() || running.empty()) return std::nullopt;
  const size_t last = statuses.back();
  const size_t x = running.back();
  const bool cut = last == x;
  if (cut) {
    if (ReasonAt(events, x) == kTerminalReason) {
      return Interruption{.status = Status(protocol::JobStatus::kDone, kTerminalReason)};
    }
    // Only an agent turn's "running" names the messages it carries (an
    // empty list when none); any other run cut short ends here.
    auto at_x = StatusAt(events, x);
    if (at_x && !at_x->message_ids) {
      return Interruption{.status = Status(protocol::JobStatus::kDone, kStoppedByRestartReason)};
    }
  } else if (!IsResumption(ReasonAt(events, last))) {
    return std::nullopt;
  }

  std::optional<size_t> before;
  for (size_t s : statuses) {
    if (s < x) before = s;
  }
  if (before && IsResumption(ReasonAt(events, *before))) {
    if (!cut) return std::nullopt;
    if (never_began(events, x) && !AnsweredTurn(events, x, answered_seq)) {
      // The resumed turn never reached its agent: what the earlier start
      // resumed is still owed, and is started again as it decided then.
      const std::vector<protocol::JobEvent> earlier_events(events.begin(),
                                                           events.begin() + static_cast<std::ptrdiff_t>(*before));
      const bool earlier_not_started = ReasonAt(events, *before) == kStartedAgainReason;
      std::optional<Interruption> earlier = InterruptedWith(prompt, earlier_events, answered_seq,
                                                            [&](const std::vector<protocol::JobEvent>& evs, size_t at) {
                                                              return earlier_not_started || CutWhileWaiting(evs, at);
                                                            });
      if (earlier && (!earlier->prompt.empty() || earlier->cut)) {
        earlier->status = Status(protocol::JobStatus::kDone, kStartedAgainReason);
        earlier->not_started = true;
        return earlier;
      }
    }
    const bool delivering =
        ReasonAt(events, *before) == kDeliveryResumedReason || AnsweredTurn(events, x, answered_seq);
    return Interruption{.status =
                            Status(protocol::JobStatus::kFailed, delivering ? kDeliveryGaveUpReason : kGaveUpReason)};
  }

  std::optional<size_t> previous_run;
  for (size_t r : running) {
    if (r < x) previous_run = r;
  }
  const Recovered queue = RecoveryQueue(events, x);
  // The agent had answered: the turn is finished without it. Messages sent
  // while it worked are the next turn's, as they would have been.
  if (std::optional<CutTurn> rest = AnsweredTurn(events, x, answered_seq)) {
    Interruption out{.cut = rest};
    for (const protocol::TextPayload& m : queue.pending) {
      out.later.push_back(QueuedMessage{.text = m.text, .id = m.message_id});
    }
    if (cut) out.status = Status(protocol::JobStatus::kDone, kDeliveryResumedReason);
    return out;
  }
  std::vector<std::string> answering;
  if (!previous_run && !base::Blank(prompt)) answering.emplace_back(prompt);
  for (size_t i = previous_run ? *previous_run + 1 : 0; i < x; ++i) {
    if (events[i].type != protocol::EventType::kUser) continue;
    auto user = base::FromJSON<protocol::TextPayload>(events[i].payload.bytes);
    if (user && !base::Blank(user->text) && !user->queued) answering.push_back(user->text);
  }
  Interruption out;
  // Announced at an earlier start and never begun, it is still a turn to
  // start.
  out.not_started = cut ? never_began(events, x) : ReasonAt(events, last) == kStartedAgainReason;
  std::vector<std::string> later;
  for (const protocol::TextPayload& m : queue.taken) {
    answering.push_back(m.text);
    out.message_ids.push_back(m.message_id);
  }
  for (const protocol::TextPayload& m : queue.pending) {
    later.push_back(m.text);
    out.message_ids.push_back(m.message_id);
  }
  if (out.not_started) {
    answering.insert(answering.end(), later.begin(), later.end());
    out.prompt = fmt::format("{}", fmt::join(answering, "\n\n"));
    if (cut) out.status = Status(protocol::JobStatus::kDone, kStartedAgainReason);
    return out;
  }
  out.prompt = ContinuePrompt(answering, later);
  if (cut) out.status = Status(protocol::JobStatus::kDone, kResumedReason);
  return out;
}

}  // namespace

std::optional<Interruption> Interrupted(std::string_view prompt, const std::vector<protocol::JobEvent>& events,
                                        int64_t answered_seq, int64_t pending_seq) {
  return InterruptedWith(prompt, events, answered_seq, [&](const std::vector<protocol::JobEvent>& evs, size_t x) {
    return PendingAgent(evs, x, pending_seq) || CutWhileWaiting(evs, x);
  });
}

std::string ContinuePrompt(const std::vector<std::string>& answering, const std::vector<std::string>& later) {
  std::string prompt =
      "[Vorn: vorn restarted on this machine while you were working, which cut your last turn short. Pick up where "
      "you left off: check what you already did (`git status`, the branch's recent commits, your notes) and carry on "
      "without redoing finished work.";
  if (answering.empty()) {
    prompt += "]";
  } else {
    prompt += " You were answering:]\n\n";
    for (size_t i = 0; i < answering.size(); ++i) {
      if (i > 0) prompt += "\n\n";
      prompt += answering[i];
    }
  }
  if (!later.empty()) {
    prompt += "\n\nI also sent these while you were working, in order:";
    for (size_t i = 0; i < later.size(); ++i) prompt += fmt::format("\n\n{}. {}", i + 1, later[i]);
  }
  return prompt;
}

std::map<std::string, bool> Executor::ReportLostEvents() {
  std::map<std::string, bool> told;
  if (!lost_events_) return told;
  for (auto& [id, lost] : lost_events_()) {
    // Numbers named as lost are never given again.
    ActorFor(id)->seqs().Raise(lost.last + 1);
    EmitError(id, fmt::format("this machine could not store events {} of this job before vorn stopped there (is "
                              "its disk full?), so they are lost",
                              lost.numbers));
    // The run had ended among the lost events: its end is said again, so
    // the job does not read as cut short.
    const bool ended = lost.status && lost.status->status != protocol::JobStatus::kRunning;
    if (ended) Emit(id, [&](int64_t seq) { return RecordEvent(id, seq, protocol::kEventStatus, *lost.status); });
    told[id] = ended;
  }
  return told;
}

void Executor::ResumeInterrupted(base::Time now) {
  const std::map<std::string, bool> told = ReportLostEvents();
  if (!journal_) return;
  auto ids = journal_->JobIDs();
  if (!ids) {
    log_.Warn("journal: list jobs", {{"err", ids.error()}});
    return;
  }
  for (const std::string& id : *ids) {
    auto last = journal_->LastActivity(id);
    auto lost = told.find(id);
    if (!last || now.Sub(*last) > kResumeWindow || (lost != told.end() && lost->second)) continue;
    auto job = journal_->LoadJob(id);
    if (!job) continue;
    const std::vector<protocol::JobEvent> events = Events(id);
    std::optional<Interruption> cut =
        Interrupted(job->prompt, events, journal_->Answered(id), journal_->AgentPending(id));
    std::optional<AfterTurnNote> note = NotedAfterTurn(id);
    const std::optional<Owed> owed = note ? std::optional<Owed>(OwedAfter(*note, events)) : std::nullopt;
    if (owed == Owed::kDropped) (void)journal_->ClearAfterTurn(id);
    const bool owes = owed && *owed != Owed::kDropped;
    // Telling of lost events made the actor; nothing else reached the job.
    if ((!cut && !owes) || (HasActor(id) && lost == told.end())) continue;
    auto lock = LockJob(base::Background(), id);
    if (!lock) continue;
    (*lock)();
    if (cut) {
      ResumeCut(*job, *std::move(cut), owes ? std::optional<protocol::JobCommand>(note->command) : std::nullopt);
    } else {
      ResumeOwed(*job, *note, *owed);
    }
  }
}

void Executor::ResumeCut(const protocol::Job& job, Interruption cut, std::optional<protocol::JobCommand> after) {
  const std::string& id = job.id;
  const bool resume = !cut.prompt.empty() || cut.cut;
  log_.Info("picking up a turn vorn's restart cut short",
            {{"job", id}, {"resume", resume}, {"answered", cut.cut.has_value()}, {"after", after.has_value()}});
  if (cut.status) {
    if (!cut.prompt.empty()) {
      protocol::ReminderPayload note;
      note.kind = std::string(protocol::kReminderRestarted);
      note.text = std::string(cut.not_started ? kNotStartedReminder : kRestartedReminder);
      Emit(id, [&](int64_t seq) { return RecordEvent(id, seq, protocol::kEventReminder, note); });
    }
    Emit(id, [&](int64_t seq) { return RecordEvent(id, seq, protocol::kEventStatus, *cut.status); });
  }
  if (resume) {
    Resume(job, std::move(cut.prompt), std::move(cut.message_ids), cut.cut, std::move(cut.later), std::move(after));
  }
}

void Executor::ResumeOwed(const protocol::Job& job, const AfterTurnNote& note, Owed owed) {
  const std::string& id = job.id;
  log_.Info("carrying out a command vorn's restart cut short",
            {{"job", id}, {"command", note.command.kind.text()}, {"turn_first", owed == Owed::kTurnFirst}});
  if (owed == Owed::kNow) {
    // The command's own run says that it starts again.
    Resume(job, "", {}, std::nullopt, {}, note.command);
    return;
  }
  protocol::ReminderPayload reminder;
  reminder.kind = std::string(protocol::kReminderRestarted);
  reminder.text = std::string(kNotStartedReminder);
  Emit(id, [&](int64_t seq) { return RecordEvent(id, seq, protocol::kEventReminder, reminder); });
  Envelope envelope;
  envelope.in.kind = InputKind::kResume;
  envelope.in.job = job;
  envelope.in.outcome =
      RunOutcome{.succeeded = true, .follow_up = note.prompt, .after = note.command, .follow_up_browser = note.browser};
  Send(id, std::move(envelope));
}

std::optional<AfterTurnNote> Executor::NotedAfterTurn(const std::string& job_id) const {
  const std::string text = journal_ ? journal_->AfterTurn(job_id) : "";
  if (text.empty()) return std::nullopt;
  auto note = base::FromJSON<AfterTurnNote>(text);
  if (!note) {
    log_.Warn("journal: unreadable note of the command after the turn", {{"job", job_id}, {"err", note.error()}});
    return std::nullopt;
  }
  return *std::move(note);
}

}  // namespace vorn::executor
