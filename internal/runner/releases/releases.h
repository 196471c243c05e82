// The release service: the release state of every allowlisted project for
// the console's machine page, kept current by its loop, and the owner's
// release command. All git and GitHub work goes through Git; the service
// keeps the results, the fetch times and the tag-CI cache under one lock
// that is never held while git or gh runs.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/base/wakeup.h"
#include "internal/protocol/machine_page.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/publish/releases.h"

namespace vorn::releases {

// The four release operations, and a fetch on its own.
class Git {
 public:
  virtual ~Git() = default;
  virtual protocol::ProjectRelease ProjectStatus(const base::Context& ctx, const publish::StatusRequest& req) = 0;
  // Fetches the project's trunk and tags from its origin (nothing without
  // one), as ProjectStatus does when asked to. False when this Git cannot
  // fetch on its own: the fetch is then left to ProjectStatus.
  virtual bool Fetch(const base::Context& ctx, const std::string& dir, const std::string& base_branch) {
    (void)ctx, (void)dir, (void)base_branch;
    return false;
  }
  virtual base::Result<publish::ReleaseResult> Release(const base::Context& ctx,
                                                       const publish::ReleaseRequest& req) = 0;
  virtual std::string ReleasePage(const base::Context& ctx, const std::string& dir,
                                  const release::Version& version) = 0;
  virtual std::optional<protocol::ReleaseCI> TagCI(const base::Context& ctx, const std::string& dir,
                                                   const std::string& tag, base::Time tag_time) = 0;
};

// The operations of publish.
class PublishGit final : public Git {
 public:
  protocol::ProjectRelease ProjectStatus(const base::Context& ctx, const publish::StatusRequest& req) override;
  bool Fetch(const base::Context& ctx, const std::string& dir, const std::string& base_branch) override;
  base::Result<publish::ReleaseResult> Release(const base::Context& ctx, const publish::ReleaseRequest& req) override;
  std::string ReleasePage(const base::Context& ctx, const std::string& dir, const release::Version& version) override;
  std::optional<protocol::ReleaseCI> TagCI(const base::Context& ctx, const std::string& dir, const std::string& tag,
                                           base::Time tag_time) override;
};

using Statuses = std::vector<protocol::ProjectRelease>;

class Service {
 public:
  // notify is called after a published change (may be empty). Times of the
  // fetch and CI caches and the loop's pauses are read on clock.
  Service(std::shared_ptr<Git> git, std::function<void()> notify, localconfig::Config config,
          const base::Clock& clock = base::SystemClock());
  // Waits for release follow-ups still running (each ends within 120 s).
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Logs "release page not made" at info level; discarded without.
  void WithLog(base::Logger log);

  // Stores the settings and asks for a refresh without waiting; kicks that
  // arrive while one is waiting count as one.
  void SetConfig(const localconfig::Config& config);
  // The published list, one record per allowlisted project in name order;
  // empty until the first refresh finished.
  Statuses Snapshot() const;

  // The loop: a refresh 5 s after start and 60 s after each, one on every
  // kick, and the pending tag CI re-read every 15 s. Ends when ctx ends.
  base::Status Run(const base::Context& ctx);
  // Rebuilds the whole list.
  void Refresh(const base::Context& ctx);
  // Re-reads the CI of latest tags whose CI is pending.
  void RefreshCI(const base::Context& ctx);

  // Releases project with bump ("", a bump word or a version), writing what
  // happened to progress. Returns once the tag is made and pushed; the new
  // status and the GitHub release page follow in the background.
  base::Status Release(const base::Context& ctx, const std::string& project, const std::string& bump,
                       const std::function<void(std::string_view)>& progress);

 private:
  struct TagCI {
    std::string tag;
    std::optional<protocol::ReleaseCI> ci;
    base::Time at;
  };
  // The last status read of a project, with what it was read from.
  struct Seen {
    std::string refs;  // RefsStamp of its folder before the read
    std::string dir, base_branch;
    protocol::ProjectRelease record;
  };
  struct Follow {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  protocol::ProjectRelease Read(const base::Context& ctx, const std::string& project,
                                const localconfig::Config& config);
  protocol::ProjectRelease StatusOf(const base::Context& ctx, const std::string& project, bool fetch,
                                    const localconfig::Config& config);
  std::optional<protocol::ReleaseCI> CIOf(const base::Context& ctx, const std::string& project, const std::string& dir,
                                          const protocol::ReleaseTag& latest);
  void Publish(Statuses list);
  void AfterRelease(const base::Context& ctx, const localconfig::Config& config, const std::string& project,
                    const std::string& dir, const publish::ReleaseResult& result);
  protocol::ProjectRelease Unresolved(const std::string& project, const base::Error& err) const;

  const std::shared_ptr<Git> git_;
  const std::function<void()> notify_;
  const base::Clock& clock_;
  base::Wakeup kick_;
  base::Logger log_;

  mutable std::mutex mu_;
  localconfig::Config cfg_;                       // guarded by mu_
  Statuses statuses_;                             // guarded by mu_
  std::map<std::string, base::Time> fetched_at_;  // guarded by mu_
  std::map<std::string, TagCI> cis_;              // guarded by mu_
  std::map<std::string, Seen> seen_;              // guarded by mu_

  std::mutex follows_mu_;
  std::list<Follow> follows_;  // guarded by follows_mu_
};

// The sizes and times of the files of the repository in dir that hold its
// HEAD, settings, branches and tags: equal stamps mean that a status read
// from them cannot have changed. Empty when dir is not a plain repository
// or has too many loose refs to check cheaply.
std::string RefsStamp(const std::string& dir);

// Equal lists apart from the times of reading.
bool SameStatuses(const Statuses& a, const Statuses& b);
// A copy of list with every record of the record's project replaced by it,
// or the record appended when there was none.
Statuses WithStatus(const Statuses& list, const protocol::ProjectRelease& record);

}  // namespace vorn::releases
