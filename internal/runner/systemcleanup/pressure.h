// Disk pressure (free space sorted into tiers against watermarks), the
// tightening of a policy under pressure, and the report lines of a run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/runner/systemcleanup/records.h"

namespace vorn::systemcleanup {

// Available bytes as a percentage of the file system's size; -1 when the
// size is unknown (0).
double FreePercent(const DiskSnapshot& disk);

struct Marks {
  int64_t low = 0;
  int64_t critical = 0;
  bool operator==(const Marks&) const = default;
};
// Low 15 and critical 5 in place of values of 0 or less; a critical mark not
// below the low one becomes half the low one (at least 1).
Marks EffectiveWatermarks(const Watermarks& w);

// The tier of a snapshot; an unknown size is "normal". Enabled is not read:
// the tier is always computed, only the tightening depends on it.
PressureTier ClassifyDiskPressure(const DiskSnapshot& disk, const Watermarks& w);

// One set of marks for a whole run: enabled when any target's are, the
// largest marks in force among the enabled targets (15 and 5 without one).
Watermarks CombinedWatermarks(const std::vector<RepoTarget>& targets);

// Under "high" or "critical" pressure and with the policy's watermarks
// enabled, a stricter copy: shorter cutoff, merged worktrees at once,
// registrations and leftovers cleaned, more Docker caches (never volumes).
Policy AdaptPolicyForPressure(const PressureTier& tier, const Policy& policy);
// Copies of the targets with adapted policies.
std::vector<RepoTarget> AdaptTargets(const std::vector<RepoTarget>& targets, const PressureTier& tier);

// The report as "|"-separated lines, the kind first, ending with exactly one
// VERIFIED line.
std::vector<std::string> FormatLines(const Report& report);

// The text's words joined by single blanks.
std::string SingleLine(std::string_view text);

}  // namespace vorn::systemcleanup
