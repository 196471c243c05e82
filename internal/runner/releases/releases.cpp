/*
 * Keeps a list of release states, one per configured project, and carries out releases. A periodic
 * loop and settings changes rebuild the list, a second loop re-reads pending CI, and their results
 * go through Publish, which notifies when more than read times changed. A status is reused while
 * the repository's file stamps, folder and base branch stay the same, and CI answers are cached
 * per tag. A release returns after tagging and leaves the status update to a follow-up thread,
 * which the destructor joins.
 */
#include "internal/runner/releases/releases.h"

#include <filesystem>

#include <fmt/format.h>

#include "internal/base/files.h"

#include "internal/base/event.h"
#include "internal/base/quote.h"
#include "internal/gitx/gitx.h"
#include "internal/periodic/periodic.h"
#include "internal/release/release.h"
#include "internal/runner/publish/base_status.h"

namespace vorn::releases {
namespace {

constexpr base::Duration kFetchEvery = std::chrono::minutes(2);
constexpr base::Duration kNoCIAgain = std::chrono::minutes(10);
// Half of kCIEvery: an entry read by one CI tick is old enough at the next, while a Refresh within
// 7.5 s of a tick reuses its answer.
constexpr base::Duration kPendingAgain = std::chrono::milliseconds(7500);
constexpr base::Duration kFirstRefresh = std::chrono::seconds(5);
constexpr base::Duration kRefreshEvery = std::chrono::seconds(60);
constexpr base::Duration kCIEvery = std::chrono::seconds(15);
constexpr base::Duration kFollowLimit = std::chrono::seconds(120);
// Beyond this many loose refs a project is read without looking at them.
constexpr size_t kMostRefs = 4096;

base::Logger Discard() {
  return base::Logger(base::LogFormat::kText, base::LogLevel::kError, [](std::string_view) {});
}

// Blanks the times of reading so that a reading which found nothing new compares equal; otherwise
// each refresh would count as a change.
protocol::ProjectRelease WithoutReadTimes(protocol::ProjectRelease r) {
  r.checked_at = {};
  if (r.latest && r.latest->ci) r.latest->ci->checked_at = {};
  return r;
}

bool Pending(const protocol::ProjectRelease& r) {
  return r.latest && r.latest->ci && r.latest->ci->state == protocol::kReleaseCIPending;
}

}  // namespace

protocol::ProjectRelease PublishGit::ProjectStatus(const base::Context& ctx, const publish::StatusRequest& req) {
  return publish::ProjectStatus(ctx, req);
}

// True means only that ProjectStatus need not fetch, not that the trunk is fresh: it is also
// returned without a trunk or origin and when the fetch fails.
bool PublishGit::Fetch(const base::Context& ctx, const std::string& dir, const std::string& base_branch) {
  auto trunk = publish::Trunk(ctx, dir, base_branch);
  if (!trunk) return true;  // the status read tells why
  if (publish::OriginURL(ctx, dir).empty()) return true;
  // A fetch every two minutes must not start git's background upkeep each time.
  (void)gitx::Run(ctx, dir, {"-c", "maintenance.auto=false", "fetch", "-q", "--tags", "origin", *trunk});
  return true;
}

std::string RefsStamp(const std::string& dir) {
  namespace fs = std::filesystem;
  const fs::path git = fs::path(dir) / ".git";
  std::error_code ec;
  if (!fs::is_directory(git, ec)) return "";
  std::vector<std::string> files = {(git / "HEAD").string(), (git / "config").string(), (git / "packed-refs").string(),
                                    (git / "refs").string()};
  // Errors land in ec instead of being thrown, and any error voids the stamp, because a partial
  // list could miss a changed ref. Directories are listed along with files and count towards the
  // limit.
  for (fs::recursive_directory_iterator it(git / "refs", ec), end; !ec && it != end; it.increment(ec)) {
    if (files.size() > kMostRefs) return "";
    files.push_back(it->path().string());
  }
  if (ec) return "";
  return base::FileStamps(files);
}
base::Result<publish::ReleaseResult> PublishGit::Release(const base::Context& ctx, const publish::ReleaseRequest& req) {
  return publish::Release(ctx, req);
}
std::string PublishGit::ReleasePage(const base::Context& ctx, const std::string& dir, const release::Version& version) {
  return publish::ReleasePage(ctx, dir, version);
}
std::optional<protocol::ReleaseCI> PublishGit::TagCI(const base::Context& ctx, const std::string& dir,
                                                     const std::string& tag, base::Time tag_time) {
  return publish::TagCI(ctx, dir, tag, tag_time);
}

// Compares by position, so the same records in another order count as a change.
bool SameStatuses(const Statuses& a, const Statuses& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (WithoutReadTimes(a[i]) != WithoutReadTimes(b[i])) return false;
  }
  return true;
}

