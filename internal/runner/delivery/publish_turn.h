// The publish request of a job and the publishing of a turn's work.
//
// Every delivery action of a job reaches the git delivery layer with a
// publish::Request built here, afresh on every call, from the settings, the
// project pipeline's conventions, the agent's notes in the worktree's notes
// folder (PR.md: the pull request's title and body; COMMIT.md: the next
// commit's subject and body, used once) and the job's journal. The request's
// branch is the branch the job works on: its own job branch, a branch the
// agent chose, or "agent/<job>" when the agent moved onto a protected one.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/protocol/events.h"
#include "internal/protocol/job.h"
#include "internal/runner/executor/engine_fwd.h"
#include "internal/runner/publish/records.h"

namespace vorn::delivery {

// The agent's note files in the notes folder.
inline constexpr std::string_view kPRNote = "PR.md";
inline constexpr std::string_view kCommitNote = "COMMIT.md";

// Whether the runner's git may run in the job's worktree: the store that made
// it still finds it linked to project (workspace::LinkChecks); a store that
// vouches for nothing passes every folder.
base::Status CheckJobWorktree(executor::Executor& e, const base::Context& ctx, const std::string& project,
                              const std::string& worktree);

// The request for publishing and for every action on the job's own branch.
// Fails with the allowlist error for a project this runner does not allow,
// before anything else happens, then with CheckJobWorktree's refusal. A project publishing "request" or "done"
// pushes only while the journal shows an open, unmerged pull request of the
// branch, and folds its unpushed turns into one commit. On the way it
// removes the locks a killed git left in the job's git folders
// (gitx::RemoveStaleLocks) while no git that may hold them runs; a lock a
// running git may hold is waited for, told to the job once as a
// "waiting_worktree" reminder, for at most the engine's git_lock_wait, after
// which it stays. Fails with ctx's error when ctx ends during that wait.
base::Result<publish::Request> PublishRequest(executor::Executor& e, const base::Context& ctx,
                                              const std::string& worktree, const protocol::Job& job);

// The request for acting on the job's pull request: PublishRequest with the
// branch of the pull request the job's card shows, when there is one (an
// agent branch unless it is one of the job's own).
base::Result<publish::Request> PRRequest(executor::Executor& e, const base::Context& ctx, const std::string& worktree,
                                         const protocol::Job& job);

// The branch of the open pull request the job's card shows, walking the
// journal from the newest event; empty after a merge, or once the work went
// on (a "diff") on a branch other than the pull request's.
std::string CardPRBranch(const std::string& job_id, const std::vector<protocol::JobEvent>& events);

// The branches of the published "git" events, each once, in the order first
// seen.
std::vector<std::string> AgentBranches(const std::vector<protocol::JobEvent>& events);

// Whether branch is one of the job's own: a job branch or one of its rounds,
// or its pipeline-named branch.
bool OwnBranch(const std::string& job_id, const std::string& branch);

// The job branch wanted for a pull request titled title: the pipeline's
// branch template when it yields a name, else "agent/<slug>-<tag>".
std::string BranchName(executor::Executor& e, const std::string& title, const std::string& body,
                       const protocol::Job& job);

// Removes COMMIT.md once a commit used it; a failure other than the file
// being absent is logged as a warning.
void ForgetCommitMessage(const std::string& worktree, const base::Logger& log);

// The text of the newest "assistant" event; empty when there is none or it
// does not decode (older replies are never taken instead).
std::string LastReply(const std::vector<protocol::JobEvent>& events);

// Publishes the worktree's work: commit, fold, push, pull request, as the
// request says; push forces pushing on, a non-empty base_ahead replaces the
// request's choice about local base commits. Reports what changed as a
// "diff" event, the pull request as a "pr" event, and the layer's note as a
// log line; a publish that changed no file reports nothing, unless it
// pushed a branch a merge brought level with its base: its empty "diff",
// the pull request as the host now reads it and the note. Runs the
// after_open phase when a pull request was created. Without a publisher it
// does nothing. A failure of the layer comes back as "publish: <cause>".
base::Status PublishChosen(executor::Executor& e, const base::Context& ctx, const std::string& worktree,
                           executor::TurnEmitter& emitter, bool push, const std::string& base_ahead,
                           const protocol::Job& job);

}  // namespace vorn::delivery
