/*
 * Keeps a snapshot of the local chats, the runner's repositories and the suggested ones, rebuilt
 * on one background thread. RefreshSoon marks a rebuild as pending, Background wakes and calls
 * Refresh, and Refresh stores its results under mu_; Run just asks for this at an interval. Get,
 * Repos and Suggestion copy from the last snapshot, while Explain, Transcript, LastExchange and
 * Locate do their work at the time of the call. The pending flag and its event have a lock of
 * their own, bg_mu_, so asking for a refresh does not contend with readers.
 */
#include "internal/runner/chatsync/catalog.h"

#include <cstdlib>

#include "internal/base/files.h"
#include "internal/periodic/periodic.h"
#include "internal/runner/localchats/localchats.h"
#include "internal/runner/localchats/pathutil.h"
#include "internal/runner/paths/paths.h"
#include "internal/runner/projectlogo/projectlogo.h"
#include "internal/runner/projects/projects.h"
#include "internal/runner/publish/titles.h"
#include "internal/workers/claude/accounts.h"
#include "internal/workers/cliworker/sessions.h"

namespace vorn::chatsync {
namespace {

using localchats::pathutil::Join;

// Treats an unset variable like an empty one; a std::string must not be built from the null that
// getenv gives.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// A home that cannot be found becomes "", the value that New and Refresh test for.
std::string UserHome() {
  auto home = paths::UserHome();
  return home ? *home : "";
}

// Fits the file-backed store to the Sessions interface, so the catalog depends on the interface
// alone.
class FileStore final : public Sessions {
 public:
  explicit FileStore(const std::string& dir) : store_(dir) {}
  std::optional<std::string> Get(const std::string& agent, const std::string& job_id) override {
    return store_.Get(agent, job_id);
  }
  std::set<std::string> IDs(const std::string& agent) override { return store_.IDs(agent); }
  base::Status Put(const std::string& agent, const std::string& job_id, const std::string& id) override {
    return store_.Put(agent, job_id, id);
  }

