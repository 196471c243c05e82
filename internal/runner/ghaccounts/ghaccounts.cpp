/*
 * Decides which signed-in GitHub login a project folder acts as, and lists and clones repositories
 * for those logins. The free functions turn a map of login to access into a choice: Reachable
 * narrows the logins, ChooseLogin picks for an unbound folder, and RepairLogin picks a replacement
 * for a binding that stopped working. Syncer runs that choice over the configured projects in
 * passes, with run_ held for a whole pass and mu_ only while the published list is swapped or
 * copied. Outside calls mostly go through Deps, which Defaults must have filled before a field is
 * called.
 */
#include "internal/runner/ghaccounts/ghaccounts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/quote.h"
#include "internal/base/regex.h"
#include "internal/base/strings.h"
#include "internal/ghauth/bind.h"
#include "internal/gitx/gitx.h"
#include "internal/gitx/repofiles.h"
#include "internal/periodic/periodic.h"
#include "internal/runner/ghaccounts/clone_folder.h"
#include "internal/runner/localchats/pathutil.h"
#include "internal/runner/paths/paths.h"
#include "internal/runner/projects/projects.h"
#include "internal/runner/publish/remote.h"

namespace vorn::ghaccounts {
namespace {

using ghauth::Access;

// Exact lookup, enough for logins taken from signed_in.accounts because Probe keys the map with
// those same strings. A missing map and a missing login both read as unknown, never as no access.
Access AccessOf(const AccessMap* access, const std::string& login) {
  if (access == nullptr) return Access::kUnknown;
  auto it = access->find(login);
  return it == access->end() ? Access::kUnknown : it->second;
}

// The bound login's access, found ignoring case.
Access AccessFold(const AccessMap* access, const std::string& login) {
  if (access == nullptr) return Access::kUnknown;
  // The bound login is read from the folder and may differ in case from the signed-in spelling
  // that keys the map, so find() could miss it; both sides are lowered and the map is scanned.
  for (const auto& [l, a] : *access) {
    if (base::AsciiLower(l) == base::AsciiLower(login)) return a;
  }
  return Access::kUnknown;
}

// "acme/app" gives "acme". Without a slash, find returns npos and the whole string comes back, so
// an empty slug gives an empty owner.
std::string Owner(const std::string& repo) { return repo.substr(0, repo.find('/')); }

// Bound login "a" with logins a and b gives "a|a,b". A changed binding, or a login added or
// removed, therefore changes the key and makes a cached check miss.
std::string CacheKey(const std::string& bound, const ghauth::Status& signed_in) {
  std::string key = bound + "|";
  for (size_t i = 0; i < signed_in.accounts.size(); ++i) key += (i > 0 ? "," : "") + signed_in.accounts[i];
  return key;
}

// Only a map in which each login got a definite answer may be cached. One unknown, or an empty
// map, leaves the folder uncached, so the next pass asks again instead of waiting out kCacheFor.
bool Settled(const AccessMap& access) {
  return !access.empty() &&
         std::none_of(access.begin(), access.end(), [](const auto& e) { return e.second == Access::kUnknown; });
}

// Asks once per signed-in login, one after another, so the cost grows with the number of logins;
// callers skip it where the answer could not change the choice.
AccessMap Probe(const base::Context& ctx, const Deps& deps, const ghauth::Status& signed_in, const std::string& repo) {
  AccessMap access;
  for (const std::string& login : signed_in.accounts) access[login] = deps.access(ctx, login, repo);
  return access;
}

std::vector<protocol::AccountAccess> Published(const ghauth::Status& signed_in, const AccessMap* access) {
  std::vector<protocol::AccountAccess> out;
  for (const std::string& login : signed_in.accounts) {
    out.push_back({.login = login, .access = AccessName(AccessOf(access, login))});
  }
  return out;
}

bool HasControl(std::string_view s) {
  // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61, fall below 0x20 and
  // make a folder name with an accented letter count as holding a control character.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A repository gh takes as "owner/name" and never as an option, a URL or a
// path: both parts plain, neither "." nor "..", the whole not starting with
// "-".
bool PlainRepo(const std::string& repo) {
  static const base::Regex kOwnerName = base::Regex::MustCompile(R"(^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$)");
  if (repo.starts_with('-') || !kOwnerName.FullMatch(repo)) return false;
  const std::string name = repo.substr(repo.find('/') + 1);
  const std::string owner = Owner(repo);
  // The pattern allows dots, so "../app" and "acme/.." both match it; these comparisons are what
  // refuse them.
  return name != "." && name != ".." && owner != "." && owner != "..";
}

base::Status CheckClone(const std::string& repo, const std::string& dest, const std::string& root) {
  namespace pathutil = localchats::pathutil;
  if (!PlainRepo(repo)) return base::Failf("not a GitHub repository: {}", base::GoQuote(repo));
  const std::string clean_root = pathutil::Clean(root);
  // A dest that Clean would change is refused rather than corrected, so the path checked here is
  // exactly the path Clone later uses. The root is cleaned first because the containment test
  // compares against it.
  if (HasControl(dest) || !dest.starts_with('/') || pathutil::Clean(dest) != dest ||
      !pathutil::StrictlyWithin(dest, clean_root)) {
    return base::Failf("cannot clone into {}: only a folder inside {} can be cloned into", base::GoQuote(dest),
                       clean_root);
  }
  return base::Ok();
}

}  // namespace

std::string AccessName(Access access) {
  switch (access) {
    case Access::kNone: return "none";
    case Access::kRead: return "read";
    case Access::kWrite: return "write";
    default: return "";
  }
}

ghauth::Status Reachable(const ghauth::Status& signed_in, const AccessMap* access) {
  // No access is left out of the levels on purpose: if that is all there is, the loop finds
  // nothing and the full status is returned. With a none, b read, c write and b active, the first
  // level already yields c alone, and c becomes active because b is not in that group.
  for (Access level : {Access::kWrite, Access::kRead, Access::kUnknown}) {
    ghauth::Status group;
    for (const std::string& login : signed_in.accounts) {
      if (AccessOf(access, login) == level) group.accounts.push_back(login);
    }
    if (group.accounts.empty()) continue;
    const bool keep = std::find(group.accounts.begin(), group.accounts.end(), signed_in.active) != group.accounts.end();
    group.active = keep ? signed_in.active : group.accounts.front();
    return group;
  }
  return signed_in;
}

std::string ChooseLogin(const ghauth::Status& signed_in, const std::string& asked, const std::string& owner,
                        const std::string& remembered, bool force, const AccessMap* access) {
  // With a single login and no force this returns before looking at the asked login, leaving the
  // folder unbound.
  if (signed_in.accounts.empty() || (signed_in.accounts.size() == 1 && !force)) return "";
  // An asked login that is not signed in is no error here; the choice falls through to the
  // automatic one.
  if (!asked.empty() && signed_in.Has(asked)) return asked;
  return ghauth::Resolve(Reachable(signed_in, access), owner, remembered);
}

std::string RepairLogin(const ghauth::Status& signed_in, const std::string& bound, const std::string& owner,
                        const std::string& remembered, const AccessMap* access) {
  if (signed_in.Has(bound) && AccessFold(access, bound) != Access::kNone) return "";
  std::string login = ChooseLogin(signed_in, "", owner, remembered, true, access);
  // ChooseLogin can return a login with unknown or no access when nothing better exists. Moving a
  // binding needs a confirmed read or write, so a probe that failed for all logins leaves the
  // project where it is.
  const Access a = AccessOf(access, login);
  return a == Access::kRead || a == Access::kWrite ? login : "";
}

std::string GitHubRepo(const base::Context& ctx, const std::string& dir) {
  const std::string url = gitx::CachedRemoteURL(ctx, dir, "origin");
  if (url.empty()) return "";
  auto host = publish::ParseRemote(url);
  if (!host || host->kind != publish::kGitHub || Owner(host->slug).empty()) return "";
  return host->slug;
}

// Fills only the empty fields, so a caller can replace some and keep the rest, and running it
// again on a filled Deps changes nothing.
Deps Defaults(Deps d) {
  if (!d.accounts) d.accounts = ghauth::Accounts;
  if (!d.access) d.access = ghauth::RepoAccess;
  if (!d.repo) d.repo = GitHubRepo;
  if (!d.bound) d.bound = ghauth::RepoAccount;
  if (!d.bind) d.bind = ghauth::Bind;
  if (!d.ssh_over_https) d.ssh_over_https = ghauth::EnsureSSHOverHTTPS;
  if (!d.now) d.now = [] { return base::Now(); };
  if (!d.gh_clone) d.gh_clone = ghauth::Clone;
  if (!d.clone_root) {
    d.clone_root = []() -> base::Result<std::string> {
      VORN_ASSIGN_OR_RETURN(const std::string home, paths::UserHome());
      return projects::CloneRoot(home);
    };
  }
  return d;
}

bool CanSee(const base::Context& ctx, const std::string& dir, const std::string& login, const Deps& given) {
  const Deps deps = Defaults(given);
  const std::string repo = deps.repo(ctx, dir);
  return repo.empty() || deps.access(ctx, login, repo) != Access::kNone;
}

base::Result<std::string> BindProject(const base::Context& ctx, const std::string& dir, const std::string& login,
                                      bool force, const std::string& config_path, const Deps& given) {
  const Deps deps = Defaults(given);
  // An existing binding wins unless the caller names a login, so adding a project again does not
  // rebind it.
  if (std::string bound = deps.bound(ctx, dir); !bound.empty() && login.empty()) return bound;
  const std::string repo = deps.repo(ctx, dir);
  if (repo.empty()) return std::string();
  auto config = localconfig::Load(config_path);
  // An unreadable config only loses the remembered account as a tie-breaker; binding still goes
  // on.
  const std::string remembered = config ? config->github_account : "";
  const ghauth::Status signed_in = deps.accounts(ctx);
  std::optional<AccessMap> access;
  // Probing is skipped when ChooseLogin would not use the map: the asked login is signed in, or
  // there are fewer than two logins to choose between. The absent map then makes all logins count
  // as unknown.
  if (!(!login.empty() && signed_in.Has(login)) && signed_in.accounts.size() >= 2) {
    access = Probe(ctx, deps, signed_in, repo);
  }
  std::string chosen = ChooseLogin(signed_in, login, Owner(repo), remembered, force, access ? &*access : nullptr);
  if (chosen.empty()) return std::string();
  VORN_RETURN_IF_ERROR(deps.bind(ctx, dir, chosen));
  return chosen;
}

base::Status Clone(const std::string& repo, const std::string& dest, const std::string& login, const Deps& given) {
  const Deps deps = Defaults(given);
  VORN_ASSIGN_OR_RETURN(const std::string root, deps.clone_root());
  VORN_RETURN_IF_ERROR(CheckClone(repo, dest, root));
  struct stat st {};
  // lstat does not follow links, so a .git of whatever type counts, even a dangling link. This
  // comes after CheckClone, so a refused dest is never looked up on disk.
  if (::lstat((dest + "/.git").c_str(), &st) == 0) return base::Ok();
  VORN_RETURN_IF_ERROR(base::MkdirAll(localchats::pathutil::Dir(dest), 0755));
  // gh clones beside dest, and the clone moves into place only once gh
  // succeeded: a clone cut short (gh killed, the runner stopped) never
  // leaves dest holding a .git that would count as cloned. Each try has a
  // folder of its own, since a gh left running by a stopped runner may
  // still be writing into an earlier one; earlier tries' folders that no
  // running try holds are removed first.
  RemoveLeftoverClones(dest);
  // Must stay alive until the rename or removal is done: its lock keeps another try's
  // RemoveLeftoverClones from deleting the folder while gh writes into it.
  VORN_ASSIGN_OR_RETURN(const CloneFolder unfinished, CloneFolder::Make(dest));
  base::Status cloned = deps.gh_clone(login, repo, unfinished.path());
  // rename replaces dest only if it is missing or an empty folder. A dest with other files in it
  // makes the rename fail, keeps those files, and sends the new clone to the removal below.
  if (cloned && ::rename(unfinished.path().c_str(), dest.c_str()) != 0) {
    cloned = base::Fail(base::ErrnoError(errno, "move the clone into", dest));
  }
  // The removal's own result is dropped so that the caller sees why the clone failed.
  if (!cloned) (void)unfinished.Remove();
  return cloned;
}

std::vector<localchats::Remote> ListRepos(const base::Context& ctx) {
  const ghauth::Status signed_in = ghauth::Accounts(ctx);
  // The active login goes first and is then skipped in the loop, so it is not listed twice. A
  // repository visible to two logins does appear twice, once under each account.
  std::vector<std::string> order;
  if (!signed_in.active.empty()) order.push_back(signed_in.active);
  for (const std::string& l : signed_in.accounts) {
    if (l != signed_in.active) order.push_back(l);
  }
  std::vector<localchats::Remote> out;
  for (const std::string& login : order) {
    auto repos = ghauth::RepoList(ctx, login);
    // A login whose listing fails is left out, and the others are still listed.
    if (!repos) continue;
    for (const std::string& r : *repos) out.push_back({.repo = r, .account = login});
  }
  return out;
}

std::vector<localchats::Remote> RepoCache::Get() {
  // Held through the whole listing. The time is read after the lock is taken, so a caller that
  // waited finds the fresh at_ and returns the new list without listing again.
  std::lock_guard lock(mu_);
  const base::Time now = base::Now();
  if (at_ && now.Sub(*at_) < kRepoCacheFor) return repos_;
  at_ = now;
  // The result is shared by later callers, so the listing runs under a background context instead
  // of one caller's.
  repos_ = ListRepos(base::Background());
  return repos_;
}

Syncer::Syncer(base::Logger log, std::function<void()> notify, std::string config_path, Deps deps)
    : log_(std::move(log)),
      notify_(std::move(notify)),
      config_path_(std::move(config_path)),
      deps_(Defaults(std::move(deps))) {}

base::Status Syncer::Run(const base::Context& ctx) {
  return periodic::Run(ctx, base::Duration(0), kEvery, [this](const base::Context& c) {
    if (auto config = localconfig::Load(config_path_)) Sync(c, *config);
  });
}

void Syncer::Sync(const base::Context& ctx, const localconfig::Config& config) {
  std::lock_guard lock(run_);
  SyncLocked(ctx, config);
}

std::vector<protocol::ProjectAccount> Syncer::Snapshot() {
  // Takes mu_ and not run_, so a reader gets the last published list at once even while a pass is
  // still probing.
  std::lock_guard lock(mu_);
  return projects_;
}

void Syncer::SyncLocked(const base::Context& ctx, const localconfig::Config& config) {
  const ghauth::Status signed_in = deps_.accounts(ctx);
  // With one login there is nothing to choose between, so bindings are left alone in this pass.
  bool rebind = signed_in.accounts.size() > 1;
  // Saving the only login gives ChooseLogin a remembered account to prefer once a second login is
  // added. The change is applied to the config handed to the callback, not to this pass's copy,
  // which may be older.
  if (signed_in.accounts.size() == 1 && config.github_account != signed_in.accounts[0]) {
    auto saved = localconfig::Update(config_path_, [&](const localconfig::Config& current) {
      localconfig::Config next = current;
      next.github_account = signed_in.accounts[0];
      return base::Result<localconfig::Config>(std::move(next));
    });
    if (!saved) log_.Warn("could not remember the GitHub account", {{"err", saved.error()}});
  }
  std::vector<protocol::ProjectAccount> projects;
  for (const std::string& name : config.RepoNames()) {
    auto dir = config.ResolveRepo(name);
    if (!dir) continue;
    const std::string repo = deps_.repo(ctx, *dir);
    if (repo.empty()) continue;
    std::string bound = deps_.bound(ctx, *dir);
    if (!bound.empty()) {
      if (auto st = deps_.ssh_over_https(*dir); !st) {
        log_.Warn("could not send the project's SSH remotes over HTTPS", {{"repo", name}, {"err", st.error()}});
      }
    }
    auto [access, probed] = Access(ctx, *dir, repo, bound, signed_in);
    // The returned login replaces bound, so the published entry shows the binding as it stands
    // after the pass.
    if (rebind) bound = Rebind(ctx, name, *dir, repo, bound, config.github_account, signed_in, access, probed);
    projects.push_back(
        {.repo = name, .remote = repo, .account = bound, .access = Published(signed_in, access ? &*access : nullptr)});
  }
  Publish(std::move(projects));
}

std::pair<std::optional<AccessMap>, bool> Syncer::Access(const base::Context& ctx, const std::string& dir,
                                                         const std::string& repo, const std::string& bound,
                                                         const ghauth::Status& signed_in) {
  const std::string key = CacheKey(bound, signed_in);
  const base::Time now = deps_.now();
  // After a switch from a to b the key goes from "a|a,b" to "b|a,b", so the old entry no longer
  // matches and the folder is probed again even within the hour.
  if (auto it = checked_.find(dir);
      it != checked_.end() && it->second.key == key && now.Sub(it->second.at) < kCacheFor) {
    return {it->second.access, false};
  }
  if (signed_in.accounts.size() < 2) return {std::nullopt, true};
  AccessMap access = Probe(ctx, deps_, signed_in, repo);
  // The old entry goes first, so an unsettled answer does not leave an outdated one behind.
  checked_.erase(dir);
  if (Settled(access)) checked_[dir] = Check{.key = key, .at = now, .access = access};
  return {access, true};
}

std::string Syncer::Rebind(const base::Context& ctx, const std::string& name, const std::string& dir,
                           const std::string& repo, const std::string& bound, const std::string& remembered,
                           const ghauth::Status& signed_in, const std::optional<AccessMap>& access, bool probed) {
  const AccessMap* map = access ? &*access : nullptr;
  // An unbound folder gets a first choice; a bound one gets a login only if its binding needs
  // replacing. An empty candidate means nothing is to be bound.
  const std::string candidate = bound.empty() ? ChooseLogin(signed_in, "", Owner(repo), remembered, false, map)
                                              : RepairLogin(signed_in, bound, Owner(repo), remembered, map);
  if (!candidate.empty()) {
    if (auto st = deps_.bind(ctx, dir, candidate); !st) {
      log_.Warn("could not bind project to a GitHub account",
                {{"repo", name}, {"account", candidate}, {"err", st.error()}});
      // The folder still has its old binding, so that is what is reported; a later pass can try
      // again.
      return bound;
    }
    if (!bound.empty()) {
      log_.Info("project moved to a GitHub account that can see its repo",
                {{"repo", name}, {"remote", repo}, {"from", bound}, {"account", candidate}});
    } else {
      log_.Info("project bound to GitHub account", {{"repo", name}, {"account", candidate}});
    }
    // The access answers do not depend on which login is bound, so the entry is kept under the new
    // key. Otherwise the next pass, reading the new binding, would miss it and probe again.
    if (auto it = checked_.find(dir); it != checked_.end()) it->second.key = CacheKey(candidate, signed_in);
    return candidate;
  }
  // Tied to probed so that passes served from the cache do not repeat the same warning.
  if (probed && !bound.empty() && (!signed_in.Has(bound) || AccessFold(map, bound) == Access::kNone)) {
    log_.Warn("no logged-in GitHub account can see the project's repo",
              {{"repo", name}, {"remote", repo}, {"account", bound}});
  }
  return bound;
}

void Syncer::Publish(std::vector<protocol::ProjectAccount> projects) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    changed = projects_ != projects;
    projects_ = std::move(projects);
  }
  // Called after mu_ is released, so notify_ may call Snapshot. The pass still holds run_, though,
  // so notify_ must not call Sync or SetAccount on the same thread.
  if (changed && notify_) notify_();
}

