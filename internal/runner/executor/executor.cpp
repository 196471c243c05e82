/*
 * Passes starts, commands and resumed turns to one actor per job and carries the jobs' events to
 * the sink. Each input is wrapped in an Envelope that Send puts to the job's actor, which is
 * created on demand under mu_. Events take their number from the actor's counter in Emit, and
 * Write then redacts them, cuts them to size and calls the sink. Once the destructor sets
 * closing_, neither events nor settled commands reach the stores. The config and the redaction
 * tables have locks of their own, apart from mu_.
 */
#include "internal/runner/executor/executor.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "internal/base/process.h"
#include "internal/projectsecrets/redact.h"
#include "internal/runner/eventsize/eventsize.h"
#include "internal/runner/executor/actor.h"
#include "internal/runner/executor/run.h"

namespace vorn::executor {
namespace {

using protocol::CommandKind;

// Command kinds that stop a job's post-merge clean-up timer: they mean the
// owner works on the job again.
bool StopsPostMergeTimer(const CommandKind& kind) {
  switch (kind.value()) {
    case CommandKind::kFixCI:
    case CommandKind::kRewind:
    case CommandKind::kCleanup:
    case CommandKind::kMessage:
    case CommandKind::kResolve:
    case CommandKind::kSendNow:
    case CommandKind::kForkSession:
    case CommandKind::kStartAnyway: return true;
    // Kinds not listed, such as kCancel or kUnqueue, leave the timer running.
    default: return false;
  }
}

}  // namespace

// Missing bodies, publishing and clock are replaced by defaults, so they can be used without a
// check. The journal, the outbox, the inbox, the locks and the program lookup may stay empty, and
// the methods below test for that before using them.
Executor::Executor(Options o)
    : secrets_(std::move(o.secrets)),
      archive_(std::move(o.archive)),
      locks_(std::move(o.locks)),
      journal_(std::move(o.journal)),
      pending_(std::move(o.pending)),
      spaces_(std::move(o.spaces)),
      workers_(std::move(o.workers)),
      bodies_(o.bodies ? std::move(o.bodies) : std::make_shared<BasicBodies>()),
      publishing_(o.publishing ? std::move(o.publishing) : std::make_shared<PlainPublishing>()),
      merger_(std::move(o.merger)),
      conflicts_(std::move(o.conflicts)),
      ci_(std::move(o.ci)),
      ready_(std::move(o.ready)),
      sink_(std::move(o.sink)),
      store_trouble_(std::move(o.store_trouble)),
      lost_events_(std::move(o.lost_events)),
      dropped_events_(std::move(o.dropped_events)),
      draft_(std::move(o.draft)),
      inbox_(std::move(o.inbox)),
      log_(std::move(o.log)),
      machine_(std::move(o.machine)),
      turn_ended_(std::move(o.turn_ended)),
      auth_failed_(std::move(o.auth_failed)),
      update_agent_(std::move(o.update_agent)),
      load_(std::move(o.load)),
      worktree_in_use_(std::move(o.worktree_in_use)),
      free_worktree_(std::move(o.free_worktree)),
      sign_ins_(std::move(o.sign_ins)),
      has_program_(std::move(o.has_program)),
      clock_(o.clock ? o.clock : &base::SystemClock()),
      timings_(o.timings),
      chats_(std::move(o.chats)),
      publisher_(std::move(o.publisher)),
      brancher_(std::move(o.brancher)),
      prs_(std::move(o.prs)),
      checks_(std::move(o.checks)),
      disk_snap_(std::move(o.disk_snap)),
      has_local_work_(std::move(o.has_local_work)),
      watch_(std::make_unique<DeliveryWatch>(*clock_)),
      cfg_(std::move(o.config)) {
  // Runs after the whole initializer list, so the members above already have their values.
  follower_ = std::make_unique<chatfollow::Follower>(FollowerOptions(std::move(o.follows)));
}

Executor::~Executor() {
  // The runner is stopping, in good order or not: what the runs do as they
  // are cut short ("cancelled" statuses, stored commands let go) must not
  // reach the stores, or the next start could neither resume the cut turns
  // nor hand the unanswered messages over again. From here the stores see
  // the engine as a crash would leave them.
  closing_.store(true);
  // A clean-up timer firing now would reach a job's actor behind our back.
  watch_->timers.Stop();
  // Runs may still emit while they end, which can reach an actor of their
  // job; keep stopping until no task is left.
  for (;;) {
    // The actors are copied under mu_ but stopped and joined without it. A run that is ending may
    // emit, which takes mu_ in ActorFor, so joining with the lock held could wait forever.
    std::vector<std::shared_ptr<Actor>> all;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, actor] : actors_) {
        if (!actor->Finished()) all.push_back(actor);
      }
      for (auto& actor : retired_) {
        if (!actor->Finished()) all.push_back(actor);
      }
    }
    if (all.empty()) break;
    // All are told to stop before the first is joined, so they wind down side by side and not one
    // after the other.
    for (auto& actor : all) actor->Stop();
    for (auto& actor : all) actor->Join();
  }
  // The maps are emptied into locals, so the last references to the actors are dropped after mu_
  // has been released.
  std::map<std::string, std::shared_ptr<Actor>> actors;
  std::vector<std::shared_ptr<Actor>> retired;
  {
    std::lock_guard lock(mu_);
    actors.swap(actors_);
    retired.swap(retired_);
  }
}

