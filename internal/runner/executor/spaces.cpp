// Job worktree choice: the folder a run of the job works in. Most jobs get
// a folder of their own from the store; a job that continues an earlier
// chat can take over that chat's folder or start from a copy of its work.
// Every hand-over holds the source job's lock file for its whole length, so
// no run of the source and no terminal touches the folder while it moves.
#include <fmt/format.h>

#include "internal/base/defer.h"
#include "internal/runner/executor/executor.h"
#include "internal/runner/workspace/notes.h"
#include "internal/runner/workspace/worktrees.h"

namespace vorn::executor {

// Gathers what a run needs, or marks the job failed and returns nothing, so a caller that gets
// nullopt has no error left to report. The repo, worker and account checks come before
// PrepareSpace, so a job that fails one of them never makes or moves a folder.
std::optional<Executor::Prepared> Executor::Prepare(const base::Context& ctx, bool is_new, const protocol::Job& job) {
  auto checkout = Config().ResolveRepo(job.repo);
  if (!checkout) {
    Fail(job.id, checkout.error().Message());
    return std::nullopt;
  }
  std::shared_ptr<workers::Worker> worker = workers_.Get(job.cli);
  if (!worker) {
    Fail(job.id, NotInstalledText(job.cli));
    return std::nullopt;
  }
  if (auto st = workers::CheckAccount(*worker, job.account); !st) {
    Fail(job.id, st.error().Message());
    return std::nullopt;
  }
  auto folder = PrepareSpace(ctx, *checkout, is_new, job);
  if (!folder) {
    Fail(job.id, folder.error().Message());
    return std::nullopt;
  }
  // From here on the folder is ready, and trouble with the notes is only logged; it does not stop
  // the run.
  if (auto st = workspace::MoveLegacyNotes(*folder); !st) {
    log_.Warn("could not move the old notes folder", {{"job", job.id}, {"err", st.error()}});
  }
  if (auto st = workspace::IgnoreNotes(*checkout); !st) {
    log_.Debug("could not add the notes folder to the project's git ignore", {{"repo", job.repo}, {"err", st.error()}});
  }
  return Prepared{std::move(worker), *std::move(folder)};
}

// Makes the same folder choice as Prepare but skips the worker and account checks, and hands an
// error back instead of failing the job.
base::Result<std::string> Executor::Worktree(const base::Context& ctx, bool is_new, const protocol::Job& job) {
  VORN_ASSIGN_OR_RETURN(std::string checkout, Config().ResolveRepo(job.repo));
  return PrepareSpace(ctx, checkout, is_new, job);
}

// An explicit mode goes first and ignores is_new, so every run of such a job passes through
// ContinueSpace. Without a mode, only a new job tries to take over its source's folder, and any
// failure there falls through to a folder of its own.
base::Result<std::string> Executor::PrepareSpace(const base::Context& ctx, const std::string& checkout, bool is_new,
                                                 const protocol::Job& job) {
  if (!job.worktree_mode.empty()) return ContinueSpace(ctx, checkout, job);
  if (is_new && !job.continues_from.empty()) {
    if (std::optional<std::string> adopted = AdoptSpace(ctx, checkout, job)) return *std::move(adopted);
  }
  // PrepareNew is an optional ability of the store; a store without it gets the plain Prepare for
  // new jobs as well.
  const auto* fresh = dynamic_cast<const workspace::NewWorkspaces*>(spaces_.get());
  if (is_new && fresh) return fresh->PrepareNew(checkout, job.id);
  return spaces_->Prepare(checkout, job.id);
}

// A best-effort takeover: nullopt means "use another folder" and never fails the job. The cheap
// refusals, a folder in use and a store that cannot adopt, come before the lock is tried.
std::optional<std::string> Executor::AdoptSpace(const base::Context& ctx, const std::string& checkout,
                                                const protocol::Job& job) {
  const std::string& source = job.continues_from;
  if (worktree_in_use_ && worktree_in_use_(source)) return std::nullopt;
  const auto* adopter = dynamic_cast<const workspace::Adopter*>(spaces_.get());
  if (!adopter) return std::nullopt;
  auto lock = LockJob(ctx, source);
  if (!lock) {
    log_.Info("continued session is busy; new worktree instead", {{"job", job.id}, {"from", source}});
    EmitText(job.id, protocol::kEventLog, "the previous chat is still running, so this one starts in a new worktree");
    return std::nullopt;
  }
  // Runs on every return below, so the source stays locked through Adopt and is let go even when
  // Adopt fails.
  base::Defer unlock([release = *lock] { release(); });
  auto folder = adopter->Adopt(checkout, source, job.id);
  if (!folder) {
    // A source without a folder is an ordinary case and falls back silently; other errors are
    // worth a warning.
    if (!base::Is(folder.error(), workspace::ErrNoWorktree())) {
      log_.Warn("could not take over the continued session's worktree",
                {{"job", job.id}, {"from", source}, {"err", folder.error()}});
    }
    return std::nullopt;
  }
  log_.Info("took over the continued session's worktree", {{"job", job.id}, {"from", source}});
  EmitText(job.id, protocol::kEventLog,
           fmt::format("continuing in the previous chat's worktree (moved from {})", source));
  return *std::move(folder);
}

// Unlike AdoptSpace, this refuses with an error rather than falling back, because the mode was
// asked for explicitly. It first settles a job that already has a folder or a removed one, and
// only then looks at the source, so later runs don't depend on the source still being there.
base::Result<std::string> Executor::ContinueSpace(const base::Context& ctx, const std::string& checkout,
                                                  const protocol::Job& job) {
  const std::string& mode = job.worktree_mode;
  const std::string& source = job.continues_from;
  if (mode != protocol::kWorktreeReuse && mode != protocol::kWorktreeFork) {
    return base::Failf("unknown working-files mode");
  }
  const auto* spaces = dynamic_cast<const workspace::ContinuationSpaces*>(spaces_.get());
  if (!spaces) return base::Failf("this runner cannot explicitly reuse working files");
  VORN_ASSIGN_OR_RETURN(workspace::FolderRecord record, spaces->Record(job.id));
  if (record.removed) return spaces->Prepare(checkout, job.id);

  if (spaces->Existing(job.id).present) {
    // A reuse job with a folder is either complete, when its own record names the source, or
    // possibly cut short, when only the source's record names this job. The second case repeats
    // Adopt under the source's lock. A fork, or a folder matching neither record, goes to Prepare.
    if (mode == protocol::kWorktreeReuse) {
      VORN_ASSIGN_OR_RETURN(workspace::FolderRecord again, spaces->Record(job.id));
      if (again.adopted_from == source) return spaces->Prepare(checkout, job.id);
      VORN_ASSIGN_OR_RETURN(workspace::FolderRecord from, spaces->Record(source));
      if (from.continued_to == job.id) {
        // A hand-over that did not finish: finish it.
        VORN_ASSIGN_OR_RETURN(joblock::Release release, LockJob(ctx, source));
        base::Defer unlock([&] { release(); });
        return spaces->Adopt(checkout, source, job.id);
      }
    }
    return spaces->Prepare(checkout, job.id);
  }

  if (source.empty()) return base::Failf("continuation has no source chat");
  // A fork from a given commit needs nothing from the source's folder, so it skips the journal,
  // busy and lock checks below.
  if (mode == protocol::kWorktreeFork && !job.worktree_base.empty()) {
    return spaces->Fork(checkout, source, job.id, job.worktree_base);
  }
  if (!journal_) return base::Failf("source chat cannot be verified on this machine");
  // The journal must know the source under the same repo and runner; a job recorded for another
  // project is refused even if its id is right.
  auto source_job = journal_->LoadJob(source);
  if (!source_job || source_job->repo != job.repo || source_job->runner_id != job.runner_id) {
    return base::Failf("source chat is not on this machine and project");
  }
  // Asked before locking so that a working source gets its own message; a lock held by something
  // else, such as a terminal, is reported as "in use".
  if (JobBusy(source)) return base::Failf("source chat is still working; wait or stop it before continuing");
  auto lock = LockJob(ctx, source);
  if (!lock) return base::Fail(base::Wrap(lock.error(), "source chat is in use"));
  base::Defer unlock([release = *lock] { release(); });
  // A fork leaves the source's folder where it is, so programs running there need not be stopped.
  // Reuse moves the folder and has to free it first.
  if (mode == protocol::kWorktreeFork) return spaces->Fork(checkout, source, job.id, "");
  if (!FreeFolder(ctx, source)) {
    // FreeFolder also returns false when the run is stopped; that case reports the stop, not the
    // advice to close programs.
    if (ctx.IsDone()) return base::Fail(ctx.Err().error());
    return base::Failf(
        "the previous chat's preview or background programs would not stop; close them from the machine's page, or "
        "continue in a separate worktree");
  }
  if (spaces->Existing(source).present) return spaces->Adopt(checkout, source, job.id);
  return base::Failf("source folder is missing; restore it or choose a separate worktree");
}

// Holds back a reuse job until its source is idle and its lock can be had. Other modes, a missing
// source and a job that already has its folder return at once.
base::Status Executor::WaitForSource(const base::Context& ctx, const protocol::Job& job) {
  const std::string& source = job.continues_from;
  if (job.worktree_mode != protocol::kWorktreeReuse || source.empty()) return base::Ok();
  const auto* existing = dynamic_cast<const workspace::ExistingFolders*>(spaces_.get());
  if (existing && existing->Existing(job.id).present) return base::Ok();
  bool reminded = false;
  for (;;) {
    if (!JobBusy(source)) {
      // The lock is only a probe and is released immediately, since ContinueSpace takes it again
      // for the hand-over. A source that becomes busy in between is refused there.
      if (auto lock = LockJob(ctx, source)) {
        (*lock)();
        return base::Ok();
      }
    }
    // The loop comes round every source_poll, so the flag keeps the reminder to a single event per
    // wait.
    if (!reminded) {
      reminded = true;
      protocol::ReminderPayload note;
      note.kind = std::string(protocol::kReminderWaitingWorktree);
      note.text = "Waiting for the previous chat and its checks to finish before reusing its worktree.";
      Emit(job.id, [&](int64_t seq) { return RecordEvent(job.id, seq, protocol::kEventReminder, note); });
    }
    const base::Event done[] = {ctx.Done()};
    if (clock_->WaitUntil(done, clock_->Monotonic() + timings_.source_poll)) return ctx.Err();
  }
}

// Asks once for the folder's programs to stop, then polls until it is free or free_wait has
// passed. With a wait of 50 ms and a poll of 1 ms, a folder freed after 10 ms is noticed at about
// the next poll. Without a hook to stop them, a folder in use fails at once.
bool Executor::FreeFolder(const base::Context& ctx, const std::string& job_id) {
  if (!worktree_in_use_ || !worktree_in_use_(job_id)) return true;
  if (!free_worktree_) return false;
  free_worktree_(job_id);
  const auto end = clock_->Monotonic() + timings_.free_wait;
  while (clock_->Monotonic() < end) {
    if (!clock_->Sleep(ctx, timings_.free_poll)) return false;
    if (!worktree_in_use_(job_id)) return true;
  }
  return false;
}

// A store with a folder policy keeps the folder when the job's history goes. Otherwise the folder
// is removed if the store can do so and the repo still resolves; a failed removal is only logged.
void Executor::RemoveWorktree(const protocol::Job& job) {
  if (dynamic_cast<const workspace::FolderPolicy*>(spaces_.get())) {
    log_.Info("session history deleted; folder retained for worktree review", {{"job", job.id}});
    return;
  }
  const auto* remover = dynamic_cast<const workspace::Remover*>(spaces_.get());
  if (!remover) return;
  auto checkout = Config().ResolveRepo(job.repo);
  if (!checkout) return;
  if (auto st = remover->Remove(*checkout, job.id); !st) {
    log_.Warn("cleanup: remove worktree", {{"job", job.id}, {"err", st.error()}});
    return;
  }
  log_.Info("job deleted; worktree removed", {{"job", job.id}});
}

}  // namespace vorn::executor
