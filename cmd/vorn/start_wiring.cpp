// What this build's `vorn start` runs with: the job engine and the optional
// services whose packages exist, one factory each.
#include <memory>
#include <utility>

#include "cmd/vorn/doctor.h"
#include "cmd/vorn/machine_settings.h"
#include "cmd/vorn/start.h"
#include "cmd/vorn/start_load.h"
#include "cmd/vorn/start_publishing.h"
#include "cmd/vorn/start_updates.h"
#include "cmd/vorn/watchdog.h"
#include "internal/runner/approvals/approvals.h"
#include "internal/runner/chatsync/importer.h"
#include "internal/runner/chatsync/service.h"
#include "internal/runner/delivery/auto_merge.h"
#include "internal/runner/delivery/bodies.h"
#include "internal/runner/delivery/idle_sweep.h"
#include "internal/runner/delivery/left_running.h"
#include "internal/runner/delivery/pr_watch.h"
#include "internal/runner/executor/executor.h"
#include "internal/runner/ghaccounts/ghaccounts.h"
#include "internal/runner/githubsecrets/githubsecrets.h"
#include "internal/runner/joblock/joblock.h"
#include "internal/runner/machinesetup/manager.h"
#include "internal/runner/nativeskills/nativeskills.h"
#include "internal/runner/paths/paths.h"
#include "internal/runner/publish/git.h"
#include "internal/runner/pullrequests/service.h"
#include "internal/runner/workspace/worktrees.h"
#include "internal/runner/worktreemgr/manager.h"
#include "internal/signins/signins.h"

namespace vorn::cmd {
namespace {

// The job engine of `vorn start`: the executor running the delivery
// pipeline's bodies, plus the rounds of the pipeline's background loops.
class ExecutorEngine final : public Engine {
 public:
  explicit ExecutorEngine(executor::Options options) : executor_(std::move(options)) {}

  void Start(const protocol::JobStart& start) override { executor_.Start(start); }
  void Command(const protocol::JobCommandFrame& frame) override { executor_.Command(frame); }
  bool Busy() override { return executor_.Busy(); }
  bool JobBusy(const std::string& job_id) override { return executor_.JobBusy(job_id); }
  void SetConfig(const localconfig::Config& config) override { executor_.SetConfig(config); }
  void ResumeInterrupted(base::Time now) override { executor_.ResumeInterrupted(now); }
  void FollowChats(const base::Context& ctx) override { executor_.FollowChats(ctx); }
  void Sweep(const base::Context& ctx, base::Time now) override { delivery::Sweep(executor_, ctx, now); }
  void WatchAutoMerges(const base::Context& ctx) override { delivery::WatchAutoMerges(executor_, ctx); }
  void WatchPullRequests(const base::Context& ctx) override { delivery::WatchPullRequests(executor_, ctx); }

