// The job-worktree store: every job runs in a git worktree of its own, the
// folder named by the job id directly under the worktree root, on a branch
// that belongs to the job (branches.h). The store keeps no state in memory:
// everything it knows lives in git (the worktree list and branches of the
// project checkout) and in the state folder of the root (records.h), so a
// new store over the same root finds everything again.
//
// The store takes no locks. Callers serialise the work on one job (a run
// holds the job's lock file; so do the folder actions); different jobs touch
// different folders and may be worked on at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/machine_page.h"
#include "internal/runner/workspace/interfaces.h"
#include "internal/runner/workspace/records.h"

namespace vorn::workspace {

// "no worktree on this machine": Adopt's answer when the source job has no
// folder here; the engine then gives the new job a folder of its own.
const base::Error& ErrNoWorktree();

// The built-in open-folder check: fails with "process <pid> is using this
// folder; close it before continuing" when a process of this user other than
// the runner itself has its working folder in folder (asked of lsof within
// 10 s), and with "could not inspect open folders; ensure lsof is installed
// and try again" when lsof cannot tell.
base::Status CheckUnused(const base::Context& ctx, const std::string& folder);

// Whether dir, a path with its links resolved, is a job's folder that a
// runner made, whichever home or root that runner had: named by a job id
// and either directly under a root that holds the state folder (left there
// before any job's folder is made or reused: MarkRoot) or a linked worktree
// whose git folder names it back. An agent reaches neither its folder's
// name nor the root around it; what it writes inside, a forged or removed
// ".git" file included, can make more folders count, never its own less.
bool IsJobFolder(const std::string& dir);

// A small value, copied freely; every operation only reads it.
class GitWorktrees final : public Workspaces,
                           public NewWorkspaces,
                           public Adopter,
                           public ExistingFolders,
                           public ContinuationSpaces,
                           public FolderPolicy,
                           public ManagedFolders,
                           public MergedFolderRemover,
                           public Remover,
                           public LinkChecks {
 public:
  using ProcessCheck = std::function<base::Status(const base::Context& ctx, const std::string& folder)>;

  explicit GitWorktrees(std::string root, ProcessCheck process_check = {})
      : root(std::move(root)), process_check(std::move(process_check)) {}

  std::string root;  // absolute path of the worktree root
  // Replaces the built-in open-folder check when set.
  ProcessCheck process_check;

  // The folder of a job under the root (the id is not checked).
  std::string FolderOf(const std::string& job_id) const;
  std::string StateDir() const;
  // Creates the state folder (and the root) when missing: the mark by which
  // IsJobFolder knows the folders under the root as jobs'.
  base::Status MarkRoot() const;

  // --- Preparing a job's folder -------------------------------------------

  // The job's folder: found when its ".git" entry exists (and it is the
  // repository's registered worktree), restored when its record says it was
  // removed, else added on the job's newest branch, local or on origin
  // (highest round first, a named branch winning a tie), or on a new
  // "agent/<job id>" from the checkout's current commit. Dependency folders
  // of the checkout are linked into it (failures ignored). Refuses a job
  // whose work continued in another job.
  base::Result<std::string> Prepare(const std::string& repo, const std::string& job_id) const override;
  // Prepare without looking for the job's branches on origin.
  base::Result<std::string> PrepareNew(const std::string& repo, const std::string& job_id) const override;

  // --- Handing a folder to a continuing job ---------------------------------

  // The job's folder and whether it holds a ".git" entry (links followed);
  // an invalid id gives ("", false).
  ExistingFolder Existing(const std::string& job_id) const override;
  // The continuing job takes over the source's folder with everything in it:
  // the folder is moved to the job's name and put on "agent/<job id>" at its
  // current commit, uncommitted work included. The source's record says
  // continued_to, the job's adopted_from. Safe to repeat after an
  // interruption: the records finish a half-done hand-over.
  base::Result<std::string> Adopt(const std::string& repo, const std::string& source_id,
                                  const std::string& job_id) const override;
  // The job gets a folder of its own on "agent/<job id>" from base_commit, or
  // (empty) from the source folder's HEAD or the source's newest branch. The
  // source and all records stay untouched.
  base::Result<std::string> Fork(const std::string& repo, const std::string& source_id, const std::string& job_id,
                                 const std::string& base_commit) const override;

  // --- Records and policy ---------------------------------------------------

  // The job's record; the empty record when it has none. "invalid worktree
  // id" for an id that does not name a job.
  base::Result<FolderRecord> Record(const std::string& job_id) const override;
  // Replaces the job's record whole. Nothing merges concurrent writers.
  base::Status SaveRecord(const std::string& job_id, const FolderRecord& record) const;
  // The stored policy over the defaults (72 hours, no automatic clean-up);
  // "invalid stored retention policy" for a stored retention outside 1 to
  // 8760 hours.
  base::Result<LifecyclePolicy> Policy() const override;
  // "retention must be 1 to 8760 hours" (writing nothing) for a retention
  // out of range.
  base::Status SetPolicy(int64_t retention_hours, bool auto_cleanup) const;
  // Every job id with a folder or a record under the root, each once, in no
  // particular order.
  base::Result<std::vector<std::string>> ManagedIDs() const;

  // --- Inspection, removal, restore -----------------------------------------

  // The folder's facts for the machine page, with their revision
  // fingerprint and clean-up blockers. Never fails: a problem lands in
  // `error`, and `busy` and `last_used_at` are left for the caller.
  protocol::WorktreeInfo Inspect(const base::Context& ctx, const std::string& repo,
                                 const std::string& job_id) const override;
  // Removes the folder when a fresh inspection matches revision (an empty
  // revision is not compared), nothing blocks, and no program uses it. The
  // notes folder is kept in the state folder and the record marked removed,
  // with its branch and commit, for Restore. A folder already gone is
  // success.
  base::Status RemoveReviewed(const base::Context& ctx, const std::string& repo, const std::string& job_id,
                              const std::string& revision) const override;
  // RemoveReviewed; with discard_ignored, ignored local files do not block
  // and go with the folder.
  base::Status RemoveReviewedDiscarding(const base::Context& ctx, const std::string& repo, const std::string& job_id,
                                        const std::string& revision, bool discard_ignored) const;
  // RemoveReviewed for work whose pull request was merged or closed: a last
  // commit without a remote copy does not block.
  base::Status RemoveMerged(const base::Context& ctx, const std::string& repo, const std::string& job_id,
                            const std::string& revision) const override;
  // RemoveReviewed without a context or revision.
  base::Status Remove(const std::string& repo, const std::string& job_id) const override;
  // Brings a removed folder back on its retained branch, checked to still be
  // at the retained commit, with its notes. A present folder that was not
  // removed is returned as it is.
  base::Result<std::string> Restore(const base::Context& ctx, const std::string& repo, const std::string& job_id) const;
  // gitx::CheckWorktreeLink: the folder's ".git" still links it to repo's
  // git folder both ways.
  base::Status CheckLink(const base::Context& ctx, const std::string& repo, const std::string& folder) const override;
  // process_check when set, else the built-in CheckUnused.
  base::Status CheckUnused(const base::Context& ctx, const std::string& folder) const;

  // --- Notes ----------------------------------------------------------------

  // For every job folder under the root, merges a legacy notes folder into
  // ".vorn" (MoveLegacyNotes); errors are ignored.
  void MoveAllLegacyNotes() const;

 private:
  base::Result<std::string> PrepareWith(const std::string& repo, const std::string& job_id, bool remote_lookup) const;
  base::Status AddWorktree(const std::string& repo, const std::string& job_id, const std::string& folder,
                           bool remote_lookup) const;
  base::Status RemoveWith(const base::Context& ctx, const std::string& repo, const std::string& job_id,
                          const std::string& revision,
                          const std::function<std::vector<std::string>(const protocol::WorktreeInfo&)>& blockers) const;
  base::Status FinishHandoff(const std::string& source_id, const std::string& job_id, const std::string& folder,
                             const FolderRecord& source) const;
  base::Status WriteState(const std::string& name, const std::string& bytes) const;
};

}  // namespace vorn::workspace
