#include "internal/runner/delivery/bodies.h"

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

base::Result<workers::Outcome> Bodies::FinishCut(executor::Executor& e, executor::Run& run, workers::Worker& worker,
                                                 const protocol::Job& job, const workers::Turn& turn,
                                                 executor::TurnEmitter& emitter, const executor::CutTurn& cut,
                                                 workers::Outcome answer) {
  return FinishCutTurn(e, run, worker, job, turn, emitter, cut, std::move(answer));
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
