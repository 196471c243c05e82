/*
 * Turns a finished merge into a delayed sweep of the job. SchedulePostMergeCleanup gathers the
 * machine flag, the project's section and the disk pressure, lets DecidePostMergeGrace weigh them
 * without touching the executor, and sets a timer only when the answer is on. The timer's callback
 * mails a sweep envelope to the job, so the sweeping itself is left to whoever handles that input.
 */
#include "internal/runner/delivery/post_merge.h"

#include <algorithm>

#include "internal/runner/executor/actor.h"
#include "internal/runner/executor/executor.h"
#include "internal/runner/systemcleanup/pressure.h"
#include "internal/runner/systemcleanup/probes.h"
#include "internal/runner/workspace/interfaces.h"

namespace vorn::delivery {

using namespace executor;  // NOLINT: the engine this pipeline runs in

namespace {

using systemcleanup::PressureTier;

// The machine's automatic clean-up flag; off when the store cannot say.
bool AutoCleanupOn(const Executor& e) {
  const auto* managed = dynamic_cast<const workspace::ManagedFolders*>(&e.spaces());
  if (managed == nullptr) return false;
  base::Result<workspace::LifecyclePolicy> policy = managed->Policy();
  return policy && policy->auto_cleanup;
}

}  // namespace

PostMergeGrace DecidePostMergeGrace(const std::optional<protocol::PipelineCleanup>& section, bool auto_cleanup,
                                    const PressureTier& pressure, base::Duration override_grace) {
  const bool adaptive = section && section->adaptive_watermarks;
  // Pressure alone turns clean-up on only for a section with adaptive watermarks; without a
  // section, auto_cleanup is the sole switch.
  const bool on = (section && section->clean_merged) || auto_cleanup || (adaptive && pressure != PressureTier::kNormal);
  if (!on) return {};
  // Returned before the pressure cuts, so an override of 10 minutes stays 10 minutes even on a
  // critically full disk.
  if (override_grace > base::Duration::zero()) return {override_grace, true};
  base::Duration grace = kDefaultMergedGrace;
  if (section && section->merged_grace_minutes > 0) grace = std::chrono::minutes(section->merged_grace_minutes);
  // min only ever shortens: a section grace of 60 minutes becomes 2 under high pressure, while one
  // of 1 minute stays 1.
  if (adaptive && pressure == PressureTier::kHigh) grace = std::min<base::Duration>(grace, std::chrono::minutes(2));
  if (adaptive && pressure == PressureTier::kCritical)
    grace = std::min<base::Duration>(grace, std::chrono::seconds(15));
  return {grace, true};
}

std::optional<protocol::PipelineCleanup> CleanupSection(const Executor& e, const std::string& project) {
  localconfig::ProjectPipelineChoice choice = e.Config().PipelineFor(project);
  // A refused pipeline counts as no section, so its grace and watermarks are ignored, yet the
  // machine's automatic clean-up can still apply.
  if (!choice.blocked.empty()) return std::nullopt;
  return choice.spec.cleanup;
}

PressureTier DiskPressureForRepo(const Executor& e, const std::string& project,
                                 const std::optional<protocol::PipelineCleanup>& section) {
  systemcleanup::Watermarks marks;
  if (section) {
    marks.enabled = section->adaptive_watermarks;
    marks.low_percent = section->low_space_percent;
    marks.critical_percent = section->critical_space_percent;
  }
  // An injected snapshot takes precedence and gets the project name, not the resolved folder.
  if (e.disk_snap()) return systemcleanup::ClassifyDiskPressure(e.disk_snap()(project), marks);
  base::Result<std::string> folder = e.Config().ResolveRepo(project);
  if (!folder || folder->empty()) return PressureTier::kNormal;
  return systemcleanup::ClassifyDiskPressure(systemcleanup::SnapshotDisk(*folder), marks);
}

PostMergeGrace PostMergeGraceFor(const Executor& e, const std::string& project, bool auto_cleanup) {
  // Read once and passed to both steps, so the watermarks and the grace come from the same
  // settings.
  const std::optional<protocol::PipelineCleanup> section = CleanupSection(e, project);
  return DecidePostMergeGrace(section, auto_cleanup, DiskPressureForRepo(e, project, section),
                              e.timings().post_merge_delay);
}

void SendSweep(Executor& e, const protocol::Job& job, base::Time now, std::optional<base::Event> swept) {
  Envelope envelope;
  envelope.in.kind = InputKind::kSweep;
  envelope.in.job = job;
  envelope.in.now = now;
  envelope.swept = std::move(swept);
  e.Send(job.id, std::move(envelope));
}

void ScheduleSweep(Executor& e, const protocol::Job& job, base::Duration delay) {
  // The job is copied but the executor is held by reference, so it must outlive the timer. The
  // clock is read on firing, giving the sweep that moment's time.
  e.watch().timers.Schedule(job.id, delay, [&e, job] { SendSweep(e, job, e.clock().Now()); });
}

void SchedulePostMergeCleanup(Executor& e, const protocol::Job& job) {
  const PostMergeGrace grace = PostMergeGraceFor(e, job.repo, AutoCleanupOn(e));
  if (grace.on) ScheduleSweep(e, job, grace.grace);
}

}  // namespace vorn::delivery
