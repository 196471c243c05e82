/*
 * Tests the duration history through its public calls: samples go in with Record and the result is
 * read back from the estimate of a running check. Both helpers use the same repository, workflow
 * and check name, which is what makes the samples apply to that check. The last test covers the
 * readers of gh's run listing and job output.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/runner/pullrequests/durations.h"

namespace vorn::pullrequests {
namespace {

// Starts at 1000 because a zero start time counts as missing and would give no sample.
protocol::PullRequestCheck Passed(int64_t seconds, std::string url = "") {
  return {.name = "build",
          .workflow = "CI",
          .state = "passing",
          .url = std::move(url),
          .started_at = base::Time{.unix_sec = 1000},
          .completed_at = base::Time{.unix_sec = 1000 + seconds}};
}

// Returns 0 when nothing was recorded for the check, which the tests use to show that a sample was
// refused.
int64_t Estimated(Durations& d) {
  std::vector<protocol::PullRequestInfo> prs(1);
  prs[0].repository = "o/r";
  prs[0].check_runs = {{.name = "build", .workflow = "CI", .state = "running"}};
  d.Estimate(prs);
  return prs[0].check_runs[0].expected_seconds;
}

TEST(Durations, MedianOfSamples) {
  struct Case {
    std::vector<int64_t> samples;
    int64_t want;
  } cases[] = {{{30, 10, 20}, 20}, {{10, 20, 30, 40}, 20}, {{}, 0}};
  for (const auto& c : cases) {
    Durations d;
    // The samples carry no link, so none is taken for a repeat.
    for (int64_t s : c.samples) d.Record("o/r", {Passed(s)});
    EXPECT_EQ(Estimated(d), c.want);
  }
}

TEST(Durations, KeepsTenNewestAndCountsALinkOnce) {
  Durations d;
  for (int i = 0; i < 3; ++i) d.Record("o/r", {Passed(500, "https://ci/same")});
  EXPECT_EQ(Estimated(d), 500);
  Durations e;
  e.Record("o/r", {Passed(1000)});  // the oldest: dropped by the eleventh
  for (int i = 0; i < 10; ++i) e.Record("o/r", {Passed(10)});
  EXPECT_EQ(Estimated(e), 10);
  // Not passing, no start, or no time between: no sample.
  Durations f;
  auto failing = Passed(50);
  failing.state = "failing";
  auto unstarted = Passed(50);
  unstarted.started_at = {};
  // Passed(0) completes at the second it starts, so it has no measurable duration.
  f.Record("o/r", {failing, unstarted, Passed(0)});
  EXPECT_EQ(Estimated(f), 0);
}

TEST(Durations, RunReaders) {
  auto runs = ParsePullRequestRuns(R"([{"databaseId":42,"workflowName":"CI","event":"pull_request"}])");
  ASSERT_TRUE(runs);
  EXPECT_EQ((*runs)[0].database_id, 42);
  auto jobs = ParseRunJobs(R"({"jobs":[{"name":"build","conclusion":"SUCCESS","url":"u",
      "startedAt":"2024-01-01T00:00:00Z","completedAt":"2024-01-01T00:00:30Z"},{"name":"lint","conclusion":"failure"}]})",
                           "CI");
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(TookSeconds((*jobs)[0]), 30);
  EXPECT_EQ((*jobs)[0].workflow, "CI");
  EXPECT_FALSE(ParseRunJobs("[", "CI"));
}

}  // namespace
}  // namespace vorn::pullrequests
