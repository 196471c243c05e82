// The machine-state loop and the set-up snapshot.
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/record.h"
#include "internal/base/strings.h"
#include "internal/ghauth/version.h"
#include "internal/gitx/worktree.h"
#include "internal/runner/machinesetup/env.h"
#include "internal/runner/machinesetup/manager.h"
#include "internal/runner/machinesetup/queries.h"
#include "internal/runner/machinesetup/sshkeys.h"
#include "internal/runner/machinesetup/task.h"
#include "internal/signins/signins.h"

namespace vorn::machinesetup {
namespace {

namespace p = protocol;

// Counted from the end of the last cloud refresh, since RefreshCloud sets cloud_at_ as it
// finishes. Run looks at the clock only when it wakes, so the real gap can be longer.
constexpr auto kCloudEvery = std::chrono::minutes(5);
// Bounds `gh --version` in GHVersionOutput, so a gh that hangs cannot hold its caller for good.
constexpr auto kGHVersionLimit = std::chrono::seconds(10);

// The Google Cloud answer kept between runs with the stamp it was probed
// under.
struct CloudCache {
  // The kept answer counts only while this equals the current stamp; RefreshCloud neither writes
  // nor looks up an entry under an empty stamp.
  std::string stamp;
  p::GCloudSetup gcloud;
};
VORN_RECORD(CloudCache, ALWAYS(stamp), ALWAYS(gcloud));

}  // namespace

// An empty version leaves outdated false, so a gh whose version is unknown is not reported as too
// old; minimum is filled in either way.
p::GHCLI GHFromVersion(std::string_view output) {
  p::GHCLI gh{.version = ghauth::ParseVersion(output), .minimum = std::string(kGHMinimum)};
  gh.outdated = !gh.version.empty() && ghauth::Older(gh.version, kGHMinimum);
  return gh;
}

// No gh, a run that fails and a non-zero exit all give "", so callers cannot tell them apart.
std::string GHVersionOutput(const base::Context& ctx, const std::string& home) {
  auto gh = LookUserPath("gh", home);
  if (!gh) return "";
  auto run = base::RunProcess(ctx, {.argv = {*gh, "--version"}, .timeout = kGHVersionLimit});
  if (!run || !run->Success()) return "";
  return run->stdout_data;
}

// RefreshAccounts takes an empty stamp to mean "ask again every pass". A missing gh therefore gets
// a stamp of its own, which lets its absence be cached like a version.
std::string GHStamp(const std::string& home) {
  auto gh = LookUserPath("gh", home);
  return gh ? base::FileStamps({*gh}) : "no gh";
}

// Keeps the first of each login in the order given: accounts a, b, a with b active give a
// (inactive), then b (active).
std::vector<p::GitHubAccount> AccountsFromStatus(const ghauth::Status& status) {
  std::vector<p::GitHubAccount> out;
  for (const std::string& login : status.accounts) {
    bool seen = false;
    for (const auto& a : out) seen = seen || a.login == login;
    if (!seen) out.push_back({.login = login, .active = login == status.active});
  }
  return out;
}

// Refreshes everything once, then again on each kick or after Tick, until ctx is done. The first
// pass includes the cloud, as cloud_at_ is still zero.
base::Status Manager::Run(const base::Context& ctx) {
  {
    // ReadSessionDiff is handed no context of its own and copies this one, under the same lock.
    std::lock_guard lock(mu_);
    base_ = ctx;
  }
  while (true) {
    RefreshAccounts(ctx);
    RefreshGit(ctx);
    bool cloud = false, forced = false;
    {
      std::lock_guard lock(mu_);
      // Read and cleared under one lock and before the refresh starts, so a request that arrives
      // while RefreshCloud runs sets the flag again and is served by the next pass.
      forced = cloud_due_;
      cloud = cloud_due_ || cloud_at_.IsZero() ||
              base::Now().UnixNano() - cloud_at_.UnixNano() >= std::chrono::nanoseconds(kCloudEvery).count();
      cloud_due_ = false;
    }
    if (cloud) RefreshCloud(ctx, forced);
    const base::Event events[] = {kick_.Ready(), ctx.Done()};
    // The deadline is a full Tick from here, however long the refreshes took. What ended the wait
    // does not matter: unless ctx is done, the next pass is the same.
    const auto woke = base::WaitAny(events, std::chrono::steady_clock::now() + o_.Tick);
    if (ctx.IsDone()) break;
    (void)kick_.TryReceive();
    (void)woke;
  }
  CancelAll();
  return base::Ok();
}

// The accounts are asked for on every pass, the gh version only when its stamp has changed or is
// empty. gh_stamp_ and gh_output_ are used without mu_, so two calls must not overlap.
void Manager::RefreshAccounts(const base::Context& ctx) {
  std::vector<p::GitHubAccount> accounts = AccountsFromStatus(o_.GitHubAccounts(ctx));
  const std::string stamp = o_.GHStamp ? o_.GHStamp() : "";
  if (stamp.empty() || stamp != gh_stamp_) {
    gh_output_ = o_.GHVersion(ctx);
    gh_stamp_ = stamp;
  }
  p::GHCLI gh = GHFromVersion(gh_output_);
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    // Compared before the moves below. An unset value counts as a change, so the first pass
    // notifies even when there are no accounts.
    changed = !accounts_ || *accounts_ != accounts || !gh_ || *gh_ != gh;
    accounts_ = std::move(accounts);
    gh_ = std::move(gh);
  }
  if (changed) NotifyNow();
}