Statuses WithStatus(const Statuses& list, const protocol::ProjectRelease& record) {
  Statuses out = list;
  bool found = false;
  for (auto& r : out) {
    if (r.repo == record.repo) r = record, found = true;
  }
  if (!found) out.push_back(record);
  return out;
}

Service::Service(std::shared_ptr<Git> git, std::function<void()> notify, localconfig::Config config,
                 const base::Clock& clock)
    : git_(std::move(git)), notify_(std::move(notify)), clock_(clock), log_(Discard()), cfg_(std::move(config)) {}

// The follow-up threads use members of this object, so they are joined before any member is
// destroyed. Holding follows_mu_ meanwhile does not block them, as AfterRelease itself locks only
// mu_.
Service::~Service() {
  std::lock_guard lock(follows_mu_);
  follows_.clear();  // joins
}

// log_ has no lock, so this must be called before a release whose follow-up could be logging.
void Service::WithLog(base::Logger log) { log_ = std::move(log); }

void Service::SetConfig(const localconfig::Config& config) {
  {
    std::lock_guard lock(mu_);
    cfg_ = config;
  }
  // Sent after the settings are stored, so the refresh it wakes reads the new ones.
  kick_.Send();
}

Statuses Service::Snapshot() const {
  std::lock_guard lock(mu_);
  return statuses_;
}

base::Status Service::Run(const base::Context& ctx) {
  // Both jthreads are joined when Run returns, so they must end on the same ctx as the loop below.
  std::jthread ci([this, ctx] {
    (void)periodic::Run(
        ctx, kCIEvery, kCIEvery, [this](const base::Context& c) { RefreshCI(c); }, clock_);
  });
  std::jthread kicked([this, ctx] {
    while (true) {
      const base::Event events[] = {kick_.Ready(), ctx.Done()};
      base::WaitAny(events);
      // Checked before the kick, so that one still waiting at cancellation starts no further
      // refresh.
      if (ctx.IsDone()) return;
      // The kick is taken before the refresh starts, so one sent during the refresh leads to
      // another afterwards.
      if (kick_.TryReceive()) Refresh(ctx);
    }
  });
  return periodic::Run(
      ctx, kFirstRefresh, kRefreshEvery, [this](const base::Context& c) { Refresh(c); }, clock_);
}

// Copies the settings because Read runs git, which must not happen under mu_. Readers see the old
// list until the new one is complete.
void Service::Refresh(const base::Context& ctx) {
  localconfig::Config config;
  {
    std::lock_guard lock(mu_);
    config = cfg_;
  }
  Statuses list;
  for (const std::string& project : config.RepoNames()) list.push_back(Read(ctx, project, config));
  Publish(std::move(list));
}

protocol::ProjectRelease Service::Unresolved(const std::string& project, const base::Error& err) const {
  protocol::ProjectRelease r;
  r.repo = project;
  r.error = err.Message();
  r.checked_at = clock_.Now().UTC();
  return r;
}

