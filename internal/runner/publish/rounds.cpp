// Job branch rounds, the pipeline's branch name, and pushing the job branch.
#include <fmt/format.h>

#include "internal/gitx/gitx.h"
#include "internal/runner/publish/git.h"
#include "internal/runner/workspace/branches.h"

namespace vorn::publish {
namespace {

workspace::BranchMatch JobBranchRound(const std::string& branch, const Request& req) {
  return req.named_by_pipeline ? workspace::PipelineBranchRound(req.job_id, branch)
                               : workspace::BranchRound(req.job_id, branch);
}

// The first "agent/<job>-<n>", n from 2, that names no local branch.
std::string UnusedRound(const base::Context& ctx, const Request& req) {
  for (int n = 2;; n++) {
    std::string name = workspace::RoundBranch(workspace::BranchFor(req.job_id), n);
    if (!gitx::Run(ctx, req.worktree_dir, {"rev-parse", "-q", "--verify", "refs/heads/" + name})) return name;
  }
}

}  // namespace

base::Result<std::string> NextBranch(const std::string& branch, const Request& req) {
  auto match = JobBranchRound(branch, req);
  if (!match.ok) return base::Fail(ErrNotJobBranch());
  return workspace::RoundBranch(workspace::BranchFor(req.job_id), match.round + 1);
}

base::Result<std::string> Git::StartNextBranch(const base::Context& ctx, const Request& req) const {
  std::string next;
  if (auto n = NextBranch(req.branch, req)) {
    next = *n;
  } else if (req.agent_branch) {
    next = UnusedRound(ctx, req);
  } else {
    return base::Fail(n.error());
  }

  std::string base = req.base_branch;
  if (base.empty()) {
    VORN_ASSIGN_OR_RETURN(base, gitx::Run(ctx, req.repo_path, {"rev-parse", "--abbrev-ref", "HEAD"}));
  }
  std::string start = base;
  if (auto origin = gitx::Run(ctx, req.worktree_dir, {"remote", "get-url", "origin"}); origin && !origin->empty()) {
    if (auto st = gitx::Run(ctx, req.worktree_dir, {"fetch", "-q", "origin", base}); !st) {
      return base::Fail(base::Wrap(st.error(), "fetch origin/{}", base));
    }
    start = "origin/" + base;
  }
  if (auto st = gitx::Run(ctx, req.worktree_dir, {"checkout", "-q", "-B", next, start}); !st) {
    return base::Fail(base::Wrap(st.error(), "start {}", next));
  }
  return next;
}

std::string Git::NameBranch(const base::Context& ctx, const Request& req, const std::string& wanted) const {
  auto current = workspace::BranchRound(req.job_id, req.branch);
  if (!current.ok || current.own != workspace::BranchFor(req.job_id)) return req.branch;
  std::string name = workspace::RoundBranch(wanted, current.round);
  if (name == req.branch || !JobBranchRound(name, req).ok) return req.branch;
  std::string remote_ref = fmt::format("refs/remotes/{}/{}", req.PushRemote(), req.branch);
  if (gitx::Run(ctx, req.worktree_dir, {"rev-parse", "-q", "--verify", remote_ref})) return req.branch;
  if (!gitx::Run(ctx, req.worktree_dir, {"branch", "-m", req.branch, name})) return req.branch;
  return name;
}

base::Status KeepPushedHistory(const base::Context& ctx, const std::string& remote, const Request& req) {
  std::string tracking = fmt::format("refs/remotes/{}/{}", remote, req.branch);
  if (!gitx::Run(ctx, req.worktree_dir, {"fetch", "-q", remote, "refs/heads/" + req.branch + ":" + tracking})) {
    return base::Ok();  // not on the remote yet, or unreachable: nothing to keep
  }
  if (gitx::Run(ctx, req.worktree_dir, {"merge-base", "--is-ancestor", tracking, "HEAD"})) return base::Ok();
  if (auto st = gitx::Run(ctx, req.worktree_dir, {"reset", "-q", "--soft", tracking}); !st) {
    return base::Fail(base::Wrap(st.error(), "keep the pushed history of {}", req.branch));
  }
  gitx::Args commit = IdentityArgs(req);
  for (const char* a : {"commit", "-q", "--allow-empty", "-m", "Restore the files of an earlier turn"})
    commit.push_back(a);
  if (auto st = gitx::Run(ctx, req.worktree_dir, commit); !st) {
    return base::Fail(base::Wrap(st.error(), "keep the pushed history of {}", req.branch));
  }
  return base::Ok();
}

base::Status PushBranch(const base::Context& ctx, const Request& req) {
  const std::string remote = req.PushRemote();
  const std::string refspec = "HEAD:refs/heads/" + req.branch;
  if (req.no_rewrite) {
    VORN_RETURN_IF_ERROR(KeepPushedHistory(ctx, remote, req));
    VORN_RETURN_IF_ERROR(gitx::Run(ctx, req.worktree_dir, {"push", "-u", remote, refspec}));
    return base::Ok();
  }
  VORN_RETURN_IF_ERROR(gitx::Run(ctx, req.worktree_dir, {"push", "--force-with-lease", "-u", remote, refspec}));
  return base::Ok();
}

}  // namespace vorn::publish
