/*
 * Copies a pipeline's clean-up section into a Policy, replacing only durations below 1.
 */
#include "internal/runner/systemcleanup/policy.h"

namespace vorn::systemcleanup {

Policy PolicyFromPipeline(const protocol::PipelineCleanup& c) {
  Policy p;
  // The two fallbacks differ: a cutoff of 0 or less becomes 24 hours, while a merge grace of 0 or
  // less becomes no waiting time at all.
  p.cutoff = c.cutoff_hours < 1 ? std::chrono::hours(24) : std::chrono::hours(c.cutoff_hours);
  p.auxiliary_worktrees = c.auxiliary_worktrees;
  p.clean_merged = c.clean_merged;
  p.merged_grace = c.merged_grace_minutes < 1 ? base::Duration::zero() : std::chrono::minutes(c.merged_grace_minutes);
  p.watermarks = {c.adaptive_watermarks, c.low_space_percent, c.critical_space_percent};
  p.stash_dirty = c.stash_dirty;
  p.prune_registrations = c.prune_registrations;
  p.generated_residue = c.generated_residue;
  p.residue_patterns = c.residue_patterns;
  p.docker = c.docker;
  p.commands = c.commands;
  return p;
}

}  // namespace vorn::systemcleanup
