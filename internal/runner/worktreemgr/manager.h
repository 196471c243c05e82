// The catalog of managed job folders for the console's machine page, and
// the owner's five folder actions on it (inspect, policy, keep, remove,
// restore).
//
// The runner builds one Manager, refreshes it at start and every minute
// (Loop), and hands Snapshot and Act to machine set-up. Refreshes and
// actions are serialised by the actions lock; readers of the catalog never
// wait for a refresh. The job engine and the disk clean-up do not take the
// actions lock: they meet the folder actions only at the job lock files.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/protocol/job.h"
#include "internal/protocol/machine_page.h"
#include "internal/protocol/setup.h"
#include "internal/runner/joblock/joblock.h"
#include "internal/runner/journal/journal.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/workspace/worktrees.h"

namespace vorn::worktreemgr {

// At most this many folders are shown; the rest wait for the owner.
inline constexpr size_t kMaxItems = 256;
// A refresh gives up on the folders it has not reached after this long.
inline constexpr base::Duration kRefreshBudget = std::chrono::seconds(30);
inline constexpr base::Duration kRefreshInterval = std::chrono::seconds(60);

// What the manager reads of the job journal.
class Journal {
 public:
  virtual ~Journal() = default;
  virtual base::Result<base::Time> LastActivity(const std::string& job_id) const = 0;
  virtual base::Result<protocol::Job> LoadJob(const std::string& job_id) const = 0;
};

// The job lock files, tried and never waited for.
class Locks {
 public:
  virtual ~Locks() = default;
  // For an action by the owner.
  virtual base::Result<joblock::Release> TryLock(const std::string& job_id) const = 0;
  // For the refresh's look at every folder: a run that meets it waits for it
  // instead of being refused.
  virtual base::Result<joblock::Release> TryProbe(const std::string& job_id) const { return TryLock(job_id); }
};

// The runner's journal and lock files behind those interfaces.
class JobJournal final : public Journal {
 public:
  explicit JobJournal(journal::Journal journal) : journal_(std::move(journal)) {}
  base::Result<base::Time> LastActivity(const std::string& job_id) const override;
  base::Result<protocol::Job> LoadJob(const std::string& job_id) const override;

 private:
  journal::Journal journal_;
};

class JobLocks final : public Locks {
 public:
  explicit JobLocks(joblock::Locks locks) : locks_(std::move(locks)) {}
  base::Result<joblock::Release> TryLock(const std::string& job_id) const override;
  base::Result<joblock::Release> TryProbe(const std::string& job_id) const override;

 private:
  joblock::Locks locks_;
};

struct Options {
  workspace::GitWorktrees spaces;
  // The current runner.json; read afresh on every call.
  std::function<base::Result<localconfig::Config>()> config;
  // May be null: the journal step of finding a project is skipped.
  std::shared_ptr<const Journal> journal;
  // May be null: every folder then counts as in use.
  std::shared_ptr<const Locks> locks;
  // Whether the job engine is running or stopping the job.
  std::function<bool(const std::string& job_id)> busy;
  // Whether a preview or a program of the session uses the job's folder.
  std::function<bool(const std::string& job_id)> in_use;
  // Raised after every new catalog; may be empty.
  std::function<void()> notify;
};

using Catalog = std::shared_ptr<const protocol::WorktreeCatalog>;

class Manager {
 public:
  explicit Manager(Options options) : opts_(std::move(options)) {}
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Builds and publishes a new catalog. Problems land in the catalog.
  void Refresh(const base::Context& ctx);
  // The last published catalog (never changed after publication); null
  // before the first refresh.
  Catalog Snapshot() const;
  // One folder action; the catalog is refreshed afterwards whatever
  // happened.
  base::Status Act(const base::Context& ctx, const protocol::SetupRequest& request);
  // Refresh at once, then every minute, until ctx ends: the runner's
  // "worktrees" loop.
  base::Status Loop(const base::Context& ctx);

 private:
  struct Project {
    std::string name;
    std::string path;
    base::Time last_activity;
  };

  void RefreshLocked(const base::Context& ctx);
  void Publish(protocol::WorktreeCatalog catalog);
  Project FindProject(const base::Context& ctx, const std::string& job_id, const localconfig::Config& config) const;
  protocol::WorktreeInfo Entry(const base::Context& budget, const std::string& job_id,
                               const localconfig::Config& config) const;
  bool InUse(const std::string& job_id) const;
  base::Result<joblock::Release> Lock(const std::string& job_id, bool probe) const;
  base::Status Perform(const base::Context& ctx, const protocol::SetupRequest& request,
                       joblock::Release& job_lock) const;

  const Options opts_;
  std::mutex actions_mu_;  // serialises refreshes and actions
  mutable std::shared_mutex catalog_mu_;
  Catalog catalog_;  // guarded by catalog_mu_
};

}  // namespace vorn::worktreemgr
