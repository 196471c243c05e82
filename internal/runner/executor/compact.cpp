// Compaction: a run of its own that asks the agent to shorten its stored
// conversation while keeping the work, and the "context" events that report
// a conversation's size.
#include <fmt/format.h>

#include "internal/runner/executor/emitter.h"
#include "internal/runner/executor/executor.h"
#include "internal/runner/executor/run.h"
#include "internal/runner/executor/turn.h"

namespace vorn::executor {

// Turns the outcome into the events that close the run, the last of them a status in each case. A
// failed compaction still ends as done, with an error event in front; only a cancelled one ends as
// cancelled.
std::vector<ImportEvent> CompactEvents(const base::Result<workers::Compaction>& result) {
  auto status = [](protocol::JobStatus s, std::string_view reason) {
    protocol::StatusPayload payload;
    payload.status = s;
    payload.reason = std::string(reason);
    return ImportEvent{protocol::kEventStatus, PayloadJSON(payload)};
  };
  auto error = [](std::string message) {
    return ImportEvent{protocol::kEventError, PayloadJSON(protocol::ErrorPayload{std::move(message)})};
  };
  const ImportEvent compacted = status(protocol::JobStatus::kDone, kCompactedText);
  if (!result) {
    const base::Error& err = result.error();
    // Tested before the other errors, so that a stop by the user is not reported as a failure.
    if (base::Is(err, base::Canceled())) return {status(protocol::JobStatus::kCancelled, kCancelledByUser)};
    if (base::Is(err, workers::ErrNoConversation())) return {error(err.Message()), compacted};
    return {error("could not compact the conversation: " + err.Message()), compacted};
  }
  protocol::ContextPayload context;
  context.used_tokens = result->after_tokens;
  context.compacted = true;
  context.before_tokens = result->before_tokens;
  return {ImportEvent{protocol::kEventContext, PayloadJSON(context)}, compacted};
}

RunOutcome Executor::RunCompact(const std::shared_ptr<Run>& run, const Launch& l) {
  const std::string& job_id = l.job.id;
  std::optional<Prepared> prepared = Prepare(run->ctx(), false, l.job);
  if (!prepared) return {};
  // The compactor is reached through the prepared worker, so prepared has to stay alive until
  // Compact returns.
  workers::Compactor* compactor = workers::CompactorOf(*prepared->worker);
  if (!compactor) {
    EmitError(job_id, l.job.cli + " cannot compact its conversation");
    return {};
  }
  // Checked before the running status goes out, so a stop during Prepare does not announce a
  // compaction that never began.
  if (run->ctx().IsDone()) return CancelledBeforeStart(*run, job_id);

  workers::Turn turn;
  turn.job_id = job_id;
  turn.repo = l.job.repo;
  turn.repo_path = prepared->worktree;
  turn.resume = true;
  turn.model = l.job.model;
  turn.permission_mode = l.job.permission_mode;
  turn.effort = l.job.effort;
  turn.account = l.job.account;
  turn.preamble = Preamble(prepared->worktree, l.job);

  // A compaction's "running" carries no message ids: that is how a restart
  // tells it from an agent turn, which it would resume.
  EmitStatus(job_id, protocol::JobStatus::kRunning, "");
  TurnEmitter emitter(*this, job_id, run, prepared->worktree);
  emitter.Log("compacting the conversation");
  base::Result<workers::Compaction> result = compactor->Compact(run->ctx(), std::move(turn), emitter);
  // The closing status is to be the run's last event, so the emitter is settled first.
  emitter.Settle();
  for (const ImportEvent& event : CompactEvents(result)) EmitJSON(job_id, event.type, event.payload);
  RunOutcome outcome;
  // A cancelled run is stopped and not succeeded. With another error both flags are false,
  // although the job's status says done.
  outcome.stopped = !result && base::Is(result.error(), base::Canceled());
  outcome.succeeded = result.has_value();
  return outcome;
}

// Reports the size outside a compaction. It gives the window as well, which CompactEvents leaves
// unset, and leaves compacted alone.
void Executor::ReportContext(const std::string& job_id, const std::optional<workers::ContextUsage>& usage) {
  // A missing, zero or negative count tells nothing about the conversation, so no event is made.
  if (!usage || usage->used_tokens <= 0) return;
  protocol::ContextPayload payload;
  payload.used_tokens = usage->used_tokens;
  payload.window_tokens = usage->window_tokens;
  Emit(job_id, [&](int64_t seq) { return RecordEvent(job_id, seq, protocol::kEventContext, payload); });
}

}  // namespace vorn::executor