protocol::ProjectRelease Service::Read(const base::Context& ctx, const std::string& project,
                                       const localconfig::Config& config) {
  auto dir = config.ResolveRepo(project);
  if (!dir) return Unresolved(project, dir.error());
  bool fetch = false;
  {
    std::lock_guard lock(mu_);
    base::Time now = clock_.Now();
    auto it = fetched_at_.find(project);
    if (it == fetched_at_.end() || now.Sub(it->second) >= kFetchEvery) {
      // Booked before the fetch runs, so an overlapping Refresh does not start a second one, and a
      // failed fetch waits its turn too. With 60 s between refreshes, about every second one
      // fetches.
      fetched_at_[project] = now;
      fetch = true;
    }
  }
  return StatusOf(ctx, project, fetch, config);
}

protocol::ProjectRelease Service::StatusOf(const base::Context& ctx, const std::string& project, bool fetch,
                                           const localconfig::Config& config) {
  auto dir = config.ResolveRepo(project);
  if (!dir) return Unresolved(project, dir.error());
  const std::string base_branch = config.SettingsFor(project).base_branch;
  // From here on fetch is true only if this Git cannot fetch on its own. ProjectStatus must then
  // run to do it, so refs stays empty and no remembered record is used or stored.
  if (fetch && git_->Fetch(ctx, *dir, base_branch)) fetch = false;
  // Read before the status, so that a change made while it is read shows
  // next time.
  const std::string refs = fetch ? "" : RefsStamp(*dir);
  std::optional<protocol::ProjectRelease> seen;
  if (!refs.empty()) {
    std::lock_guard lock(mu_);
    auto it = seen_.find(project);
    // The branch is compared as well because a settings change can alter it without touching any
    // stamped file.
    if (it != seen_.end() && it->second.refs == refs && it->second.dir == *dir &&
        it->second.base_branch == base_branch) {
      seen = it->second.record;
    }
  }
  protocol::ProjectRelease r;
  if (seen) {
    r = std::move(*seen);
    // Matching stamps confirm the old record, so it counts as checked now.
    r.checked_at = clock_.Now().UTC();
  } else {
    r = git_->ProjectStatus(ctx, {.Repo = project, .RepoPath = *dir, .BaseBranch = base_branch, .Fetch = fetch});
    std::lock_guard lock(mu_);
    if (refs.empty()) {
      seen_.erase(project);
    } else {
      // Remembered before the CI is filled in below: CI can move on while the refs stand still, so
      // it has its own cache in CIOf.
      seen_[project] = {.refs = refs, .dir = *dir, .base_branch = base_branch, .record = r};
    }
  }
  if (r.latest) r.latest->ci = CIOf(ctx, project, *dir, *r.latest);
  return r;
}

std::optional<protocol::ReleaseCI> Service::CIOf(const base::Context& ctx, const std::string& project,
                                                 const std::string& dir, const protocol::ReleaseTag& latest) {
  {
    std::lock_guard lock(mu_);
    auto it = cis_.find(project);
    // An entry for another tag is ignored. For the same tag, a finished CI is returned at any age,
    // a pending one while younger than 7.5 s, and "no CI" for ten minutes; a pending entry 15 s
    // old therefore falls through to a new read.
    if (it != cis_.end() && it->second.tag == latest.tag) {
      const TagCI& e = it->second;
      const base::Duration age = clock_.Now().Sub(e.at);
      if (!e.ci) {
        if (age < kNoCIAgain) return std::nullopt;
      } else if (e.ci->state != protocol::kReleaseCIPending || age < kPendingAgain) {
        return e.ci;
      }
    }
  }
  // Runs without mu_, so two threads may read the same tag at once; the last to finish sets the
  // entry.
  auto ci = git_->TagCI(ctx, dir, latest.tag, latest.at);
  std::lock_guard lock(mu_);
  cis_[project] = TagCI{.tag = latest.tag, .ci = ci, .at = clock_.Now()};
  return ci;
}

