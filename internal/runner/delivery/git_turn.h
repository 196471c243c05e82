// The git activity of a turn: the worktree's git state noted when a turn
// starts, what the agent itself did in git by its end (commits, rewrites,
// pushes, its git and gh commands), the pull request it touched followed,
// and the worktree's state reported to the owner as "git" events. The
// newest "git" event in the job's journal is the reference: an event that
// would say nothing new, and carries no activity, is not sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/protocol/events.h"
#include "internal/protocol/job.h"
#include "internal/runner/executor/engine_fwd.h"
#include "internal/runner/gitstate/gitstate.h"

namespace vorn::delivery {

// How long the git activity of a stopped turn may still take.
inline constexpr auto kGitAfterStop = std::chrono::seconds(30);

// What a turn's start leaves for its end.
struct GitTurn {
  gitstate::State start;
  int64_t after_seq = 0;  // tool events numbered above it belong to the turn
  bool ok = false;        // start could be read
  // The turn was cut short by a restart after its agent had answered: its
  // start state was lost with the runner, so only the agent's git and gh
  // commands in the journal tell what it did (no commits, no push seen).
  bool cut = false;
};

// The git start of a turn a restart cut short, whose "running" status is
// event number after_seq.
GitTurn CutGitTurn(int64_t after_seq);

// Reads the worktree's state at the start of a turn; a failure is logged.
GitTurn StartGitTurn(executor::Executor& e, const base::Context& ctx, const std::string& job_id,
                     const std::string& worktree);

// What the agent did in git since turn's start; none when nothing, or when
// either state cannot be read. A push or a gh command has the pull request
// followed.
std::optional<protocol::GitActivity> AgentGit(executor::Executor& e, const base::Context& ctx,
                                              const std::string& worktree, executor::TurnEmitter& emitter,
                                              const protocol::Job& job, const GitTurn& turn);

// Sends the worktree's state as a "git" event, with the activity when there
// is one; without activity only when the state changed since the newest
// "git" event. An unreadable worktree sends nothing.
void RecordGit(executor::Executor& e, const base::Context& ctx, const std::string& worktree,
               const std::optional<protocol::GitActivity>& activity, const protocol::Job& job);

// AgentGit and RecordGit for a stopped turn: on a context that keeps ctx's
// values but not its cancellation, for at most kGitAfterStop.
void RecordGitAfterStop(executor::Executor& e, const base::Context& ctx, const std::string& worktree,
                        executor::TurnEmitter& emitter, const protocol::Job& job, const GitTurn& turn);

// The newest "git" event's payload; none when there is none or it does not
// decode.
std::optional<protocol::GitPayload> LastGit(const std::vector<protocol::JobEvent>& events);

// Reads the pull request of the job's branch after the agent worked on it,
// and moves the job to a new branch round when it was merged.
void FollowAgentPR(executor::Executor& e, const base::Context& ctx, const std::string& worktree,
                   executor::TurnEmitter& emitter, const protocol::Job& job);

}  // namespace vorn::delivery
