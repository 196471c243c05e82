// The run bodies of a runner that delivers its jobs' work: a turn is the
// fixed per-turn flow around the agent (flow.h), a cut turn's rest is that
// flow after the agent's answer, a delivery command is a
// delivery run (delivery_runs.h) and a sweep is the idle sweep of the job
// (idle_sweep.h); compaction, cleanup and rewind stay the engine's own.
#pragma once

#include <memory>
#include <string>

#include "internal/runner/executor/bodies.h"

namespace vorn::delivery {

class Bodies : public executor::BasicBodies {
 public:
  base::Result<workers::Outcome> Pipeline(executor::Executor& e, executor::Run& run, workers::Worker& worker,
                                          const protocol::Job& job, workers::Turn turn,
                                          executor::TurnEmitter& emitter) override;
  base::Result<workers::Outcome> FinishCut(executor::Executor& e, executor::Run& run, workers::Worker& worker,
                                           const protocol::Job& job, const workers::Turn& turn,
                                           executor::TurnEmitter& emitter, const executor::CutTurn& cut,
                                           workers::Outcome answer) override;
  executor::RunOutcome Delivery(executor::Executor& e, const std::shared_ptr<executor::Run>& run,
                                const executor::Launch& launch) override;
  void Sweep(executor::Executor& e, const base::Context& ctx, base::Time now, const protocol::Job& job) override;
};

}  // namespace vorn::delivery
