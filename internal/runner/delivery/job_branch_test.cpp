// The job's publish branch with real git: its own branch, a branch the agent
// chose, and the protected branches that never count as the agent's.
#include "internal/runner/delivery/job_branch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/runner/workspace/testrepo.h"

namespace vorn::delivery {

using namespace executor;  // NOLINT: the engine this pipeline runs in

namespace {

using workspace::testrepo::MustGit;
using workspace::testrepo::TestRepo;

constexpr const char* kJob = "job_abc";

class JobBranchTest : public ::testing::Test {
 protected:
  JobBranchTest() {
    repo.AddOrigin();
    MustGit(repo.repo, {"fetch", "-q", "origin"});
    MustGit(repo.repo, {"remote", "set-head", "origin", "main"});
    MustGit(repo.repo, {"branch", "-q", "trunk"});
    worktree = (repo.home.tmp.path() / "wt").string();
    MustGit(repo.repo, {"worktree", "add", "-q", "-b", "agent/job_abc", worktree, "main"});
    cfg.repos["proj"] = repo.repo;
  }
  std::vector<std::string> Protected() { return ProtectedBranches(base::Background(), repo.repo, worktree, "trunk"); }

  TestRepo repo;
  std::string worktree;
  localconfig::Config cfg;
};

TEST_F(JobBranchTest, ProtectedBranchesNameTheBaseTheCheckoutAndOriginsDefault) {
  MustGit(repo.repo, {"checkout", "-q", "-b", "owner-work"});
  EXPECT_THAT(Protected(), ::testing::ElementsAre("main", "master", "trunk", "owner-work", "main"));
}

TEST_F(JobBranchTest, TheWorktreesBranchDecides) {
  struct Case {
    std::string checkout;  // what the agent checked out ("" keeps the job branch)
    std::string branch;
    bool agent_branch;
  };
  for (const Case& c : std::vector<Case>{
           {"", "agent/job_abc", false},
           {"agent/fix-login-abc", "agent/fix-login-abc", false},
           {"agent/job_abc-2", "agent/job_abc-2", false},
           {"feature/mine", "feature/mine", true},
           {"trunk", "agent/job_abc", false},
           {"master", "agent/job_abc", false},
           {"DETACH", "agent/job_abc", false},
       }) {
    SCOPED_TRACE(c.checkout);
    if (c.checkout == "DETACH") {
      MustGit(worktree, {"checkout", "-q", "--detach"});
    } else if (!c.checkout.empty()) {
      MustGit(worktree, {"checkout", "-q", "-B", c.checkout});
    }
    JobBranchChoice got = JobBranch(kJob, worktree, false, Protected());
    EXPECT_EQ(got.branch, c.branch);
    EXPECT_EQ(got.agent_branch, c.agent_branch);
  }
}

TEST_F(JobBranchTest, TheTargetPushesByTheProjectsSetting) {
  protocol::Job job;
  job.id = kJob;
  job.repo = "proj";
  auto on = PublishTargetOf(cfg, worktree, job, {});
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_EQ(on->branch, "agent/job_abc");
  EXPECT_TRUE(on->push);

  cfg.repo_settings["proj"].publish = false;
  auto off = PublishTargetOf(cfg, worktree, job, {});
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->push);

  job.repo = "elsewhere";
  auto refused = PublishTargetOf(cfg, worktree, job, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), localconfig::ErrNotAllowlisted()));
}

}  // namespace
}  // namespace vorn::delivery
