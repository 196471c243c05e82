/*
 * Builds the catalog of managed job folders and carries out the owner's actions on them. A refresh
 * reads the policy, the configuration and the folder ids, turns each id into an entry by finding
 * its project, inspecting it and probing its job lock, then swaps the finished catalog in and
 * raises the notification. An action runs under the same mutex as a refresh, takes the folder's
 * job lock where it needs one, gives it back, and ends with a refresh, so the published catalog
 * reflects its result. Readers share only the short catalog lock and keep the immutable catalog
 * they were handed.
 */
#include "internal/runner/worktreemgr/manager.h"

#include <sys/statvfs.h>

#include <algorithm>

#include "internal/base/quote.h"
#include "internal/periodic/periodic.h"
#include "internal/runner/workspace/records.h"

namespace vorn::worktreemgr {
namespace {

// The number in this text is written out by hand, so it has to change together with kMaxItems.
constexpr std::string_view kTooMany =
    "Only the first 256 managed folders are shown; review remaining folders on the machine";
constexpr std::string_view kInterrupted = "Inspection interrupted; refresh to inspect remaining folders";

constexpr std::string_view kActionInspect = "worktree.inspect";
constexpr std::string_view kActionPolicy = "worktree.policy";
constexpr std::string_view kActionKeep = "worktree.keep";
constexpr std::string_view kActionRemove = "worktree.remove";
constexpr std::string_view kActionRestore = "worktree.restore";

// Bytes available to this user on the file system of root; absent when
// root is missing or the file system cannot be asked.
std::optional<uint64_t> FreeBytes(const std::string& root) {
  // The word struct is needed because the function statvfs has the same name and would hide the
  // type.
  struct statvfs vfs {};
  if (::statvfs(root.c_str(), &vfs) != 0) return std::nullopt;
  // f_bavail counts blocks of f_frsize bytes; widening before the multiplication keeps a large
  // disk from overflowing where those fields are narrower than 64 bits.
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

}  // namespace

base::Result<base::Time> JobJournal::LastActivity(const std::string& job_id) const {
  return journal_.LastActivity(job_id);
}
base::Result<protocol::Job> JobJournal::LoadJob(const std::string& job_id) const { return journal_.LoadJob(job_id); }

base::Result<joblock::Release> JobLocks::TryLock(const std::string& job_id) const { return locks_.TryLock(job_id); }
base::Result<joblock::Release> JobLocks::TryProbe(const std::string& job_id) const { return locks_.TryProbe(job_id); }

// --- Catalog ------------------------------------------------------------------

void Manager::Refresh(const base::Context& ctx) {
  std::lock_guard lock(actions_mu_);
  RefreshLocked(ctx);
}

Catalog Manager::Snapshot() const {
  // Only the shared pointer is copied under the lock. A reader's catalog stays alive and unchanged
  // even after Publish replaces it.
  std::shared_lock lock(catalog_mu_);
  return catalog_;
}

base::Status Manager::Loop(const base::Context& ctx) {
  return periodic::Run(ctx, base::Duration::zero(), kRefreshInterval, [this](const base::Context& c) { Refresh(c); });
}

void Manager::Publish(protocol::WorktreeCatalog catalog) {
  {
    std::unique_lock lock(catalog_mu_);
    catalog_ = std::make_shared<const protocol::WorktreeCatalog>(std::move(catalog));
  }
  // Raised after catalog_mu_ is released, so the callback may call Snapshot. The actions lock is
  // still held here, so a callback that called Refresh or Act on this thread would lock a
  // non-recursive mutex twice.
  if (opts_.notify) opts_.notify();
}

// The caller must hold actions_mu_. Every way out goes through finish, so a failed refresh still
// publishes a catalog that carries its error, and no failure is returned.
void Manager::RefreshLocked(const base::Context& ctx) {
  auto [budget, cancel] = base::WithTimeout(ctx, kRefreshBudget);
  protocol::WorktreeCatalog catalog;
  catalog.sampled_at = base::Now().UTC();
  // Moves the catalog away, so it must be the last step on each path and run once.
  auto finish = [&] {
    cancel();
    Publish(std::move(catalog));
  };
  auto policy = opts_.spaces.Policy();
  if (!policy) {
    catalog.error = policy.error().Message();
    return finish();
  }
  catalog.retention_hours = policy->retention_hours;
  catalog.auto_cleanup = policy->auto_cleanup;
  auto config = opts_.config ? opts_.config() : base::Result<localconfig::Config>(localconfig::Default());
  if (!config) {
    catalog.error = config.error().Message();
    return finish();
  }
  auto ids = opts_.spaces.ManagedIDs();
  if (!ids) {
    catalog.error = ids.error().Message();
    return finish();
  }
  // Sorting comes before the cut, so the same folders are shown each time: of job_000 to job_299,
  // the entries job_000 to job_255 stay.
  std::sort(ids->begin(), ids->end());
  if (ids->size() > kMaxItems) {
    catalog.error = kTooMany;
    ids->resize(kMaxItems);
  }
  // Items are set only from here on. An absent list means the refresh failed earlier; an empty
  // list means there are no folders.
  catalog.items.emplace();
  for (const std::string& id : *ids) {
    // The budget is checked between folders. Entries already built are still published, and this
    // message replaces the one about too many folders if both apply.
    if (budget.IsDone()) {
      catalog.error = kInterrupted;
      break;
    }
    catalog.items->push_back(Entry(budget, id, *config));
  }
  if (auto free = FreeBytes(opts_.spaces.root)) catalog.free_bytes = *free;
  finish();
}

// Gathers one folder's state from several sources; anything that suggests use sets busy, and no
// later step clears it. Blockers are worked out last because they are derived from the finished
// entry.
protocol::WorktreeInfo Manager::Entry(const base::Context& budget, const std::string& id,
                                      const localconfig::Config& config) const {
  const Project project = FindProject(budget, id, config);
  protocol::WorktreeInfo info = opts_.spaces.Inspect(budget, project.path, id);
  info.repo = project.name;
  info.last_used_at = project.last_activity;
  info.busy = InUse(id);
  if (info.present && info.error.empty()) {
    if (auto st = opts_.spaces.CheckUnused(budget, info.path); !st) {
      info.busy = true;
      info.error = st.error().Message();
    }
  }
  // A lock that cannot be probed marks the folder busy and leaves its record alone. The record is
  // read and saved only while the probe holds the lock.
  auto release = Lock(id, /*probe=*/true);
  if (!release) {
    info.busy = true;
  } else {
    if (info.error.empty() && !project.name.empty()) {
      auto record = opts_.spaces.Record(id);
      if (!record) {
        // Writes down the project that was found, so a later FindProject can match the record
        // without trying each repository. A folder continued elsewhere keeps its record as it is,
        // and an unchanged record is not written again.
        info.error = record.error().Message();
      } else if (record->continued_to.empty() && (record->repo != project.name || record->repo_path != project.path)) {
        record->repo = project.name;
        record->repo_path = project.path;
        if (auto st = opts_.spaces.SaveRecord(id, *record); !st) info.error = st.error().Message();
      }
    }
    (*release)();
  }
  info.blockers = workspace::CleanupBlockers(info);
  return info;
}

// Tries the journal, then the folder's record, then each configured repository, and takes the
// first that fits. A journal entry whose repository no longer resolves falls through to the next
// step. Only the journal supplies a last activity; an empty name means no project was found.
Manager::Project Manager::FindProject(const base::Context& ctx, const std::string& id,
                                      const localconfig::Config& config) const {
  if (opts_.journal) {
    if (auto job = opts_.journal->LoadJob(id)) {
      if (auto path = config.ResolveRepo(job->repo)) {
        auto activity = opts_.journal->LastActivity(id);
        return {job->repo, *path, activity ? *activity : base::Time{}};
      }
    }
  }
  if (auto record = opts_.spaces.Record(id); record && !record->repo.empty()) {
    // The recorded path must still be the one configured under that name; if the name now points
    // elsewhere, the record is not believed.
    if (auto path = config.ResolveRepo(record->repo); path && *path == record->repo_path) {
      return {record->repo, *path, {}};
    }
  }
  for (const std::string& name : config.RepoNames()) {
    auto path = config.ResolveRepo(name);
    if (!path) continue;
    const protocol::WorktreeInfo info = opts_.spaces.Inspect(ctx, *path, id);
    if (info.present && info.error.empty()) return {name, *path, {}};
  }
  return {};
}

bool Manager::InUse(const std::string& id) const {
  // Without both callbacks nobody can say the folder is idle, so it counts as in use and removal
  // is refused.
  if (!opts_.busy || !opts_.in_use) return true;
  return opts_.busy(id) || opts_.in_use(id);
}

base::Result<joblock::Release> Manager::Lock(const std::string& id, bool probe) const {
  if (!opts_.locks) return base::Failf("folder locking is unavailable");
  return probe ? opts_.locks->TryProbe(id) : opts_.locks->TryLock(id);
}

// --- Actions --------------------------------------------------------------------

base::Status Manager::Act(const base::Context& ctx, const protocol::SetupRequest& request) {
  std::lock_guard lock(actions_mu_);
  joblock::Release job_lock;
  base::Status st = Perform(ctx, request, job_lock);
  // The job lock goes back before the refresh, which probes this same lock for the folder's entry.
  // RefreshLocked is used because actions_mu_ is already held.
  if (job_lock) job_lock();
  RefreshLocked(ctx);
  return st;
}

// Checks run from general to specific: project, job lock, continuation, use, then the action
// itself. The lock is handed out through job_lock, so Act can release it on every return path.
base::Status Manager::Perform(const base::Context& ctx, const protocol::SetupRequest& request,
                              joblock::Release& job_lock) const {
  // Nothing to do here: the refresh that Act runs afterwards is the inspection.
  if (request.action == kActionInspect) return base::Ok();
  if (request.action == kActionPolicy) return opts_.spaces.SetPolicy(request.retention_hours, request.auto_cleanup);
  VORN_ASSIGN_OR_RETURN(localconfig::Config config,
                        opts_.config ? opts_.config() : base::Result<localconfig::Config>(localconfig::Default()));
  const std::string& id = request.worktree;
  const Project project = FindProject(ctx, id, config);
  if (project.name.empty()) return base::Failf("folder has no verified allowlisted repository");
  auto release = Lock(id, /*probe=*/false);
  if (!release) return base::Failf("folder is in use; wait for the agent or terminal to finish");
  job_lock = std::move(*release);
  VORN_ASSIGN_OR_RETURN(workspace::FolderRecord record, opts_.spaces.Record(id));
  if (!record.continued_to.empty()) return base::Failf("this folder continued in chat {}", record.continued_to);
  // Keep comes before the InUse check, so a folder with an open preview can still be marked,
  // provided its job lock is free.
  if (request.action == kActionKeep) {
    record.repo = project.name;
    record.repo_path = project.path;
    record.kept = request.keep;
    return opts_.spaces.SaveRecord(id, record);
  }
  if (InUse(id)) return base::Failf("folder is in use; finish the agent, terminal, or preview first");
  if (request.action == kActionRemove) {
    // The revision ties the removal to the state the owner looked at, so a request without one is
    // refused before the folder is touched.
    if (request.revision.empty()) return base::Failf("inspect and review this folder before removal");
    const workspace::ExistingFolder folder = opts_.spaces.Existing(id);
    if (folder.present) VORN_RETURN_IF_ERROR(opts_.spaces.CheckUnused(ctx, folder.path));
    return opts_.spaces.RemoveReviewedDiscarding(ctx, project.path, id, request.revision, request.discard_ignored);
  }
  if (request.action == kActionRestore) {
    VORN_ASSIGN_OR_RETURN(std::string restored, opts_.spaces.Restore(ctx, project.path, id));
    (void)restored;
    return base::Ok();
  }
  // Reached only after the project, lock and use checks, so an unknown action on a busy folder
  // reports the busy folder instead.
  return base::Failf("unknown worktree action");
}

}  // namespace vorn::worktreemgr
