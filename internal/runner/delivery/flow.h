// The fixed flow of every agent turn of a job: carry the job on after a
// merged pull request, run the project's preflight steps, note the
// worktree's git state, run the agent with the project's fixers and checks
// and up to two fix turns, report what the agent did with git and what it
// wrote for the owner, and publish the turn's work. Nothing of it is
// visible to the agent program but the fix turns it asks for.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/job.h"
#include "internal/runner/delivery/git_turn.h"
#include "internal/runner/executor/engine_fwd.h"
#include "internal/runner/executor/machine.h"
#include "internal/workers/turn.h"
#include "internal/workers/worker.h"

namespace vorn::delivery {

// How many times the agent is asked to fix failing checks in one turn.
inline constexpr int kFixAttempts = 2;

// One turn of the job, in the run's context; the worktree is the turn's
// repo_path. The result is the last agent call's outcome, or the turn's
// error: a failed preflight, the agent's failure, checks still failing,
// a cancellation. The work is published also when the turn failed (not
// when it was stopped, nor when its agent failed before showing any work:
// a turn whose agent could not start delivers nothing, and says so in a
// log line); a publishing failure is reported as events and
// does not change the result, except that a cancelled publish of a
// successful turn ends it as cancelled.
base::Result<workers::Outcome> TurnPipeline(executor::Executor& e, executor::Run& run, workers::Worker& worker,
                                            const protocol::Job& job, const workers::Turn& turn,
                                            executor::TurnEmitter& emitter);

// The rest of a turn whose agent had answered before a restart cut it short
// (answer: the outcome its stored reply gives): the fixers, checks and fix
// turns unless they had run, then what the agent did in git (as far as the
// journal tells) and the delivery. Never the agent's own call again.
base::Result<workers::Outcome> FinishCutTurn(executor::Executor& e, executor::Run& run, workers::Worker& worker,
                                             const protocol::Job& job, const workers::Turn& turn,
                                             executor::TurnEmitter& emitter, const executor::CutTurn& cut,
                                             workers::Outcome answer);

// Logs executor::kDeliveringText when the engine publishes: stored, it
// tells a restart that the turn's agent part and its checks had ended.
// Called once no agent call of the turn follows.
void AnnounceDelivery(executor::Executor& e, executor::TurnEmitter& emitter);

// The end of a turn once no agent call follows (result: the agent part's):
// for a stopped turn only its git activity; otherwise the announcement,
// what the agent did in git since git's start, and the delivery step. The
// result is the turn's, unless a cancelled publish ends a successful turn.
base::Result<workers::Outcome> DeliverAfterAgent(executor::Executor& e, const base::Context& ctx,
                                                 const std::string& worktree, executor::TurnEmitter& emitter,
                                                 const protocol::Job& job, const GitTurn& git,
                                                 base::Result<workers::Outcome> result);

// The delivery step of a turn whose agent part has ended and was announced
// (agent_succeeded when it ended well): reports what the agent left for the
// owner and publishes the work. A publishing failure is reported as events;
// only a cancelled publish after a successful agent part is returned.
base::Status DeliverTurn(executor::Executor& e, const base::Context& ctx, const std::string& worktree,
                         executor::TurnEmitter& emitter, const protocol::Job& job, bool agent_succeeded);

// The agent turn with the fixers, the check loop and the fix turns. An
// agent failure or question skips everything after it.
base::Result<workers::Outcome> RunWithChecks(executor::Executor& e, const base::Context& ctx, workers::Worker& worker,
                                             executor::TurnEmitter& emitter, const protocol::Job& job,
                                             const workers::Turn& turn);

// What follows the agent's answer in a turn: the fixers, the check loop with
// its fix turns, and the steps set aside. A question skips them all.
base::Result<workers::Outcome> ChecksAfterAnswer(executor::Executor& e, const base::Context& ctx,
                                                 workers::Worker& worker, executor::TurnEmitter& emitter,
                                                 const protocol::Job& job, const workers::Turn& turn,
                                                 workers::Outcome answer);

// Moves the job onto its next branch round when its last pull request was
// merged (as the journal records it, or as the host reports it). Never
// fails: a branch that cannot be started is reported as a log line.
void ContinueAfterMerge(executor::Executor& e, const base::Context& ctx, const std::string& worktree,
                        executor::TurnEmitter& emitter, const protocol::Job& job);

// Whether the agent's last reply asks for the pull request ("open_pr") in a
// project that publishes only when the agent is done.
bool AgentSaysDone(executor::Executor& e, const protocol::Job& job);

}  // namespace vorn::delivery
