// The capabilities the job engine asks its worktree store for. The engine is
// built with a Workspaces value and asks it at run time (dynamic_cast) for
// each of the others; a store that lacks one gets the fallback of the step
// that needs it. GitWorktrees offers them all.
//
// Several interfaces name the same operation (ContinuationSpaces bundles what
// an explicit reuse or fork needs); one implementation serves them all.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/machine_page.h"
#include "internal/runner/workspace/records.h"

namespace vorn::workspace {

// A job's folder under the worktree root, and whether it holds a ".git" entry.
struct ExistingFolder {
  std::string path;
  bool present = false;
};

// The job's folder, made or found: the one operation the engine always has.
class Workspaces {
 public:
  virtual ~Workspaces() = default;
  virtual base::Result<std::string> Prepare(const std::string& repo, const std::string& job_id) const = 0;
};

// Whether a job's folder is still linked to the repository it was made in:
// its ".git" is written where the agent works, and a swapped one would bring
// config of the agent's making to the runner's own git. git is run in a job
// folder only after this passes.
class LinkChecks {
 public:
  virtual ~LinkChecks() = default;
  virtual base::Status CheckLink(const base::Context& ctx, const std::string& repo,
                                 const std::string& folder) const = 0;
};

// A fresh folder for a new job (no branch lookup on the remote).
class NewWorkspaces {
 public:
  virtual ~NewWorkspaces() = default;
  virtual base::Result<std::string> PrepareNew(const std::string& repo, const std::string& job_id) const = 0;
};

// Taking over a continued chat's folder.
class Adopter {
 public:
  virtual ~Adopter() = default;
  virtual base::Result<std::string> Adopt(const std::string& repo, const std::string& source_id,
                                          const std::string& job_id) const = 0;
};

// Whether a job already has its folder.
class ExistingFolders {
 public:
  virtual ~ExistingFolders() = default;
  virtual ExistingFolder Existing(const std::string& job_id) const = 0;
};

// The explicit "reuse" and "fork" continuations.
class ContinuationSpaces {
 public:
  virtual ~ContinuationSpaces() = default;
  virtual base::Result<std::string> Adopt(const std::string& repo, const std::string& source_id,
                                          const std::string& job_id) const = 0;
  virtual ExistingFolder Existing(const std::string& job_id) const = 0;
  virtual base::Result<std::string> Fork(const std::string& repo, const std::string& source_id,
                                         const std::string& job_id, const std::string& base_commit) const = 0;
  virtual base::Result<std::string> Prepare(const std::string& repo, const std::string& job_id) const = 0;
  virtual base::Result<FolderRecord> Record(const std::string& job_id) const = 0;
};

// A store that keeps folders for review: a deleted job's folder stays.
class FolderPolicy {
 public:
  virtual ~FolderPolicy() = default;
  virtual base::Result<LifecyclePolicy> Policy() const = 0;
};

// What the idle sweep needs to remove an idle folder.
class ManagedFolders {
 public:
  virtual ~ManagedFolders() = default;
  virtual protocol::WorktreeInfo Inspect(const base::Context& ctx, const std::string& repo,
                                         const std::string& job_id) const = 0;
  virtual base::Result<LifecyclePolicy> Policy() const = 0;
  virtual base::Status RemoveReviewed(const base::Context& ctx, const std::string& repo, const std::string& job_id,
                                      const std::string& revision) const = 0;
};

// Removing a folder whose pull request was merged or closed.
class MergedFolderRemover {
 public:
  virtual ~MergedFolderRemover() = default;
  virtual base::Status RemoveMerged(const base::Context& ctx, const std::string& repo, const std::string& job_id,
                                    const std::string& revision) const = 0;
};

// Removing a job's folder without a reviewed revision.
class Remover {
 public:
  virtual ~Remover() = default;
  virtual base::Status Remove(const std::string& repo, const std::string& job_id) const = 0;
};

}  // namespace vorn::workspace
