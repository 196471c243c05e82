/*
 * Checks the JSON form of the machine page records in both directions. Golden compares the encoded
 * text of sparse records, where the choice between writing a key and leaving it out shows.
 * RoundTrip encodes fuller records, decodes them again and compares the results with the
 * originals. Both rest on the ALWAYS and OMIT_EMPTY rules given for each field in the header.
 */
#include "internal/protocol/machine_page.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace vorn::protocol {
namespace {

constexpr base::Time kT{.unix_sec = 1740821400};  // 2025-03-01T09:30:00Z

// The main distinction is between a list that was never set, written as null, and one that is set
// but empty, written as []. Readers can tell the two apart only while these fields stay optional
// and ALWAYS.
TEST(MachinePageEncodingTest, Golden) {
  WatchdogRun running{.started_at = kT, .result = std::string(kWatchdogRunning)};
  WorktreeInfo info{.id = "job_1", .repo = "web", .present = true};
  // A copy that differs in blockers alone, so the two worktree cases isolate null against [].
  WorktreeInfo no_blockers_made = info;
  no_blockers_made.blockers = std::vector<std::string>{};
  // Both times stay zero, and the wanted text has neither key.
  PullRequestCheck check{.name = "test", .state = "pending"};

  struct Case {
    const char* name;
    std::string got, want;
  };
  // Zero numbers show the two rules side by side: a worktree writes changed, untracked and ignored
  // as 0, but regenerable is OMIT_EMPTY and disappears. Likewise a release that was never read
  // writes commits as null while latest is left out.
  const Case cases[] = {
      // A run in progress still writes its finish, as the zero time.
      {"watchdog run in progress", base::ToJSON(running).value(),
       R"({"started_at":"2025-03-01T09:30:00Z","finished_at":"0001-01-01T00:00:00Z",)"
       R"("result":"running"})"},
      {"project without review steps", base::ToJSON(ProjectReviewSteps{.repo = "web"}).value(),
       R"({"repo":"web","steps":null})"},
      {"project with review steps emptied",
       base::ToJSON(ProjectReviewSteps{.repo = "web", .steps = std::vector<std::string>{}}).value(),
       R"({"repo":"web","steps":[]})"},
      {"project without automatic fixes", base::ToJSON(ProjectAutoFixes{.repo = "web"}).value(),
       R"({"repo":"web","fixes":null})"},
      {"worktree without blockers", base::ToJSON(info).value(),
       R"({"id":"job_1","repo":"web","present":true,"kept":false,"busy":false,"changed":0,)"
       R"("untracked":0,"ignored":0,"backed_up":false,"blockers":null,)"
       R"("last_used_at":"0001-01-01T00:00:00Z","inspected_at":"0001-01-01T00:00:00Z"})"},
      {"worktree with an empty blocker list", base::ToJSON(no_blockers_made).value(),
       R"({"id":"job_1","repo":"web","present":true,"kept":false,"busy":false,"changed":0,)"
       R"("untracked":0,"ignored":0,"backed_up":false,"blockers":[],)"
       R"("last_used_at":"0001-01-01T00:00:00Z","inspected_at":"0001-01-01T00:00:00Z"})"},
      // Times whose rule is "left out when zero".
      {"check run not started", base::ToJSON(check).value(), R"({"name":"test","state":"pending"})"},
      {"empty watchdog catalog", base::ToJSON(WatchdogCatalog{}).value(), R"({"items":null})"},
      {"project release never read", base::ToJSON(ProjectRelease{.repo = "web"}).value(),
       R"({"repo":"web","base":"","head":"","unreleased":0,"commits":null,)"
       R"("next":{"build":"","minor":"","major":""},"checked_at":"0001-01-01T00:00:00Z"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The watchdog status files hold WatchdogRun records: a run read back must
// equal the one written, whether it finished or not.
TEST(MachinePageEncodingTest, RoundTrip) {
  // Holds one unfinished run in last and one that ended after 90 seconds in recent. The timeout is
  // left empty, so its key is not written and must come back as an empty string.
  ProjectWatchdog dog{
      .repo = "web",
      .configured = true,
      .every = "1h0m0s",
      .last = WatchdogRun{.started_at = kT, .result = std::string(kWatchdogRunning)},
      .recent = std::vector<WatchdogRun>{{.started_at = kT,
                                          .finished_at = kT.Add(std::chrono::seconds(90)),
                                          .result = std::string(kWatchdogCommandFailed)}},
  };
  auto dog_back = base::FromJSON<ProjectWatchdog>(base::ToJSON(dog).value());
  // The decoded value is dereferenced below, so a failed decode has to end the test here.
  ASSERT_TRUE(dog_back.has_value()) << dog_back.error().Message();
  // The defaulted operator== compares all fields, so a field added to the struct but not to its
  // VORN_RECORD list fails here once this test gives it a non-default value.
  EXPECT_EQ(*dog_back, dog);
  // The zero finish is written as year 1 and must be recognised as zero again, since that is what
  // marks a run as still in progress.
  EXPECT_TRUE(dog_back->last->finished_at.IsZero());

  // Uses values that are easy to lose. A size_bytes of 0 is present and must not come back as
  // absent. The free_bytes value is the largest uint64_t, 2^64 - 1, which neither int64_t nor a
  // double can hold exactly.
  WorktreeCatalog catalog{
      .items = std::vector<WorktreeInfo>{{.recoverable = true,
                                          .files = {{.path = "a.go", .status = "M"}},
                                          .id = "job_1",
                                          .repo = "web",
                                          .blockers = std::vector<std::string>{"unpushed"},
                                          .size_bytes = 0}},
      .sampled_at = kT,
      .retention_hours = 72,
      .free_bytes = 18446744073709551615ull,
  };
  auto cat_back = base::FromJSON<WorktreeCatalog>(base::ToJSON(catalog).value());
  ASSERT_TRUE(cat_back.has_value()) << cat_back.error().Message();
  EXPECT_EQ(*cat_back, catalog);

  // Nests three levels: project, pull request and check run. The check has started but not
  // completed, so completed_at is left out and must decode to the zero time, while the unset
  // updated_at is written as zero. The empty linked and suggested lists are left out and must
  // return as empty.
  ProjectPullRequests prs{
      .repo = "web",
      .items = std::vector<PullRequestInfo>{{.repository = "acme/web", .number = 12,
                                             .title = "Fix", .draft = true,
                                             .labels = {"bug"},
                                             .created_at = kT,
                                             .check_runs = {{.name = "ci", .state = "success",
                                                             .started_at = kT,
                                                             .expected_seconds = 300}}}},
      .repositories = std::vector<std::string>{"acme/web"},
      .checked_at = kT,
  };
  auto prs_back = base::FromJSON<ProjectPullRequests>(base::ToJSON(prs).value());
  ASSERT_TRUE(prs_back.has_value()) << prs_back.error().Message();
  EXPECT_EQ(*prs_back, prs);
}

}  // namespace
}  // namespace vorn::protocol
