#include "internal/runner/executor/actor.h"

#include <exception>
#include <utility>

#include "internal/runner/executor/executor.h"
#include "internal/runner/executor/run.h"

namespace vorn::executor {
namespace {

// The text a thrown exception carries.
std::string Described(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs the launch; an exception thrown anywhere in it ends this run as a
// failure (an error log line and, unless the run is the idle sweep, which
// the owner never asked for, a "failed" status) instead of ending the
// process. The run's own scope guards have released its lock by then; its
// stored commands are settled here, so a restart does not replay a command
// that fails the same way.
RunOutcome ExecuteGuarded(Executor& e, const std::shared_ptr<Run>& run, const Launch& launch) {
  std::exception_ptr thrown;
  try {
    return e.Execute(run, launch);
  } catch (...) {
    thrown = std::current_exception();
  }
  const std::string what = Described(thrown);
  e.log().Error("run failed on an unexpected error",
                {{"job", launch.job.id}, {"run", String(launch.kind)}, {"err", what}});
  e.SettleLaunch(*run, launch);
  if (launch.kind != RunKind::kSweep) {
    e.EmitStatus(launch.job.id, protocol::JobStatus::kFailed, "unexpected error in the runner: " + what);
  }
  return {};
}

}  // namespace

Actor::Actor(Executor& e, std::string job_id)
    : e_(e), job_id_(std::move(job_id)), seqs_([&e, id = job_id_] { return e.HighestSeq(id); }) {}

Actor::~Actor() {
  Stop();
  Join();
}

void Actor::Begin() {
  std::lock_guard lock(join_mu_);
  loop_ = std::jthread([this] { Loop(); });
}

void Actor::Stop() {
  stop_.Close();
  if (auto run = CurrentRun()) run->Cancel();
}

void Actor::Join() {
  std::lock_guard lock(join_mu_);
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
}

std::optional<std::string> Actor::title() const {
  std::lock_guard lock(title_mu_);
  return title_;
}

void Actor::set_title(std::string title) {
  std::lock_guard lock(title_mu_);
  title_ = std::move(title);
}

std::shared_ptr<Run> Actor::CurrentRun() {
  std::lock_guard lock(run_mu_);
  return run_;
}

void Actor::Loop() {
  const base::Clock& clock = e_.clock();
  while (!exited_ && !stop_.Closed()) {
    const base::Event events[] = {box_.Ready(), stop_};
    const auto got = clock.WaitUntil(events, clock.Monotonic() + e_.timings().idle_timeout);
    if (got == 1) break;
    if (got == 0) {
      while (!exited_ && !stop_.Closed()) {
        std::optional<Envelope> envelope = box_.TryTake();
        if (!envelope) break;
        Handle(*std::move(envelope));
      }
    } else {
      Envelope idle;
      idle.in.kind = InputKind::kIdle;
      Handle(std::move(idle));
    }
  }
  // A stopping engine: the run ends with the actor.
  if (auto run = CurrentRun()) run->Cancel();
  if (run_task_.joinable()) run_task_.join();
  finished_.store(true);
}

void Actor::Handle(Envelope envelope) {
  Input in = Observe(std::move(envelope.in));
  Transitioned next = Transition(state_, in);
  state_ = std::move(next.machine);
  phase_.store(static_cast<int32_t>(state_.phase));

  // A command's stored copy is marked done now unless the machine holds it
  // (a launch carries it, or it waits).
  bool settle_now = false;
  if (in.kind == InputKind::kCommand && !in.command_id.empty()) {
    settle_now = true;
    for (Effect& effect : next.effects) {
      if (effect.kind == EffectKind::kLaunch) effect.launch.command_id = in.command_id;
      if (effect.kind == EffectKind::kLaunch || effect.kind == EffectKind::kWait) {
        settle_now = false;
        break;
      }
    }
  }

  envelope.in = std::move(in);
  bool committed = false;
  bool swept = false;
  for (Effect& effect : next.effects) Apply(effect, envelope, committed, swept);
  if (settle_now) e_.SettleCommand(job_id_, envelope.in.command_id);
  if (envelope.replied && !committed) envelope.replied(false);
  if (envelope.swept && !swept) envelope.swept->Close();
}

Input Actor::Observe(Input in) {
  if (in.kind == InputKind::kResume) {
    // The messages a resumed turn carries again are carried: their stored
    // commands, handed over again, must not run a second time.
    if (!in.resume_message_ids.empty()) {
      QueueHistory& h = History();
      for (const std::string& id : in.resume_message_ids) {
        if (!id.empty()) h.messages.insert(id);
      }
    }
    return in;
  }
  if (in.kind != InputKind::kStart && in.kind != InputKind::kCommand) return in;
  seqs_.Raise(in.next_seq);
  ResolveBareJob(in);
  if (!saved_ && e_.journal_ && !IsBareJob(in.job)) {
    saved_ = true;
    if (auto st = e_.journal_->SaveJob(in.job); !st) {
      e_.log_.Warn("journal: save job", {{"job", job_id_}, {"err", st.error()}});
    }
  }
  if (in.kind == InputKind::kStart && !state_.started) in.known = !e_.Events(job_id_).empty();
  ObserveQueueIdentity(in);
  return in;
}

void Actor::ResolveBareJob(Input& in) {
  if (in.kind != InputKind::kCommand || !IsBareJob(in.job)) return;
  const auto kind = in.command.kind;
  if (kind != protocol::CommandKind::kCancel && kind != protocol::CommandKind::kCleanup) return;
  if (!state_.job.id.empty()) {
    in.job = state_.job;
    return;
  }
  if (!e_.journal_) return;
  auto job = e_.journal_->LoadJob(job_id_);
  if (job && job->id == job_id_) in.job = *std::move(job);
}

QueueHistory& Actor::History() {
  if (!identities_) identities_ = QueueHistoryOf(e_.Events(job_id_));
  return *identities_;
}

void Actor::ObserveQueueIdentity(Input& in) {
  // A stored message without an id of its own is known by its command id:
  // its "user" event and the "running" of the turn that takes it name it,
  // so the journal tells whether it was carried out when a restart hands
  // the command over again.
  if (in.kind == InputKind::kCommand && in.command.kind == protocol::CommandKind::kMessage &&
      in.command.queue_request_id.empty() && in.command.message_id.empty()) {
    in.command.message_id = in.command_id;
  }
  const protocol::JobCommand& c = in.command;
  if (c.queue_request_id.empty() && c.message_id.empty()) return;
  QueueHistory& h = History();
  if (!c.queue_request_id.empty()) {
    if (auto it = h.results.find(c.queue_request_id); it != h.results.end()) in.previous_queue_result = it->second;
  }
  if (!c.message_id.empty()) {
    in.duplicate_message = h.messages.contains(c.message_id);
    in.announced = !in.duplicate_message && h.announced.contains(c.message_id);
    h.messages.insert(c.message_id);
  }
}

void Actor::Apply(Effect& effect, Envelope& envelope, bool& committed, bool& swept) {
  std::shared_ptr<Run> run = CurrentRun();
  switch (effect.kind) {
    case EffectKind::kLaunch:
      if (effect.launch.kind == RunKind::kSweep) swept = envelope.swept.has_value();
      LaunchRun(effect.launch, effect.launch.kind == RunKind::kSweep ? envelope.swept : std::nullopt);
      break;
    case EffectKind::kCancel:
      if (run) {
        run->SetQueueKept(effect.queue_kept);
        run->Cancel();
      }
      break;
    case EffectKind::kSendNow:
      if (run) run->SetSendNow();
      break;
    case EffectKind::kEmit:
      e_.EmitJSON(job_id_, effect.event.type, effect.event.payload);
      break;
    case EffectKind::kIgnoredStart:
      e_.log_.Info("job.start for a job already started here; ignored", {{"job", job_id_}});
      break;
    case EffectKind::kCommitMirror: {
      // The job runs nothing: the follower numbers the mirrored turns now,
      // unless its follow moved since the batch was read.
      committed = true;
      const bool ok = envelope.mirror && e_.CommitMirror(job_id_, *envelope.mirror);
      if (envelope.replied) envelope.replied(ok);
      break;
    }
    case EffectKind::kRetire:
      Retire();
      break;
    case EffectKind::kWait:
      break;
    case EffectKind::kStartAnyway:
      if (run) run->StartAnyway();
      break;
    case EffectKind::kForkSession:
      if (run) run->ForkSession();
      break;
    case EffectKind::kSkipLater:
      if (run) run->SkipLaterSteps();
      break;
    case EffectKind::kSettle:
      for (const std::string& id : effect.command_ids) e_.SettleCommand(job_id_, id);
      break;
  }
}

void Actor::Retire() {
  std::lock_guard lock(e_.mu_);
  if (box_.Empty()) {
    auto it = e_.actors_.find(job_id_);
    if (it != e_.actors_.end() && it->second.get() == this) {
      e_.retired_.push_back(it->second);
      e_.actors_.erase(it);
    }
    exited_ = true;
    return;
  }
  // An input arrived after the retirement was decided: go on with it.
  state_.phase = Phase::kIdle;
  state_.deleting = false;
  phase_.store(static_cast<int32_t>(Phase::kIdle));
}

void Actor::LaunchRun(const Launch& launch, std::optional<base::Event> done) {
  auto run = std::make_shared<Run>(launch.kind);
  {
    std::lock_guard lock(run_mu_);
    run_ = run;
  }
  // The previous run posted its finished input before this launch could be
  // decided; its task is ending.
  if (run_task_.joinable()) run_task_.join();
  if (stop_.Closed()) run->Cancel();
  run_task_ = std::jthread([this, run, launch, done] {
    RunOutcome outcome = ExecuteGuarded(e_, run, launch);
    if (done) done->Close();
    run->Cancel();
    Envelope finished;
    finished.in.kind = InputKind::kFinished;
    finished.in.outcome = std::move(outcome);
    box_.Put(std::move(finished));
  });
}

}  // namespace vorn::executor
