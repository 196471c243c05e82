#include "internal/runner/executor/bodies.h"

#include "internal/runner/executor/emitter.h"
#include "internal/runner/executor/executor.h"
#include "internal/runner/executor/run.h"

namespace vorn::executor {

base::Result<workers::Outcome> BasicBodies::Pipeline(Executor& e, Run& run, workers::Worker& worker,
                                                     const protocol::Job&, workers::Turn turn, TurnEmitter& emitter) {
  return e.RunAgent(run.ctx(), worker, emitter, turn);
}

RunOutcome BasicBodies::Compact(Executor& e, const std::shared_ptr<Run>& run, const Launch& launch) {
  return e.RunCompact(run, launch);
}

RunOutcome BasicBodies::Delivery(Executor& e, const std::shared_ptr<Run>&, const Launch& launch) {
  e.log().Debug("no delivery pipeline on this runner yet",
                {{"job", launch.job.id}, {"kind", launch.command.kind.text()}});
  return {};
}

void BasicBodies::Sweep(Executor&, const base::Context&, base::Time, const protocol::Job&) {}

void BasicBodies::Cleanup(Executor& e, const protocol::Job& job) { e.RemoveWorktree(job); }

RunOutcome BasicBodies::Rewind(Executor& e, const std::shared_ptr<Run>&, const Launch& launch) {
  e.log().Debug("no rewind on this runner yet", {{"job", launch.job.id}});
  return {};
}

}  // namespace vorn::executor
