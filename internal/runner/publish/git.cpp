/*
 * Connects a job's request to the forge behind its origin remote and carries out reads and changes
 * of its pull request. ForgeFor picks the forge and builds the target, which the status, log and
 * state-changing methods then hand to that forge; ready, draft and close share ChangeRequest.
 * PushedHead and the checkout helpers use git alone. When a request reads as merged, PRStatus also
 * moves the owner's checkout, and a refusal there becomes a note, not a failure.
 */
#include "internal/runner/publish/git.h"

#include "internal/gitx/gitx.h"
#include "internal/runner/publish/remote.h"
#include "internal/runner/workspace/branches.h"

namespace vorn::publish {
namespace {

// On GitHub the newest status per commit and context counts, so a fixed name lets a later report
// supersede an earlier one.
constexpr std::string_view kStatusContext = "vorn/checks";

std::string OriginOf(const base::Context& ctx, const std::string& dir) {
  auto out = gitx::Run(ctx, dir, {"remote", "get-url", "origin"});
  return out ? *out : "";
}

}  // namespace

std::string HeadOwner(const base::Context& ctx, const Request& req) {
  auto url = gitx::Run(ctx, req.worktree_dir, {"remote", "get-url", req.PushRemote()});
  if (!url) return "";
  auto host = ParseRemote(*url);
  if (!host) return "";
  // A slug "owner/repo" gives "owner"; without a slash, find returns npos and the whole slug comes
  // back.
  return host->slug.substr(0, host->slug.find('/'));
}

Target TargetOf(const base::Context& ctx, const Host& host, const Request& req, const std::string& dir) {
  Target t;
  t.dir = dir;
  t.host = host;
  t.branch = req.branch;
  t.repo = req.pr_repo;
  if (!req.pr_repo.empty()) t.head_owner = HeadOwner(ctx, req);
  return t;
}

base::Result<std::pair<std::shared_ptr<const Forge>, Target>> Git::ForgeFor(const base::Context& ctx,
                                                                            const std::string& dir,
                                                                            const std::string& action,
                                                                            const Request& req) const {
  // Origin is read in the project checkout whatever dir is, since dir only goes into the target.
  // An unreadable origin becomes a default Host, so the lookup still decides and a null forge
  // yields UnsupportedHost, not a git error.
  Host host = ParseRemote(OriginOf(ctx, req.repo_path)).value_or(Host{});
  std::shared_ptr<const Forge> forge = forges ? forges(host) : DefaultForges(host);
  if (!forge) return base::Fail(UnsupportedHost(host, action));
  VORN_RETURN_IF_ERROR(forge->Usable());
  return std::make_pair(forge, TargetOf(ctx, host, req, dir));
}

base::Result<PRStatus> Git::PRStatus(const base::Context& ctx, const Request& req) const {
  VORN_RETURN_IF_ERROR(GuardBranch(req));
  VORN_ASSIGN_OR_RETURN(auto ft, ForgeFor(ctx, req.repo_path, "reading the pull request's status", req));
  auto& [forge, target] = ft;
  auto status = forge->Status(ctx, target);
  // Only a missing request is ErrNoPullRequest: a signed-out, rate-limited
  // or unreachable gh must not send the owner off to open a request that
  // exists.
  if (!status) {
    // Both errors return as they came; the others get their message reworded by the forge's
    // Explain.
    if (base::Is(status.error(), ErrBadPRView()) || base::Is(status.error(), ErrNoPullRequest())) return status;
    return base::Fail(status.error().Restated(forge->Explain(status.error().Message())));
  }
  if (status->state == "MERGED") {
    // The base is the one the host reports for the request, not one taken from req.
    auto [updated, note] = FastForwardCheckout(ctx, req.repo_path, status->base);
    status->local_updated = updated;
    status->note = std::move(note);
  }
  return status;
}

base::Result<std::string> Git::FailedLogs(const base::Context& ctx, const Request& req,
                                          const std::vector<FailedCheck>& failed) const {
  VORN_ASSIGN_OR_RETURN(auto ft, ForgeFor(ctx, req.repo_path, "reading failed checks", req));
  return ft.first->FailedLogs(ctx, ft.second, failed);
}

base::Status Git::ChangeRequest(const base::Context& ctx, const std::string& action,
                                const std::function<base::Status(const Forge&, const Target&)>& op,
                                const Request& req) const {
  // The guard comes first, so no forge is looked up for a refused branch. op runs before this
  // method returns, which lets the callers' lambdas capture ctx by reference.
  VORN_RETURN_IF_ERROR(GuardBranch(req));
  VORN_ASSIGN_OR_RETURN(auto ft, ForgeFor(ctx, req.worktree_dir, action, req));
  return Explained(*ft.first, op(*ft.first, ft.second));
}

base::Status Git::MarkReady(const base::Context& ctx, const Request& req) const {
  return ChangeRequest(
      ctx, "marking a pull request ready", [&](const Forge& f, const Target& t) { return f.SetDraft(ctx, t, false); },
      req);
}

base::Status Git::MarkDraft(const base::Context& ctx, const Request& req) const {
  return ChangeRequest(
      ctx, "converting a pull request to a draft",
      [&](const Forge& f, const Target& t) { return f.SetDraft(ctx, t, true); }, req);
}

base::Status Git::ClosePR(const base::Context& ctx, const Request& req) const {
  return ChangeRequest(
      ctx, "closing a pull request", [&](const Forge& f, const Target& t) { return f.Close(ctx, t); }, req);
}

base::Status Git::PostStatus(const base::Context& ctx, const Request& req, const std::string& commit,
                             const std::string& state, const std::string& description) const {
  VORN_ASSIGN_OR_RETURN(auto ft, ForgeFor(ctx, req.worktree_dir, "reporting checks run on the machine", req));
  return Explained(*ft.first,
                   ft.first->PostStatus(ctx, ft.second, commit, state, std::string(kStatusContext), description));
}

base::Result<std::string> Git::PushedHead(const base::Context& ctx, const Request& req) const {
  VORN_RETURN_IF_ERROR(GuardBranch(req));
  VORN_ASSIGN_OR_RETURN(std::string head, gitx::Run(ctx, req.worktree_dir, {"rev-parse", "HEAD"}));
  // ls-remote asks the remote itself, so a stale tracking ref cannot mislead the answer. Its line
  // is the commit, a tab and the ref name. No output means the branch is absent and yields "", as
  // a differing commit does; a failed command is returned as an error.
  VORN_ASSIGN_OR_RETURN(std::string remote,
                        gitx::Run(ctx, req.worktree_dir, {"ls-remote", req.PushRemote(), "refs/heads/" + req.branch}));
  std::string_view first = remote;
  first = first.substr(0, first.find_first_of(" \t\n"));
  if (!first.empty() && first == head) return head;
  return std::string();
}

std::string CheckoutBlocker(const base::Context& ctx, const std::string& dir, const std::string& base) {
  auto branch = gitx::Run(ctx, dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!branch) return branch.error().Message();
  // A detached HEAD reads as the word HEAD, which differs from the base's name and so blocks too.
  if (*branch != base) return "it has " + *branch + " checked out";
  // Without optional locks, status does not lock the index to write back a refreshed copy, so it
  // stays out of the way of git commands the owner runs here.
  auto status = gitx::Run(ctx, dir, {"--no-optional-locks", "status", "--porcelain", "--untracked-files=no"});
  if (!status) return status.error().Message();
  if (!status->empty()) return "it has uncommitted changes";
  return "";
}

std::pair<bool, std::string> FastForwardCheckout(const base::Context& ctx, const std::string& dir,
                                                 const std::string& base) {
  if (std::string reason = CheckoutBlocker(ctx, dir, base); !reason.empty()) {
    return {false, "your local " + base + " was not updated (" + reason + "); run git pull there"};
  }
  if (!gitx::Run(ctx, dir, {"fetch", "-q", "origin", base})) {
    return {false, "could not fetch origin/" + base + "; run git pull"};
  }
  // --ff-only creates no merge commit, and it also succeeds when there is nothing to move, so true
  // can mean the checkout was already up to date.
  if (!gitx::Run(ctx, dir, {"merge", "--ff-only", "origin/" + base})) {
    return {false, "your local " + base + " has diverged from origin; run git pull"};
  }
  return {true, ""};
}

}  // namespace vorn::publish
