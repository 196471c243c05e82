// Preparing a job's folder: found, restored, or added on the job's newest
// branch.
#include <algorithm>
#include <filesystem>
#include <sstream>

#include "internal/base/files.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/runner/workspace/branches.h"
#include "internal/runner/workspace/folders.h"
#include "internal/runner/workspace/git.h"
#include "internal/runner/workspace/notes.h"
#include "internal/runner/workspace/worktrees.h"

namespace vorn::workspace {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> NonEmptyLines(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string line; std::getline(in, line);) {
    auto t = base::TrimSpace(line);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// The job's branches in the checkout: its id branch, its named branches and
// their rounds (with some unrelated names that LatestBranch sorts out).
std::vector<std::string> LocalCandidates(const std::string& repo, const std::string& job_id) {
  const std::string tag = BranchTag(job_id);
  auto out = Git(repo, {"for-each-ref", "--format=%(refname:short)", "refs/heads/agent/" + job_id + "*",
                        "refs/heads/agent/*-" + tag + "*"});
  return out ? NonEmptyLines(*out) : std::vector<std::string>{};
}

// The same names on origin, when the checkout has one.
std::vector<std::string> RemoteCandidates(const std::string& repo, const std::string& job_id) {
  if (!Git(repo, {"remote", "get-url", "origin"})) return {};
  const std::string tag = BranchTag(job_id);
  auto out = Git(repo, {"ls-remote", "--heads", "origin", "agent/" + job_id + "*", "agent/*-" + tag + "*"});
  if (!out) return {};
  std::vector<std::string> names;
  for (const auto& line : NonEmptyLines(*out)) {
    std::istringstream fields(line);
    std::string sha, ref, extra;
    if (!(fields >> sha >> ref) || (fields >> extra)) continue;
    if (ref.starts_with("refs/heads/")) ref.erase(0, 11);
    names.push_back(ref);
  }
  return names;
}

}  // namespace

base::Result<std::string> GitWorktrees::Prepare(const std::string& repo, const std::string& job_id) const {
  return PrepareWith(repo, job_id, true);
}

base::Result<std::string> GitWorktrees::PrepareNew(const std::string& repo, const std::string& job_id) const {
  return PrepareWith(repo, job_id, false);
}

base::Result<std::string> GitWorktrees::PrepareWith(const std::string& repo, const std::string& job_id,
                                                    bool remote_lookup) const {
  if (!ValidJobID(job_id)) return base::Failf("refusing unexpected job id {}", base::GoQuote(job_id));
  auto found = [&]() -> base::Result<std::string> {
    auto record = Record(job_id);
    if (!record) return base::Fail(record.error());
    if (!record->continued_to.empty()) {
      return base::Failf("this task continued in chat {}; open that chat or explicitly start a separate worktree",
                         record->continued_to);
    }
    if (record->removed) return Restore(base::Background(), repo, job_id);

    // Marked before a folder is made or used, so no agent ever writes in an
    // unmarked root, a root made before roots were marked included.
    if (auto st = MarkRoot(); !st) return base::Fail(st.error());
    const std::string folder = FolderOf(job_id);
    if (base::Exists(fs::path(folder) / ".git")) {
      if (auto st = CheckWorktree(base::Background(), repo, folder); !st) return base::Fail(st.error());
      return folder;
    }
    if (!Git(repo, {"rev-parse", "--verify", "HEAD"})) {
      return base::Failf("{} must be a git repository with at least one commit", repo);
    }
    if (auto st = AddWorktree(repo, job_id, folder, remote_lookup); !st) {
      return base::Fail(base::Wrap(st.error(), "create worktree"));
    }
    return folder;
  }();
  if (found) {
    // A job runs without its dependencies linked; the agent can install them.
    (void)LinkDependencies(repo, *found);
  }
  return found;
}

base::Status GitWorktrees::AddWorktree(const std::string& repo, const std::string& job_id, const std::string& folder,
                                       bool remote_lookup) const {
  std::vector<std::string> local = LocalCandidates(repo, job_id);
  std::vector<std::string> candidates = local;
  if (remote_lookup) {
    auto remote = RemoteCandidates(repo, job_id);
    candidates.insert(candidates.end(), remote.begin(), remote.end());
  }
  const std::string branch = LatestBranch(job_id, candidates);

  if (auto st = ForgetMissingWorktree(base::Background(), repo, folder); !st) return st;
  base::Result<std::string> added;
  if (branch.empty()) {
    added = Git(repo, {"worktree", "add", "-b", BranchFor(job_id), folder, "HEAD"});
  } else if (std::find(local.begin(), local.end(), branch) != local.end()) {
    added = Git(repo, {"worktree", "add", folder, branch});
  } else {
    auto fetched = Git(repo, {"fetch", "-q", "origin", branch + ":refs/remotes/origin/" + branch});
    if (!fetched) return base::Fail(fetched.error());
    added = Git(repo, {"worktree", "add", "-b", branch, folder, "origin/" + branch});
  }
  if (!added) return base::Fail(added.error());
  return base::Ok();
}

}  // namespace vorn::workspace