void Executor::Start(const protocol::JobStart& start) {
  log_.Info("job start", {{"job", start.job.id}, {"trace_id", start.trace_id}});
  CancelPostMergeTimer(start.job.id);
  Envelope envelope;
  envelope.in.kind = InputKind::kStart;
  envelope.in.job = start.job;
  envelope.in.next_seq = start.next_seq;
  envelope.in.images = start.images;
  Send(start.job.id, std::move(envelope));
}

void Executor::Command(const protocol::JobCommandFrame& frame) {
  log_.Info("job command", {{"job", frame.job.id},
                            {"kind", frame.command.kind.text()},
                            {"command", frame.command_id},
                            {"trace_id", frame.trace_id}});
  if (StopsPostMergeTimer(frame.command.kind)) CancelPostMergeTimer(frame.job.id);
  Envelope envelope;
  envelope.in.kind = InputKind::kCommand;
  envelope.in.job = frame.job;
  envelope.in.next_seq = frame.next_seq;
  envelope.in.command = frame.command;
  envelope.in.command_id = frame.command_id;
  envelope.in.machine = machine_;
  Send(frame.job.id, std::move(envelope));
}

// Unlike Start and Command, this passes no next number from the relay and leaves the post-merge
// timer alone.
void Executor::Resume(const protocol::Job& job, std::string prompt, std::vector<std::string> message_ids,
                      std::optional<CutTurn> cut, std::vector<QueuedMessage> later,
                      std::optional<protocol::JobCommand> after) {
  Envelope envelope;
  envelope.in.kind = InputKind::kResume;
  envelope.in.job = job;
  envelope.in.prompt = std::move(prompt);
  envelope.in.resume_message_ids = std::move(message_ids);
  envelope.in.cut = cut;
  envelope.in.later = std::move(later);
  envelope.in.after = std::move(after);
  Send(job.id, std::move(envelope));
}

// A stopping run counts as busy, since it still has the job until it has ended. Retired actors are
// not looked at.
bool Executor::Busy() const {
  std::lock_guard lock(mu_);
  return std::any_of(actors_.begin(), actors_.end(), [](const auto& entry) {
    const Phase p = entry.second->phase();
    return p == Phase::kRunning || p == Phase::kStopping;
  });
}

// Looks the job up without creating an actor, so asking about an unknown job gives false and
// leaves no trace.
bool Executor::JobBusy(const std::string& job_id) const {
  std::lock_guard lock(mu_);
  auto it = actors_.find(job_id);
  if (it == actors_.end()) return false;
  const Phase p = it->second->phase();
  return p == Phase::kRunning || p == Phase::kStopping;
}

bool Executor::HasActor(const std::string& job_id) const {
  std::lock_guard lock(mu_);
  return actors_.contains(job_id);
}

void Executor::SetConfig(localconfig::Config config) {
  std::unique_lock lock(cfg_mu_);
  cfg_ = std::move(config);
}

// Returns a copy, so a caller keeps one consistent config even if SetConfig replaces it meanwhile.
localconfig::Config Executor::Config() const {
  std::shared_lock lock(cfg_mu_);
  return cfg_;
}

// Lookup and Put share one hold of mu_, so the actor cannot be taken out of the map between the
// two and the input cannot land in one that has just been retired.
void Executor::Send(const std::string& job_id, Envelope envelope) {
  std::lock_guard lock(mu_);
  ActorLocked(job_id)->Put(std::move(envelope));
}

// The shared pointer keeps the actor alive after mu_ is released. A job without an actor gets one
// here, even when the caller only wants to read a number.
std::shared_ptr<Actor> Executor::ActorFor(const std::string& job_id) {
  std::lock_guard lock(mu_);
  return ActorLocked(job_id);
}

