#include "internal/runner/delivery/left_running.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorn::delivery {
namespace {

TEST(LeftRunning, OnlyThisUsersProcessesOfAnEndedGroupOutsideThisRunnerWorkingInTheFolders) {
  constexpr int64_t kSelf = 100;
  constexpr uint32_t kUid = 1000;
  struct Case {
    sysload::Proc proc;
    std::string cwd;  // "" when it cannot be read
    bool left;
  };
  const std::vector<Case> cases = {
      {{.pid = 100, .ppid = 1, .pgid = 100, .uid = kUid}, "/w/job_a", false},    // this runner
      {{.pid = 101, .ppid = 100, .pgid = 100, .uid = kUid}, "/w/job_a", false},  // its git
      {{.pid = 102, .ppid = 101, .pgid = 300, .uid = kUid}, "/w/job_a", false},  // below it, in an ended group
      {{.pid = 200, .ppid = 1, .pgid = 300, .uid = kUid}, "/w/job_a", true},     // the last runner's git
      {{.pid = 201, .ppid = 200, .pgid = 300, .uid = kUid}, "/w/job_a/src", true},
      {{.pid = 202, .ppid = 1, .pgid = 300, .uid = kUid}, "/g/worktrees/job_a", true},
      {{.pid = 203, .ppid = 1, .pgid = 300, .uid = kUid}, "/w/job_ab", false},  // another job's folder
      {{.pid = 204, .ppid = 1, .pgid = 300, .uid = 0}, "/w/job_a", false},      // another user's
      {{.pid = 205, .ppid = 50, .pgid = 205, .uid = kUid}, "/w/job_a", false},  // leads its group: the owner's shell
      {{.pid = 206, .ppid = 1, .pgid = 300, .uid = kUid}, "", false},           // ended while asked
      {{.pid = 50, .ppid = 1, .pgid = 50, .uid = kUid}, "/home", false},
  };
  sysload::Sample sample;
  std::map<int64_t, std::string> cwds;
  for (const Case& c : cases) {
    sample.procs.push_back(c.proc);
    if (!c.cwd.empty()) cwds[c.proc.pid] = c.cwd;
  }
  std::vector<int64_t> asked;
  const sysload::CwdReader reader = [&](const std::vector<int64_t>& pids) {
    asked.insert(asked.end(), pids.begin(), pids.end());
    std::map<int64_t, std::string> out;
    for (int64_t pid : pids) {
      if (cwds.contains(pid)) out[pid] = cwds[pid];
    }
    return out;
  };

  EXPECT_THAT(LeftRunning(sample, reader, kSelf, kUid, {"/w/job_a", "/g/worktrees/job_a"}),
              ::testing::ElementsAre(200, 201, 202));
  EXPECT_THAT(asked, ::testing::ElementsAre(200, 201, 202, 203, 206));
}

}  // namespace
}  // namespace vorn::delivery
