// Which branch a job's work is published on: the worktree's own job branch
// (or a pipeline-named one), a branch the agent chose itself, or, when the
// agent moved onto a branch that is never a job's, the job's id branch.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/events.h"
#include "internal/protocol/job.h"
#include "internal/runner/executor/publishing.h"
#include "internal/runner/localconfig/config.h"

namespace vorn::delivery {

// Branches never taken as the agent's own: "main", "master", the project's
// base setting, the branch checked out in the project folder (when it is
// not the worktree) and origin's default branch. Git failures only leave
// entries out; at most 10 s are spent.
std::vector<std::string> ProtectedBranches(const base::Context& ctx, const std::string& project,
                                           const std::string& worktree, const std::string& base_setting);

// The worktree's branch when it is the job's (or, with named_by_pipeline,
// its pipeline-named branch), or any other branch that is not protected
// (then marked as the agent's own); "agent/<job>" otherwise, also for a
// detached or unreadable HEAD.
struct JobBranchChoice {
  std::string branch;
  bool agent_branch = false;
};
JobBranchChoice JobBranch(const std::string& job_id, const std::string& worktree, bool named_by_pipeline,
                          const std::vector<std::string>& protected_branches);

// The job's publish target under cfg: its branch (JobBranch with the
// project's protected branches), and whether turns are pushed: the
// project's publish setting, except that a project publishing on request or
// when done pushes only while the journal shows an open, unmerged request
// of that branch. The allowlist error for a project not in cfg.
base::Result<executor::PublishTarget> PublishTargetOf(const localconfig::Config& cfg, const std::string& worktree,
                                                      const protocol::Job& job,
                                                      const std::vector<protocol::JobEvent>& events);

}  // namespace vorn::delivery
