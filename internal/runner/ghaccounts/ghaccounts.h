// Which GitHub account each project acts as, and keeping those bindings
// sound: the syncer of `vorn start` remembers a single signed-in account,
// probes which signed-in account can see each project's repository, moves a
// project whose bound account lost access, and publishes the result for the
// machine page; plus the helpers that bind, list and clone elsewhere.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/ghauth/gh.h"
#include "internal/ghauth/status.h"
#include "internal/protocol/machine_page.h"
#include "internal/runner/localchats/suggest.h"
#include "internal/runner/localconfig/config.h"

namespace vorn::ghaccounts {

inline constexpr base::Duration kEvery = std::chrono::minutes(3);
inline constexpr base::Duration kCacheFor = std::chrono::hours(1);
inline constexpr base::Duration kRepoCacheFor = std::chrono::minutes(10);

using AccessMap = std::map<std::string, ghauth::Access>;

// "none", "read", "write"; "" for unknown.
std::string AccessName(ghauth::Access access);

// The logins of the first non-empty group of S (write, then read, then
// unknown access), with the active login kept when it is in the group and
// the group's first login active otherwise; S unchanged when every login
// has no access. Without a map every login counts as unknown.
ghauth::Status Reachable(const ghauth::Status& signed_in, const AccessMap* access);

// The login to bind: nothing with no login, or one login without force;
// the asked login as typed when signed in; else among the reachable logins
// the owner's, else the remembered account, else the active one.
std::string ChooseLogin(const ghauth::Status& signed_in, const std::string& asked, const std::string& owner,
                        const std::string& remembered, bool force, const AccessMap* access);

// The login to move a project bound to `bound` to; "" when the binding is
// fine (signed in and not without access) or no login with read or write
// access exists.
std::string RepairLogin(const ghauth::Status& signed_in, const std::string& bound, const std::string& owner,
                        const std::string& remembered, const AccessMap* access);

// The GitHub "owner/name" of the folder's origin; "" without one.
std::string GitHubRepo(const base::Context& ctx, const std::string& dir);

// What the syncer and helpers call; every field defaults to the real thing.
struct Deps {
  std::function<ghauth::Status(const base::Context&)> accounts;
  std::function<ghauth::Access(const base::Context&, const std::string& login, const std::string& repo)> access;
  std::function<std::string(const base::Context&, const std::string& dir)> repo;   // GitHubRepo
  std::function<std::string(const base::Context&, const std::string& dir)> bound;  // ghauth::RepoAccount
  std::function<base::Status(const base::Context&, const std::string& dir, const std::string& login)> bind;
  std::function<base::Status(const std::string& dir)> ssh_over_https;
  std::function<base::Time()> now;
  // `gh repo clone` as a login (ghauth::Clone).
  std::function<base::Status(const std::string& login, const std::string& repo, const std::string& dest)> gh_clone;
  // The folder every clone goes into (the folder dev of the user's home).
  std::function<base::Result<std::string>()> clone_root;
};
Deps Defaults(Deps deps);

// True unless the folder's origin is a GitHub repository GitHub reports
// login cannot see (an unknown answer counts as visible).
bool CanSee(const base::Context& ctx, const std::string& dir, const std::string& login, const Deps& deps = {});

// Binds a folder when a project is added; returns the bound login ("" when
// none was chosen: the folder then uses gh's only or active account).
base::Result<std::string> BindProject(const base::Context& ctx, const std::string& dir, const std::string& login,
                                      bool force, const std::string& config_path, const Deps& deps = {});

// Clones "owner/name" into dest as login. A dest that already holds a ".git"
// entry counts as cloned and nothing runs; otherwise dest's missing parents
// are made (0755) and `gh repo clone` runs (15 min limit) into a fresh
// folder of this try's own beside dest (CloneFolder), which becomes dest
// only when gh succeeded; gh's error is returned unchanged. Both names come from outside (the relay's request, GitHub's
// listings): the repository must be a plain "owner/name" and dest a clean
// absolute folder strictly inside the clone folder, or nothing runs.
base::Status Clone(const std::string& repo, const std::string& dest, const std::string& login, const Deps& deps = {});

// The repositories of every signed-in login, the active login's first.
std::vector<localchats::Remote> ListRepos(const base::Context& ctx);

// ListRepos at most every kRepoCacheFor; callers wait for one listing.
class RepoCache {
 public:
  std::vector<localchats::Remote> Get();

 private:
  std::mutex mu_;
  std::optional<base::Time> at_;           // guarded by mu_
  std::vector<localchats::Remote> repos_;  // guarded by mu_
};

class Syncer {
 public:
  // notify may be absent.
  Syncer(base::Logger log, std::function<void()> notify, std::string config_path, Deps deps = {});

  // A pass at once, then kEvery after each pass ends; a pass whose
  // runner.json cannot be read does nothing.
  base::Status Run(const base::Context& ctx);
  void Sync(const base::Context& ctx, const localconfig::Config& config);
  std::vector<protocol::ProjectAccount> Snapshot();
  // The machine page's choice; progress gets the line shown as task output.
  base::Status SetAccount(const base::Context& ctx, const std::string& project, const std::string& login,
                          const std::function<void(const std::string&)>& progress);

 private:
  struct Check {
    std::string key;
    base::Time at;
    AccessMap access;
  };
  void SyncLocked(const base::Context& ctx, const localconfig::Config& config);
  // The access map of a folder (nullopt: not probed, fewer than two
  // logins) and whether it was probed now.
  std::pair<std::optional<AccessMap>, bool> Access(const base::Context& ctx, const std::string& dir,
                                                   const std::string& repo, const std::string& bound,
                                                   const ghauth::Status& signed_in);
  std::string Rebind(const base::Context& ctx, const std::string& name, const std::string& dir, const std::string& repo,
                     const std::string& bound, const std::string& remembered, const ghauth::Status& signed_in,
                     const std::optional<AccessMap>& access, bool probed);
  void Publish(std::vector<protocol::ProjectAccount> projects);

  base::Logger log_;
  std::function<void()> notify_;
  std::string config_path_;
  Deps deps_;

  std::mutex run_;                        // one pass or binding at a time
  std::map<std::string, Check> checked_;  // guarded by run_

  std::mutex mu_;
  std::vector<protocol::ProjectAccount> projects_;  // guarded by mu_
};

}  // namespace vorn::ghaccounts
