#include "internal/runner/delivery/job_branch.h"

#include <algorithm>
#include <filesystem>

#include "internal/gitx/gitx.h"
#include "internal/runner/executor/facts.h"
#include "internal/runner/workspace/branches.h"

namespace vorn::delivery {

using namespace executor;  // NOLINT: the engine this pipeline runs in

namespace {

constexpr auto kProtectedLimit = std::chrono::seconds(10);

std::string Cleaned(const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); }

}  // namespace

std::vector<std::string> ProtectedBranches(const base::Context& ctx, const std::string& project,
                                           const std::string& worktree, const std::string& base_setting) {
  std::vector<std::string> out = {"main", "master"};
  if (!base_setting.empty()) out.push_back(base_setting);
  auto [limited, cancel] = base::WithTimeout(ctx, kProtectedLimit);
  if (Cleaned(project) != Cleaned(worktree)) {
    if (auto head = gitx::Run(limited, project, {"symbolic-ref", "-q", "--short", "HEAD"}); head && !head->empty()) {
      out.push_back(*head);
    }
  }
  if (auto origin_head = gitx::Run(limited, worktree, {"symbolic-ref", "-q", "--short", "refs/remotes/origin/HEAD"})) {
    std::string name = *origin_head;
    if (name.starts_with("origin/")) name.erase(0, 7);
    out.push_back(name);
  }
  cancel();
  return out;
}

JobBranchChoice JobBranch(const std::string& job_id, const std::string& worktree, bool named_by_pipeline,
                          const std::vector<std::string>& protected_branches) {
  // Not bound to the caller's cancellation: the git runner's own limit applies.
  if (auto current = gitx::Run(base::Background(), worktree, {"rev-parse", "--abbrev-ref", "HEAD"})) {
    const std::string& b = *current;
    if (workspace::IsJobBranch(job_id, b)) return {b, false};
    if (named_by_pipeline && workspace::PipelineBranchRound(job_id, b).ok) return {b, false};
    const bool is_protected =
        std::find(protected_branches.begin(), protected_branches.end(), b) != protected_branches.end();
    if (!b.empty() && b != "HEAD" && !is_protected) return {b, true};
  }
  return {workspace::BranchFor(job_id), false};
}

base::Result<PublishTarget> PublishTargetOf(const localconfig::Config& cfg, const std::string& worktree,
                                            const protocol::Job& job, const std::vector<protocol::JobEvent>& events) {
  VORN_ASSIGN_OR_RETURN(std::string project, cfg.ResolveRepo(job.repo));
  const localconfig::RepoSettings settings = cfg.SettingsFor(job.repo);
  const protocol::PipelineConventions conventions = cfg.PipelineFor(job.repo).spec.conventions;
  const JobBranchChoice choice =
      JobBranch(job.id, worktree, !conventions.branch.empty(),
                ProtectedBranches(base::Background(), project, worktree, settings.base_branch));
  PublishTarget target{
      .branch = choice.branch, .push = settings.publish.value_or(true), .agent_branch = choice.agent_branch};
  if (conventions.publish_on == "request" || conventions.publish_on == "done") {
    const workers::DeliveryState facts = DeliveryOf(choice.branch, "", events);
    target.push = !facts.pr_url.empty() && !facts.merged;
  }
  return target;
}

}  // namespace vorn::delivery