base::Status Syncer::SetAccount(const base::Context& ctx, const std::string& project, const std::string& login,
                                const std::function<void(const std::string&)>& progress) {
  VORN_ASSIGN_OR_RETURN(localconfig::Config config, localconfig::Load(config_path_));
  VORN_ASSIGN_OR_RETURN(std::string dir, config.ResolveRepo(project));
  if (!deps_.accounts(ctx).Has(login)) {
    return base::Failf("this machine is not signed in to GitHub as {}; add the account on the machine's page first",
                       login);
  }
  // Only a definite no refuses the choice; an unknown answer lets it through.
  if (!CanSee(ctx, dir, login, deps_)) {
    return base::Failf("GitHub does not show this project's repo to {}; give that account access to it, then try again",
                       login);
  }
  {
    // Keeps the binding from landing in the middle of a pass. The scope must end before Sync
    // below, which locks run_ itself, and a std::mutex cannot be locked twice by one thread.
    std::lock_guard lock(run_);
    VORN_RETURN_IF_ERROR(deps_.bind(ctx, dir, login));
  }
  if (progress) progress(fmt::format("{} now fetches, pushes, opens pull requests and commits as {}.", project, login));
  // Runs a pass at once so that the published list shows the new account without waiting for the
  // next periodic pass.
  Sync(ctx, config);
  return base::Ok();
}

}  // namespace vorn::ghaccounts