void Service::RefreshCI(const base::Context& ctx) {
  localconfig::Config config;
  Statuses list;
  {
    std::lock_guard lock(mu_);
    config = cfg_;
    list = statuses_;
  }
  for (protocol::ProjectRelease& r : list) {
    if (!Pending(r)) continue;
    auto dir = config.ResolveRepo(r.repo);
    // A project that no longer resolves keeps its old record here; the next Refresh replaces or
    // drops it.
    if (!dir) continue;
    r.latest->ci = CIOf(ctx, r.repo, *dir, *r.latest);
  }
  Publish(std::move(list));
}

// Stores the list even when only read times differ, so Snapshot shows the newer times without a
// notification. notify_ runs after the lock is released because it may call Snapshot, which takes
// mu_.
void Service::Publish(Statuses list) {
  bool changed;
  {
    std::lock_guard lock(mu_);
    changed = !SameStatuses(statuses_, list);
    statuses_ = std::move(list);
  }
  if (changed && notify_) notify_();
}

base::Status Service::Release(const base::Context& ctx, const std::string& project, const std::string& bump,
                              const std::function<void(std::string_view)>& progress) {
  // Refused before any git work starts.
  if (!bump.empty() && !release::ValidBump(bump) && !release::Parse(bump)) {
    return base::Failf("unknown release bump {}", base::GoQuote(bump));
  }
  localconfig::Config config;
  {
    std::lock_guard lock(mu_);
    config = cfg_;
  }
  VORN_ASSIGN_OR_RETURN(std::string dir, config.ResolveRepo(project));
  progress("Fetching the trunk and its tags\u2026");
  VORN_ASSIGN_OR_RETURN(
      publish::ReleaseResult result,
      git_->Release(ctx, {.RepoPath = dir, .BaseBranch = config.SettingsFor(project).base_branch, .Bump = bump}));
  if (!result.Conflict.empty()) progress(result.Conflict);
  progress(fmt::format("Tagged {} at {} as {}.", result.Base, result.Commit, result.Version.Tag()));
  // One commit gets the singular wording, and a count of zero writes no line.
  if (result.Commits == 1) {
    progress("1 commit in this release.");
  } else if (result.Commits > 0) {
    progress(fmt::format("{} commits in this release.", result.Commits));
  }
  if (!result.URL.empty()) progress("Release page: " + result.URL);
  if (!result.Note.empty()) progress(result.Note);

  // The follow-up outlives the caller's task (a set-up task ends right away)
  // but keeps its values.
  base::Context detached = base::WithoutCancel(ctx);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(follows_mu_);
  // Drops finished follow-ups so the list does not grow with each release. Removing one joins its
  // thread, which is brief because setting done is the thread's last step.
  follows_.remove_if([](const Follow& f) { return f.done->load(); });
  // The thread works on copies, since the caller's arguments may be gone while it runs; this stays
  // valid because the destructor joins it.
  follows_.push_back(Follow{
      .thread = std::jthread([this, detached, config, project, dir, result, done] {
        AfterRelease(detached, config, project, dir, result);
        done->store(true);
      }),
      .done = done,
  });
  return base::Ok();
}

void Service::AfterRelease(const base::Context& ctx, const localconfig::Config& config, const std::string& project,
                           const std::string& dir, const publish::ReleaseResult& result) {
  // The detached context no longer ends with the caller, so this limit is what bounds the
  // follow-up; the status read and the release page share it.
  auto [limited, cancel] = base::WithTimeout(ctx, kFollowLimit);
  // No fetch is asked for: a tag made in this folder changes its refs, and with them the stamp
  // that StatusOf compares.
  Publish(WithStatus(Snapshot(), StatusOf(limited, project, false, config)));
  if (result.GitHub) {
    std::string note = git_->ReleasePage(limited, dir, result.Version);
    // A note is only logged, as the release has already been reported as done.
    if (!note.empty()) {
      log_.Info("release page not made", {{"repo", project}, {"tag", result.Version.Tag()}, {"note", note}});
    }
  }
  cancel();
}

}  // namespace vorn::releases
