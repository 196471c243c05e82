#include "internal/runner/delivery/flow.h"

#include <fmt/format.h>

#include "internal/base/defer.h"
#include "internal/notesfolder/notesfolder.h"
#include "internal/runner/delivery/conflicts.h"
#include "internal/runner/delivery/drafts.h"
#include "internal/runner/delivery/git_turn.h"
#include "internal/runner/delivery/phases.h"
#include "internal/runner/delivery/publish_turn.h"
#include "internal/runner/executor/bodies.h"
#include "internal/runner/executor/emitter.h"
#include "internal/runner/executor/events.h"
#include "internal/runner/executor/executor.h"
#include "internal/runner/executor/facts.h"
#include "internal/runner/executor/run.h"
#include "internal/workers/trailers.h"

namespace vorn::delivery {

using namespace executor;  // NOLINT: the engine this pipeline runs in

namespace {

bool IsCancellation(const base::Error& err) { return base::Is(err, base::Canceled()); }

// What one agent call, or the whole check loop, leaves: the last outcome the
// agent returned and the turn's error so far.
struct Attempt {
  workers::Outcome outcome;
  base::Status status;
};

Attempt CallAgent(Executor& e, const base::Context& ctx, workers::Worker& worker, TurnEmitter& emitter,
                  const workers::Turn& turn) {
  auto result = e.RunAgent(ctx, worker, emitter, turn);
  if (!result) return {{}, std::unexpected(result.error())};
  return {std::move(*result), base::Ok()};
}

base::Result<workers::Outcome> Finish(Attempt attempt) {
  if (!attempt.status) return std::unexpected(attempt.status.error());
  return std::move(attempt.outcome);
}

// The check list runs until it passes, the agent fails or asks, or the fix
// attempts are spent.
Attempt CheckLoop(Executor& e, const base::Context& ctx, workers::Worker& worker, TurnEmitter& emitter,
                  const protocol::Job& job, const workers::Turn& turn, const std::vector<std::string>& commands,
                  Attempt last) {
  const std::string& worktree = turn.repo_path;
  for (int i = 1; i <= kFixAttempts + 1; ++i) {
    if (!last.status || last.outcome.awaiting_input) return last;
    if (i > 1) {
      if (base::Status fixed = AfterTurnFixers(e, ctx, worktree, emitter, job); !fixed) {
        return {std::move(last.outcome), fixed};
      }
    }
    const checks::Report report = e.checks()->Run(
        ctx, worktree, commands, [&](const std::string& command) { emitter.ToolStep("check", command, false); });
    if (ctx.IsDone()) return {std::move(last.outcome), ctx.Err()};
    if (report.Passed()) {
      emitter.Log(fmt::format("all {} checks passed", commands.size()));
      return last;
    }
    const std::string failed = FailedCommands(report.results);
    if (i > kFixAttempts) {
      return {std::move(last.outcome),
              base::Failf("checks still failing after {} fix attempts: {}", kFixAttempts, failed)};
    }
    emitter.Log(
        fmt::format("check failed: {} — asking the agent to fix it (attempt {} of {})", failed, i, kFixAttempts));
    workers::Turn fix = turn;
    fix.prompt = checks::FixPrompt(report.results);
    fix.resume = true;
    last = CallAgent(e, ctx, worker, emitter, fix);
  }
  return last;
}

// Whether the agent failed before it showed any work: no reply, tool or plan
// of its own after the turn's start (a program not signed in, or one that
// could not run at all). Such a turn has nothing of its own to deliver.
bool NeverStarted(Executor& e, const protocol::Job& job, const GitTurn& git) {
  if (!e.has_journal()) return false;
  for (const protocol::JobEvent& ev : e.Events(job.id)) {
    if (ev.seq <= git.after_seq) continue;
    if (ev.type == protocol::kEventAssistant || ev.type == protocol::kEventTool || ev.type == protocol::kEventPlan) {
      return false;
    }
  }
  return true;
}

}  // namespace

base::Result<workers::Outcome> RunWithChecks(Executor& e, const base::Context& ctx, workers::Worker& worker,
                                             TurnEmitter& emitter, const protocol::Job& job,
                                             const workers::Turn& turn) {
  Attempt first = CallAgent(e, ctx, worker, emitter, turn);
  if (!first.status) return Finish(std::move(first));
  return ChecksAfterAnswer(e, ctx, worker, emitter, job, turn, std::move(first.outcome));
}

base::Result<workers::Outcome> ChecksAfterAnswer(Executor& e, const base::Context& ctx, workers::Worker& worker,
                                                 TurnEmitter& emitter, const protocol::Job& job,
                                                 const workers::Turn& turn, workers::Outcome answer) {
  const std::string& worktree = turn.repo_path;
  Attempt first{std::move(answer), base::Ok()};
  if (first.outcome.awaiting_input) return Finish(std::move(first));
  if (base::Status fixed = AfterTurnFixers(e, ctx, worktree, emitter, job); !fixed) {
    return std::unexpected(fixed.error());
  }
  const TurnChecks split = AfterTurnChecks(e, ctx, worktree, job);

  std::vector<std::string> commands = e.Config().SettingsFor(job.repo).gates;
  commands.insert(commands.end(), split.commands.begin(), split.commands.end());
  Attempt last = std::move(first);
  if (e.checks() != nullptr && !commands.empty()) {
    last = CheckLoop(e, ctx, worker, emitter, job, turn, commands, std::move(last));
  }
  // The steps set aside run on every way out, unless the run was stopped;
  // their failures are the owner's to read, not the turn's.
  if (!ctx.IsDone() && !split.set_aside.empty()) {
    const PlaceholderValues vars = StepVarsForTurn(e, ctx, worktree, job);
    if (base::Status ran = RunPhaseCommands(e, ctx, worktree, split.set_aside, emitter, vars); !ran) {
      emitter.Log("the project's pipeline: " + ran.error().Message());
    }
  }
  return Finish(std::move(last));
}

void ContinueAfterMerge(Executor& e, const base::Context& ctx, const std::string& worktree, TurnEmitter& emitter,
                        const protocol::Job& job) {
  const publish::Brancher* brancher = e.brancher();
  if (brancher == nullptr) return;
  auto req = PublishRequest(e, ctx, worktree, job);
  if (!req) return;
  bool from_journal = false;
  bool merged = false;
  if (e.has_journal() && MergedBranch(e.Events(job.id)) == req->branch) {
    from_journal = merged = true;
  } else if (e.prs() != nullptr) {
    auto status = e.prs()->PRStatus(ctx, *req);
    merged = status && status->state == "MERGED";
  }
  if (!merged) return;
  auto next = brancher->StartNextBranch(ctx, *req);
  if (!next) {
    emitter.Log("the last pull request was merged, but a new branch could not be started: " + next.error().Message());
    return;
  }
  // The merged request's description belongs to it; the next one is written
  // afresh. A merge only the host reports may be of a request whose note the
  // agent still means to reuse, so that note stays.
  if (from_journal) (void)notesfolder::Remove(worktree, kPRNote);
  emitter.Log("the last pull request was merged, so this work continues on a new branch " + *next +
              " and gets its own draft pull request");
}

bool AgentSaysDone(Executor& e, const protocol::Job& job) {
  if (QuietPipeline(e, job).conventions.publish_on != "done") return false;
  const std::optional<std::string> action = workers::ExtractAction(LastReply(e.Events(job.id)));
  return action && *action == "open_pr";
}

base::Result<workers::Outcome> TurnPipeline(Executor& e, Run& run, workers::Worker& worker, const protocol::Job& job,
                                            const workers::Turn& turn, TurnEmitter& emitter) {
  const base::Context& ctx = run.ctx();
  const std::string& worktree = turn.repo_path;
  ContinueAfterMerge(e, ctx, worktree, emitter, job);
  VORN_RETURN_IF_ERROR(Preflight(e, ctx, worktree, emitter, job));
  const GitTurn git = StartGitTurn(e, ctx, job.id, worktree);
  Attempt first = CallAgent(e, ctx, worker, emitter, turn);
  if (!first.status && !IsCancellation(first.status.error()) && NeverStarted(e, job, git)) {
    emitter.Log("the agent could not start, so this turn delivered nothing");
    return Finish(std::move(first));
  }
  base::Result<workers::Outcome> result =
      first.status ? ChecksAfterAnswer(e, ctx, worker, emitter, job, turn, std::move(first.outcome))
                   : Finish(std::move(first));
  return DeliverAfterAgent(e, ctx, worktree, emitter, job, git, std::move(result));
}

base::Result<workers::Outcome> FinishCutTurn(Executor& e, Run& run, workers::Worker& worker, const protocol::Job& job,
                                             const workers::Turn& turn, TurnEmitter& emitter, const CutTurn& cut,
                                             workers::Outcome answer) {
  const base::Context& ctx = run.ctx();
  // Checks a kill cut short run again, and a fix turn only when they fail:
  // work whose checks never ran is not delivered, and the agent's answer is
  // never asked for twice.
  base::Result<workers::Outcome> result =
      cut.checked ? base::Result<workers::Outcome>(std::move(answer))
                  : ChecksAfterAnswer(e, ctx, worker, emitter, job, turn, std::move(answer));
  return DeliverAfterAgent(e, ctx, turn.repo_path, emitter, job, CutGitTurn(cut.after_seq), std::move(result));
}

base::Result<workers::Outcome> DeliverAfterAgent(Executor& e, const base::Context& ctx, const std::string& worktree,
                                                 TurnEmitter& emitter, const protocol::Job& job, const GitTurn& git,
                                                 base::Result<workers::Outcome> result) {
  if (!result && IsCancellation(result.error())) {
    RecordGitAfterStop(e, ctx, worktree, emitter, job, git);
    return result;
  }
  // No agent call follows: the stored announcement is what makes a restart
  // deliver this turn again instead of running its checks once more, so it
  // comes before reading what the agent did with git, which can take long
  // in a big worktree or wait on the host.
  AnnounceDelivery(e, emitter);
  // What the agent itself did comes first (a pull request it merged moves
  // the job to its next branch before anything is published); the "git"
  // event is the turn's last: it shows the state publishing left.
  const std::optional<protocol::GitActivity> activity = AgentGit(e, ctx, worktree, emitter, job, git);
  base::Defer record_git([&] { RecordGit(e, ctx, worktree, activity, job); });
  if (base::Status delivered = DeliverTurn(e, ctx, worktree, emitter, job, result.has_value()); !delivered) {
    return std::unexpected(delivered.error());
  }
  return result;
}

void AnnounceDelivery(Executor& e, TurnEmitter& emitter) {
  if (e.publisher() != nullptr) emitter.Log(std::string(kDeliveringText));
}

base::Status DeliverTurn(Executor& e, const base::Context& ctx, const std::string& worktree, TurnEmitter& emitter,
                         const protocol::Job& job, bool agent_succeeded) {
  ReportPluginDrafts(e, job.id, worktree);
  ReportBacklogImport(e, job.id, worktree);
  ReportTriage(e, job.id, worktree);
  const bool done = agent_succeeded && AgentSaysDone(e, job);
  base::Status published = PublishChosen(e, ctx, worktree, emitter, done, "", job);
  if (published) return base::Ok();
  if (IsCancellation(published.error()) && agent_succeeded) return published;
  emitter.Log("could not push this turn: " + published.error().Message());
  TellWhatIsLeft(e, ctx, worktree, job);
  if (agent_succeeded) {
    protocol::DeliveryPayload failed{.action = std::string(protocol::kCommandPublish),
                                     .stage = std::string(protocol::kStageFailed),
                                     .text = published.error().Message()};
    e.Emit(job.id, [&](int64_t seq) { return RecordEvent(job.id, seq, protocol::kEventDelivery, failed); });
  }
  return base::Ok();
}

}  // namespace vorn::delivery
