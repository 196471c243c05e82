/*
 * Pins down how single checks get their state, how a pull request's checks roll up to one word,
 * and how gh's JSON becomes records. The first two tests build GhCheck values by hand, so state,
 * roll-up and order are tested apart from parsing. The last test feeds a JSON listing through
 * Parse and looks at the roll-up and check runs that come out of it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/runner/pullrequests/checks.h"

namespace vorn::pullrequests {
namespace {

// Leaves context and state empty, so the result looks like a check run; commit statuses are
// written out in the tests with .context and .state instead.
GhCheck Chk(std::string name, std::string conclusion) {
  return GhCheck{.name = std::move(name), .conclusion = std::move(conclusion)};
}

// Roll-up and single state are tested side by side because they can differ for the same check: a
// lone SKIPPED rolls up to "passing", and a lone STALE shows as "skipped" but rolls up to
// "pending".
TEST(Checks, StateAndRollUp) {
  struct Case {
    std::vector<GhCheck> checks;
    std::string rollup;
  } cases[] = {
      {{}, ""},
      {{Chk("a", "SUCCESS"), Chk("b", ""), Chk("c", "FAILURE")}, "failing"},
      {{Chk("a", "SUCCESS"), Chk("b", "")}, "pending"},
      {{Chk("a", "SUCCESS"), Chk("b", "NEUTRAL")}, "passing"},
      {{Chk("a", "cancelled")}, "failing"},
      {{Chk("a", "SKIPPED")}, "passing"},
      // A stale status keeps the roll-up pending though it shows as skipped.
      {{GhCheck{.context = "ci", .state = "STALE"}}, "pending"},
  };
  // The printed size is the number of checks in the failing case, which helps to find its row.
  for (const auto& c : cases) EXPECT_EQ(RollUp(c.checks), c.rollup) << c.checks.size();
  EXPECT_EQ(CheckState(Chk("a", "CANCELLED")), "failing");
  EXPECT_EQ(CheckState(Chk("a", "startup_failure")), "failing");
  EXPECT_EQ(CheckState(GhCheck{.context = "ci", .state = "STALE"}), "skipped");
  EXPECT_EQ(CheckState(GhCheck{.context = "ci", .state = "PENDING"}), "running");
  EXPECT_EQ(CheckState(Chk("a", "NEUTRAL")), "passing");
}

TEST(Checks, RunsAreSortedCappedAndStatusesUseTheirContext) {
  std::vector<GhCheck> checks;
  for (int i = 0; i < 10; ++i) checks.push_back(Chk("skip" + std::to_string(i), "SKIPPED"));
  for (int i = 0; i < 10; ++i) checks.push_back(Chk("pass" + std::to_string(i), "SUCCESS"));
  for (int i = 0; i < 10; ++i) checks.push_back(Chk("run" + std::to_string(i), ""));
  // The completion time is set on purpose: the check is still running, so CheckRuns must clear it.
  checks.push_back(GhCheck{.completed_at = base::Time{.unix_sec = 100},
                           .context = "ci/status",
                           .state = "PENDING",
                           .target_url = "https://ci/1"});
  auto runs = CheckRuns(checks);
  ASSERT_EQ(runs.size(), 30u);
  EXPECT_EQ(runs[0].name, "run0");
  // The status shares the running group with run0 to run9 and was added after them, so a stable
  // sort puts it at index 10.
  EXPECT_EQ(runs[10].name, "ci/status");
  EXPECT_EQ(runs[10].url, "https://ci/1");
  EXPECT_EQ(runs[10].state, "running");
  EXPECT_TRUE(runs[10].completed_at.IsZero());
  EXPECT_EQ(runs[11].name, "pass0");
  // Of 31 checks, 11 running and 10 passing fill indexes 0 to 20; the nine places left take skip0
  // to skip8, and skip9 falls off.
  EXPECT_EQ(runs[29].name, "skip8");  // skipped ones are dropped first
}

TEST(Checks, ParseReadsGhListing) {
  auto prs = Parse(R"([{"number":7,"title":"Fix","url":"https://github.com/o/r/pull/7","author":{"login":"ann"},
    "headRefName":"agent/x","baseRefName":"main","isDraft":true,"reviewDecision":"CHANGES_REQUESTED",
    "statusCheckRollup":[{"__typename":"CheckRun","name":"build","workflowName":"CI","status":"COMPLETED",
      "conclusion":"SUCCESS","detailsUrl":"https://ci/b","startedAt":"2024-01-01T00:00:00Z",
      "completedAt":"2024-01-01T00:01:40Z"}],
    "comments":[{},{}],"labels":[{"name":"bug"},{"name":"ui"}],"createdAt":"2024-01-01T00:00:00Z",
    "updatedAt":"2024-01-02T00:00:00Z","autoMergeRequest":{"mergeMethod":"SQUASH"}},
    {"number":8,"title":"Plain","autoMergeRequest":null,"statusCheckRollup":[]}])");
  ASSERT_TRUE(prs) << prs.error().Message();
  ASSERT_EQ(prs->size(), 2u);
  const auto& a = (*prs)[0];
  EXPECT_EQ(a.number, 7);
  EXPECT_EQ(a.author, "ann");
  EXPECT_EQ(a.head, "agent/x");
  EXPECT_TRUE(a.draft);
  EXPECT_EQ(a.review, "changes_requested");
  EXPECT_EQ(a.checks, "passing");
  EXPECT_EQ(a.comments, 2);
  EXPECT_THAT(a.labels, ::testing::ElementsAre("bug", "ui"));
  EXPECT_TRUE(a.auto_merge);
  ASSERT_EQ(a.check_runs.size(), 1u);
  EXPECT_EQ(a.check_runs[0].workflow, "CI");
  // From 00:00:00 to 00:01:40 is 100 seconds.
  EXPECT_EQ(a.check_runs[0].completed_at.unix_sec - a.check_runs[0].started_at.unix_sec, 100);
  EXPECT_FALSE((*prs)[1].auto_merge);
  EXPECT_EQ((*prs)[1].checks, "");
  // The first input is broken JSON, the second is valid JSON but not an array; both must be errors
  // rather than an empty list.
  EXPECT_FALSE(Parse("{"));
  EXPECT_FALSE(Parse("{}"));
}

}  // namespace
}  // namespace vorn::pullrequests
