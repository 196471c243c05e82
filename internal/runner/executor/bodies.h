// The bodies of the run kinds beyond the common frame of a run: the per-turn
// pipeline around the agent, the rest of a turn a restart cut short after
// its agent had answered, compaction, the delivery commands, the idle sweep,
// the cleanup of a job and the rewind. The delivery pipeline supplies its
// own through Options::bodies (the per-turn flow, the rest of a cut turn,
// the delivery runs and the idle sweep); without one the engine uses
// BasicBodies: a turn is the agent call alone and a cut turn's rest is its
// stored answer alone; compaction, the cleanup's folder step, the rewind and
// the chat commands (import, history) are the engine's own; any other
// delivery command fails with an error event and the sweep does nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/protocol/job.h"
#include "internal/runner/executor/machine.h"
#include "internal/workers/turn.h"
#include "internal/workers/worker.h"

namespace vorn::executor {

class Executor;
class Run;
class TurnEmitter;

// The log line that opens a turn's delivery: in the journal it marks that
// the agent's part of the turn and its checks had ended, so a restart
// delivers that turn again (FinishCut) instead of running the agent once
// more.
inline constexpr std::string_view kDeliveringText = "delivering the work";

class RunBodies {
 public:
  virtual ~RunBodies() = default;
  // The fixed flow of one turn around the agent's run; a cancellation of
  // the run arrives as an error wrapping the context's cancellation.
  virtual base::Result<workers::Outcome> Pipeline(Executor& e, Run& run, workers::Worker& worker,
                                                  const protocol::Job& job, workers::Turn turn,
                                                  TurnEmitter& emitter) = 0;
  // The rest of a turn whose agent had answered (answer: the outcome its
  // stored reply gives) before a restart cut it short: what the pipeline
  // runs after the agent's call, without that call. The result is as the
  // pipeline's.
  virtual base::Result<workers::Outcome> FinishCut(Executor& e, Run& run, workers::Worker& worker,
                                                   const protocol::Job& job, const workers::Turn& turn,
                                                   TurnEmitter& emitter, const CutTurn& cut,
                                                   workers::Outcome answer) = 0;
  virtual RunOutcome Compact(Executor& e, const std::shared_ptr<Run>& run, const Launch& launch) = 0;
  virtual RunOutcome Delivery(Executor& e, const std::shared_ptr<Run>& run, const Launch& launch) = 0;
  virtual void Sweep(Executor& e, const base::Context& ctx, base::Time now, const protocol::Job& job) = 0;
  virtual void Cleanup(Executor& e, const protocol::Job& job) = 0;
  virtual RunOutcome Rewind(Executor& e, const std::shared_ptr<Run>& run, const Launch& launch) = 0;
};

class BasicBodies : public RunBodies {
 public:
  base::Result<workers::Outcome> Pipeline(Executor& e, Run& run, workers::Worker& worker, const protocol::Job& job,
                                          workers::Turn turn, TurnEmitter& emitter) override;
  base::Result<workers::Outcome> FinishCut(Executor& e, Run& run, workers::Worker& worker, const protocol::Job& job,
                                           const workers::Turn& turn, TurnEmitter& emitter, const CutTurn& cut,
                                           workers::Outcome answer) override;
  RunOutcome Compact(Executor& e, const std::shared_ptr<Run>& run, const Launch& launch) override;
  RunOutcome Delivery(Executor& e, const std::shared_ptr<Run>& run, const Launch& launch) override;
  void Sweep(Executor& e, const base::Context& ctx, base::Time now, const protocol::Job& job) override;
  void Cleanup(Executor& e, const protocol::Job& job) override;
  RunOutcome Rewind(Executor& e, const std::shared_ptr<Run>& run, const Launch& launch) override;
};

}  // namespace vorn::executor
