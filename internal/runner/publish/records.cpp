#include "internal/runner/publish/records.h"

#include "internal/runner/workspace/branches.h"

namespace vorn::publish {

std::string Host::Name() const {
  if (kind == kGitHub) return "GitHub";
  if (kind == kGitLab) return "GitLab";
  if (kind == kBitbucket) return "Bitbucket";
  return domain.empty() ? "your git host" : domain;
}

std::string Host::RequestNoun() const { return kind == kGitLab ? "merge request" : "pull request"; }

std::string Target::Selector() const {
  if (!repo.empty() && !head_owner.empty()) return head_owner + ":" + branch;
  return branch;
}

gitx::Args Target::RepoArgs() const {
  if (repo.empty()) return {};
  return {"--repo", repo};
}

MergeBlocker MergeBlockerOf(const PRStatus& s) {
  if (s.state != "OPEN") return "other";
  if (s.mergeable == "CONFLICTING" || s.merge_state == "DIRTY") return "conflict";
  if (s.mergeable == "UNKNOWN" || s.merge_state == "UNKNOWN") return "pending";
  if (s.merge_state.empty() && s.mergeable == "MERGEABLE") return "none";
  if (s.merge_state == "CLEAN" || s.merge_state == "UNSTABLE" || s.merge_state == "HAS_HOOKS") return "none";
  if (s.merge_state == "DRAFT" || s.merge_state == "BLOCKED") return "blocked";
  if (s.merge_state == "BEHIND") return "behind";
  return "other";
}

const base::Error& ErrNotJobBranch() {
  static const base::Error err = base::Error::Sentinel("refusing to push a branch outside agent/*");
  return err;
}

const base::Error& ErrNoPullRequest() {
  static const base::Error err = base::Error::Sentinel("the job branch has no pull request");
  return err;
}

const base::Error& ErrMergeNeedsPR() {
  static const base::Error err =
      base::Error::Sentinel("this repo has a remote: open a pull request first, then merge it");
  return err;
}

const base::Error& ErrBadPRView() {
  static const base::Error err = base::Error::Sentinel("unexpected gh pr view output");
  return err;
}

bool SafeBranch(const Request& req) {
  if (req.agent_branch && !req.branch.empty() && req.branch != req.base_branch) return true;
  if (req.branch.starts_with("agent/")) return true;
  return req.named_by_pipeline && !req.job_id.empty() && workspace::IsPipelineJobBranch(req.job_id, req.branch);
}

base::Status GuardBranch(const Request& req) {
  if (SafeBranch(req)) return base::Ok();
  return base::Fail(ErrNotJobBranch());
}

gitx::Args IdentityArgs(const Request& req) {
  if (req.author_name.empty() || req.author_email.empty()) return {};
  return {"-c", "user.name=" + req.author_name, "-c", "user.email=" + req.author_email};
}

gitx::Args CommitMessage(const Request& req) {
  const bool own = !req.commit_title.empty();
  const std::string& subject = own ? req.commit_title : req.title;
  const std::string& body = own ? req.commit_body : req.body;
  gitx::Args args = {"commit", "-q", "-m", subject};
  if (!body.empty()) {
    args.push_back("-m");
    args.push_back(body);
  }
  return args;
}

}  // namespace vorn::publish