 private:
  cliworker::FileSessions store_;
};

}  // namespace

std::shared_ptr<Sessions> FileSessions(const std::string& dir) { return std::make_shared<FileStore>(dir); }

std::map<std::string, std::string> ClaudeAccountProjects(const std::string& home) {
  std::map<std::string, std::string> out;
  if (home.empty()) return out;
  for (const std::string& name : claude::AccountNames(home)) out[name] = Join(claude::AccountDir(home, name), "projects");
  return out;
}

std::unique_ptr<Catalog> Catalog::New(const std::string& worktree_root, std::shared_ptr<Sessions> sessions,
                                      Remotes remotes) {
  Settings s;
  s.worktree_root = worktree_root;
  s.config_file = paths::ConfigFile();
  s.cache_file = Join(paths::Home(), "chats-cache.json");
  s.home = UserHome();
  const std::string claude = Env("CLAUDE_CONFIG_DIR");
  // The environment variable wins over the default below the home. With neither, the folder stays
  // empty and ClaudeProjects gives "" as well.
  s.claude_dir = !claude.empty() ? claude : (s.home.empty() ? "" : Join(s.home, ".claude"));
  const std::string codex = Env("CODEX_HOME");
  s.codex_home = !codex.empty() ? codex : (s.home.empty() ? "" : Join(s.home, ".codex"));
  // Given as a function so that Refresh looks up the home anew each time; s.home keeps the value
  // found now.
  s.read_home = UserHome;
  return std::make_unique<Catalog>(std::move(s), std::move(sessions), std::move(remotes));
}

Catalog::Catalog(Settings settings, std::shared_ptr<Sessions> sessions, Remotes remotes)
    : settings_(std::move(settings)), sessions_(std::move(sessions)), remotes_(std::move(remotes)) {
  if (!settings_.claude_accounts) {
    // The accounts are listed anew on each call, but below the home copied here.
    settings_.claude_accounts = [home = settings_.home] { return ClaudeAccountProjects(home); };
  }
  if (!settings_.find_checkouts) settings_.find_checkouts = projects::Find;
  scanner_.claude_projects = ClaudeProjects();
  scanner_.claude_accounts = settings_.claude_accounts;
  scanner_.codex_home = settings_.codex_home;
  scanner_.worktree_root = settings_.worktree_root;
  scanner_.cache_file = settings_.cache_file;
  scanner_.prompt_title = publish::PromptTitle;  // a chat is titled like a job
  // Started last, because Refresh uses the settings and the scanner on this thread without a lock.
  bg_ = std::jthread([this](std::stop_token stop) { Background(stop); });
}

// The thread is joined when bg_ is destroyed, so destruction waits for a Refresh that is under
// way.
Catalog::~Catalog() {
  bg_.request_stop();
  bg_cv_.notify_all();
}

std::string Catalog::ClaudeProjects() const {
  return settings_.claude_dir.empty() ? "" : Join(settings_.claude_dir, "projects");
}

std::vector<std::string> Catalog::AgentSkillDirs() const {
  return {Join(settings_.claude_dir, "skills"), Join(settings_.codex_home, "skills")};
}

std::vector<localchats::Repo> Catalog::AllowedRepos(const localconfig::Config& config) const {
  std::vector<localchats::Repo> repos;
  for (const std::string& name : config.RepoNames()) {
    // A name that does not resolve is skipped, so it gets no scan and no logo, although the record
    // in Refresh still lists it by name.
    if (auto path = config.ResolveRepo(name)) repos.push_back({name, *path});
  }
  return repos;
}

// Copies the bound ids once, so the returned test asks no store again and a session bound later
// shows only in a test made later. The shared pointers let copies of the lambda use the same sets.
// An agent other than these two is never bound.
localchats::BoundTest Catalog::BoundTest() const {
  auto claude = std::make_shared<const std::set<std::string>>(sessions_ ? sessions_->IDs("claude") : std::set<std::string>{});
  auto codex = std::make_shared<const std::set<std::string>>(sessions_ ? sessions_->IDs("codex") : std::set<std::string>{});
  return [claude, codex](std::string_view agent, std::string_view id) {
    const std::string key(id);
    if (agent == "claude") return claude->contains(key);
    if (agent == "codex") return codex->contains(key);
    return false;
  };
}

void Catalog::Refresh() {
  auto config = localconfig::Load(settings_.config_file);
  // A config that does not load leaves the last snapshot in place. Background closes the event all
  // the same, so a waiter learns that the attempt is over, not that it succeeded.
  if (!config) return;
  const std::vector<localchats::Repo> repos = AllowedRepos(*config);
  std::vector<protocol::LocalChat> chats = scanner_.List(repos, BoundTest());
  const std::string home = settings_.read_home ? settings_.read_home() : settings_.home;
  const std::vector<localchats::RepoUse> uses = scanner_.Uses();
  const std::vector<std::string> checkouts = home.empty() ? std::vector<std::string>{} : settings_.find_checkouts(home);
  std::vector<localchats::Suggestion> suggestions =
      localchats::Suggest(uses, checkouts, repos, settings_.worktree_root, home);
  // Merged in before the record is built, so Suggestion can find the remote ones by name too.
  if (remotes_) {
    suggestions = localchats::AddRemote(std::move(suggestions), remotes_(), repos, projects::CloneRoot(home), home,
                                        projects::Exists);
  }
  protocol::RunnerRepos record;
  record.repos = config->RepoNames();
  // The list is optional and must exist before the loop adds to it; when nothing is suggested it
  // stays present and empty.
  record.suggested.emplace();
  std::map<std::string, localchats::Suggestion> by_name;
  for (const localchats::Suggestion& s : suggestions) {
    // The record takes only the protocol part of a suggestion, while the map keeps the whole one
    // for Suggestion. If a name came twice, both would be listed and the map would hold the later.
    record.suggested->push_back(static_cast<const protocol::RepoSuggestion&>(s));
    by_name[s.name] = s;
  }
  record.approval = config->ProjectApproval();
  std::map<std::string, std::string> folders;
  for (const localchats::Repo& r : repos) folders[r.name] = r.path;
  record.logos = projectlogo::All(folders);
  {
    // The scans above ran without this lock, so readers wait only for the assignments.
    std::unique_lock lock(mu_);
    if (!latest_ || *latest_ != chats) latest_ = std::move(chats);
    repos_ = std::move(record);
    suggested_ = std::move(by_name);
  }
  (void)scanner_.SaveCache();  // a failed save only costs a rescan
}

// The event closes after a Refresh that starts after this call. Calls made while one is pending
// share its event. A call made during a running Refresh finds the flag cleared and gets a new
// event, since that run may already have passed what the caller changed.
base::Event Catalog::RefreshSoon() {
  std::lock_guard lock(bg_mu_);
  if (!bg_pending_) {
    bg_pending_ = true;
    bg_next_ = base::Event();
  }
  bg_cv_.notify_all();
  return bg_next_;
}

void Catalog::Background(std::stop_token stop) {
  for (;;) {
    base::Event done;
    {
      std::unique_lock lock(bg_mu_);
      // The wait returns the value of the predicate, so a stop ends the thread only when nothing
      // is pending; a refresh already asked for still runs and closes its event.
      if (!bg_cv_.wait(lock, stop, [this] { return bg_pending_; })) return;
      bg_pending_ = false;
      // Copied under the lock, because a RefreshSoon during the Refresh below replaces bg_next_.
      done = bg_next_;
    }
    Refresh();
    done.Close();
  }
}

base::Status Catalog::Run(const base::Context& ctx) {
  return periodic::Run(ctx, base::Duration::zero(), kRefreshEvery, [this](const base::Context& c) {
    // Waiting on the context too lets Run end without sitting out a long scan, which goes on in
    // the background.
    const base::Event events[] = {RefreshSoon(), c.Done()};
    base::WaitAny(events);
  });
}

std::optional<std::vector<protocol::LocalChat>> Catalog::Get() const {
  std::shared_lock lock(mu_);
  // Has no value until a Refresh has succeeded for the first time; an empty list means that a scan
  // found nothing.
  return latest_;
}

std::optional<protocol::RunnerRepos> Catalog::Repos() const {
  std::shared_lock lock(mu_);
  return repos_;
}

std::optional<localchats::Suggestion> Catalog::Suggestion(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = suggested_.find(name);
  if (it == suggested_.end()) return std::nullopt;
  return it->second;
}

// Reads the config itself and returns its error, where Refresh would keep quiet, and leaves the
// snapshot alone.
base::Result<ExplainResult> Catalog::Explain() {
  VORN_ASSIGN_OR_RETURN(localconfig::Config config, localconfig::Load(settings_.config_file));
  localchats::BoundTest bound = BoundTest();
  ExplainResult result;
  result.searched.push_back(ClaudeProjects());
  // The constructor fills in claude_accounts when the settings lack it, so it is called without a
  // test.
  for (const auto& [name, folder] : settings_.claude_accounts()) result.searched.push_back(folder);
  result.searched.push_back(Join(settings_.codex_home, "sessions"));
  result.chats = scanner_.Explain(AllowedRepos(config), bound);
  return result;
}

base::Result<localchats::ChatTranscript> Catalog::Transcript(const std::string& agent, const std::string& session_id) {
  return scanner_.Transcript(agent, session_id);
}

base::Result<std::vector<localchats::Item>> Catalog::LastExchange(const std::string& agent, const std::string& path) {
  return localchats::ReadLastExchange(agent, path);
}

base::Result<localchats::Located> Catalog::Locate(const std::string& agent, const std::string& session_id) {
  return scanner_.Locate(agent, session_id);
}

// Without a session store no job counts as bound, whereas Bind fails in that case.
std::optional<std::string> Catalog::BoundSession(const std::string& agent, const std::string& job_id) {
  return sessions_ ? sessions_->Get(agent, job_id) : std::nullopt;
}

}  // namespace vorn::chatsync
