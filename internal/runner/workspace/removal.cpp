// Removing a reviewed job folder (its notes and record kept for a restore)
// and restoring it.
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/gitx/gitx.h"
#include "internal/gitx/worktree.h"
#include "internal/runner/workspace/branches.h"
#include "internal/runner/workspace/folders.h"
#include "internal/runner/workspace/git.h"
#include "internal/runner/workspace/notes.h"
#include "internal/runner/workspace/worktrees.h"

namespace vorn::workspace {
namespace {

namespace fs = std::filesystem;

base::Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Fail(base::ErrnoError(errno, "rename", from + " " + to));
  }
  return base::Ok();
}

// The refusal of a blocked removal: the blockers joined by "; ", and last
// the inspection's own error when there is one, so that "Inspection failed"
// is followed by what failed (a detached HEAD, a foreign branch, ...).
base::Error Blocked(const std::vector<std::string>& blockers, const protocol::WorktreeInfo& info) {
  std::string text = fmt::format("{}", fmt::join(blockers, "; "));
  if (!info.error.empty()) text += "; inspection error: " + info.error;
  return base::Error(std::move(text));
}

// Moves the notes folder aside into retained. Sets moved when it did.
base::Status RetainNotes(const std::string& notes, const std::string& retained, bool& moved) {
  auto st = Lstat(notes);
  if (!st) return base::IsNotExist(st.error()) ? base::Ok() : base::Fail(st.error());
  if (!IsRealDir(*st)) return base::Failf("notes must be a real directory before cleanup");
  auto existing = Lstat(retained);
  if (existing || !base::IsNotExist(existing.error())) {
    return base::Failf("retained notes already exist; restore or review them locally first");
  }
  if (auto renamed = Rename(notes, retained); !renamed) return renamed;
  moved = true;
  return base::Ok();
}

// Puts retained notes back into a restored folder.
base::Status ReturnNotes(const std::string& retained, const std::string& notes) {
  auto st = Lstat(retained);
  if (!st) return base::IsNotExist(st.error()) ? base::Ok() : base::Fail(st.error());
  if (!IsRealDir(*st)) return base::Failf("retained notes are not a real directory");
  auto existing = Lstat(notes);
  if (existing || !base::IsNotExist(existing.error())) {
    return base::Failf("notes already exist in the folder; review retained notes locally before restoring");
  }
  return Rename(retained, notes);
}

}  // namespace

base::Status GitWorktrees::RemoveReviewed(const base::Context& ctx, const std::string& repo, const std::string& job_id,
                                          const std::string& revision) const {
  return RemoveWith(ctx, repo, job_id, revision, CleanupBlockers);
}

base::Status GitWorktrees::RemoveReviewedDiscarding(const base::Context& ctx, const std::string& repo,
                                                    const std::string& job_id, const std::string& revision,
                                                    bool discard_ignored) const {
  return RemoveWith(ctx, repo, job_id, revision, [discard_ignored](const protocol::WorktreeInfo& info) {
    return RemovalBlockers(discard_ignored, info);
  });
}

base::Status GitWorktrees::RemoveMerged(const base::Context& ctx, const std::string& repo, const std::string& job_id,
                                        const std::string& revision) const {
  return RemoveWith(ctx, repo, job_id, revision, MergedBlockers);
}

base::Status GitWorktrees::Remove(const std::string& repo, const std::string& job_id) const {
  return RemoveReviewed(base::Background(), repo, job_id, "");
}

base::Status GitWorktrees::RemoveWith(
    const base::Context& ctx, const std::string& repo, const std::string& job_id, const std::string& revision,
    const std::function<std::vector<std::string>(const protocol::WorktreeInfo&)>& blockers_of) const {
  // Every refusal below rests on this inspection: a detached HEAD, a foreign
  // branch or anything git cannot vouch for is an inspection error and
  // blocks, so no commit that only this folder holds can be lost.
  protocol::WorktreeInfo info = Inspect(ctx, repo, job_id);
  if (!info.present && info.error.empty()) return base::Ok();
  if (!revision.empty() && revision != info.revision) {
    return base::Failf("folder changed since review; refresh and review it again");
  }
  if (auto blockers = blockers_of(info); !blockers.empty()) return base::Fail(Blocked(blockers, info));

  const std::string folder = FolderOf(job_id);
  if (auto st = CheckUnused(ctx, folder); !st) return st;

  auto record = Record(job_id);
  if (!record) return base::Fail(record.error());
  record->repo_path = repo;
  record->branch = info.branch;
  record->head = info.head;
  record->removed = true;
  if (auto st = SaveRecord(job_id, *record); !st) return st;

  const std::string notes = (fs::path(folder) / kNotesDir).string();
  const std::string retained = (fs::path(StateDir()) / (job_id + std::string(kNotesSuffix))).string();
  bool moved = false;
  if (auto st = RetainNotes(notes, retained, moved); !st) return st;

  auto removed = gitx::Run(ctx, repo, {"worktree", "remove", folder});
  if (removed) return SaveRecord(job_id, *record);
  if (!moved) return base::Fail(removed.error());
  if (auto back = Rename(retained, notes); !back) {
    return base::Fail(base::Wrap(back.error(), "cleanup failed; notes retained at {}", retained));
  }
  return base::Fail(removed.error());
}

base::Result<std::string> GitWorktrees::Restore(const base::Context& ctx, const std::string& repo,
                                                const std::string& job_id) const {
  auto record = Record(job_id);
  if (!record) return base::Fail(record.error());
  if (record->head.empty() || !IsJobBranch(job_id, record->branch)) {
    return base::Failf("no verified recovery record for this folder");
  }
  const std::string folder = FolderOf(job_id);
  auto st = Lstat(folder);
  const bool missing = !st && base::IsNotExist(st.error());
  if (!st && !missing) return base::Fail(st.error());
  if (!missing) {
    if (auto checked = CheckWorktree(ctx, repo, folder); !checked) return base::Fail(checked.error());
    if (!record->removed) return folder;
    auto branch = gitx::Run(ctx, folder, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (!branch || *branch != record->branch) return base::Failf("existing folder is on a different branch");
  } else if (!record->removed) {
    return base::Failf("no completed removal or recovery intent for this folder");
  }

  auto tip = gitx::Run(ctx, repo, {"rev-parse", "--verify", "refs/heads/" + record->branch});
  if (!tip || *tip != record->head) return base::Failf("retained branch is missing or changed; recover it locally");

  if (missing) {
    if (auto forgot = ForgetMissingWorktree(ctx, repo, folder); !forgot) return base::Fail(forgot.error());
    if (auto added = gitx::Run(ctx, repo, {"worktree", "add", folder, record->branch}); !added) {
      return base::Fail(added.error());
    }
  }
  const std::string retained = (fs::path(StateDir()) / (job_id + std::string(kNotesSuffix))).string();
  if (auto back = ReturnNotes(retained, (fs::path(folder) / kNotesDir).string()); !back) {
    return base::Fail(back.error());
  }
  record->removed = false;
  if (auto saved = SaveRecord(job_id, *record); !saved) return base::Fail(saved.error());
  return folder;
}

base::Status GitWorktrees::CheckLink(const base::Context& ctx, const std::string& repo,
                                     const std::string& folder) const {
  return gitx::CheckWorktreeLink(ctx, repo, folder);
}

base::Status GitWorktrees::CheckUnused(const base::Context& ctx, const std::string& folder) const {
  if (process_check) return process_check(ctx, folder);
  return workspace::CheckUnused(ctx, folder);
}

}  // namespace vorn::workspace
