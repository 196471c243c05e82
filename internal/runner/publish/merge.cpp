// Merging: a job's request on the host or, without origin, its branch into
// the owner's checkout; and origin's base into the job branch so the agent
// can resolve conflicts in its worktree.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/gitx/conflicts.h"
#include "internal/gitx/gitx.h"
#include "internal/runner/publish/base_status.h"
#include "internal/runner/publish/git.h"
#include "internal/runner/publish/remote.h"

namespace vorn::publish {
namespace {

base::Result<std::string> BaseOf(const base::Context& ctx, const Request& req) {
  if (!req.base_branch.empty()) return req.base_branch;
  return gitx::Run(ctx, req.repo_path, {"rev-parse", "--abbrev-ref", "HEAD"});
}

}  // namespace

bool IsConflict(const base::Error& err) {
  std::string text = err.Message();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view sign :
       {"merge conflict", "cannot be cleanly created", "conflict (content)", "automatic merge failed"}) {
    if (text.find(sign) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> ConflictedFiles(std::string_view text) {
  std::vector<std::string> files;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = base::TrimSpace(text.substr(0, nl));
    if (!line.empty()) files.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return files;
}

base::Result<MergeResult> Git::Merge(const base::Context& ctx, const Request& req) const {
  VORN_RETURN_IF_ERROR(GuardBranch(req));
  VORN_ASSIGN_OR_RETURN(std::string base, BaseOf(ctx, req));
  // An unfinished merge stays uncommitted: what is merged is what was pushed.
  VORN_RETURN_IF_ERROR(CommitAll(ctx, req));
  if (OriginURL(ctx, req.repo_path).empty()) return MergeLocal(ctx, base, req);
  return MergePR(ctx, base, req);
}

base::Result<MergeResult> Git::MergePR(const base::Context& ctx, const std::string& base, const Request& req) const {
  VORN_ASSIGN_OR_RETURN(auto ft, ForgeFor(ctx, req.worktree_dir, "merging from the console", req));
  const auto& [forge, target] = ft;
  auto status = forge->Status(ctx, target);
  if (!status) {
    if (base::Is(status.error(), ErrNoPullRequest())) return base::Fail(ErrMergeNeedsPR());
    return base::Fail(Explained(*forge, base::Fail(status.error())).error());
  }
  MergeResult result{.method = "pr", .url = status->url, .base = base};
  if (status->state != "MERGED") {
    if (status->draft) VORN_RETURN_IF_ERROR(Explained(*forge, forge->SetDraft(ctx, target, false)));
    VORN_RETURN_IF_ERROR(Explained(*forge, forge->Merge(ctx, target, req.merge_style)));
  }
  // The merge is done whatever happens to the owner's checkout.
  std::tie(result.local_updated, result.note) = FastForwardCheckout(ctx, req.repo_path, base);
  return result;
}

base::Result<MergeResult> MergeLocal(const base::Context& ctx, const std::string& base, const Request& req) {
  if (std::string reason = CheckoutBlocker(ctx, req.repo_path, base); !reason.empty()) {
    return base::Failf("cannot merge into {}: {}", base, reason);
  }
  if (auto st = gitx::Run(ctx, req.repo_path, {"merge", "--no-edit", req.branch}); !st) {
    (void)gitx::Run(ctx, req.repo_path, {"merge", "--abort"});
    return base::Fail(base::Wrap(st.error(), "merge {} into {}", req.branch, base));
  }
  return MergeResult{.method = "local", .base = base, .local_updated = true};
}

base::Result<std::vector<std::string>> Git::MergeBase(const base::Context& ctx, const Request& req,
                                                      const std::string& base) const {
  VORN_RETURN_IF_ERROR(GuardBranch(req));
  VORN_ASSIGN_OR_RETURN(Committed committed, CommitAll(ctx, req));
  // The merge an earlier round left is still the agent's to finish; no
  // merge starts in the middle of another operation.
  if (committed.unfinished.operation == "merge") return std::move(committed.unfinished.files);
  if (!committed.unfinished.empty()) return base::Fail(base::Error(gitx::UnfinishedText(committed.unfinished)));
  const std::string& dir = req.worktree_dir;
  VORN_RETURN_IF_ERROR(gitx::Run(ctx, dir, {"fetch", "-q", "origin", base}));
  gitx::Args merge = IdentityArgs(req);
  for (const char* a : {"merge", "--no-edit"}) merge.push_back(a);
  merge.push_back("origin/" + base);
  auto merged = gitx::Run(ctx, dir, merge);
  if (merged) return std::vector<std::string>{};
  auto unmerged = gitx::Run(ctx, dir, {"diff", "--name-only", "--diff-filter=U"});
  std::vector<std::string> files = ConflictedFiles(unmerged ? *unmerged : "");
  if (!files.empty()) {
    // Without the record, the index alone says when a conflict is resolved.
    (void)gitx::RecordMergeLeft(ctx, dir);
    return files;
  }
  (void)gitx::Run(ctx, dir, {"merge", "--abort"});
  return base::Failf("merging {} failed: {}", base, merged.error().Message());
}

}  // namespace vorn::publish
