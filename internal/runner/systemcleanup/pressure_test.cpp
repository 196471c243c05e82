/*
 * Pins the disk-pressure rules and the exact wording of the report lines. The first tests pass
 * small hand-made values through the marks, the tiers and the tightening, mainly at the edges
 * where a result changes. The FormatLines tests draw on one builder, Sample, which describes
 * similar events as a dry run or as a real one. Their expected lists fix the order as well as the
 * text, so moving or rewording a report line needs a matching change here.
 */
#include "internal/runner/systemcleanup/pressure.h"

#include <gtest/gtest.h>

namespace vorn::systemcleanup {
namespace {

using namespace std::chrono_literals;

// With the default total of 10000, 100 available bytes are one percent.
DiskSnapshot Free(uint64_t available, uint64_t total = 10000) { return {"/", total, available}; }

TEST(Watermarks, InForceAndCombined) {
  struct Case {
    int64_t low, critical;
    Marks want;
  };
  // In turn: equal marks, so critical is halved to 5; 3 / 2 rounds down to 1; the default critical
  // of 5 exceeds low 1, and the half of 0 is raised to 1; both defaults; a valid pair that stays
  // as it is.
  for (const Case& c :
       std::vector<Case>{{10, 10, {10, 5}}, {3, 3, {3, 1}}, {1, 0, {1, 1}}, {0, 0, {15, 5}}, {20, 8, {20, 8}}}) {
    EXPECT_EQ(EffectiveWatermarks({true, c.low, c.critical}), c.want) << c.low << "/" << c.critical;
  }
  std::vector<RepoTarget> targets(2);
  targets[0].policy.watermarks = {true, 10, 3};
  // Its marks are larger than the first target's but disabled, so they must not win the maximum.
  targets[1].policy.watermarks = {false, 40, 20};
  EXPECT_EQ(CombinedWatermarks(targets), (Watermarks{true, 10, 3}));
  // With no target enabled the result is disabled too, yet still carries usable marks.
  targets[0].policy.watermarks.enabled = false;
  EXPECT_EQ(CombinedWatermarks(targets), (Watermarks{false, 15, 5}));
}

TEST(ClassifyDiskPressure, TiersAtTheirEdges) {
  const Watermarks defaults;  // disabled: classification does not care
  // Zero bytes available would be critical under any marks if the size were known; with a total of
  // 0 the tier must stay normal.
  EXPECT_EQ(ClassifyDiskPressure(Free(0, 0), {true, 50, 40}), PressureTier::kNormal);
  // 1490 of 10000 is 14.9 percent, just under the low mark of 15; 499 is 4.99 percent, just under
  // the critical mark of 5.
  EXPECT_EQ(ClassifyDiskPressure(Free(1490), defaults), PressureTier::kHigh);
  EXPECT_EQ(ClassifyDiskPressure(Free(499, 10000), defaults), PressureTier::kCritical);
  // Exactly on a mark belongs to the milder tier: 15.0 percent is normal and 5.0 percent is high.
  EXPECT_EQ(ClassifyDiskPressure(Free(1500), defaults), PressureTier::kNormal);
  EXPECT_EQ(ClassifyDiskPressure(Free(500), defaults), PressureTier::kHigh);
  EXPECT_DOUBLE_EQ(FreePercent(Free(1, 0)), -1);
}

TEST(AdaptPolicyForPressure, TightensOnlyEnabledPoliciesUnderPressure) {
  // The cutoff is longer than both pressure limits and the Docker list lacks the build cache and
  // images, so each tier has something to change.
  Policy p{.cutoff = 72h,
           .auxiliary_worktrees = true,
           .merged_grace = 30min,
           .watermarks = {.enabled = true},
           .docker = {"volumes"}};
  const Policy critical = AdaptPolicyForPressure(PressureTier::kCritical, p);
  EXPECT_EQ(critical.cutoff, 4h);
  EXPECT_EQ(critical.merged_grace, base::Duration::zero());
  EXPECT_TRUE(critical.clean_merged && critical.prune_registrations && critical.generated_residue &&
              critical.stash_dirty);
  // The critical tier appends and keeps the target already listed; the high tier, checked below,
  // puts the build cache in front and adds no images.
  EXPECT_EQ(critical.docker, (std::vector<std::string>{"volumes", "build_cache", "images"}));
  const Policy high = AdaptPolicyForPressure(PressureTier::kHigh, p);
  EXPECT_EQ(high.cutoff, 12h);
  EXPECT_EQ(high.docker, (std::vector<std::string>{"build_cache", "volumes"}));
  // Without pressure, or with watermarks disabled, the policy must come back equal in every field.
  EXPECT_EQ(AdaptPolicyForPressure(PressureTier::kNormal, p), p);
  p.watermarks.enabled = false;
  EXPECT_EQ(AdaptPolicyForPressure(PressureTier::kCritical, p), p);
  // Names no Docker target and no auxiliary worktrees, so tightening must leave Docker empty and
  // stashing off while the cutoff still becomes 12 hours.
  Policy empty{.watermarks = {.enabled = true}};
  const Policy adapted = AdaptPolicyForPressure(PressureTier::kHigh, empty);
  EXPECT_TRUE(adapted.docker.empty());
  EXPECT_FALSE(adapted.auxiliary_worktrees || adapted.stash_dirty);
  EXPECT_EQ(adapted.cutoff, 12h);
}

// Without an explicit status the action's own text is used, which suits worktrees that were merely
// skipped.
WorktreeOutcome Outcome(WorktreeFacts f, WorktreeAction action, std::string status = "") {
  WorktreeOutcome o{.facts = std::move(f), .decision = {action, "why"}};
  o.status = status.empty() ? std::string(action.text()) : status;
  return o;
}

// One report with every kind of happening; dry_run chooses the line set.
Report Sample(bool dry_run) {
  Report r;
  r.dry_run = dry_run;
  r.tier_before = PressureTier::kHigh;
  r.tier_after = PressureTier::kNormal;
  r.disk_before = Free(1000);
  // A total of 0 in the real run makes the size unknown afterwards, which exercises the -1.0
  // percentage.
  r.disk_after = dry_run ? Free(1000) : Free(0, 0);
  r.docker_before = {.available = true, .running = {"db", "web"}};
  r.docker_after = {.available = true, .running = {"db"}};
  // The half second checks that ages are cut to whole seconds, and 1 changed plus 2 untracked
  // files make changes=3.
  WorktreeFacts merged{.path = "/w/job_a",
                       .present = true,
                       .age = 90s + 500ms,
                       .branch = "agent/a",
                       .merged_no_followup = true,
                       .merge_source = "github_pr",
                       .changed = 1,
                       .untracked = 2};
  // Has no branch, so it is shown as detached; its single conflict alone gives changes=1.
  WorktreeFacts old{.path = "/w/job_b", .present = true, .age = 100h, .active_cwds = 1, .unmerged_conflicts = 1};
  WorktreeFacts stale{.path = "/w/gone"};
  // Sits exactly on the 24-hour limit and stays hidden, while the next one at 25 hours is
  // reported.
  WorktreeFacts fresh_pr{.path = "/w/job_c", .present = true, .age = 24h, .branch = "agent/c"};
  WorktreeFacts old_pr{.path = "/w/job_d", .present = true, .age = 25h, .branch = "agent/d"};
  WorktreeFacts primary{.path = "/r", .present = true, .is_primary_checkout = true};
  // The order matters: DryRunGolden edits the third entry by index, and report lines follow this
  // sequence.
  r.worktrees.push_back(Outcome(primary, WorktreeAction::kSkippedPrimary));
  r.worktrees.push_back(Outcome(fresh_pr, WorktreeAction::kSkippedOpenPR));
  r.worktrees.push_back(Outcome(old_pr, WorktreeAction::kSkippedOpenPR));
  if (dry_run) {
    r.worktrees.push_back(Outcome(merged, WorktreeAction::kStashAndRemove));
    r.worktrees.push_back(Outcome(old, WorktreeAction::kSkippedActive));
    r.worktrees.push_back(Outcome(stale, WorktreeAction::kStale));
  } else {
    WorktreeOutcome stashed = Outcome(merged, WorktreeAction::kStashAndRemove, "REMOVED");
    stashed.stash_message = "worktree cleanup 2025-03-01: job_a";
    stashed.removed = true;
    r.worktrees.push_back(stashed);
    WorktreeOutcome unlocked = Outcome(old, WorktreeAction::kUnlockAndRemove, "SKIPPED_REMOVE_FAILED");
    unlocked.unlocked = true;
    // Contains a line break and repeated blanks, which must collapse for the report to keep one
    // record per line.
    unlocked.error = "git worktree remove:\n  fatal:   busy";
    r.worktrees.push_back(unlocked);
  }
  // The second output is only white space and must not produce a PRUNED line.
  r.pruned = {{"/r", "Removing worktrees/x:\ngitdir file points to non-existent location"}, {"/s", "  \n"}};
  r.residue.push_back(
      {.path = "/w/worktrees/x", .decision = {ResidueAction::kRemoveEmptyResidue, ""}, .removed = !dry_run});
  r.residue.push_back({.path = "/w/worktrees/y",
                       .decision = {ResidueAction::kRemoveGeneratedResidue, ""},
                       .error = dry_run ? "" : "remove /w/worktrees/y/a: permission denied"});
  // Neither removed nor failed, so it appears in the dry run only.
  r.residue.push_back({.path = "/w/worktrees/z", .decision = {ResidueAction::kSkippedActive, ""}});
  r.docker_prunes.push_back({.target = "build_cache"});
  r.docker_prunes.push_back({.target = "volumes", .error = dry_run ? "" : "exit status 1"});
  r.remaining_old = {old};
  r.reclaimed_bytes = dry_run ? 0 : 4096;
  return r;
}

TEST(FormatLines, DryRunGolden) {
  // The primary checkout and the 24-hour pull request are missing on purpose. Ages are in seconds:
  // 25 hours are 90000 and 100 hours are 360000.
  const std::vector<std::string> want = {
      "PRESSURE|tier_before=high|tier_after=normal|free_before_pct=10.0|free_after_pct=10.0",
      "OLD|90000s|detached|changes=0|active_cwds=0|decision=SKIPPED_OPEN_PR|/w/job_d",
      "MERGED|90s|agent/a|via=github_pr|changes=3|active_cwds=0|decision=STASH_AND_REMOVE|/w/job_a",
      "OLD|360000s|detached|changes=1|active_cwds=1|decision=SKIPPED_ACTIVE|/w/job_b",
      "STALE|/w/gone",
      "PRUNED|/r|Removing worktrees/x: gitdir file points to non-existent location",
      "RESIDUE|REMOVE_EMPTY_RESIDUE|/w/worktrees/x",
      "RESIDUE|REMOVE_GENERATED_RESIDUE|/w/worktrees/y",
      "RESIDUE|SKIPPED_ACTIVE|/w/worktrees/z",
      "DOCKER|build_cache|daemon_available=true",
      "DOCKER|volumes|daemon_available=true",
      "VERIFIED|running_containers_before=2|running_containers_after=1|reclaimed_bytes=0|remaining_old=1",
  };
  Report r = Sample(true);
  r.worktrees[2].facts.branch = "";  // detached shows as such
  EXPECT_EQ(FormatLines(r), want);
}

TEST(FormatLines, RealRunGolden) {
  // One worktree can fill two lines here, with the stash or unlock before the final status.
  const std::vector<std::string> want = {
      "PRESSURE|tier_before=high|tier_after=normal|free_before_pct=10.0|free_after_pct=-1.0",
      "SKIPPED_OPEN_PR|agent/d|/w/job_d",
      "STASHED|agent/a|/w/job_a|worktree cleanup 2025-03-01: job_a",
      "REMOVED|agent/a|/w/job_a",
      "UNLOCKED|detached|/w/job_b",
      "SKIPPED_REMOVE_FAILED|detached|/w/job_b|git worktree remove: fatal: busy",
      "PRUNED|/r|Removing worktrees/x: gitdir file points to non-existent location",
      "REMOVED_RESIDUE|REMOVE_EMPTY_RESIDUE|/w/worktrees/x",
      "SKIPPED_RESIDUE_FAILED|/w/worktrees/y|remove /w/worktrees/y/a: permission denied",
      "DOCKER_PRUNED|build_cache",
      "DOCKER_PRUNE_FAILED|volumes|exit status 1",
      "VERIFIED|running_containers_before=2|running_containers_after=1|reclaimed_bytes=4096|remaining_old=1",
  };
  EXPECT_EQ(FormatLines(Sample(false)), want);
}

TEST(FormatLines, EmptyReportIsOneVerifiedLine) {
  // A default report has no known disk size and no entries, so only the closing line remains.
  EXPECT_EQ(FormatLines(Report{}), (std::vector<std::string>{"VERIFIED|running_containers_before=0|"
                                                             "running_containers_after=0|reclaimed_bytes=0|"
                                                             "remaining_old=0"}));
  EXPECT_EQ(SingleLine("  a\tb\n\nc  "), "a b c");
  // The no-break space counts as white space, and the two-byte letter before it must be copied
  // whole.
  EXPECT_EQ(SingleLine("é\u00a0x"), "é x");
}

}  // namespace
}  // namespace vorn::systemcleanup
