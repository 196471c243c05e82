#include "internal/runner/delivery/idle_sweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "internal/plugins/policy.h"
#include "internal/runner/delivery/post_merge.h"
#include "internal/runner/delivery/publish_turn.h"
#include "internal/runner/executor/events.h"
#include "internal/runner/executor/executor.h"
#include "internal/runner/executor/facts.h"
#include "internal/runner/paths/paths.h"
#include "internal/runner/publish/changes.h"
#include "internal/runner/systemcleanup/policy.h"
#include "internal/runner/systemcleanup/runner.h"
#include "internal/runner/workspace/interfaces.h"
#include "internal/runner/workspace/records.h"
#include "internal/runner/workspace/worktrees.h"

namespace vorn::delivery {

using namespace executor;  // NOLINT: the engine this pipeline runs in

namespace {

using std::chrono::hours;

// A timer set again by the sweep fires just after the grace ran out.
constexpr auto kRearmSlack = std::chrono::milliseconds(5);

// What the sweep knows of one job.
struct SweepFacts {
  std::string worktree;
  publish::Request req;
  base::Time last_activity;
  base::Duration idle{0};
  bool merged = false;
  bool local_work = false;
  bool last_is_reminder = false;
  std::string pr_state;  // "OPEN", "MERGED", "CLOSED" or empty
  bool MergedAnywhere() const { return merged || pr_state == "MERGED"; }
};

void EmitReminder(Executor& e, const std::string& job_id, std::string_view kind, const std::string& text) {
  protocol::ReminderPayload note;
  note.kind = std::string(kind);
  note.text = text;
  e.Emit(job_id, [&](int64_t seq) { return RecordEvent(job_id, seq, protocol::kEventReminder, note); });
}

void Remind(Executor& e, const protocol::Job& job, const SweepFacts& f) {
  EmitReminder(e, job.id, kReminderIdle, ReminderText(f.idle, f.pr_state, f.local_work, f.req.branch));
}

// Gathers the facts; nothing when the sweep of the job ends here.
std::optional<SweepFacts> Gather(Executor& e, const base::Context& ctx, base::Time now, const protocol::Job& job) {
  const auto* existing = dynamic_cast<const workspace::ExistingFolders*>(&e.spaces());
  if (e.journal() == nullptr || existing == nullptr) return std::nullopt;
  const workspace::ExistingFolder folder = existing->Existing(job.id);
  if (!folder.present) return std::nullopt;
  base::Result<base::Time> last = e.journal()->LastActivity(job.id);
  if (!last) return std::nullopt;
  const std::vector<protocol::JobEvent> events = e.Events(job.id);
  base::Result<publish::Request> req = PublishRequest(e, ctx, folder.path, job);
  if (!req) return std::nullopt;
  SweepFacts f;
  f.worktree = folder.path;
  f.req = *std::move(req);
  f.last_activity = *last;
  f.idle = now.Sub(*last);
  const std::string merged_branch = MergedBranch(events);
  f.merged = !merged_branch.empty() && merged_branch == f.req.branch;
  f.local_work = e.has_local_work() ? e.has_local_work()(ctx, folder.path) : publish::HasLocalWork(ctx, folder.path);
  f.last_is_reminder = !events.empty() && events.back().type == protocol::kEventReminder;
  return f;
}

// Whether the inspected folder may go: once the post-merge grace ran out
// only what blocks a removal counts (the grace stands in for the retention
// time); otherwise the machine's retention policy decides too.
bool Removable(const workspace::LifecyclePolicy& policy, bool grace_ran_out, bool merged_remover, base::Time now,
               const protocol::WorktreeInfo& info) {
  if (grace_ran_out) {
    const std::vector<std::string> blockers =
        merged_remover ? workspace::MergedBlockers(info) : workspace::CleanupBlockers(info);
    return !info.last_used_at.IsZero() && blockers.empty();
  }
  return merged_remover ? workspace::CanAutoCleanMerged(policy, true, now, info)
                        : workspace::CanAutoClean(policy, true, now, info);
}

// Removal through a store that keeps folders for review.
void RemoveManaged(Executor& e, const base::Context& ctx, base::Time now, const protocol::Job& job, const SweepFacts& f,
                   const workspace::ManagedFolders& managed, const workspace::LifecyclePolicy& policy,
                   bool grace_ran_out) {
  protocol::WorktreeInfo info = managed.Inspect(ctx, f.req.repo_path, job.id);
  info.last_used_at = f.last_activity;
  info.busy = e.WorktreeInUse(job.id);
  const auto* merged = dynamic_cast<const workspace::MergedFolderRemover*>(&e.spaces());
  if (!Removable(policy, grace_ran_out, merged != nullptr, now, info) || !workspace::CheckUnused(ctx, f.worktree)) {
    return;
  }
  const base::Status removed = merged != nullptr ? merged->RemoveMerged(ctx, f.req.repo_path, job.id, info.revision)
                                                 : managed.RemoveReviewed(ctx, f.req.repo_path, job.id, info.revision);
  if (removed) EmitReminder(e, job.id, kReminderCleaned, CleanedText());
}

// Removal through a store that only removes.
void RemovePlain(Executor& e, const protocol::Job& job, const SweepFacts& f) {
  const auto* remover = dynamic_cast<const workspace::Remover*>(&e.spaces());
  if (remover == nullptr || !remover->Remove(f.req.repo_path, job.id)) return;
  e.log().Info("sweep: removed worktree of finished idle session", {{"job", job.id}});
  EmitReminder(e, job.id, kReminderCleaned, CleanedText());
}

}  // namespace

std::string ReminderText(base::Duration idle, std::string_view pr_state, bool local_work, std::string_view branch) {
  const int64_t days = std::chrono::duration_cast<hours>(idle).count() / 24;
  if (local_work)
    return fmt::format("No activity for {} days, and the worktree has changes that are not on git yet.", days);
  if (pr_state == "OPEN") {
    return fmt::format(
        "No activity for {} days. The pull request for {} is still open: merge it, close it, or keep going.", days,
        branch);
  }
  return fmt::format("No activity for {} days. The work on {} is not merged yet.", days, branch);
}

std::string CleanedText() {
  return "This session's work was merged, so its worktree was removed from this machine to free space. The branch is "
         "still on git; send a message to continue.";
}

void SweepJob(Executor& e, const base::Context& ctx, base::Time now, const protocol::Job& job) {
  std::optional<SweepFacts> gathered = Gather(e, ctx, now, job);
  if (!gathered) return;
  SweepFacts& f = *gathered;

  const auto* managed = dynamic_cast<const workspace::ManagedFolders*>(&e.spaces());
  workspace::LifecyclePolicy policy;
  if (managed != nullptr) {
    base::Result<workspace::LifecyclePolicy> read = managed->Policy();
    if (!read) return;
    policy = *read;
  }
  const PostMergeGrace grace = PostMergeGraceFor(e, job.repo, false);
  base::Duration limit = kIdleLimit;
  if (managed != nullptr && policy.auto_cleanup) limit = std::min<base::Duration>(limit, hours(policy.retention_hours));
  const base::Duration threshold = grace.on ? std::min(limit, grace.grace) : limit;

  if (f.idle < threshold) {
    if (grace.on && f.merged && !f.local_work && grace.grace > f.idle) {
      ScheduleSweep(e, job, grace.grace - f.idle + kRearmSlack);
    }
    return;
  }
  if (e.prs() != nullptr && (!f.merged || f.idle >= kIdleLimit)) {
    if (base::Result<publish::PRStatus> status = e.prs()->PRStatus(ctx, f.req)) f.pr_state = status->state;
  }

  if (managed != nullptr) {
    const bool grace_ran_out = grace.on && f.idle >= grace.grace;
    if (f.MergedAnywhere()) {
      if (policy.auto_cleanup || grace_ran_out) RemoveManaged(e, ctx, now, job, f, *managed, policy, grace_ran_out);
    } else if (f.idle >= kIdleLimit && !f.last_is_reminder) {
      Remind(e, job, f);
    }
    return;
  }

  const bool removable = f.MergedAnywhere() && !f.local_work;
  if (f.idle >= kIdleLimit) {
    if (removable) {
      RemovePlain(e, job, f);
    } else if (!f.last_is_reminder) {
      Remind(e, job, f);
    }
  } else if (grace.on && f.idle >= grace.grace && removable) {
    RemovePlain(e, job, f);
  }
}

void Sweep(Executor& e, const base::Context& ctx, base::Time now) {
  const auto* existing = dynamic_cast<const workspace::ExistingFolders*>(&e.spaces());
  if (e.journal() != nullptr && existing != nullptr) {
    base::Result<std::vector<std::string>> ids = e.journal()->JobIDs();
    if (!ids) {
      e.log().Warn("sweep: list jobs", {{"err", ids.error().Message()}});
    } else {
      for (const std::string& id : *ids) {
        if (ctx.Done().Closed()) return;
        if (!existing->Existing(id).present) continue;
        base::Result<protocol::Job> job = e.journal()->LoadJob(id);
        if (!job) continue;
        base::Event swept;
        SendSweep(e, *job, now, swept);
        const base::Event events[] = {swept, ctx.Done()};
        if (base::WaitAny(events) == 1) return;
      }
    }
  }
  SweepPipelineCleanups(e, ctx, now);
}

std::vector<systemcleanup::RepoTarget> PipelineCleanupTargets(const localconfig::Config& cfg) {
  std::vector<systemcleanup::RepoTarget> out;
  for (const std::string& name : cfg.RepoNames()) {
    localconfig::ProjectPipelineChoice choice = cfg.PipelineFor(name);
    if (!choice.blocked.empty() || !choice.spec.cleanup) continue;
    base::Result<std::string> folder = cfg.ResolveRepo(name);
    if (!folder) continue;
    systemcleanup::RepoTarget target;
    target.name = name;
    target.repo_path = *folder;
    target.policy = systemcleanup::PolicyFromPipeline(*choice.spec.cleanup);
    target.residue_dirs = {paths::Join(*folder, ".worktrees"),
                           paths::Join(paths::Join(*folder, ".claude"), "worktrees")};
    out.push_back(std::move(target));
  }
  return out;
}

bool EngineWorktree(const std::string& root, const std::string& path) {
  if (root.empty()) return false;
  std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  std::filesystem::path r = std::filesystem::path(root).lexically_normal();
  if (!r.has_filename()) r = r.parent_path();
  return p.parent_path() == r && p.filename().string().starts_with("job_");
}

void SweepPipelineCleanups(Executor& e, const base::Context& ctx, base::Time now) {
  if (ctx.Done().Closed() || e.Busy()) return;
  const localconfig::Config cfg = e.Config();
  std::vector<systemcleanup::RepoTarget> targets = PipelineCleanupTargets(cfg);
  if (targets.empty()) return;

  const auto* store = dynamic_cast<const workspace::GitWorktrees*>(&e.spaces());
  const std::string root = store != nullptr ? std::filesystem::path(store->root).lexically_normal().string() : "";
  systemcleanup::Runner runner;
  runner.now = [now] { return now; };
  runner.in_use = [&e](const std::string& path) {
    const std::string job_id = std::filesystem::path(path).filename().string();
    return e.JobBusy(job_id) || e.WorktreeInUse(job_id);
  };
  runner.kept = [root](const std::string& path) { return EngineWorktree(root, path); };
  if (store != nullptr) runner.spaces = *store;
  runner.jobs_dir = paths::JobsDir();
  runner.plugin_policy = plugins::PolicyOrDefault(cfg.plugin_policy);
  if (!root.empty()) {
    for (systemcleanup::RepoTarget& target : targets) {
      if (target.policy.generated_residue) target.residue_dirs.push_back(root);
    }
  }

  systemcleanup::RunResult result = runner.Run(ctx, targets);
  if (!result.status) {
    e.log().Warn("sweep: pipeline cleanup", {{"err", result.status.error().Message()}});
    return;
  }
  const systemcleanup::Report& report = result.report;
  const auto removed_worktrees =
      std::count_if(report.worktrees.begin(), report.worktrees.end(), [](const auto& w) { return w.removed; });
  const auto residues = static_cast<int64_t>(report.residue.size());
  const auto prunes = static_cast<int64_t>(report.docker_prunes.size());
  if (removed_worktrees > 0 || residues > 0 || prunes > 0 || report.reclaimed_bytes > 0) {
    e.log().Info("sweep: pipeline cleanup finished",
                 {{"removed_worktrees", static_cast<int64_t>(removed_worktrees)},
                  {"removed_residues", residues},
                  {"docker_prunes", prunes},
                  {"reclaimed_bytes", static_cast<int64_t>(report.reclaimed_bytes)}});
  }
}

}  // namespace vorn::delivery
