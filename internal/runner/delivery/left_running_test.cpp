#include "internal/runner/delivery/left_running.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorn::delivery {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t kSelf = 100;
constexpr uint32_t kUid = 1000;
const base::Time kStarted = base::Time::FromUnixNano(int64_t{1'700'000'000} * 1'000'000'000);

constexpr std::string_view kGit = "/usr/bin/git";
constexpr std::string_view kHelper = "/usr/lib/git-core/git-remote-http";

enum class Is { kLeft, kOther, kNone };

// One process of the machine: what it runs, its family, user, start and
// working folder ("" when that cannot be read), and how the selection
// should see it.
struct Case {
  std::string_view what;
  sysload::Proc proc;
  base::Time started;
  std::string cwd;
  Is is;
};

// Alive and leading group 50: the owner's shell. 300 is a group whose
// leader (the last runner) has ended.
std::vector<Case> Machine() {
  const base::Time before = kStarted.Add(-seconds(60)), after = kStarted.Add(seconds(5));
  const auto proc = [](int64_t pid, int64_t ppid, int64_t pgid, std::string_view path, uint32_t uid = kUid) {
    return sysload::Proc{.pid = pid, .ppid = ppid, .pgid = pgid, .uid = uid, .path = std::string(path)};
  };
  return {
      {"this runner", proc(kSelf, 1, kSelf, "/usr/bin/vorn"), kStarted, "/w/job_a", Is::kNone},
      {"its git", proc(101, kSelf, kSelf, kGit), after, "/w/job_a", Is::kNone},
      {"below its git, moved to an ended group", proc(102, 101, 300, kHelper), before, "/w/job_a", Is::kNone},
      {"the last runner's git", proc(200, 1, 300, kGit), before, "/w/job_a", Is::kLeft},
      {"the helper of that git", proc(201, 200, 300, kHelper), before, "/w/job_a/src", Is::kLeft},
      {"a git in the worktree's git folder", proc(202, 1, 300, kGit), before, "/g/worktrees/job_a", Is::kLeft},
      {"a git in another job's folder", proc(203, 1, 300, kGit), before, "/w/job_ab", Is::kNone},
      {"another user's git", proc(204, 1, 300, kGit, 0), before, "/w/job_a", Is::kNone},
      {"a git ended while asked", proc(205, 1, 300, kGit), before, "", Is::kNone},
      {"a git started after this runner", proc(206, 1, 300, kGit), after, "/w/job_a", Is::kOther},
      {"a git whose start cannot be read", proc(207, 1, 300, kGit), base::Time(), "/w/job_a", Is::kOther},
      {"the owner's git in a live group", proc(208, 50, 50, kGit), before, "/w/job_a", Is::kOther},
      {"a git leading its own group", proc(209, 1, 209, kGit), before, "/w/job_a", Is::kOther},
      {"a service the agent started with nohup", proc(210, 1, 300, "/usr/bin/python3"), before, "/w/job_a", Is::kNone},
      {"the owner's dev server", proc(211, 1, 300, "/usr/bin/node"), before, "/w/job_a/web", Is::kNone},
      {"a script named git", proc(212, 1, 300, "/bin/dash"), before, "/w/job_a", Is::kNone},
      {"a program started after this runner", proc(213, 1, 300, "/usr/bin/sleep"), after, "/w/job_a", Is::kNone},
      {"the owner's shell", proc(50, 1, 50, "/bin/bash"), before, "/home", Is::kNone},
  };
}

TEST(FindGits, OnlyAGitTheLastRunnerStartedIsLeftAndEveryOtherGitThereIsWaitedFor) {
  const std::vector<Case> cases = Machine();
  sysload::Sample sample;
  std::map<int64_t, std::string> cwds;
  std::map<int64_t, base::Time> starts;
  for (const Case& c : cases) {
    sample.procs.push_back(c.proc);
    if (!c.cwd.empty()) cwds[c.proc.pid] = c.cwd;
    if (!c.started.IsZero()) starts[c.proc.pid] = c.started;
  }
  std::vector<int64_t> asked_cwd, asked_start;
  const LeftProbes probes{
      .cwds =
          [&](const std::vector<int64_t>& pids) {
            asked_cwd.insert(asked_cwd.end(), pids.begin(), pids.end());
            std::map<int64_t, std::string> out;
            for (int64_t pid : pids) {
              if (cwds.contains(pid)) out[pid] = cwds[pid];
            }
            return out;
          },
      .starts =
          [&](const std::vector<int64_t>& pids) {
            asked_start.insert(asked_start.end(), pids.begin(), pids.end());
            std::map<int64_t, base::Time> out;
            for (int64_t pid : pids) {
              if (starts.contains(pid)) out[pid] = starts[pid];
            }
            return out;
          },
  };

  const GitsInFolders found = FindGits(sample, probes, {.pid = kSelf, .uid = kUid}, {"/w/job_a", "/g/worktrees/job_a"});

  std::vector<int64_t> left, others;
  for (const Case& c : cases) {
    if (c.is == Is::kLeft) left.push_back(c.proc.pid);
    if (c.is == Is::kOther) others.push_back(c.proc.pid);
  }
  EXPECT_EQ(found.left, left);
  EXPECT_EQ(found.others, others);
  for (const Case& c : cases) {
    const bool chosen = std::count(found.left.begin(), found.left.end(), c.proc.pid) > 0;
    EXPECT_EQ(chosen, c.is == Is::kLeft) << c.what;
  }
  // Only this user's gits outside this runner are asked where they work,
  // and only those in an ended group when they started, beside this runner.
  EXPECT_THAT(asked_cwd, ElementsAre(200, 201, 202, 203, 205, 206, 207, 208, 209));
  EXPECT_THAT(asked_start, ElementsAre(200, 201, 202, 206, 207, kSelf));
}

TEST(FindGits, WithoutThisRunnersOwnStartNoGitIsLeft) {
  sysload::Sample sample;
  sample.procs.push_back({.pid = 200, .ppid = 1, .pgid = 300, .uid = kUid, .path = std::string(kGit)});
  const LeftProbes probes{
      .cwds =
          [](const std::vector<int64_t>&) {
            return std::map<int64_t, std::string>{{200, "/w/job_a"}};
          },
      .starts =
          [](const std::vector<int64_t>&) {
            return std::map<int64_t, base::Time>{{200, kStarted}};
          },
  };
  const GitsInFolders found = FindGits(sample, probes, {.pid = kSelf, .uid = kUid}, {"/w/job_a"});
  EXPECT_THAT(found.left, IsEmpty());
  EXPECT_THAT(found.others, ElementsAre(200));
}

}  // namespace
}  // namespace vorn::delivery
