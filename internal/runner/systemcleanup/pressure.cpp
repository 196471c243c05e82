/*
 * Sorts free disk space into tiers, makes clean-up policies stricter when space is short, and
 * renders a run's report as text lines. Marks pass through EffectiveWatermarks before they are
 * compared or combined, so the defaults and the order of low and critical are settled in one
 * place. The tier from ClassifyDiskPressure feeds AdaptPolicyForPressure, which works on a copy
 * and tightens only policies whose watermarks are enabled. The functions share no state, so their
 * results depend on their arguments alone.
 */
#include "internal/runner/systemcleanup/pressure.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/quote.h"
#include "internal/base/strings.h"

namespace vorn::systemcleanup {
namespace {

constexpr int64_t kDefaultLow = 15;
constexpr int64_t kDefaultCritical = 5;
// Upper bounds rather than replacements: a policy with a shorter cutoff keeps its own.
constexpr base::Duration kHighCutoff = std::chrono::hours(12);
constexpr base::Duration kCriticalCutoff = std::chrono::hours(4);
constexpr base::Duration kOpenPRQuiet = std::chrono::hours(24);

bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string BranchShown(const WorktreeFacts& f) { return f.branch.empty() ? "detached" : f.branch; }

// Cuts fractions off instead of rounding, so an age of 90.5 seconds is shown as 90.
int64_t Seconds(base::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Worktrees the owner need not hear about: the checkout itself, young ones,
// and ones waiting on a pull request that is still fresh.
bool Hidden(const WorktreeOutcome& o) {
  const WorktreeAction& a = o.decision.action;
  if (a == WorktreeAction::kSkippedPrimary || a == WorktreeAction::kSkippedRecent) return true;
  // The limit is inclusive: at exactly 24 hours the worktree is still hidden.
  return a == WorktreeAction::kSkippedOpenPR && o.facts.age <= kOpenPRQuiet;
}

void WorktreeLines(const Report& r, const WorktreeOutcome& o, std::vector<std::string>& out) {
  const WorktreeFacts& f = o.facts;
  const std::string branch = BranchShown(f);
  // A dry run gives one line per worktree, naming the decision. A real run gives one to three, in
  // the order stash, unlock, final status, and the status line is always written.
  if (r.dry_run) {
    const int64_t changes = f.changed + f.untracked + f.unmerged_conflicts;
    if (!f.present) {
      out.push_back(fmt::format("STALE|{}", f.path));
    } else if (f.merged_no_followup) {
      out.push_back(fmt::format("MERGED|{}s|{}|via={}|changes={}|active_cwds={}|decision={}|{}", Seconds(f.age), branch,
                                f.merge_source, changes, f.active_cwds, o.decision.action, f.path));
    } else {
      out.push_back(fmt::format("OLD|{}s|{}|changes={}|active_cwds={}|decision={}|{}", Seconds(f.age), branch, changes,
                                f.active_cwds, o.decision.action, f.path));
    }
    return;
  }
  if (!o.stash_message.empty()) out.push_back(fmt::format("STASHED|{}|{}|{}", branch, f.path, o.stash_message));
  if (o.unlocked) out.push_back(fmt::format("UNLOCKED|{}|{}", branch, f.path));
  if (!o.error.empty()) {
    out.push_back(fmt::format("{}|{}|{}|{}", o.status, branch, f.path, SingleLine(o.error)));
  } else {
    out.push_back(fmt::format("{}|{}|{}", o.status, branch, f.path));
  }
}

}  // namespace

double FreePercent(const DiskSnapshot& disk) {
  // Avoids a division by zero. No real percentage is negative, so callers can tell this value
  // apart.
  if (disk.total_bytes == 0) return -1;
  return static_cast<double>(disk.available_bytes) * 100.0 / static_cast<double>(disk.total_bytes);
}

Marks EffectiveWatermarks(const Watermarks& w) {
  Marks m{w.low_percent > 0 ? w.low_percent : kDefaultLow,
          w.critical_percent > 0 ? w.critical_percent : kDefaultCritical};
  // Comes after the defaults, because a default can itself break the order: low 3 with critical
  // unset gives 3 and 5, then critical becomes 3 / 2 = 1. With low 1 both marks end up as 1, which
  // leaves no range for the high tier.
  if (m.critical >= m.low) m.critical = std::max<int64_t>(m.low / 2, 1);
  return m;
}

PressureTier ClassifyDiskPressure(const DiskSnapshot& disk, const Watermarks& w) {
  const double free = FreePercent(disk);
  // Has to precede the comparisons, since -1 lies below both marks and would count as critical.
  if (free < 0) return PressureTier::kNormal;
  const Marks m = EffectiveWatermarks(w);
  // Critical is tested first because anything below it is usually below low too. Both tests are
  // strict, so with the default marks exactly 15 percent free is normal and exactly 5 is high.
  if (free < static_cast<double>(m.critical)) return PressureTier::kCritical;
  if (free < static_cast<double>(m.low)) return PressureTier::kHigh;
  return PressureTier::kNormal;
}

Watermarks CombinedWatermarks(const std::vector<RepoTarget>& targets) {
  Watermarks out;
  for (const RepoTarget& t : targets) {
    if (!t.policy.watermarks.enabled) continue;
    const Marks m = EffectiveWatermarks(t.policy.watermarks);
    out.enabled = true;
    // Each maximum is taken by itself, so the pair may come from two targets: 20/3 and 10/8
    // combine to 20/8.
    out.low_percent = std::max(out.low_percent, m.low);
    out.critical_percent = std::max(out.critical_percent, m.critical);
  }
  // Without an enabled target nothing was collected above, and this step supplies the default
  // marks.
  const Marks m = EffectiveWatermarks(out);
  out.low_percent = m.low;
  out.critical_percent = m.critical;
  return out;
}

Policy AdaptPolicyForPressure(const PressureTier& tier, const Policy& policy) {
  if (!policy.watermarks.enabled || tier == PressureTier::kNormal) return policy;
  Policy p = policy;
  // Needed before the std::min calls below, which would otherwise keep a cutoff of zero or less.
  if (p.cutoff <= base::Duration::zero()) p.cutoff = std::chrono::hours(24);
  p.clean_merged = true;
  p.merged_grace = base::Duration::zero();
  p.prune_registrations = true;
  p.generated_residue = true;
  if (p.auxiliary_worktrees) p.stash_dirty = true;
  if (tier == PressureTier::kHigh) {
    p.cutoff = std::min(p.cutoff, kHighCutoff);
    // An empty list stays empty in both tiers, so pressure does not bring Docker into a policy
    // that names no Docker target. The build cache goes to the front here, whereas the critical
    // tier appends what is missing.
    if (!p.docker.empty() && !Contains(p.docker, kDockerBuildCache)) {
      p.docker.insert(p.docker.begin(), std::string(kDockerBuildCache));
    }
  } else if (tier == PressureTier::kCritical) {
    p.cutoff = std::min(p.cutoff, kCriticalCutoff);
    if (!p.docker.empty()) {
      for (std::string_view t : {kDockerBuildCache, kDockerImages}) {
        if (!Contains(p.docker, t)) p.docker.emplace_back(t);
      }
    }
  }
  return p;
}

std::vector<RepoTarget> AdaptTargets(const std::vector<RepoTarget>& targets, const PressureTier& tier) {
  std::vector<RepoTarget> out = targets;
  // Each policy's own enabled flag decides, so one run can mix tightened and unchanged targets.
  for (RepoTarget& t : out) t.policy = AdaptPolicyForPressure(tier, t.policy);
  return out;
}

std::vector<std::string> FormatLines(const Report& r) {
  std::vector<std::string> out;
  // Depends on the first snapshot only; if just the later size is unknown, the line still appears
  // with free_after_pct=-1.0.
  if (r.disk_before.total_bytes != 0 && !r.tier_before.text().empty()) {
    out.push_back(fmt::format("PRESSURE|tier_before={}|tier_after={}|free_before_pct={:.1f}|free_after_pct={:.1f}",
                              r.tier_before, r.tier_after, FreePercent(r.disk_before), FreePercent(r.disk_after)));
  }
  for (const WorktreeOutcome& o : r.worktrees) {
    if (!Hidden(o)) WorktreeLines(r, o, out);
  }
  for (const auto& [repo, output] : r.pruned) {
    const std::string line = SingleLine(output);
    if (!line.empty()) out.push_back(fmt::format("PRUNED|{}|{}", repo, line));
  }
  for (const ResidueOutcome& o : r.residue) {
    // A dry run lists every decision. A real run is silent about residue that was neither removed
    // nor failed, such as a skipped folder.
    if (r.dry_run) {
      out.push_back(fmt::format("RESIDUE|{}|{}", o.decision.action, o.path));
    } else if (o.removed) {
      out.push_back(fmt::format("REMOVED_RESIDUE|{}|{}", o.decision.action, o.path));
    } else if (!o.error.empty()) {
      out.push_back(fmt::format("SKIPPED_RESIDUE_FAILED|{}|{}", o.path, SingleLine(o.error)));
    }
  }
  for (const DockerPruneOutcome& o : r.docker_prunes) {
    if (r.dry_run) {
      out.push_back(fmt::format("DOCKER|{}|daemon_available={}", o.target, r.docker_before.available));
    } else if (!o.error.empty()) {
      out.push_back(fmt::format("DOCKER_PRUNE_FAILED|{}|{}", o.target, SingleLine(o.error)));
    } else {
      out.push_back(fmt::format("DOCKER_PRUNED|{}", o.target));
    }
  }
  out.push_back(fmt::format(
      "VERIFIED|running_containers_before={}|running_containers_after={}|reclaimed_bytes={}|"
      "remaining_old={}",
      r.docker_before.running.size(), r.docker_after.running.size(), r.reclaimed_bytes, r.remaining_old.size()));
  return out;
}

std::string SingleLine(std::string_view text) {
  std::string out;
  bool gap = false;
  while (!text.empty()) {
    auto [rune, len] = base::DecodeRune(text);
    if (base::IsSpaceRune(rune)) {
      gap = true;
    } else {
      // The blank is written only when another word follows, which drops leading and trailing
      // space and shrinks a run of spaces to one.
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      out.append(text.substr(0, len));
    }
    text.remove_prefix(len);
  }
  return out;
}

}  // namespace vorn::systemcleanup
