// Post-merge clean-up timers: once a job's work is merged, its worktree is
// removed a little later, after a grace in which the owner may still write
// to the job. Whether a merged job gets that clean-up and how long its grace
// is follows from the project's pipeline clean-up section, the machine's
// automatic clean-up and the disk's free space. A firing timer only asks the
// job for a sweep; the sweep decides again on the facts of that moment.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "internal/base/event.h"
#include "internal/base/time.h"
#include "internal/protocol/job.h"
#include "internal/protocol/plugin_records.h"
#include "internal/runner/executor/engine_fwd.h"
#include "internal/runner/systemcleanup/records.h"

namespace vorn::delivery {

// The grace when the project's section names none.
inline constexpr base::Duration kDefaultMergedGrace = std::chrono::minutes(15);

struct PostMergeGrace {
  base::Duration grace{0};
  bool on = false;
  bool operator==(const PostMergeGrace&) const = default;
};

// The pure decision: clean-up is on with clean_merged, with the machine's
// automatic clean-up, or with adaptive watermarks under pressure; an
// override above zero wins; else the section's grace or 15 minutes, cut to
// 2 minutes under "high" and 15 s under "critical" pressure when the
// watermarks are adaptive.
PostMergeGrace DecidePostMergeGrace(const std::optional<protocol::PipelineCleanup>& section, bool auto_cleanup,
                                    const systemcleanup::PressureTier& pressure, base::Duration override_grace);

// The project's clean-up section under the policy in force; none when the
// pipeline is refused or has no section.
std::optional<protocol::PipelineCleanup> CleanupSection(const executor::Executor& e, const std::string& project);

// The disk pressure of the project's file system ("normal" when it cannot
// be measured).
systemcleanup::PressureTier DiskPressureForRepo(const executor::Executor& e, const std::string& project,
                                                const std::optional<protocol::PipelineCleanup>& section);

// The decision for the project with the current settings and disk.
PostMergeGrace PostMergeGraceFor(const executor::Executor& e, const std::string& project, bool auto_cleanup);

// Puts a sweep input for the job into its mailbox; swept, when given, is
// closed once the job was swept or the input dropped.
void SendSweep(executor::Executor& e, const protocol::Job& job, base::Time now, std::optional<base::Event> swept = {});

// Sets the job's clean-up timer when the decision says so (after a merge
// the runner made or noticed).
void SchedulePostMergeCleanup(executor::Executor& e, const protocol::Job& job);

// Replaces the job's timer with one that sweeps it after delay.
void ScheduleSweep(executor::Executor& e, const protocol::Job& job, base::Duration delay);

}  // namespace vorn::delivery