 private:
  executor::Executor executor_;
};

executor::Options ExecutorOptions(EngineParts parts) {
  executor::Options o;
  o.bodies = std::make_shared<delivery::Bodies>();
  o.secrets = [client = parts.secrets](const base::Context& ctx, const std::string& job_id) {
    return client.Resolve(ctx, job_id);
  };
  o.archive = [client = parts.archives](const base::Context& ctx, const std::string& job_id,
                                        const std::string& archive_id) {
    return client.Download(ctx, job_id, archive_id);
  };
  o.locks = executor::LocksOf(joblock::Locks{parts.locks_dir});
  o.journal = executor::JournalOf(parts.journal, parts.held);
  if (parts.outbox != nullptr) o.pending = executor::PendingOf(*parts.outbox, parts.held);
  if (parts.held) {
    o.store_trouble = [held = parts.held](const std::string& job_id) { return held->TakeTrouble(job_id); };
    o.lost_events = [held = parts.held] { return held->TakeLost(); };
    o.dropped_events = [held = parts.held](const std::string& job_id) { return held->TakeLost(job_id); };
  }
  o.config = std::move(parts.config);
  o.spaces = std::make_shared<workspace::GitWorktrees>(parts.worktree_root);
  o.publishing = std::make_shared<GitPublishing>();
  auto git = std::make_shared<const publish::Git>();
  o.publisher = git;
  o.brancher = git;
  o.prs = git;
  o.merger = git;
  o.conflicts = git;
  o.ci = git;
  o.ready = git;
  // Recorded while they run, for the next start to end what a kill left.
  o.checks = std::make_shared<checks::Shell>(checks::kCommandLimit, checks::kOutputWait,
                                             std::make_shared<delivery::GitRecord>(paths::CheckProcessesDir()));
  o.workers = parts.workers;
  o.sink = std::move(parts.sink);
  o.draft = std::move(parts.draft);
  if (parts.inbox != nullptr) o.inbox = executor::InboxOf(*parts.inbox);
  o.log = parts.log;
  o.machine = std::move(parts.machine);
  o.turn_ended = std::move(parts.turn_ended);
  o.auth_failed = std::move(parts.auth_failed);
  o.update_agent = std::move(parts.update_agent);
  o.load = std::move(parts.load);
  o.worktree_in_use = std::move(parts.worktree_in_use);
  o.free_worktree = std::move(parts.free_worktree);
  o.timings.post_merge_delay = parts.post_merge_grace;
  if (parts.ready_check > base::Duration(0)) o.timings.ready_check = parts.ready_check;
  if (parts.merge_recheck > base::Duration(0)) o.timings.merge_recheck = parts.merge_recheck;
  if (parts.git_lock_wait > base::Duration(0)) o.timings.git_lock_wait = parts.git_lock_wait;
  o.chats = chatsync::ImporterOf(std::move(parts.chats));
  // The same sign-ins machine set-up shows, read afresh for every turn.
  o.sign_ins = [settings = MachineSettings(paths::ConfigFile()), log = parts.log] {
    return settings.SignInPlugins(signins::Dir(paths::Home()).string(), log);
  };
  if (!parts.follows_path.empty()) o.follows = std::make_shared<chatfollow::FileStore>(parts.follows_path);
  return o;
}

base::Result<std::unique_ptr<Engine>> NewEngine(EngineParts parts) {
  return std::make_unique<ExecutorEngine>(ExecutorOptions(std::move(parts)));
}

// The folder catalog of the console's machine page, refreshed by the loop
// "worktrees". runner.json is read afresh on every refresh and action.
base::Result<Service> WorktreesService(Runtime& runtime) {
  Engine* engine = runtime.engine;
  auto manager = std::make_shared<worktreemgr::Manager>(worktreemgr::Options{
      .spaces = workspace::GitWorktrees(runtime.worktree_root),
      .config = [path = runtime.config_path] { return localconfig::Load(path); },
      .journal = std::make_shared<worktreemgr::JobJournal>(journal::Journal{paths::JobsDir()}),
      .locks = std::make_shared<worktreemgr::JobLocks>(joblock::Locks{paths::LocksDir()}),
      .busy = [engine](const std::string& job_id) { return engine != nullptr && engine->JobBusy(job_id); },
      .in_use = runtime.worktree_in_use,
      .notify = [changed = runtime.changed] { changed.Notify(); },
  });
  runtime.worktree_catalog = [manager]() -> std::optional<protocol::WorktreeCatalog> {
    worktreemgr::Catalog catalog = manager->Snapshot();
    if (!catalog) return std::nullopt;
    return *catalog;
  };
  runtime.worktree_action = [manager](const base::Context& ctx, const protocol::SetupRequest& request) {
    return manager->Act(ctx, request);
  };
  return Service{.loop = [manager](const base::Context& ctx) { return manager->Loop(ctx); }};
}

// The runtime's operations taking progress as views, for set-up's progress.
std::function<base::Status(const base::Context&, const machinesetup::Progress&)> ProgressOf(
    decltype(Runtime::update_vorn) update) {
  if (!update) return nullptr;
  return [update](const base::Context& ctx, const machinesetup::Progress& progress) {
    return update(ctx, [&progress](std::string_view line) { progress(std::string(line)); });
  };
}
decltype(machinesetup::Options::ReleaseProject) ReleaseOf(decltype(Runtime::release_project) release) {
  if (!release) return nullptr;
  return [release](const base::Context& ctx, const std::string& project, const std::string& bump,
                   const machinesetup::Progress& progress) {
    return release(ctx, project, bump, [&progress](std::string_view line) { progress(std::string(line)); });
  };
}

// The GitHub secret publisher of one request: runner.json read afresh, the
// value fetched from the relay by the task id (without the chat key: the
// value of a plain request is not sealed).
githubsecrets::Publisher SecretPublisher(const Runtime& runtime) {
  secretsclient::Client client{.relay_url = runtime.creds.relay_url, .tokens = runtime.tokens};
  return githubsecrets::Publisher{
      .Config = [path = runtime.config_path] { return localconfig::Load(path); },
      .Resolve = [client](const base::Context& ctx,
                          const std::string& task_id) { return client.ResolvePublication(ctx, task_id); },
  };
}

// What runs after a set-up task ends, on a task of its own so the engine
// never waits: installing or signing in agents, signing in to GitHub and
// updating gh rerun the readiness checks (an install first rebuilds the
// workers and, when the agent programs changed, reconnects so the next hello
// lists them); those and the agent-account actions refresh the agent catalog.
std::function<void(const std::string&)> SetupFinished(Runtime& runtime) {
  return [rt = &runtime](const std::string& action) {
    const bool readiness = machinesetup::ChangesReadiness(action);
    if (!readiness && !machinesetup::ChangesAgentAccounts(action)) return;
    rt->go("setup-changes " + action, [rt, action, readiness](const base::Context& ctx) {
      if (action == protocol::kSetupAgentInstall && rt->reload_workers && rt->reload_workers()) {
        rt->log.Info("agent CLIs changed", {{"clis", rt->registry.Names()}});
        rt->reconnect.Notify();
      }
      if (readiness && rt->readiness != nullptr) rt->readiness->RunNow(ctx);
      if (rt->agents != nullptr && rt->agents->Refresh(ctx)) rt->changed.Notify();
      return base::Ok();
    });
  };
}

// The runner.json readers and writers of machine set-up.
void WireSettings(machinesetup::Options& o, const Runtime& runtime) {
  auto settings = std::make_shared<const MachineSettings>(runtime.config_path);
  o.ProjectPaths = [settings] { return settings->ProjectPaths(); };
  o.ProjectReviewSteps = [settings] { return settings->ProjectReviewSteps(); };
  o.SetProjectReviewSteps = [settings](const std::string& project, const std::vector<std::string>& steps) {
    return settings->SetProjectReviewSteps(project, steps);
  };
  o.ProjectAutoFixes = [settings] { return settings->ProjectAutoFixes(); };
  o.SetProjectAutoFixes = [settings](const std::string& project, const std::vector<std::string>& fixes) {
    return settings->SetProjectAutoFixes(project, fixes);
  };
  o.SetProjectRepositories = [settings](const std::string& project, const std::vector<std::string>& repositories) {
    return settings->SetProjectRepositories(project, repositories);
  };
  o.SetProjectAgentAccount = [settings](const std::string& project, const std::string& agent,
                                        const std::string& account) {
    return settings->SetProjectAgentAccount(project, agent, account);
  };
  o.EnableAgentUsage = [settings](const std::string& agent) { return settings->EnableAgentUsage(agent); };
  o.ProjectPipelines = [settings] { return settings->ProjectPipelines(); };
  o.SetProjectPipeline = [settings](const std::string& project,
                                    const std::optional<protocol::PluginManifest>& manifest) {
    return settings->SetProjectPipeline(project, manifest);
  };
  o.PluginPolicyDigest = [settings] { return settings->PluginPolicyDigest(); };
  o.SetPluginPolicy = [settings](const protocol::PluginPolicy& policy) { return settings->SetPluginPolicy(policy); };
  o.SignIns = [settings, log = runtime.log] {
    return settings->SignInPlugins(signins::Dir(paths::Home()).string(), log);
  };
  o.AttachedSignIns = [settings] { return settings->AttachedSignIns(); };
  o.SetSignInPlugin = [settings](const std::optional<protocol::PluginManifest>& manifest, const std::string& sign_in) {
    return settings->SetSignInPlugin(manifest, sign_in);
  };
}

// Machine set-up: the console's set-up requests and typed input become tasks
// of the engine, whose snapshot is the "runner.setup" report; the loop
// "machine-setup" keeps the machine's state current.
base::Result<Service> MachineSetupService(Runtime& runtime) {
  machinesetup::Options options{
      .Notify = [changed = runtime.changed] { changed.Notify(); },
      .OnFinished = SetupFinished(runtime),
      .Log = runtime.log,
      .WorktreeRoot = runtime.worktree_root,
      .StateFile = paths::Join(paths::Home(), "ssh-keys.json"),
      .UpdateVorn = ProgressOf(runtime.update_vorn),
      .Projects = runtime.release_projects,
      .ReleaseProject = ReleaseOf(runtime.release_project),
  };
  options.GCloudCache = paths::Join(paths::Home(), "gcloud-state.json");
  options.ProjectAccounts = runtime.project_accounts;
  options.SetProjectAccount = runtime.set_project_account;
  options.AddProject = runtime.add_folder;
  WireSettings(options, runtime);
  auto manager = std::make_shared<machinesetup::Manager>(std::move(options));
  if (runtime.worktree_catalog) manager->SetWorktrees(runtime.worktree_catalog, runtime.worktree_action);
  if (runtime.pull_requests) manager->SetPullRequests(runtime.pull_requests);
  // The watchdogs are made after set-up: their catalog is read from the
  // runtime at each snapshot, empty until they exist.
  manager->SetWatchdogs([rt = &runtime]() -> std::optional<protocol::WatchdogCatalog> {
    if (!rt->watchdogs) return std::nullopt;
    return rt->watchdogs();
  });
  runtime.hooks->setup = [manager]() -> std::optional<protocol::RunnerSetup> { return manager->Snapshot(); };
  runtime.hooks->on_setup_request = [manager](const protocol::SetupRequest& r) { manager->Start(r); };
  runtime.hooks->on_setup_input = [manager](const protocol::SetupInput& in) { manager->Input(in); };
  runtime.hooks->on_secret_publication =
      [manager, publisher = SecretPublisher(runtime)](const protocol::GitHubSecretPublication& publication) {
        manager->PublishSecret(
            publication, [publisher](const base::Context& ctx, const auto& p) { return publisher.Publish(ctx, p); });
      };
  // The value travelled sealed with the request: nothing is fetched.
  runtime.hooks->on_private_secret_publication = [manager, publisher = SecretPublisher(runtime)](
                                                     const protocol::GitHubSecretPublication& publication,
                                                     const std::string& value) {
    githubsecrets::Publisher own = publisher;
    own.Resolve = [answer = protocol::GitHubSecretValue{publication, value}](const base::Context&, const std::string&) {
      return base::Result<protocol::GitHubSecretValue>(answer);
    };
    manager->PublishSecret(publication, [own](const base::Context& ctx, const auto& p) { return own.Publish(ctx, p); });
  };
  return Service{.loop = [manager](const base::Context& ctx) { return manager->Run(ctx); }};
}

// The pull-request watcher: the loop "pullrequests", new settings on every
// reload, its lists in the machine set-up report.
base::Result<Service> PullRequestsService(Runtime& runtime) {
  auto watcher = std::make_shared<pullrequests::Service>(
      pullrequests::RunGH, pullrequests::GitRemote, [changed = runtime.changed] { changed.Notify(); }, runtime.config);
  runtime.pull_requests = [watcher] { return watcher->Snapshot(); };
  return Service{
      .loop = [watcher](const base::Context& ctx) { return watcher->Run(ctx); },
      .set_config = [watcher](const base::Context&, const localconfig::Config& config) { watcher->SetConfig(config); }};
}

// Account binding: the loop "github-accounts", its list in the set-up report
// and the machine page's binding.
base::Result<Service> AccountSyncerService(Runtime& runtime) {
  auto syncer = std::make_shared<ghaccounts::Syncer>(
      runtime.log, [changed = runtime.changed] { changed.Notify(); }, runtime.config_path);
  runtime.project_accounts = [syncer] { return syncer->Snapshot(); };
  runtime.set_project_account = [syncer](const base::Context& ctx, const std::string& project, const std::string& login,
                                         const std::function<void(const std::string&)>& progress) {
    return syncer->SetAccount(ctx, project, login, progress);
  };
  return Service{.loop = [syncer](const base::Context& ctx) { return syncer->Run(ctx); }};
}

// The local chat catalog: the loop "chats", a refresh on every reload, and
// the "runner.chats" and "runner.repos" mirrors.
base::Result<Service> ChatsService(Runtime& runtime) {
  // Remote suggestions: the repositories of every signed-in GitHub account,
  // listed at most every 10 minutes.
  auto repos = std::make_shared<ghaccounts::RepoCache>();
  auto parts = chatsync::ForStart(runtime.worktree_root, runtime.chat_key != nullptr, [repos] { return repos->Get(); });
  runtime.chats = parts.catalog;
  runtime.hooks->chats = parts.chats;
  runtime.hooks->repos = parts.repos;
  return Service{.loop = parts.loop, .set_config = parts.set_config};
}

// The project approver: each "repo.request" is answered in a task of
// its own, since asking the owner can take minutes.
base::Result<Service> ApproverService(Runtime& runtime) {
  std::shared_ptr<chatsync::Catalog> chats = runtime.chats;
  auto approver = std::make_shared<approvals::Approver>(approvals::Options{
      .suggestions = [chats](const std::string& name) -> std::optional<localchats::Suggestion> {
        if (!chats) return std::nullopt;
        return chats->Suggestion(name);
      },
      .config_file = runtime.config_path,
      .saved = runtime.config_saved,
      .log = runtime.log,
      .clone = [](const std::string& remote, const std::string& target,
                  const std::string& login) { return ghaccounts::Clone(remote, target, login); },
      .bind = [config = runtime.config_path](
                  const base::Context& ctx, const std::string& folder,
                  const std::string& login) { return ghaccounts::BindProject(ctx, folder, login, false, config); },
      .changed = runtime.changed,
  });
  // A request that failed is shown with its suggestion, so the console
  // tells the owner why nothing was allowed.
  runtime.hooks->repos = [repos = runtime.hooks->repos, approver]() -> std::optional<protocol::RunnerRepos> {
    std::optional<protocol::RunnerRepos> shown = repos ? repos() : std::nullopt;
    if (!shown || !shown->suggested) return shown;
    const std::map<std::string, std::string> failures = approver->Failures();
    for (protocol::RepoSuggestion& s : *shown->suggested) {
      if (auto it = failures.find(s.name); it != failures.end()) s.error = it->second;
    }
    return shown;
  };
  runtime.add_folder = [approver](const base::Context& ctx, const std::string& folder) {
    return approver->AddFolder(ctx, folder);
  };
  runtime.hooks->on_repo_request = [approver, go = runtime.go](const std::string& name) {
    go("approve " + name, [approver, name](const base::Context&) {
      approver->Request(name);
      return base::Ok();
    });
  };
  return Service{};
}

// The project watchdogs: the loop "watchdogs", logging as the runner and
// raising the change signal after every status write; its catalog is left
// on the runtime for machine set-up.
base::Result<Service> WatchdogsService(Runtime& runtime) {
  watchdog::Manager manager = WatchdogManager(runtime.creds);
  manager.log = runtime.log;
  manager.notify = [changed = runtime.changed] { changed.Notify(); };
  runtime.watchdogs = [manager] { return manager.Snapshot(); };
  return Service{.loop = [manager](const base::Context& ctx) { return manager.Run(ctx); }};
}

// The runner's own skill, written into both agents' skills folders.
base::Status InstallSkills() {
  auto catalog = chatsync::Catalog::New("", nullptr, {});
  return nativeskills::Install(catalog->AgentSkillDirs());
}

}  // namespace

StartOptions DefaultStartOptions() {
  StartOptions options;
  options.engine = NewEngine;
  options.services.chats = ChatsService;
  options.services.load = LoadService;
  options.services.previews = PreviewsService;
  options.services.approver = ApproverService;
  options.services.releases = ReleasesService;
  options.services.agent_updates = AgentUpdatesService;
  options.services.self_update = SelfUpdateService;
  options.services.worktrees = WorktreesService;
  options.services.pull_requests = PullRequestsService;
  options.services.account_syncer = AccountSyncerService;
  options.services.machine_setup = MachineSetupService;
  options.services.watchdogs = WatchdogsService;
  options.install_skills = InstallSkills;
  options.readiness_check = ReadinessNow;
  return options;
}

}  // namespace vorn::cmd