// The caller must hold mu_.
std::shared_ptr<Actor> Executor::ActorLocked(const std::string& job_id) {
  if (auto it = actors_.find(job_id); it != actors_.end()) return it->second;
  // Finished actors are cleared away whenever a new one is made, so they do not pile up while the
  // runner lives.
  ReapLocked();
  auto actor = std::make_shared<Actor>(*this, job_id);
  // The entry is in the map before the task begins, so a lookup for this job finds this actor and
  // does not make a second one.
  actors_.emplace(job_id, actor);
  actor->Begin();
  return actor;
}

// The caller must hold mu_. Actors that have not finished stay in the list for a later call, which
// keeps the joins below short.
void Executor::ReapLocked() {
  // A retired actor's task only returns once it says it finished.
  std::erase_if(retired_, [](const std::shared_ptr<Actor>& actor) {
    if (!actor->Finished()) return false;
    actor->Join();
    return true;
  });
}

void Executor::CancelPostMergeTimer(const std::string& job_id) { watch_->timers.Cancel(job_id); }

// --- Events ----------------------------------------------------------------

void Executor::Emit(const std::string& job_id, const Builder& build) {
  // mu_ is free again before the counter takes its own lock. The temporary pointer keeps the
  // actor, and with it the counter, alive until the event is written.
  ActorFor(job_id)->seqs().Emit(build, [this](const protocol::JobEvent& event) { Write(event); });
}

void Executor::EmitJSON(const std::string& job_id, protocol::EventType type, const std::string& payload) {
  Emit(job_id, [&](int64_t seq) {
    protocol::JobEvent built;
    built.job_id = job_id;
    built.seq = seq;
    // Moving out of the captured type is fine because the counter calls the builder exactly once.
    built.type = std::move(type);
    built.payload.bytes = payload;
    return built;
  });
}

void Executor::EmitStatus(const std::string& job_id, protocol::JobStatus status, std::string_view reason) {
  Emit(job_id, [&](int64_t seq) { return StatusEvent(job_id, seq, status, reason); });
}

void Executor::EmitText(const std::string& job_id, protocol::EventType type, std::string_view text) {
  Emit(job_id, [&](int64_t seq) { return TextEvent(job_id, seq, type, text); });
}

void Executor::EmitError(const std::string& job_id, std::string_view message) {
  Emit(job_id, [&](int64_t seq) { return ErrorEvent(job_id, seq, message); });
}

MergeCounters& Executor::MergeCountsOf(const std::string& job_id) { return ActorFor(job_id)->merges(); }

int64_t Executor::LastSeq(const std::string& job_id) { return ActorFor(job_id)->seqs().Last(); }

// Stores the number of the latest event as the point where the agent had answered. A failure is
// only logged, so the turn goes on without the note.
void Executor::NoteAnswered(const std::string& job_id) {
  if (!journal_) return;
  if (auto st = journal_->NoteAnswered(job_id, LastSeq(job_id)); !st) {
    log_.Warn("journal: note the agent's answer", {{"job", job_id}, {"err", st.error()}});
  }
}

// Works as a pair with AgentStarting, which clears this note. A note still in the journal
// therefore tells that the turn was taken up but the start of its agent was not recorded.
void Executor::NoteAgentPending(const std::string& job_id) {
  if (!journal_) return;
  if (auto st = journal_->NoteAgentPending(job_id, LastSeq(job_id)); !st) {
    log_.Warn("journal: note the turn before its agent", {{"job", job_id}, {"err", st.error()}});
  }
}

void Executor::AgentStarting(const std::string& job_id) {
  if (!journal_) return;
  if (auto st = journal_->ClearAgentPending(job_id); !st) {
    log_.Warn("journal: note the agent's start", {{"job", job_id}, {"err", st.error()}});
  }
}

// A read that fails part way still returns the events read up to then, and the log line says how
// many. The caller gets no sign of the failure.
std::vector<protocol::JobEvent> Executor::Events(const std::string& job_id) const {
  std::vector<protocol::JobEvent> events;
  if (!journal_) return events;
  if (auto st = journal_->Events(job_id, events); !st) {
    log_.Warn("journal: read events", {{"job", job_id}, {"err", st.error()}, {"read", events.size()}});
  }
  return events;
}

