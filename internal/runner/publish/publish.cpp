// Publishing a job's work: commit what the agent left (never the notes folder
// or the project's never-commit patterns), fold unpushed turn commits when the
// project publishes on request, measure the branch against its base, and push
// it with its draft request. Outcomes that are not failures are notes.
#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/gitx/conflicts.h"
#include "internal/gitx/embedded.h"
#include "internal/gitx/gitx.h"
#include "internal/runner/publish/base_status.h"
#include "internal/runner/publish/changes.h"
#include "internal/runner/publish/git.h"
#include "internal/runner/publish/remote.h"

namespace vorn::publish {
namespace {

gitx::Args Joined(gitx::Args head, const gitx::Args& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The message of a fold: the pull-request title and body.
gitx::Args RequestMessage(const Request& req) {
  Request titled = req;
  titled.commit_title.clear();
  titled.commit_body.clear();
  return CommitMessage(titled);
}

bool ExactlyZero(const base::Result<std::string>& count) { return count && *count == "0"; }

bool AtLeastTwo(const base::Result<std::string>& count) {
  if (!count || count->empty()) return false;
  try {
    return std::stoll(*count) >= 2;
  } catch (...) {
    return false;
  }
}

// Whether a branch that holds nothing beyond its base still has something
// to push: the remote holds the branch at a commit HEAD builds on. A merge
// that settled every conflict by taking the base's side (a deletion kept,
// say) leaves such a branch, and the pull request holds the old change and
// still conflicts until it is pushed. A branch moved back (a rewind) is not
// pushed for this.
bool EmptiedSincePushed(const base::Context& ctx, const Request& req) {
  if (!req.push) return false;
  const std::string& dir = req.worktree_dir;
  const std::string tracking = fmt::format("refs/remotes/{}/{}", req.PushRemote(), req.branch);
  auto pushed = gitx::Run(ctx, dir, {"rev-parse", "-q", "--verify", tracking});
  auto head = gitx::Run(ctx, dir, {"rev-parse", "-q", "--verify", "HEAD"});
  if (!pushed || !head || *pushed == *head) return false;
  if (!gitx::Run(ctx, dir, {"merge-base", "--is-ancestor", *pushed, *head})) return false;
  // A branch gone from the remote (its pull request merged and the branch
  // deleted) is not brought back.
  auto listed = gitx::Run(ctx, dir, {"ls-remote", req.PushRemote(), "refs/heads/" + req.branch});
  return listed && !listed->empty();
}

}  // namespace

base::Status UnstageNeverCommitted(const base::Context& ctx, const Request& req) {
  for (const std::string& pattern : req.never_commit) {
    if (auto st = gitx::Run(ctx, req.worktree_dir, {"reset", "-q", "--", ":(glob)" + pattern}); !st) {
      return base::Fail(base::Wrap(st.error(), "leave {} out of the commit", pattern));
    }
  }
  return base::Ok();
}

base::Result<Committed> CommitAll(const base::Context& ctx, const Request& req) {
  const std::string& dir = req.worktree_dir;
  Committed out;
  // Adding every file would settle the conflicts as they stand, markers and
  // all: finishing the work is the agent's. What it finished, the commit
  // below concludes.
  VORN_ASSIGN_OR_RETURN(out.unfinished, gitx::FindUnfinished(ctx, dir, req.PushRemote()));
  if (!out.unfinished.empty()) return out;
  const bool merging = gitx::Run(ctx, dir, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}).has_value();
  VORN_ASSIGN_OR_RETURN(gitx::Embedded embedded, gitx::FindEmbedded(ctx, dir));
  out.left_out = embedded.nested;
  out.modules_left_out = gitx::LeaveModulesOut(ctx, dir, embedded);
  VORN_RETURN_IF_ERROR(gitx::Run(ctx, dir, gitx::AddAllExcept(embedded)));
  if (!embedded.staged.empty()) VORN_RETURN_IF_ERROR(gitx::Run(ctx, dir, gitx::UnstageNested(embedded)));
  if (out.modules_left_out) VORN_RETURN_IF_ERROR(gitx::Run(ctx, dir, gitx::UnstageModules()));
  VORN_RETURN_IF_ERROR(gitx::Run(ctx, dir, {"reset", "-q", "--", ".vorn"}));
  VORN_RETURN_IF_ERROR(UnstageNeverCommitted(ctx, req));
  // A finished merge is committed even when it keeps this branch's files
  // as they were: left in progress, it would stop the next merge.
  if (!merging && gitx::Run(ctx, dir, {"diff", "--cached", "--quiet"})) {
    gitx::ForgetMergeLeft(ctx, dir);
    gitx::ForgetSettled(ctx, dir);
    return out;
  }
  VORN_RETURN_IF_ERROR(gitx::Run(ctx, dir, Joined(IdentityArgs(req), CommitMessage(req))));
  gitx::ForgetMergeLeft(ctx, dir);
  gitx::ForgetSettled(ctx, dir);
  out.committed = true;
  return out;
}

base::Result<std::string> UnpushedFrom(const base::Context& ctx, const std::string& base, const Request& req) {
  const std::string& dir = req.worktree_dir;
  const std::string tracking = fmt::format("refs/remotes/{}/{}", req.PushRemote(), req.branch);
  if (gitx::Run(ctx, dir, {"merge-base", "--is-ancestor", tracking, "HEAD"})) {
    return gitx::Run(ctx, dir, {"rev-parse", tracking});
  }
  // Pushed, but HEAD no longer builds on it (a rewind): nothing to fold.
  if (gitx::Run(ctx, dir, {"rev-parse", "-q", "--verify", tracking})) return std::string();
  return gitx::Run(ctx, dir, {"merge-base", base, "HEAD"});
}

base::Status Squash(const base::Context& ctx, const std::string& base, const Request& req) {
  const std::string& dir = req.worktree_dir;
  const std::string tracking = fmt::format("refs/remotes/{}/{}", req.PushRemote(), req.branch);
  const bool pushed = gitx::Run(ctx, dir, {"rev-parse", "-q", "--verify", tracking}).has_value();
  const gitx::Args message = pushed ? CommitMessage(req) : RequestMessage(req);

  VORN_ASSIGN_OR_RETURN(std::string point, UnpushedFrom(ctx, base, req));
  if (point.empty()) return base::Ok();
  const std::string range = point + "..HEAD";
  if (!AtLeastTwo(gitx::Run(ctx, dir, {"rev-list", "--count", range}))) return base::Ok();
  if (!ExactlyZero(gitx::Run(ctx, dir, {"rev-list", "--count", "--merges", range}))) return base::Ok();

  if (auto st = gitx::Run(ctx, dir, {"reset", "-q", "--soft", point}); !st) {
    return base::Fail(base::Wrap(st.error(), "fold the turns into one commit"));
  }
  if (auto st = gitx::Run(ctx, dir, Joined(IdentityArgs(req), message)); !st) {
    return base::Fail(base::Wrap(st.error(), "fold the turns into one commit"));
  }
  return base::Ok();
}

std::string CompareRef(const base::Context& ctx, const std::string& worktree, const std::string& base) {
  if (OriginURL(ctx, worktree).empty()) return base;
  (void)gitx::Run(ctx, worktree, {"fetch", "-q", "origin", base});
  if (gitx::Run(ctx, worktree, {"rev-parse", "--verify", "-q", "refs/remotes/origin/" + base})) return "origin/" + base;
  return base;
}

void Git::OpenRequest(const base::Context& ctx, const std::string& base, const std::string& origin, const Request& req,
                      Result& result) const {
  auto host = ParseRemote(origin);
  if (!host) {
    result.note = "pushed " + req.branch + "; open a pull request for it on your git host";
    return;
  }
  result.url = NewRequestURL(host->kind, host->domain, host->slug, base, req.branch);
  std::shared_ptr<const Forge> forge = forges ? forges(*host) : DefaultForges(*host);
  if (!forge) {
    result.note = fmt::format("pushed {}; open the {} on {}", req.branch, host->RequestNoun(), host->Name());
    return;
  }
  base::Result<OpenedRequest> opened = base::Fail(base::Error(""));
  if (auto usable = forge->Usable(); !usable) {
    opened = base::Fail(usable.error());
  } else {
    opened = forge->OpenRequest(ctx, TargetOf(ctx, *host, req, req.worktree_dir), base, req.title, req.body);
  }
  if (!opened) {
    result.note = "pushed " + req.branch + ", but no " + host->RequestNoun() +
                  " was opened: " + forge->Explain(opened.error().Message());
    return;
  }
  result.url = opened->url;
  result.opened = true;
  result.draft = opened->draft;
  result.created = opened->created;
}

base::Status Git::PublishInto(const base::Context& ctx, const Request& req, Result& result) const {
  VORN_RETURN_IF_ERROR(GuardBranch(req));
  std::string base = req.base_branch;
  if (base.empty()) {
    VORN_ASSIGN_OR_RETURN(base, gitx::Run(ctx, req.repo_path, {"rev-parse", "--abbrev-ref", "HEAD"}));
  }
  result.base = base;
  VORN_ASSIGN_OR_RETURN(Committed committed, CommitAll(ctx, req));
  // Nothing is committed or pushed: a publish that did not happen.
  if (!committed.unfinished.empty()) return base::Fail(base::Error(gitx::UnfinishedText(committed.unfinished)));
  result.committed = committed.committed;
  result.left_out = std::move(committed.left_out);
  result.modules_left_out = committed.modules_left_out;
  // What the remote holds decides which commits are still unpushed.
  if (req.push) (void)LearnPushed(ctx, req);
  if (req.push && req.squash_turns) VORN_RETURN_IF_ERROR(Squash(ctx, base, req));

  const std::string compare = CompareRef(ctx, req.worktree_dir, base);
  VORN_ASSIGN_OR_RETURN(std::string stat,
                        gitx::Run(ctx, req.worktree_dir, {"diff", "--shortstat", compare + "...HEAD"}));
  result.diff = ParseShortStat(stat);
  // Also on a branch without changes: this moves the turn marker.
  result.turn = TurnChanges(ctx, req.worktree_dir, compare);
  const bool emptied = result.diff.files == 0 && EmptiedSincePushed(ctx, req);
  if (result.diff.files == 0 && !emptied) {
    result.note = "no changes to publish";
    return base::Ok();
  }
  if (!emptied) {
    if (auto commits = BranchCommits(ctx, req.worktree_dir, compare)) result.commits = *std::move(commits);
    if (auto changes = ChangesIn(ctx, req.worktree_dir, compare + "...HEAD", kBranchPatchBudget)) {
      result.changes = *std::move(changes);
    }
  }

  if (!req.push) {
    result.note = req.squash_turns ? "publishing is off until you press Open PR (this project publishes on request); "
                                     "changes are committed on " +
                                         req.branch
                                   : "publishing is off for this repo; changes are committed on " + req.branch;
    return base::Ok();
  }
  const std::string origin = OriginURL(ctx, req.worktree_dir);
  if (origin.empty()) {
    result.note = "repo has no origin remote; changes are committed locally on " + req.branch;
    return base::Ok();
  }
  if (!req.remote.empty() && req.remote != "origin") {
    auto url = gitx::Run(ctx, req.worktree_dir, {"remote", "get-url", req.remote});
    if (!url) {
      return base::Failf(
          "the project's pipeline pushes to the remote {}, which this checkout does not have (git remote add {} "
          "<your fork's URL>)",
          base::GoQuote(req.remote), req.remote);
    }
  }
  VORN_ASSIGN_OR_RETURN(Settled settled, SettleBaseAhead(ctx, base, req));
  if (!settled.held.empty()) {
    result.note = settled.held;
    return base::Ok();
  }
  if (auto st = PushBranch(ctx, req); !st) return base::Fail(base::Wrap(st.error(), "push {}", req.branch));
  result.pushed = true;
  if (emptied) {
    // A request of a branch without changes cannot be opened; the open one
    // is read by the caller.
    result.note = fmt::format(
        "pushed {}, which now holds nothing beyond {}: its pull request changes nothing, so close it, or give this "
        "job more work",
        req.branch, base);
    return base::Ok();
  }
  OpenRequest(ctx, base, origin, req, result);
  if (settled.included > 0 && result.note.empty()) {
    result.note = fmt::format("the pull request includes {} commit(s) from your local {} that are not on origin/{}",
                              settled.included, base, base);
  }
  return base::Ok();
}

base::Result<Result> Git::Publish(const base::Context& ctx, const Request& req) const {
  Result result;
  VORN_RETURN_IF_ERROR(PublishInto(ctx, req, result));
  return result;
}

}  // namespace vorn::publish
