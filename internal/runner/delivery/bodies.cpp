#include "internal/runner/delivery/bodies.h"

#include "internal/base/defer.h"
#include "internal/runner/delivery/delivery_runs.h"
#include "internal/runner/delivery/flow.h"
#include "internal/runner/delivery/git_turn.h"
#include "internal/runner/delivery/idle_sweep.h"

namespace vorn::delivery {

base::Result<workers::Outcome> Bodies::Pipeline(executor::Executor& e, executor::Run& run, workers::Worker& worker,
                                                const protocol::Job& job, workers::Turn turn,
                                                executor::TurnEmitter& emitter) {
  return TurnPipeline(e, run, worker, job, turn, emitter);
}

base::Status Bodies::CutDelivery(executor::Executor& e, const base::Context& ctx, const std::string& worktree,
                                 executor::TurnEmitter& emitter, const protocol::Job& job) {
  // The "git" event stays the turn's last, as in the full flow.
  base::Defer record_git([&] { RecordGit(e, ctx, worktree, std::nullopt, job); });
  AnnounceDelivery(e, emitter);
  return DeliverTurn(e, ctx, worktree, emitter, job, true);
}

executor::RunOutcome Bodies::Delivery(executor::Executor& e, const std::shared_ptr<executor::Run>& run,
                                      const executor::Launch& launch) {
  // Importing a chat and loading its history are the engine's own commands.
  if (launch.command.kind == protocol::CommandKind::kImport || launch.command.kind == protocol::CommandKind::kHistory) {
    return BasicBodies::Delivery(e, run, launch);
  }
  return RunDelivery(e, run, launch);
}

void Bodies::Sweep(executor::Executor& e, const base::Context& ctx, base::Time now, const protocol::Job& job) {
  SweepJob(e, ctx, now, job);
}

}  // namespace vorn::delivery
