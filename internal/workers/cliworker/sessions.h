// Where a job's conversation id is kept, and the summary a fresh
// conversation carries over from the one it replaces.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "internal/base/error.h"

namespace vorn::cliworker {

// The conversation store a Worker needs.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // The job's conversation id, or nullopt.
  virtual std::optional<std::string> Get(const std::string& worker, const std::string& job_id) = 0;
  virtual base::Status Put(const std::string& worker, const std::string& job_id, const std::string& id) = 0;
};

// A store that can drop a job's conversation. Without it a Worker can
// neither compact by summary, nor start over, nor recover a lost
// conversation.
class SessionForgetter {
 public:
  virtual ~SessionForgetter() = default;
  virtual base::Status Forget(const std::string& worker, const std::string& job_id) = 0;
};

// The store on disk: one file <dir>/<agent>/<job id> per job, holding the
// conversation id and a line feed (file 0600, rewritten in place; folders
// 0700). Agent names and job ids must match ^[A-Za-z0-9_-]+$; others never
// reach the disk. No lock: a job's file is written only by that job's
// turns, which never overlap.
class FileSessions final : public SessionStore, public SessionForgetter {
 public:
  explicit FileSessions(std::string dir) : dir_(std::move(dir)) {}

  // The trimmed content; nullopt when the file cannot be read, is blank, or
  // a name is invalid.
  std::optional<std::string> Get(const std::string& agent, const std::string& job_id) override;
  // Fails with "invalid worker or job id" for invalid names.
  base::Status Put(const std::string& agent, const std::string& job_id, const std::string& id) override;
  // Removes the file; a missing file is success. Fails with "invalid worker
  // or job id" for invalid names.
  base::Status Forget(const std::string& agent, const std::string& job_id) override;
  // Every non-empty id stored for the agent; empty on any error.
  std::set<std::string> IDs(const std::string& agent) const;

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// The carried summary: COMPACTED.md in the worktree's notes folder .vorn,
// the text and a line feed (file 0600, folder 0755). It lives from a
// compaction by summary (or a start-over with a summary) until the first
// fresh turn that completes with it. It is read, written (crash-safely) and
// removed only inside the notes folder: a notes folder or file that is a
// link is never followed (see notesfolder).
// The trimmed text; nullopt when the folder is empty, the file cannot be
// read (a link is not read) or it is blank.
std::optional<std::string> ReadCarriedSummary(const std::string& worktree);
base::Status SaveCarriedSummary(const std::string& worktree, const std::string& text);
// Removes the file; failures are ignored.
void DropCarriedSummary(const std::string& worktree);

}  // namespace vorn::cliworker