// Takes the higher of outbox and journal, as either may be ahead: with 40 in the journal and 42 in
// the outbox the result is 42. Without either it is 0, so numbering starts at 1.
int64_t Executor::HighestSeq(const std::string& job_id) const {
  int64_t highest = pending_ ? pending_->MaxPendingSeq(job_id) : 0;
  if (!journal_) return highest;
  if (auto last = journal_->LastSeq(job_id)) return std::max(highest, *last);
  // A journal that cannot be read counts with the events read so far.
  for (const protocol::JobEvent& event : Events(job_id)) highest = std::max(highest, event.seq);
  return highest;
}

// Null when no secrets were recorded for the job. A table is never changed once it is in the map,
// so the caller can read it without the lock.
std::shared_ptr<const projectsecrets::Values> Executor::RedactionsOf(const std::string& job_id) const {
  std::lock_guard lock(redactions_mu_);
  auto it = redactions_.find(job_id);
  return it == redactions_.end() ? nullptr : it->second;
}

// Adds to a copy of the job's table and then swaps it in, so an event being redacted at that
// moment keeps its old table undisturbed.
void Executor::RecordSecrets(const std::string& job_id, const projectsecrets::Values& secrets) {
  std::lock_guard lock(redactions_mu_);
  auto table = std::make_shared<projectsecrets::Values>();
  if (auto it = redactions_.find(job_id); it != redactions_.end()) *table = *it->second;
  // The value is part of the key, so a secret that changes between runs keeps both entries: TOKEN
  // with "a1" and later "b2" gives "TOKEN=a1" and "TOKEN=b2", and both are redacted.
  for (const auto& [name, value] : secrets) (*table)[name + "=" + value] = value;
  redactions_[job_id] = std::move(table);
}

void Executor::Write(protocol::JobEvent event) {
  // The event's number has already been handed out at this point; the event itself is dropped.
  if (closing_.load()) {
    log_.Debug("runner stopping; event not stored", {{"job", event.job_id}, {"type", event.type.text()}});
    return;
  }
  if (auto table = RedactionsOf(event.job_id)) {
    // Only the reason of a status is free text. Redacting the whole payload could change the
    // status word itself if a secret happened to equal it.
    if (event.type == protocol::EventType::kStatus) {
      if (auto status = base::FromJSON<protocol::StatusPayload>(event.payload.bytes)) {
        status->reason = projectsecrets::Redact(status->reason, *table);
        if (auto json = base::ToJSON(*status)) event.payload.bytes = *std::move(json);
      }
    } else {
      event.payload.bytes = projectsecrets::RedactJSON(event.payload.bytes, *table);
    }
  }
  // Fitting comes after redaction. Cutting first could split a secret so that its remaining part
  // no longer matched, and the redaction mark can be longer than the value it replaces, which
  // would change the size again.
  eventsize::Fitted fitted = eventsize::Fit(eventsize::kEventLimit, event);
  if (fitted.cut || fitted.replaced) {
    log_.Warn("event too large for the relay; cut to fit", {{"job", event.job_id},
                                                            {"seq", event.seq},
                                                            {"type", event.type.text()},
                                                            {"bytes", fitted.before},
                                                            {"now", fitted.after},
                                                            {"replaced", fitted.replaced}});
  }
  sink_(fitted.event);
}

// --- Small shared operations ---------------------------------------------------

void Executor::Fail(const std::string& job_id, std::string_view reason) {
  log_.Warn("job rejected", {{"job", job_id}, {"reason", reason}});
  EmitStatus(job_id, protocol::JobStatus::kFailed, reason);
}

// Does nothing for an input without a stored command. While the engine closes, the command stays
// in the inbox, so the next start hands it over again.
void Executor::SettleCommand(const std::string& job_id, const std::string& command_id) {
  if (command_id.empty() || !inbox_ || closing_.load()) return;
  if (auto st = inbox_->Done(job_id, command_id); !st) {
    log_.Warn("inbox: could not mark a command done", {{"job", job_id}, {"command", command_id}, {"err", st.error()}});
  }
}

base::Result<joblock::Release> Executor::LockJob(const base::Context& ctx, const std::string& job_id) const {
  // Without locks the caller gets a release that does nothing, so it need not treat that case
  // differently.
  if (!locks_) return joblock::Release([] {});
  return locks_->Lock(ctx, job_id);
}

// A given lookup function replaces the search completely. Otherwise PATH is read again on each
// call, and an unset PATH becomes an empty string because a null pointer must not be passed on.
bool Executor::Has(const std::string& program) const {
  if (has_program_) return has_program_(program);
  const char* path = std::getenv("PATH");
  return base::FindExecutable(program, path ? path : "").has_value();
}

}  // namespace vorn::executor
