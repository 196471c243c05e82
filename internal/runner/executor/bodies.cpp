#include "internal/runner/executor/bodies.h"

#include "internal/runner/checkpoint/rewind.h"
#include "internal/runner/executor/emitter.h"
#include "internal/runner/executor/events.h"
#include "internal/runner/executor/executor.h"
#include "internal/runner/executor/run.h"

namespace vorn::executor {

base::Result<workers::Outcome> BasicBodies::Pipeline(Executor& e, Run& run, workers::Worker& worker,
                                                     const protocol::Job&, workers::Turn turn, TurnEmitter& emitter) {
  return e.RunAgent(run.ctx(), worker, emitter, turn);
}

base::Result<workers::Outcome> BasicBodies::FinishCut(Executor&, Run&, workers::Worker&, const protocol::Job&,
                                                      const workers::Turn&, TurnEmitter&, const CutTurn&,
                                                      workers::Outcome answer) {
  return answer;
}

RunOutcome BasicBodies::Compact(Executor& e, const std::shared_ptr<Run>& run, const Launch& launch) {
  return e.RunCompact(run, launch);
}

RunOutcome BasicBodies::Delivery(Executor& e, const std::shared_ptr<Run>& run, const Launch& launch) {
  base::Status err;
  switch (launch.command.kind.value()) {
    case protocol::CommandKind::kImport: err = e.ImportChat(run->ctx(), launch.command.text, launch.job); break;
    case protocol::CommandKind::kHistory: err = e.LoadHistory(launch.job); break;
    default: err = base::Failf("delivery is not available on this runner");
  }
  if (!err) e.EmitError(launch.job.id, err.error().Message());
  return RunOutcome{.stopped = !err && base::Is(err.error(), base::Canceled()),
                    .succeeded = err.has_value(),
                    .follow_up = run->follow_up,
                    .after = run->after,
                    .follow_up_browser = run->follow_up_browser};
}

void BasicBodies::Sweep(Executor&, const base::Context&, base::Time, const protocol::Job&) {}

void BasicBodies::Cleanup(Executor& e, const protocol::Job& job) { e.RemoveWorktree(job); }

RunOutcome BasicBodies::Rewind(Executor& e, const std::shared_ptr<Run>& run, const Launch& launch) {
  const protocol::Job& job = launch.job;
  std::optional<Executor::Prepared> prepared = e.Prepare(run->ctx(), false, job);
  if (!prepared) return {};
  const std::string worktree = prepared->worktree;
  checkpoint::RewindHooks hooks;
  if (auto* rewinder = dynamic_cast<workers::Rewinder*>(prepared->worker.get())) {
    hooks.start_over = [rewinder, job_id = job.id, worktree](const std::string& summary) {
      return rewinder->StartOver(job_id, worktree, summary);
    };
  }
  hooks.events = [&e, job_id = job.id] { return e.Events(job_id); };
  hooks.error = [&e, job_id = job.id](std::string_view message) { e.EmitError(job_id, message); };
  hooks.rewound = [&e, job_id = job.id](const protocol::RewoundPayload& rewound) {
    e.Emit(job_id, [&](int64_t seq) { return RecordEvent(job_id, seq, protocol::kEventRewound, rewound); });
  };
  hooks.log = e.log();
  const checkpoint::RewindResult result =
      checkpoint::RunRewind(run->ctx(), {job.id, job.cli, worktree, job.prompt, launch.command.rewind_to}, hooks);
  RunOutcome outcome;
  outcome.succeeded = result == checkpoint::RewindResult::kSucceeded;
  outcome.stopped = result == checkpoint::RewindResult::kStopped;
  return outcome;
}

}  // namespace vorn::executor
