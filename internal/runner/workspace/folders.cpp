#include "internal/runner/workspace/folders.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "internal/base/strings.h"
#include "internal/gitx/gitx.h"
#include "internal/gitx/worktree.h"

namespace vorn::workspace {
namespace {

namespace fs = std::filesystem;

// Whether repo's worktree list registers exactly path.
base::Result<bool> Registered(const base::Context& ctx, const std::string& repo, const std::string& path) {
  auto list = gitx::RunRaw(ctx, repo, {"worktree", "list", "--porcelain", "-z"});
  if (!list) return base::Fail(list.error());
  const std::string want = "worktree " + path;
  for (auto entry : base::SplitNul(*list)) {
    if (entry == want) return true;
  }
  return false;
}

base::Result<std::string> CommonDir(const base::Context& ctx, const std::string& dir) {
  auto out = gitx::Run(ctx, dir, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!out) return base::Fail(out.error());
  return RealPath(*out);
}

}  // namespace

base::Result<struct stat> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError(errno, "lstat", path));
  return st;
}

base::Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return base::Fail(base::ErrnoError(errno, "realpath", path));
  return std::string(buf);
}

base::Status CheckWorktree(const base::Context& ctx, const std::string& repo, const std::string& folder) {
  auto st = Lstat(folder);
  if (!st) return base::Fail(st.error());
  if (!IsRealDir(*st)) return base::Failf("managed folder must be a real directory");
  // Before any git runs in the folder: its ".git" decides whose config that
  // git reads.
  VORN_RETURN_IF_ERROR(gitx::CheckWorktreeLink(ctx, repo, folder));

  auto repo_common = CommonDir(ctx, repo);
  if (!repo_common) return base::Fail(repo_common.error());
  auto folder_common = CommonDir(ctx, folder);
  if (!folder_common) return base::Fail(folder_common.error());
  if (*repo_common != *folder_common) return base::Failf("folder belongs to a different repository");

  auto resolved = RealPath(folder);
  if (!resolved) return base::Fail(resolved.error());
  auto top = gitx::Run(ctx, folder, {"rev-parse", "--show-toplevel"});
  if (!top) return base::Fail(top.error());
  if (*top != *resolved) return base::Failf("folder is not a worktree root");

  auto registered = Registered(ctx, repo, *resolved);
  if (!registered) return base::Fail(registered.error());
  if (!*registered) return base::Failf("folder is not a registered worktree");
  return base::Ok();
}

base::Status ForgetMissingWorktree(const base::Context& ctx, const std::string& repo, const std::string& folder) {
  if (auto st = Lstat(folder); st || !base::IsNotExist(st.error())) return base::Ok();
  // The folder is gone, so resolve its parent instead: git records the real
  // path of the folder it added.
  fs::path p(folder);
  auto parent = RealPath(p.parent_path().string());
  if (!parent) return base::Ok();  // no parent, no registration under it
  const std::string path = (fs::path(*parent) / p.filename()).string();
  auto registered = Registered(ctx, repo, path);
  if (!registered) return base::Fail(registered.error());
  if (!*registered) return base::Ok();
  auto out = gitx::Run(ctx, repo, {"worktree", "remove", path});
  if (!out) return base::Fail(out.error());
  return base::Ok();
}

}  // namespace vorn::workspace
