/*
 * Tests three pure pieces of the start without starting a runner: the announced capability list,
 * the PATH built for programs, and the decision whether a worktree is in use. The last is driven
 * by a table of cases with a fixed present time, so the age limits are exact and no clock is read.
 */
#include "cmd/vorn/start.h"
#include "internal/runner/machinesetup/env.h"

#include <gtest/gtest.h>

namespace vorn::cmd {
namespace {

TEST(StartPieces, TheCapabilityListKeepsItsOrder) {
  const auto plain = Capabilities(false, false);
  ASSERT_EQ(plain.size(), 41u);
  EXPECT_EQ(plain[0], "archives");
  EXPECT_EQ(plain[38], "agent_updates");
  EXPECT_EQ(plain[39], "pull_requests");
  EXPECT_EQ(plain[40], "github_secrets");
  const auto full = Capabilities(true, true);
  ASSERT_EQ(full.size(), 43u);
  // Place 39 is the first after the fixed names. Both conditional names go in there, which moves
  // the closing pair to 41 and 42.
  EXPECT_EQ(std::vector<std::string>(full.begin() + 39, full.end()),
            (std::vector<std::string>{"endpoint_e2ee_v4", "auto_update", "pull_requests", "github_secrets"}));
  // With only the self-updater the pairing name leaves no gap, so its own name takes place 39.
  EXPECT_EQ(Capabilities(false, true)[39], "auto_update");
}

TEST(StartPieces, PutsTheUserProgramFolderFirstOnPath) {
  // The start uses set-up's PATH, so programs set-up installs are found.
  using machinesetup::PathWithUserBin;
  EXPECT_EQ(PathWithUserBin("/usr/bin:/bin", "/u"), "/u/.local/bin:/usr/bin:/bin");
  // The folder is already in this PATH, in second place: it is moved to the front, not listed
  // twice, and the empty entries from the double and the trailing colon are dropped.
  EXPECT_EQ(PathWithUserBin("/bin:/u/.local/bin::/usr/bin:", "/u"), "/u/.local/bin:/bin:/usr/bin");
  // No trailing colon may follow, since an empty PATH entry stands for the current directory.
  EXPECT_EQ(PathWithUserBin("", "/u"), "/u/.local/bin");
}

TEST(StartPieces, AWorktreeIsInUseUnlessAFreshSampleAndThePreviewsSayOtherwise) {
  const base::Time now = base::Time::FromUnixNano(1'700'000'000'000'000'000);
  // Builds a sample taken the given number of seconds before the fixed time. The age is widened to
  // 64 bits before the multiplication, because 31 seconds in nanoseconds does not fit a 32-bit
  // int.
  auto sample = [&](int age_s, std::set<std::string> jobs = {}) {
    return std::optional<sysload::FolderUse>(
        {.sampled_at = base::Time::FromUnixNano(now.UnixNano() - int64_t{age_s} * 1'000'000'000),
         .jobs = std::move(jobs)});
  };
  // The returned function holds its own copy of the list and can outlive the call that made it.
  auto previews = [](std::vector<protocol::SessionPreview> list) {
    return [list] { return std::optional<protocol::RunnerPreviews>(protocol::RunnerPreviews{.previews = list}); };
  };
  const auto none = previews({});
  struct Case {
    std::string name;
    std::optional<sysload::FolderUse> folders;
    std::function<std::optional<protocol::RunnerPreviews>()> previews;
    bool want;
  };
  // Every case asks about job_a. The ages 30 and 31 sit on either side of the freshness limit, and
  // the null function differs from one that returns an empty list: the first means in use, the
  // second free.
  const Case cases[] = {
      {"no sample", std::nullopt, none, true},
      {"a stale sample", sample(31), none, true},
      {"a fresh sample, nothing running", sample(30), none, false},
      {"a program of the job", sample(1, {"job_a"}), none, true},
      {"a program of another job", sample(1, {"job_b"}), none, false},
      {"no preview manager yet", sample(1), nullptr, true},
      {"a running preview", sample(1), previews({{.job_id = "job_a", .status = "ready"}}), true},
      {"a stopped preview", sample(1), previews({{.job_id = "job_a", .status = "stopped"}}), false},
      {"a failed preview", sample(1), previews({{.job_id = "job_a", .status = "error"}}), false},
      {"another job's preview", sample(1), previews({{.job_id = "job_b", .status = "ready"}}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(WorktreeInUse("job_a", c.folders, c.previews, now), c.want) << c.name;
}

}  // namespace
}  // namespace vorn::cmd
