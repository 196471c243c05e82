// The common frame of every run: the job's lock file, the stored command,
// the "user" event of a direct message, and for the runs that call the
// agent the wait for machine resources and the project secrets; then the
// body of the run kind.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "internal/base/defer.h"
#include "internal/runner/executor/after_turn.h"
#include "internal/runner/executor/executor.h"
#include "internal/runner/executor/queue.h"
#include "internal/runner/executor/run.h"

namespace vorn::executor {
namespace {

// The "user" event of a direct message, emitted by its run once the lock
// is taken.
protocol::TextPayload UserPayload(const Launch& l) {
  protocol::TextPayload user;
  user.text = l.prompt;
  user.message_id = l.message_id;
  user.images = static_cast<int64_t>(l.images.size());
  user.image_ids = l.image_ids;
  return user;
}

}  // namespace

std::string LoadWaitText(std::string_view reason, int64_t minutes) {
  return fmt::format(
      "Waiting for the machine to be less busy: {}. This turn starts on its own once it is, or in {} minutes at the "
      "latest. Start it anyway if it cannot wait; closing other programs on the machine frees it sooner.",
      reason, minutes);
}

// Can be called from several places in one run: TakeSettle lets the first call through and turns
// the rest into no-ops. The messages queued into the launch are settled along with its own
// command.
void Executor::SettleLaunch(Run& run, const Launch& launch) {
  if (!run.TakeSettle()) return;
  SettleCommand(launch.job.id, launch.command_id);
  for (const QueuedMessage& q : launch.queued) SettleCommand(launch.job.id, q.command_id);
}

RunOutcome Executor::CancelledBeforeStart(const Run& run, const std::string& job_id) {
  EmitStatus(job_id, protocol::JobStatus::kCancelled, run.QueueKept() ? kQueueKeptText : kCancelledBeforeStart);
  return RunOutcome{.stopped = true};
}

// Stores what a delivery wants done after the turn it asks for, or drops the old note once a
// resumed command has ended without asking for another. A new request returns before the clearing
// step, so its note is not wiped by it. Journal failures are only logged; the run's outcome
// stands.
void Executor::KeepAfterTurn(const Launch& l, const RunOutcome& outcome) {
  if (!journal_) return;
  const std::string& job_id = l.job.id;
  if (outcome.after && !outcome.follow_up.empty()) {
    const AfterTurnNote note{.after_seq = LastSeq(job_id),
                             .prompt = outcome.follow_up,
                             .browser = outcome.follow_up_browser,
                             .command = *outcome.after};
    auto json = base::ToJSON(note);
    // A failed conversion to JSON becomes a status too, so both kinds of failure reach the one
    // warning below.
    base::Status st = json ? journal_->NoteAfterTurn(job_id, *json) : base::Status(std::unexpected(json.error()));
    if (!st) log_.Warn("journal: note the command after the turn", {{"job", job_id}, {"err", st.error()}});
    return;
  }
  if (l.resuming) {
    if (base::Status st = journal_->ClearAfterTurn(job_id); !st) {
      log_.Warn("journal: drop the note of the command after the turn", {{"job", job_id}, {"err", st.error()}});
    }
  }
}

void Executor::AfterAgent(const std::string& job_id) {
  // What the job's own agent wrote to a linked chat's transcript is not
  // mirrored back as terminal turns.
  follower_->SkipOwnTurn(job_id);
  if (turn_ended_) StartSideTask(turn_ended_);
}

// Runs fn on a thread of its own, so the caller does not wait for it. fn must not be empty or let
// an exception out, since an exception leaving a thread ends the process.
void Executor::StartSideTask(std::function<void()> fn) {
  std::lock_guard lock(side_mu_);
  // Erasing a jthread joins it. Only tasks that have set done, their last act, are erased, so the
  // join is short even though side_mu_ is held.
  std::erase_if(side_tasks_, [](SideTask& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  side_tasks_.push_back(SideTask{std::jthread([fn = std::move(fn), done] {
                                   fn();
                                   done->store(true);
                                 }),
                                 done});
}

std::string NotInstalledText(std::string_view cli) {
  return fmt::format("cli {} is not installed on this runner", cli);
}

// Returns the reason the agent cannot run for this job, or an empty string when it can. The
// checkout is resolved first because the folder check needs its path.
std::string Executor::CannotRun(const protocol::Job& job) const {
  auto checkout = Config().ResolveRepo(job.repo);
  if (!checkout) return secrets_ ? std::string(kNotAllowlistedText) : checkout.error().Message();
  // With an error code is_directory does not throw; a path that cannot be examined counts as
  // missing.
  std::error_code ec;
  if (!std::filesystem::is_directory(*checkout, ec)) {
    return fmt::format("the project's folder {} is missing on this machine", *checkout);
  }
  if (!workers_.Get(job.cli)) return NotInstalledText(job.cli);
  return "";
}

// Returns false only when the run is cancelled. No load source, no sample, a sample that is not
// loaded, the owner's start signal and the end of the longest wait all let the turn go on.
bool Executor::WaitForResources(const Run& run, const std::string& job_id) {
  if (!load_) return true;
  std::optional<protocol::RunnerLoad> sample = load_();
  if (!sample || !sample->loaded) return true;

  const int64_t minutes = Config().LoadLimits().max_wait_minutes;
  protocol::ReminderPayload note;
  note.kind = std::string(protocol::kReminderWaitingResources);
  note.text = LoadWaitText(sample->reason, minutes);
  Emit(job_id, [&](int64_t seq) { return RecordEvent(job_id, seq, protocol::kEventReminder, note); });
  log_.Info("machine busy; the turn waits", {{"job", job_id}, {"reason", sample->reason}});

  const auto start = clock_->Monotonic();
  const auto end = start + std::chrono::minutes(minutes);
  auto next_check = start + timings_.load_recheck;
  for (;;) {
    const base::Event events[] = {run.StartNow(), run.ctx().Done()};
    // Wakes at the next check or at the limit, whichever is nearer. With a limit of 10 minutes and
    // a recheck every 4, it samples at 4 and 8, then wakes at 10 and starts the turn anyway.
    const auto got = clock_->WaitUntil(events, std::min(next_check, end));
    if (got == 1) return false;
    if (got == 0) {
      log_.Info("machine busy; the owner started the held turn anyway", {{"job", job_id}});
      return true;
    }
    const auto now = clock_->Monotonic();
    if (now >= next_check) {
      sample = load_();
      if (!sample || !sample->loaded) return true;
      next_check = now + timings_.load_recheck;
    }
    if (now >= end) {
      log_.Warn("machine still busy; the held turn starts anyway",
                {{"job", job_id}, {"waited", std::chrono::minutes(minutes)}});
      return true;
    }
  }
}

// Takes one launch from lock to body. The cleanups are declared in the reverse of the order they
// must run: on the way out AfterAgent comes first, then the settling of commands, and the lock is
// released last, also when a body throws and the exception is caught further up.
RunOutcome Executor::Execute(const std::shared_ptr<Run>& run, const Launch& l) {
  const std::string& job_id = l.job.id;
  const RunSpec spec = RunSpecOf(l.kind);
  const bool turn = l.kind == RunKind::kTurn;

  auto lock = LockJob(run->ctx(), job_id);
  // The deferred settle does not exist yet, so the exits before the lock is held must settle the
  // launch themselves.
  if (!lock && base::Is(lock.error(), base::Canceled()) && spec.agent) {
    SettleLaunch(*run, l);
    return CancelledBeforeStart(*run, job_id);
  }
  if (!lock) {
    if (!spec.refusal.empty()) {
      EmitError(job_id, spec.refusal);
    } else {
      log_.Info("job is open in a terminal; skipped", {{"job", job_id}, {"run", String(l.kind)}});
    }
    SettleLaunch(*run, l);
    return {};
  }
  joblock::Release release = *std::move(lock);
  base::Defer unlock([&] { release(); });

  // Recorded only with the lock held, so a turn refused above leaves no user event from here.
  if (turn && !l.first && l.queued.empty() && !l.silent && !l.announced) {
    const protocol::TextPayload user = UserPayload(l);
    Emit(job_id, [&](int64_t seq) { return RecordEvent(job_id, seq, protocol::kEventUser, user); });
  }
  // A turn lets go of its messages once it reports "running" (or ends
  // before that), so that a restart before then hands them over again.
  // Every other run lets go of its command as it starts.
  // The owner's merge and ready are let go as they end instead, and what
  // they hand on to a turn is noted first (KeepAfterTurn).
  base::Defer settle([&] { SettleLaunch(*run, l); });
  // For the runs settled here the deferred call still fires at the end and finds nothing left to
  // do.
  if (!turn && !(l.kind == RunKind::kDelivery && KeptUntilItEnds(l.command.kind))) SettleLaunch(*run, l);

  // Lives outside the block below so that it fires when Execute ends, not when the block does. It
  // is filled only after the waits, so a run refused or cancelled before then skips AfterAgent.
  std::optional<base::Defer<std::function<void()>>> after_agent;
  if (spec.agent) {
    if (const std::string refused = CannotRun(l.job); !refused.empty()) {
      Fail(job_id, refused);
      return {};
    }
    if (!WaitForSource(run->ctx(), l.job) || !WaitForResources(*run, job_id)) {
      return CancelledBeforeStart(*run, job_id);
    }
    after_agent.emplace([this, job_id] { AfterAgent(job_id); });
    if (secrets_) {
      // The waits above can last minutes, so the project is resolved again; one that no longer
      // resolves gets no secrets.
      if (!Config().ResolveRepo(l.job.repo)) {
        Fail(job_id, kNotAllowlistedText);
        return {};
      }
      auto secrets = secrets_(run->ctx(), job_id);
      if (!secrets) {
        Fail(job_id, kSecretsFailedText);
        return {};
      }
      RecordSecrets(job_id, *secrets);
      // The bodies must read run->ctx() after this point to see the secrets. The new context is
      // made from the old one, so Cancel still reaches it.
      run->SetContext(projectsecrets::WithValues(run->ctx(), *secrets));
    }
  }

  switch (l.kind) {
    case RunKind::kTurn:
      return RunTurn(run, l);
    case RunKind::kCompact:
      return bodies_->Compact(*this, run, l);
    case RunKind::kDelivery: {
      RunOutcome outcome = bodies_->Delivery(*this, run, l);
      // Must come before the return: the deferred settle then lets the command go, and a restart
      // in between still finds either the command or the note.
      KeepAfterTurn(l, outcome);
      return outcome;
    }
    case RunKind::kSweep:
      bodies_->Sweep(*this, run->ctx(), l.now, l.job);
      return {};
    case RunKind::kCleanup:
      bodies_->Cleanup(*this, l.job);
      return {};
    case RunKind::kRewind:
      return bodies_->Rewind(*this, run, l);
    default:
      return {};
  }
}

}  // namespace vorn::executor
