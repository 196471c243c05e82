// Job branch rounds, the pipeline's branch name, and pushing the job branch.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/strings.h"
#include "internal/gitx/gitx.h"
#include "internal/runner/publish/git.h"
#include "internal/runner/workspace/branches.h"

namespace vorn::publish {
namespace {

// Reads the round out of a branch name by the naming rule that fits the request. When ok is false
// the name is not one of the job's, which NextBranch reports as ErrNotJobBranch.
workspace::BranchMatch JobBranchRound(const std::string& branch, const Request& req) {
  return req.named_by_pipeline ? workspace::PipelineBranchRound(req.job_id, branch)
                               : workspace::BranchRound(req.job_id, branch);
}

// The first "agent/<job>-<n>", n from 2, that names no local branch.
std::string UnusedRound(const base::Context& ctx, const Request& req) {
  for (int n = 2;; n++) {
    std::string name = workspace::RoundBranch(workspace::BranchFor(req.job_id), n);
    // rev-parse --verify succeeds while the ref exists, so taken numbers are stepped over: with
    // rounds 2 and 3 present, round 4 is returned.
    if (!gitx::Run(ctx, req.worktree_dir, {"rev-parse", "-q", "--verify", "refs/heads/" + name})) return name;
  }
}

// Git prints "(stale info)" when --force-with-lease finds the remote branch somewhere other than
// where the tracking ref says it is.
bool IsStaleLease(const base::Error& err) { return gitx::OutputOf(err).find("(stale info)") != std::string::npos; }

// A failed push restated with the line saying why the remote refused it
// (git prints "To <remote>" first and the reason after it); the output stays
// with the error.
base::Status PushFailure(const gitx::Args& args, const base::Result<std::string>& pushed) {
  if (pushed) return base::Ok();
  const std::string output = gitx::OutputOf(pushed.error());
  std::string_view rest = output;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    // Git marks a refused ref with an indented "!", as in " ! [rejected] main -> main
    // (non-fast-forward)", so the line is trimmed before the test and the first such line wins.
    if (line.starts_with("! ")) {
      return base::Fail(pushed.error().Restated(fmt::format("git {}: {}", fmt::join(args, " "), line)));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Without a marked line, for example when the remote could not be reached, the error goes back
  // as it came.
  return base::Fail(pushed.error());
}

}  // namespace

// Only the round number is taken from the current branch. The new name is built on the job's
// default name, so a branch named by the pipeline is followed by a default one, with round 2
// leading to round 3.
base::Result<std::string> NextBranch(const std::string& branch, const Request& req) {
  auto match = JobBranchRound(branch, req);
  if (!match.ok) return base::Fail(ErrNotJobBranch());
  return workspace::RoundBranch(workspace::BranchFor(req.job_id), match.round + 1);
}

base::Result<std::string> Git::StartNextBranch(const base::Context& ctx, const Request& req) const {
  std::string next;
  // A branch name that holds no round of this job is an error unless agent_branch is set; then
  // there is no number to count on from, and the first free one is used.
  if (auto n = NextBranch(req.branch, req)) {
    next = *n;
  } else if (req.agent_branch) {
    next = UnusedRound(ctx, req);
  } else {
    return base::Fail(n.error());
  }

  std::string base = req.base_branch;
  if (base.empty()) {
    // The fallback base is the branch checked out in repo_path; the worktree's own HEAD would give
    // the branch being left behind.
    VORN_ASSIGN_OR_RETURN(base, gitx::Run(ctx, req.repo_path, {"rev-parse", "--abbrev-ref", "HEAD"}));
  }
  std::string start = base;
  if (auto origin = gitx::Run(ctx, req.worktree_dir, {"remote", "get-url", "origin"}); origin && !origin->empty()) {
    // Once an origin exists its copy of the base is required: a failed fetch ends the call before
    // the checkout, so the worktree stays on its branch. Without an origin the local base is the
    // start.
    if (auto st = gitx::Run(ctx, req.worktree_dir, {"fetch", "-q", "origin", base}); !st) {
      return base::Fail(base::Wrap(st.error(), "fetch origin/{}", base));
    }
    start = "origin/" + base;
  }
  // -B creates the branch or, if the name is already there, moves it to start.
  if (auto st = gitx::Run(ctx, req.worktree_dir, {"checkout", "-q", "-B", next, start}); !st) {
    return base::Fail(base::Wrap(st.error(), "start {}", next));
  }
  return next;
}

// Renames the job's branch after the wanted name, keeping its round number. Each check that fails
// returns the current name, so the result is the branch to go on with in every case.
std::string Git::NameBranch(const base::Context& ctx, const Request& req, const std::string& wanted) const {
  auto current = workspace::BranchRound(req.job_id, req.branch);
  if (!current.ok || current.own != workspace::BranchFor(req.job_id)) return req.branch;
  std::string name = workspace::RoundBranch(wanted, current.round);
  // The new name must still be readable as a branch of this job, or NextBranch could not find its
  // round later.
  if (name == req.branch || !JobBranchRound(name, req).ok) return req.branch;
  std::string remote_ref = fmt::format("refs/remotes/{}/{}", req.PushRemote(), req.branch);
  // A tracking ref means the remote already has this branch; a local rename would leave the old
  // name behind there.
  if (gitx::Run(ctx, req.worktree_dir, {"rev-parse", "-q", "--verify", remote_ref})) return req.branch;
  if (!gitx::Run(ctx, req.worktree_dir, {"branch", "-m", req.branch, name})) return req.branch;
  return name;
}

// Puts HEAD on top of the pushed tip without changing the files. With A-B pushed and HEAD back at
// A, the soft reset moves the branch to B, and the commit records A's files as a new commit C,
// giving A-B-C, which a plain push accepts.
base::Status KeepPushedHistory(const base::Context& ctx, const std::string& remote, const Request& req) {
  std::string tracking = fmt::format("refs/remotes/{}/{}", remote, req.branch);
  // The explicit refspec writes the tracking ref, so the ancestor test and the reset below work on
  // the tip just fetched.
  if (!gitx::Run(ctx, req.worktree_dir, {"fetch", "-q", remote, "refs/heads/" + req.branch + ":" + tracking})) {
    return base::Ok();  // not on the remote yet, or unreachable: nothing to keep
  }
  if (gitx::Run(ctx, req.worktree_dir, {"merge-base", "--is-ancestor", tracking, "HEAD"})) return base::Ok();
  if (auto st = gitx::Run(ctx, req.worktree_dir, {"reset", "-q", "--soft", tracking}); !st) {
    return base::Fail(base::Wrap(st.error(), "keep the pushed history of {}", req.branch));
  }
  // The identity arguments are "-c" options of git itself and must stand before the subcommand.
  // --allow-empty lets the commit succeed when the files equal those of the pushed tip.
  gitx::Args commit = IdentityArgs(req);
  for (const char* a : {"commit", "-q", "--allow-empty", "-m", "Restore the files of an earlier turn"})
    commit.push_back(a);
  if (auto st = gitx::Run(ctx, req.worktree_dir, commit); !st) {
    return base::Fail(base::Wrap(st.error(), "keep the pushed history of {}", req.branch));
  }
  return base::Ok();
}

// Brings the tracking ref up to the remote's tip if HEAD contains that tip. True means the ref was
// moved, so a second push with a lease has a new value to compare; in all other cases trying again
// would change nothing.
bool LearnPushed(const base::Context& ctx, const Request& req) {
  const std::string remote = req.PushRemote();
  const std::string tracking = fmt::format("refs/remotes/{}/{}", remote, req.branch);
  // ls-remote asks the remote without touching local refs and prints the commit, a tab and the ref
  // name. Empty output means the branch is not there.
  auto listed = gitx::Run(ctx, req.worktree_dir, {"ls-remote", remote, "refs/heads/" + req.branch});
  if (!listed) return false;
  std::string_view tip = *listed;
  tip = tip.substr(0, tip.find_first_of(" \t\n"));
  if (tip.empty()) return false;
  auto known = gitx::Run(ctx, req.worktree_dir, {"rev-parse", "-q", "--verify", tracking});
  if (known && *known == tip) return false;
  // Only a tip HEAD builds on is the job's own; a commit this worktree lacks
  // (or does not even have) stays outside the lease.
  if (!gitx::Run(ctx, req.worktree_dir, {"merge-base", "--is-ancestor", std::string(tip), "HEAD"})) return false;
  return gitx::Run(ctx, req.worktree_dir, {"update-ref", tracking, std::string(tip)}).has_value();
}

base::Status PushBranch(const base::Context& ctx, const Request& req) {
  const std::string remote = req.PushRemote();
  const std::string refspec = "HEAD:refs/heads/" + req.branch;
  if (req.no_rewrite) {
    // A plain push takes only a fast-forward, so the pushed commits have to be below HEAD before
    // it runs.
    VORN_RETURN_IF_ERROR(KeepPushedHistory(ctx, remote, req));
    const gitx::Args push = {"push", "-u", remote, refspec};
    return PushFailure(push, gitx::Run(ctx, req.worktree_dir, push));
  }
  const gitx::Args push = {"push", "--force-with-lease", "-u", remote, refspec};
  auto pushed = gitx::Run(ctx, req.worktree_dir, push);
  // A refused lease may only mean the last push reached the remote without
  // this worktree hearing of it (the runner stopped during it).
  if (!pushed && IsStaleLease(pushed.error()) && LearnPushed(ctx, req)) pushed = gitx::Run(ctx, req.worktree_dir, push);
  return PushFailure(push, pushed);
}

}  // namespace vorn::publish
