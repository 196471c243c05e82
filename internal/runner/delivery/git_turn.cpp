#include "internal/runner/delivery/git_turn.h"

#include "internal/runner/delivery/flow.h"
#include "internal/runner/delivery/pr_state.h"
#include "internal/runner/delivery/publish_turn.h"
#include "internal/runner/executor/emitter.h"
#include "internal/runner/executor/events.h"
#include "internal/runner/executor/executor.h"

namespace vorn::delivery {

using namespace executor;  // NOLINT: the engine this pipeline runs in

namespace {

// Whether git may read the worktree after the agent's turn; a refusal is
// logged.
bool Readable(Executor& e, const base::Context& ctx, const std::string& worktree, const protocol::Job& job) {
  auto project = e.Config().ResolveRepo(job.repo);
  if (!project) return true;  // nothing to check against; publishing refuses the job
  base::Status linked = CheckJobWorktree(e, ctx, *project, worktree);
  if (!linked) {
    e.log().Warn("git state not read", {{"job", job.id}, {"err", linked.error().Message()}});
  }
  return linked.has_value();
}

}  // namespace

GitTurn StartGitTurn(Executor& e, const base::Context& ctx, const std::string& job_id, const std::string& worktree) {
  GitTurn turn;
  auto start = gitstate::Read(ctx, worktree);
  if (start) {
    turn.start = std::move(*start);
    turn.ok = true;
  } else {
    e.log().Info("could not read the worktree's git state", {{"job", job_id}, {"err", start.error().Message()}});
  }
  turn.after_seq = e.LastSeq(job_id);
  return turn;
}

GitTurn CutGitTurn(int64_t after_seq) { return GitTurn{.after_seq = after_seq, .ok = true, .cut = true}; }

std::optional<protocol::GitActivity> AgentGit(Executor& e, const base::Context& ctx, const std::string& worktree,
                                              TurnEmitter& emitter, const protocol::Job& job, const GitTurn& turn) {
  if (!turn.ok || !Readable(e, ctx, worktree, job)) return std::nullopt;
  auto end = gitstate::Read(ctx, worktree);
  if (!end) return std::nullopt;
  gitstate::TurnCommitList made;
  if (!turn.cut) made = gitstate::TurnCommits(ctx, worktree, turn.start, *end);
  std::vector<std::string> commands = gitstate::GitCommands(e.Events(job.id), turn.after_seq);
  const bool touches = gitstate::TouchesPullRequest(commands);
  std::optional<protocol::GitActivity> activity = gitstate::Activity(
      std::move(made.commits), made.rewrote, std::move(commands), turn.cut ? *end : turn.start, *end);
  if (!activity) return std::nullopt;
  if (activity->pushed || touches) FollowAgentPR(e, ctx, worktree, emitter, job);
  return activity;
}

void RecordGit(Executor& e, const base::Context& ctx, const std::string& worktree,
               const std::optional<protocol::GitActivity>& activity, const protocol::Job& job) {
  if (!Readable(e, ctx, worktree, job)) return;
  auto state = gitstate::Read(ctx, worktree);
  if (!state) return;
  auto req = PublishRequest(e, ctx, worktree, job);
  const bool published = req && !state->branch.empty() && state->branch == req->branch;
  const protocol::GitPayload payload = gitstate::Payload(*state, published, activity);
  if (!activity && !gitstate::Changed(LastGit(e.Events(job.id)), payload)) return;
  e.Emit(job.id, [&](int64_t seq) { return RecordEvent(job.id, seq, protocol::kEventGit, payload); });
}

void RecordGitAfterStop(Executor& e, const base::Context& ctx, const std::string& worktree, TurnEmitter& emitter,
                        const protocol::Job& job, const GitTurn& turn) {
  auto [detached, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kGitAfterStop);
  const std::optional<protocol::GitActivity> activity = AgentGit(e, detached, worktree, emitter, job, turn);
  RecordGit(e, detached, worktree, activity, job);
  cancel();
}

std::optional<protocol::GitPayload> LastGit(const std::vector<protocol::JobEvent>& events) {
  for (size_t i = events.size(); i-- > 0;) {
    if (events[i].type != protocol::kEventGit) continue;
    auto payload = base::FromJSON<protocol::GitPayload>(events[i].payload.bytes);
    if (!payload) return std::nullopt;
    return *payload;
  }
  return std::nullopt;
}

void FollowAgentPR(Executor& e, const base::Context& ctx, const std::string& worktree, TurnEmitter& emitter,
                   const protocol::Job& job) {
  const publish::PRChecker* prs = e.prs();
  if (prs == nullptr) return;
  auto req = PublishRequest(e, ctx, worktree, job);
  if (!req) return;
  auto status = prs->PRStatus(ctx, *req);
  if (!status) {
    e.log().Info("could not read the pull request the agent worked on",
                 {{"job", job.id}, {"err", status.error().Message()}});
    return;
  }
  RecordPRState(e, ctx, worktree, emitter, job, *req, *status);
  if (status->state == "MERGED") ContinueAfterMerge(e, ctx, worktree, emitter, job);
}

}  // namespace vorn::delivery
