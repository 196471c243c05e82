// The agent turn: prepares the job's worker and folder, reports "running"
// with the messages it carries, runs the per-turn pipeline around the agent
// and reports the turn's end as the job's status. The project note, the
// sign-in notes, attachments, titles and automatic compaction join this
// frame as they are built.
#include <fmt/format.h>

#include <utility>

#include "internal/base/strings.h"
#include "internal/runner/executor/emitter.h"
#include "internal/runner/executor/executor.h"
#include "internal/runner/executor/queue.h"
#include "internal/runner/executor/run.h"
#include "internal/runner/workspace/interfaces.h"

namespace vorn::executor {
namespace {

bool IsCancellation(const base::Error& err) { return base::Is(err, base::Canceled()); }

// The prompt of a turn that delivers queued messages.
std::string QueuedPrompt(const std::vector<QueuedMessage>& queued) {
  if (queued.size() == 1) return protocol::WithInstructions(queued[0].text, queued[0].instructions);
  std::string prompt = "While you were working I sent these messages, in order:";
  for (size_t i = 0; i < queued.size(); ++i) {
    prompt += fmt::format("\n\n{}. {}", i + 1, protocol::WithInstructions(queued[i].text, queued[i].instructions));
  }
  return prompt;
}

// The message ids a turn's "running" status names: the resumed ones, a
// message handed over again after a restart, then the queued ones.
std::vector<std::string> CarriedIDs(const Launch& l) {
  std::vector<std::string> ids = l.resume_message_ids;
  if (l.announced && !l.message_id.empty()) ids.push_back(l.message_id);
  for (const QueuedMessage& q : l.queued) ids.push_back(q.id);
  return ids;
}

protocol::StatusPayload FinalStatus(const base::Result<workers::Outcome>& result, std::string_view stop_text) {
  protocol::StatusPayload status;
  if (!result) {
    const bool cancelled = IsCancellation(result.error());
    status.status = cancelled ? protocol::JobStatus::kCancelled : protocol::JobStatus::kFailed;
    status.reason = cancelled ? std::string(stop_text) : result.error().Message();
  } else if (result->awaiting_input) {
    status.status = protocol::JobStatus::kAwaitingInput;
    status.reason = result->question;
  } else {
    status.status = protocol::JobStatus::kDone;
  }
  return status;
}

}  // namespace

std::optional<Executor::Prepared> Executor::Prepare(bool is_new, const protocol::Job& job) {
  auto checkout = Config().ResolveRepo(job.repo);
  if (!checkout) {
    Fail(job.id, checkout.error().Message());
    return std::nullopt;
  }
  std::shared_ptr<workers::Worker> worker = workers_.Get(job.cli);
  if (!worker) {
    Fail(job.id, fmt::format("cli {} is not installed on this runner", job.cli));
    return std::nullopt;
  }
  if (auto st = workers::CheckAccount(*worker, job.account); !st) {
    Fail(job.id, st.error().Message());
    return std::nullopt;
  }
  const auto* fresh = dynamic_cast<const workspace::NewWorkspaces*>(spaces_.get());
  auto folder = is_new && fresh ? fresh->PrepareNew(*checkout, job.id) : spaces_->Prepare(*checkout, job.id);
  if (!folder) {
    Fail(job.id, folder.error().Message());
    return std::nullopt;
  }
  return Prepared{std::move(worker), *std::move(folder)};
}

base::Status Executor::WaitForSource(const base::Context& ctx, const protocol::Job&) {
  // A continued chat's folder is waited for here once jobs can take one
  // over; until then only a cancellation stops the run.
  return ctx.Err();
}

RunOutcome Executor::RunTurn(const std::shared_ptr<Run>& run, const Launch& l) {
  const std::string& job_id = l.job.id;
  std::optional<Prepared> prepared = Prepare(l.is_new, l.job);
  if (!prepared) return {};
  if (run->ctx().IsDone()) return CancelledBeforeStart(*run, job_id);

  workers::Turn turn;
  turn.job_id = job_id;
  turn.repo = l.job.repo;
  turn.repo_path = prepared->worktree;
  turn.model = l.job.model;
  turn.permission_mode = l.job.permission_mode;
  turn.effort = l.job.effort;
  turn.chrome = l.job.chrome;
  turn.account = l.job.account;
  if (!l.queued.empty()) {
    turn.prompt = QueuedPrompt(l.queued);
    turn.resume = true;
    turn.queued = true;
    for (const QueuedMessage& q : l.queued) turn.chrome = turn.chrome || q.browser;
  } else {
    turn.prompt = protocol::WithInstructions(l.prompt, l.instructions);
    turn.resume = !l.first;
  }

  protocol::StatusPayload running;
  running.status = protocol::JobStatus::kRunning;
  running.message_ids = CarriedIDs(l);
  Emit(job_id, [&](int64_t seq) { return RecordEvent(job_id, seq, protocol::kEventStatus, running); });
  // From here a restart resumes the turn from the journal.
  SettleLaunch(*run, l);

  TurnEmitter emitter(*this, job_id, run, prepared->worktree);
  base::Result<workers::Outcome> result =
      bodies_->Pipeline(*this, *run, *prepared->worker, l.job, std::move(turn), emitter);

  if (!result && IsCancellation(result.error()) && run->Interrupted()) {
    EmitStatus(job_id, protocol::JobStatus::kDone, kInterruptedText);
    return {};
  }
  const protocol::StatusPayload final_status = FinalStatus(result, run->StopReason());
  Emit(job_id, [&](int64_t seq) { return RecordEvent(job_id, seq, protocol::kEventStatus, final_status); });

  RunOutcome outcome;
  outcome.stopped = !result && IsCancellation(result.error());
  outcome.succeeded = result.has_value();
  outcome.follow_up = run->follow_up;
  outcome.after = run->after;
  outcome.follow_up_browser = run->follow_up_browser;
  return outcome;
}

}  // namespace vorn::executor