void Manager::RefreshGit(const base::Context& ctx) {
  if (!o_.ProbeGit) return;  // no git probe in this build: the state stays empty
  const std::string stamp = o_.GitStamp ? o_.GitStamp() : "";
  // The last test repeats a probe that gave no answer, even under an unchanged stamp.
  if (stamp.empty() || stamp != git_stamp_ || !git_answer_) {
    git_answer_ = o_.ProbeGit(ctx);
    git_stamp_ = stamp;
  }
  // A copy, because git_answer_ stays behind as the cache while git_ is what Snapshot shows.
  // Without an answer the git_ shown so far stays.
  std::optional<p::GitSetup> git = git_answer_;
  if (!git) return;
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    changed = !git_ || *git_ != *git;
    git_ = std::move(git);
  }
  if (changed) NotifyNow();
}

// Tries the answer in memory, then the cache file, then the probe. A forced refresh leaves the
// stamp empty, which skips both kept answers and also the write to the file.
void Manager::RefreshCloud(const base::Context& ctx, bool forced) {
  // Taken before the probe: a change made while it runs shows next time.
  const std::string stamp = !forced && o_.GCloudStamp ? o_.GCloudStamp() : "";
  std::optional<p::GCloudSetup> cloud;
  if (!stamp.empty()) {
    std::lock_guard lock(mu_);
    if (gcloud_ && stamp == cloud_stamp_) cloud = gcloud_;
  }
  if (!cloud && !stamp.empty() && !o_.GCloudCache.empty()) {
    // The file outlives the process, so a restart under the same stamp needs no probe. One that is
    // unreadable, malformed or stamped differently just leads on to the probe.
    if (auto kept = base::ReadFile(o_.GCloudCache)) {
      auto cache = base::FromJSON<CloudCache>(*kept);
      if (cache && cache->stamp == stamp) cloud = cache->gcloud;
    }
  }
  bool probed = false;
  if (!cloud && o_.ProbeGCloud) {
    cloud = o_.ProbeGCloud(ctx);
    // Set only for a fresh answer, so one taken from memory or the file is not written back.
    probed = cloud.has_value();
  }
  if (probed && !stamp.empty() && !o_.GCloudCache.empty()) {
    if (auto kept = base::ToJSON(CloudCache{.stamp = stamp, .gcloud = *cloud})) {
      (void)base::WriteFileAtomic(o_.GCloudCache, *kept, base::AtomicOptions::StateFile());
    }
  }
  {
    std::lock_guard lock(mu_);
    // A probe without an answer leaves the former answer and its stamp in place.
    if (cloud) {
      gcloud_ = std::move(cloud);
      cloud_stamp_ = stamp;
    }
    // Moved on even when the probe gave nothing, so a failing probe waits out kCloudEvery and is
    // not repeated on every Tick.
    cloud_at_ = base::Now();
  }
  NotifyNow();
}

