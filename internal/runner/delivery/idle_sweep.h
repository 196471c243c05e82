// The idle sweep: every job that still has a worktree is looked at, one at
// a time on its own actor. Merged work is removed when the project or the
// machine allow it (or its post-merge timer is set again while the grace
// runs), and unmerged work idle for 72 hours gets one reminder. After the
// jobs, the projects' own pipeline clean-ups are handed to the system
// clean-up, kept away from every job worktree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/protocol/job.h"
#include "internal/runner/executor/engine_fwd.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/systemcleanup/records.h"

namespace vorn::delivery {

inline constexpr std::string_view kReminderIdle = "idle";
inline constexpr std::string_view kReminderCleaned = "cleaned";

// Unmerged work idle this long gets its reminder.
inline constexpr base::Duration kIdleLimit = std::chrono::hours(72);

// The "idle" reminder's text for work idle for idle on branch.
std::string ReminderText(base::Duration idle, std::string_view pr_state, bool local_work, std::string_view branch);
// The "cleaned" reminder's text.
std::string CleanedText();

// The sweep of one job at now, on the job's actor (a sweep run).
void SweepJob(executor::Executor& e, const base::Context& ctx, base::Time now, const protocol::Job& job);

// One target per allowed project, in name order, whose pipeline is not
// refused, has a clean-up section and whose folder resolves.
std::vector<systemcleanup::RepoTarget> PipelineCleanupTargets(const localconfig::Config& cfg);

// Whether path is a job worktree directly under the engine's worktree root
// (both cleaned): the system clean-up keeps those, they are the engine's.
bool EngineWorktree(const std::string& root, const std::string& path);

// The projects' pipeline clean-ups, when no job is busy.
void SweepPipelineCleanups(executor::Executor& e, const base::Context& ctx, base::Time now);

// One round of the "sweep" loop: a sweep of every job whose folder exists,
// one after the other, then the pipeline clean-ups of the projects.
void Sweep(executor::Executor& e, const base::Context& ctx, base::Time now);

}  // namespace vorn::delivery
