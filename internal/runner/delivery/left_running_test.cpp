#include "internal/runner/delivery/left_running.h"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace vorn::delivery {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t kSelf = 100;
constexpr uint32_t kUid = 1000;
const base::Time kAt = base::Time::FromUnixNano(int64_t{1'700'000'000} * 1'000'000'000);

constexpr std::string_view kGit = "/usr/bin/git";
constexpr std::string_view kHelper = "/usr/lib/git-core/git-remote-http";

TEST(GitRecord, TheNextRunnerTakesExactlyTheGitsStillRecordedAndNothingTwice) {
  testutil::TempDir dir;
  const std::string folder = dir.str() + "/git-processes";
  GitRecord record(folder);
  record.Started(4242, kAt, kAt.Add(milliseconds(3)));
  record.Started(4243, kAt, kAt.Add(milliseconds(1)));
  record.Started(4244, kAt, kAt);
  record.Ended(4243);  // reaped: not left
  // What no runner wrote is taken away unread.
  dir.Write("git-processes/17", "not a start\n");
  dir.Write("git-processes/notes", "1 2\n");
  dir.Write("git-processes/1", "1 2\n");

  const std::vector<StartedGit> left = TakeRecorded(folder);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].pid, 4242);
  EXPECT_EQ(left[0].not_before, kAt);
  EXPECT_EQ(left[0].not_after, kAt.Add(milliseconds(3)));
  EXPECT_EQ(left[1].pid, 4244);
  EXPECT_THAT(TakeRecorded(folder), IsEmpty());
  EXPECT_THAT(TakeRecorded(dir.str() + "/missing"), IsEmpty());
}

TEST(EndRecorded, EndsOnlyTheRecordedGitsThatStillRunWithTheirRecordedStart) {
  const StartedGit stays{.pid = 10, .not_before = kAt, .not_after = kAt.Add(milliseconds(2))};
  const StartedGit goes{.pid = 11, .not_before = kAt, .not_after = kAt};
  const StartedGit reused{.pid = 12, .not_before = kAt, .not_after = kAt};  // the id went to a later process
  const StartedGit gone{.pid = 13, .not_before = kAt, .not_after = kAt};
  // The probe reads starts a second off, as ps does.
  std::map<int64_t, base::Time> running = {
      {10, kAt.Add(seconds(1))}, {11, kAt.Add(-seconds(1))}, {12, kAt.Add(seconds(30))}};
  std::vector<std::pair<int64_t, int>> sent;
  const EndProbes probes{
      .starts =
          [&](const std::vector<int64_t>& pids) {
            std::map<int64_t, base::Time> out;
            for (int64_t pid : pids) {
              if (running.contains(pid)) out[pid] = running[pid];
            }
            return out;
          },
      .signal =
          [&](int64_t pid, int sig) {
            sent.emplace_back(pid, sig);
            if (pid == 11 || sig == SIGKILL) running.erase(pid);  // 10 ignores SIGTERM
          },
  };
  const std::vector<int64_t> ended =
      EndRecorded(base::Background(), {stays, goes, reused, gone}, probes, milliseconds(300));
  EXPECT_THAT(ended, ElementsAre(10, 11));
  EXPECT_THAT(sent, ElementsAre(std::pair<int64_t, int>{10, SIGTERM}, std::pair<int64_t, int>{11, SIGTERM},
                                std::pair<int64_t, int>{10, SIGKILL}));
  EXPECT_TRUE(running.contains(12));
}

TEST(FindGits, EveryGitOfThisUserWorkingThereIsFoundWhateverStartedItButThisRunnersOwn) {
  const auto proc = [](int64_t pid, int64_t ppid, std::string_view path, uint32_t uid = kUid) {
    return sysload::Proc{.pid = pid, .ppid = ppid, .pgid = pid, .uid = uid, .path = std::string(path)};
  };
  sysload::Sample sample;
  sample.procs = {
      proc(kSelf, 1, "/usr/bin/vorn"),
      proc(101, kSelf, kGit),
      proc(102, 101, kHelper),
      proc(200, 1, kGit),
      proc(201, 200, kHelper),
      proc(202, 1, kGit),
      proc(203, 1, kGit),
      proc(204, 1, kGit, 0),
      proc(205, 1, kGit),
      proc(210, 1, "/usr/bin/python3"),
      proc(50, 1, "/bin/bash"),
  };
  const std::map<int64_t, std::string> cwds = {
      {101, "/w/job_a"},           {102, "/w/job_a"},  {200, "/w/job_a"}, {201, "/w/job_a/src"},
      {202, "/g/worktrees/job_a"}, {203, "/w/job_ab"}, {204, "/w/job_a"}, {210, "/w/job_a"}};
  std::vector<int64_t> asked;
  const sysload::CwdReader read = [&](const std::vector<int64_t>& pids) {
    asked.insert(asked.end(), pids.begin(), pids.end());
    std::map<int64_t, std::string> out;
    for (int64_t pid : pids) {
      if (cwds.contains(pid)) out[pid] = cwds.at(pid);
    }
    return out;
  };
  EXPECT_THAT(FindGits(sample, read, {.pid = kSelf, .uid = kUid}, {"/w/job_a", "/g/worktrees/job_a"}),
              ElementsAre(200, 201, 202));
  // Only this user's gits outside this runner are asked where they work.
  EXPECT_THAT(asked, ElementsAre(200, 201, 202, 203, 205));
}

}  // namespace
}  // namespace vorn::delivery