// The lock covers only the copies of the manager's own state. The callbacks and the key scan run
// after it is released, so a slow one does not block other users of mu_, but the parts may date
// from slightly different moments.
p::RunnerSetup Manager::Snapshot() {
  p::RunnerSetup s;
  {
    std::lock_guard lock(mu_);
    // Makes the list present even when there are no tasks: empty, not none.
    s.tasks.emplace();
    for (const auto& t : tasks_) s.tasks->push_back(t->view);
    s.github = accounts_.value_or(std::vector<p::GitHubAccount>{});
    s.git = git_;
    s.gh = gh_;
    s.gcloud = gcloud_;
    s.folders = folders_;
    s.session_diff = session_diff_;
    s.session_file = session_file_;
  }
  if (o_.ProjectPaths) s.project_paths = o_.ProjectPaths();
  if (o_.Projects) s.projects = o_.Projects();
  if (o_.ProjectAccounts) s.project_accounts = o_.ProjectAccounts();
  if (o_.ProjectReviewSteps) s.review_steps = o_.ProjectReviewSteps();
  if (o_.ProjectAutoFixes) s.auto_fixes = o_.ProjectAutoFixes();
  if (o_.ProjectPipelines) s.pipelines = o_.ProjectPipelines();
  if (o_.PluginPolicyDigest) s.plugin_policy_digest = o_.PluginPolicyDigest();
  if (o_.Worktrees) s.worktrees = o_.Worktrees();
  if (o_.PullRequests) s.pull_requests = o_.PullRequests();
  if (o_.Watchdogs) s.watchdogs = o_.Watchdogs();
  s.ssh_keys = ScanKeys((std::filesystem::path(o_.Home) / ".ssh").string(), KeyStore(o_.StateFile).Load());
  const Facts facts = MakeFacts();
  s.sign_ins = signins::Described(facts.SignIns, facts.AttachedSignIns, facts.Has, facts.OS);
  s.os = facts.OS;
  s.arch = facts.Arch;
  s.worktree_root = o_.WorktreeRoot;
  return s;
}

// Gives none when the catalog is absent, or when the id is unknown, not present or without a path;
// callers then answer with kFolderGone.
std::optional<p::WorktreeInfo> Manager::SessionFolder(const std::string& worktree) {
  std::optional<p::WorktreeInfo> found;
  if (!o_.Worktrees) return found;
  std::optional<p::WorktreeCatalog> catalog = o_.Worktrees();
  if (!catalog) return found;
  if (!catalog->items) return found;
  for (const p::WorktreeInfo& item : *catalog->items) {
    if (item.id == worktree && item.present && !item.path.empty()) found = item;  // the later one wins
  }
  return found;
}

void Manager::ListFolders(const p::SetupRequest& request) {
  std::map<std::string, std::string> projects;
  if (o_.ProjectPaths) {
    for (const p::ProjectPath& pp : o_.ProjectPaths()) {
      projects[CleanPath(pp.path)] = pp.repo;
    }
  }
  // The qualified name picks the free function; unqualified, it would find this method.
  p::FolderListing listing = machinesetup::ListFolders(o_.Home, request.path, projects);
  // Echoes the request's id so that the asker can recognise its answer: folders_ holds one
  // listing, and the next request replaces it.
  listing.request = request.task_id;
  {
    std::lock_guard lock(mu_);
    folders_ = std::move(listing);
  }
  NotifyNow();
}

void Manager::ReadSessionDiff(const p::SetupRequest& request) {
  // Starts out as the "folder gone" answer, which stands unless SessionFolder finds the worktree.
  p::SessionDiff answer{.base = request.base,
                        .files = std::vector<p::DiffFile>{},
                        .error = std::string(kFolderGone),
                        .read_at = base::Now().UTC()};
  if (auto folder = SessionFolder(request.worktree)) {
    base::Context ctx;
    {
      std::lock_guard lock(mu_);
      ctx = base_;
    }
    // git runs in the folder only while its ".git" still links it to its
    // project: the agent writes there, that file included.
    base::Status linked = base::Fail(base::Error(std::string(kDiffFailed)));
    if (o_.ProjectPaths) {
      for (const p::ProjectPath& pp : o_.ProjectPaths()) {
        // With no project for the folder's repo, linked keeps its initial failure and git does not
        // run. Should several match, the last check decides.
        if (pp.repo == folder->repo) linked = gitx::CheckWorktreeLink(ctx, pp.path, folder->path);
      }
    }
    if (linked) {
      answer = machinesetup::ReadSessionDiff(ctx, folder->path, request.base);
    } else {
      answer.error = linked.error().Message();
    }
  }
  // Set last because a successful read replaces the whole answer, which would drop them.
  answer.request = request.task_id;
  answer.worktree = request.worktree;
  {
    std::lock_guard lock(mu_);
    session_diff_ = std::move(answer);
  }
  NotifyNow();
}

void Manager::ReadSessionFile(const p::SetupRequest& request) {
  p::SessionFile answer{.path = request.path, .error = std::string(kFolderGone), .read_at = base::Now().UTC()};
  if (auto folder = SessionFolder(request.worktree)) {
    // Replaces the prepared error answer entirely, so the request and worktree are filled in
    // afterwards.
    answer = machinesetup::ReadSessionFile(folder->path, request.path);
  }
  answer.request = request.task_id;
  answer.worktree = request.worktree;
  {
    std::lock_guard lock(mu_);
    session_file_ = std::move(answer);
  }
  NotifyNow();
}

}  // namespace vorn::machinesetup
