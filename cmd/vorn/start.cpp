// The start sequence of `vorn start`, in its fixed order.
#include "cmd/vorn/start.h"
#include "cmd/vorn/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/vorn/env_file.h"
#include "cmd/vorn/machine_tokens.h"
#include "cmd/vorn/start_session.h"
#include "cmd/vorn/test_timers.h"
#include "cmd/vorn/version.h"
#include "internal/base/defer.h"
#include "internal/base/platform.h"
#include "internal/base/strings.h"
#include "internal/chatcrypto/endpoint_access.h"
#include "internal/chatcrypto/pairing_file.h"
#include "internal/envfile/envfile.h"
#include "internal/gitx/gitx.h"
#include "internal/logformat/logformat.h"
#include "internal/periodic/periodic.h"
#include "internal/runner/commandguard/commandguard.h"
#include "internal/runner/configwatch/watcher.h"
#include "internal/runner/delivery/left_running.h"
#include "internal/runner/instancelock/instancelock.h"
#include "internal/runner/machinesetup/env.h"
#include "internal/runner/paths/paths.h"
#include "internal/runner/supervise/supervise.h"
#include "internal/runner/workspace/notes.h"
#include "internal/runner/workspace/worktrees.h"
#include "internal/workers/cliworker/process_records.h"

namespace vorn::cmd {
namespace {

// The pairing file of chat encryption, in the home folder.
constexpr const char* kPairingFile = "chat-encryption.json";

std::string UserHome() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "";
}

// Moves legacy notes folders and keeps the notes folder out of each allowed
// project's git. Only warns.
void MigrateNotes(const localconfig::Config& config, const std::string& worktree_root, const base::Logger& log) {
  workspace::GitWorktrees(worktree_root).MoveAllLegacyNotes();
  for (const std::string& name : config.RepoNames()) {
    auto folder = config.ResolveRepo(name);
    if (!folder) continue;
    if (auto st = workspace::IgnoreNotes(*folder); !st) {
      log.Warn("could not add .vorn to the project's git ignore", {{"repo", name}, {"err", st.error()}});
    }
  }
}

// Everything the running runner holds. Members are destroyed in reverse:
// the group (joining its loops) first, then the engine, then the services
// and stores the loops used.
struct Runner {
  base::Logger log;
  credentials::Credentials creds;
  // One relay token source for every relay client of the runner, so a
  // token bought by one serves all until it nears its expiry.
  std::shared_ptr<tokens::Source> tokens;
  chatcrypto::KeyRef chat_key;
  localconfig::Config config;
  std::string config_path;
  instancelock::Lock lock;
  std::unique_ptr<outbox::Outbox> outbox;
  std::shared_ptr<heldwrites::HeldWrites> held;  // over outbox and the journal
  std::unique_ptr<inbox::Inbox> inbox;
  std::unique_ptr<commandguard::Guard> guard;
  std::unique_ptr<connection::DurableGuard> session_guard;
  std::unique_ptr<commandguard::PlainStarts> plain_starts;
  std::unique_ptr<connection::CommandInbox> command_inbox;
  SessionHooks hooks;
  Runtime runtime;
  std::unique_ptr<catalog::Catalog> agents;
  std::unique_ptr<readiness::Service> readiness;
  std::shared_ptr<connection::Drafts> drafts;
  // Services in the start order; their reload hooks run in the reload's order.
  Service chats, agent_updates, load, previews, approver, self_update, releases, account_syncer, worktrees,
      pull_requests, machine_setup, watchdogs;
  std::unique_ptr<RunnerSession> session;
  std::unique_ptr<Engine> engine;
  std::optional<supervise::Group> group;
  base::Context gctx;
  // Cancels the group's parent: how a loop stops the whole group without
  // reaching the group object itself.
  base::CancelFunc stop;
  // Guards starting tasks from other tasks against the group going away
  // after a stop that gave up on some loops.
  std::mutex go_mu;
  bool go_closed = false;  // guarded by go_mu

  // Starts a task from a running task, unless the runner is past its stop.
  void GoFromTask(std::string name, supervise::Task task) {
    std::lock_guard lock(go_mu);
    if (!go_closed) group->Go(std::move(name), std::move(task));
  }
};

// Makes an optional service at its place; an absent factory leaves it empty.
base::Status Make(const ServiceFactory& factory, Runtime& runtime, Service& into) {
  if (!factory) return base::Ok();
  VORN_ASSIGN_OR_RETURN(into, factory(runtime));
  return base::Ok();
}

// Free bytes held by the allocator above which the end of a turn hands them
// back to the system.
constexpr size_t kTrimAbove = 4 << 20;

// Starts a service's loop under its fixed name, when it has one.
void GoLoop(Runner& r, const std::string& name, const Service& s) {
  if (s.loop) r.group->Go(name, s.loop);
}

// A periodic loop under a fixed name.
void GoPeriodic(Runner& r, const std::string& name, base::Duration first, base::Duration every,
                std::function<void(const base::Context&)> op) {
  r.group->Go(name, [first, every, op = std::move(op)](const base::Context& ctx) {
    return periodic::Run(ctx, first, every, op);
  });
}

// Refreshes the agent catalog and raises the change signal when it changed.
void RefreshAgents(Runner& r, const base::Context& ctx) {
  if (r.agents->Refresh(ctx)) r.runtime.changed.Notify();
}

// The settings watcher's reload: every service takes the new settings.
void Reload(Runner& r, const base::Context& ctx, const localconfig::Config& config) {
  r.engine->SetConfig(config);
  for (Service* s : {&r.load, &r.releases, &r.pull_requests, &r.chats}) {
    if (s->set_config) s->set_config(ctx, config);
  }
  r.runtime.changed.Notify();
  if (r.readiness) {
    r.GoFromTask("readiness", [&r](const base::Context& c) {
      r.readiness->RunNow(c);
      return base::Ok();
    });
  }
  r.GoFromTask("agents", [&r](const base::Context& c) {
    RefreshAgents(r, c);
    return base::Ok();
  });
}

EngineParts PartsFor(Runner& r) {
  EngineParts p;
  p.ctx = r.gctx;
  p.log = r.log;
  p.machine = r.creds.runner_name;
  p.config = r.config;
  p.secrets = {.relay_url = r.creds.relay_url, .tokens = r.tokens, .chat_key = r.chat_key};
  journal::Journal journal{paths::JobsDir()};
  p.secrets.repo_for_job = [journal](std::string_view job_id) -> base::Result<std::string> {
    VORN_ASSIGN_OR_RETURN(protocol::Job job, journal.LoadJob(job_id));
    return job.repo;
  };
  p.archives = {.chat_key = r.chat_key, .relay_url = r.creds.relay_url, .tokens = r.tokens};
  p.locks_dir = paths::LocksDir();
  p.journal = journal;
  p.outbox = r.outbox.get();
  p.worktree_root = r.runtime.worktree_root;
  p.workers = r.runtime.registry;
  p.held = r.held;
  p.sink = executor::DurableSink(r.held);
  p.draft = [drafts = r.drafts](const protocol::JobDraft& d) { return drafts->Offer(d); };
  p.inbox = r.inbox.get();
  p.turn_ended = [&r] {
    (void)r.agents->Refresh(r.gctx);
    r.runtime.changed.Notify();
    // A turn that streamed megabytes leaves free pages inside the
    // allocator's per-thread heaps; handing them back here keeps a runner
    // at rest near its size before the job. Short turns leave little, and
    // trimming after each of them would only cost the pages back again.
    base::ReleaseFreeMemory(kTrimAbove);
  };
  p.auth_failed = [&r] {
    if (r.readiness) r.readiness->RunNow(r.gctx);
  };
  p.worktree_in_use = r.runtime.worktree_in_use;
  p.free_worktree = [&r](const std::string& job_id) {
    if (r.hooks.on_preview_request) r.hooks.on_preview_request({.job_id = job_id, .stop = true});
    if (r.runtime.close_job_programs) r.runtime.close_job_programs(job_id);
  };
  p.load = [&r]() -> std::optional<protocol::RunnerLoad> { return r.hooks.load ? r.hooks.load() : std::nullopt; };
  p.update_agent = [&r](const base::Context& ctx, const std::string& agent) {
    return r.runtime.update_agent && r.runtime.update_agent(ctx, agent);
  };
  p.follows_path = paths::Join(paths::Home(), "followed-chats.json");
  p.chats = r.runtime.chats;
  return p;
}

connection::Options SessionOptions(Runner& r, const StartOptions& options, std::vector<std::string> features) {
  connection::Options o;
  o.relay_url = r.creds.relay_url;
  o.console_url = r.creds.server_url;
  o.runner_id = r.creds.runner_id;
  o.tokens = r.tokens;
  o.hello = protocol::Hello{.chat_key_id = r.chat_key ? r.chat_key->ID() : "",
                            .version = VersionText(),
                            .repos = r.config.RepoNames(),
                            .clis = r.runtime.registry.Names(),
                            .features = std::move(features)};
  o.reconnect = r.runtime.reconnect;
  o.snapshots = r.session.get();
  o.changed = r.runtime.changed;
  o.controls = r.session.get();
  o.handler = r.engine.get();
  o.outbox = r.outbox.get();
  o.drafts = r.drafts;
  // Looked up when the loop starts, so the switch's warning comes once per run.
  r.command_inbox = CommandInbox(*r.inbox, options.env, r.log, options.fault_exit);
  o.inbox = r.command_inbox.get();
  o.guard = r.session_guard.get();
  o.chat_key = r.chat_key;
  o.plain_starts = r.plain_starts.get();
  o.log = r.log;
  o.timing = options.timing;
  return o;
}

// How long a git the last runner left gets to go after each signal.
constexpr base::Duration kLeftGitGrace = std::chrono::seconds(5);

// Once the instance lock is held: takes the record of the gits the last
// runner started and had not seen end, records this runner's own gits from
// here on, and ends those of the last runner's that still run (a killed
// runner's git lives on, and may hold a lock of a job's git folders that
// only its end lets go); and likewise the check commands it left.
// Nothing else is ever ended.
void TakeOverGits(const base::Context& ctx, const base::Logger& log) {
  const std::string folder = paths::GitProcessesDir();
  const std::vector<delivery::StartedGit> left = delivery::TakeRecorded(folder);
  gitx::RecordStartedGits(std::make_shared<delivery::GitRecord>(folder));
  const std::vector<delivery::StartedGit> checks = delivery::TakeRecorded(paths::CheckProcessesDir());
  const auto said = [](const std::vector<int64_t>& ended) {
    std::string pids;
    for (int64_t pid : ended) pids += (pids.empty() ? "" : ",") + std::to_string(pid);
    return pids;
  };
  if (const std::vector<int64_t> ended = delivery::EndRecorded(ctx, left, kLeftGitGrace); !ended.empty()) {
    log.Warn("ended git left running by the last vorn", {{"pids", said(ended)}});
  }
  // A check the kill cut short would run beside its run again in the same
  // folder.
  if (const std::vector<int64_t> ended = delivery::EndRecordedGroups(ctx, checks, kLeftGitGrace); !ended.empty()) {
    log.Warn("ended check command left running by the last vorn", {{"pids", said(ended)}});
  }
}

// Steps 1 to 14: everything read and opened before the loops. Nothing has
// started when one of them fails. A lock wait ended by ctx gives nullopt.
base::Result<bool> Prepare(const base::Context& ctx, Args args, const StartOptions& options, Runner& r) {
  // The entry already named any file passed over in a job's folder.
  const envfile::Loaded env_file = LoadOwnersEnvFile();
  VORN_ASSIGN_OR_RETURN(StartConfig sc, LoadStartConfig(args, options.env));
  r.log = logformat::New(sc.log_format, base::LogLevel::kInfo, options.log_sink);
  // Where settings from a file came from, for an owner who wonders.
  if (!env_file.path.empty()) r.log.Info("loaded .env", {{"path", env_file.path}});
  // Names only: a value may be a secret.
  if (!env_file.refused.empty()) {
    r.log.Warn("left variables of .env unset: they would make the runner or the programs it starts run other code",
               {{"names", fmt::format("{}", fmt::join(env_file.refused, ","))}});
  }
  IncludeUserBin();
  VORN_ASSIGN_OR_RETURN(r.creds, credentials::Load(paths::CredentialsFile()));
  r.creds = UpgradeCredentials(ctx, r.log, r.creds);
  r.tokens = MachineTokens(r.creds);
  VORN_ASSIGN_OR_RETURN(r.chat_key, chatcrypto::LoadPairing(paths::Join(paths::Home(), kPairingFile), r.creds.runner_id,
                                                            r.creds.server_url));
  if (r.chat_key) {
    const std::string home = UserHome();
    if (home.empty()) return base::Failf("find the user's home folder");
    VORN_RETURN_IF_ERROR(chatcrypto::CheckEndpointAccess(home));
  }
  r.config_path = paths::ConfigFile();
  VORN_ASSIGN_OR_RETURN(r.config, localconfig::Load(r.config_path));
  if (r.config.repos.empty()) {
    r.log.Warn("no repos allowlisted; every job will be rejected", {{"fix", AddProjectHint()}});
  }
  MigrateNotes(r.config, WorktreeRoot(r.config), r.log);
  if (options.install_skills) {
    if (auto st = options.install_skills(); !st) {
      r.log.Warn("vorn's skills were not installed for the agents", {{"err", st.error()}});
    }
  }
  const std::string home = paths::Home();
  auto lock = instancelock::Wait(
      ctx, home,
      [&] {
        r.log.Warn("another vorn is already running as this machine; standing by until it stops", {{"home", home}});
      },
      options.lock_retry);
  if (!lock) {
    if (ctx.IsDone()) return false;
    return base::Fail(lock.error());
  }
  r.lock = std::move(*lock);
  TakeOverGits(ctx, r.log);
  VORN_ASSIGN_OR_RETURN(r.outbox, outbox::Outbox::Open(paths::OutboxDir()));
  executor::RestoreJournal(*r.outbox, journal::Journal{paths::JobsDir()}, r.log);
  r.held = OpenHeldWrites(*r.outbox, journal::Journal{paths::JobsDir()}, r.log, base::Now());
  VORN_ASSIGN_OR_RETURN(r.inbox, inbox::Inbox::Open(paths::InboxDir(), base::Now()));
  if (r.chat_key) {
    VORN_ASSIGN_OR_RETURN(r.guard, commandguard::Guard::Open(paths::CommandGuardDir(), base::Now()));
    r.session_guard = std::make_unique<connection::DurableGuard>(*r.guard);
  }
  // Recorded on every machine, paired or not: a machine paired later still
  // knows which of its jobs began from a plain prompt.
  VORN_ASSIGN_OR_RETURN(r.plain_starts, commandguard::PlainStarts::Open(paths::PlainStartsDir()));
  return true;
}

// Steps 15 to 41: the services in their order, the early loops started as
// soon as their service exists.
base::Status Build(const StartOptions& options, Runner& r, const base::Context& ctx) {
  auto [root, stop] = base::WithCancel(ctx);
  r.stop = stop;
  auto [group, gctx] = supervise::New(root);
  r.group.emplace(std::move(group));
  r.gctx = gctx;
  const Services& s = options.services;
  Runtime& rt = r.runtime;
  rt = Runtime{.ctx = gctx,
               .log = r.log,
               .creds = r.creds,
               .tokens = r.tokens,
               .chat_key = r.chat_key,
               .config = r.config,
               .config_path = r.config_path,
               .worktree_root = WorktreeRoot(r.config),
               .hooks = &r.hooks,
               .auto_update_loop = options.auto_update_loop,
               .load_loop = options.load_loop};
  rt.worktree_in_use = [&r](const std::string& job_id) {
    const auto& folders = r.runtime.folders_in_use;
    return WorktreeInUse(job_id, folders ? folders() : std::nullopt, r.hooks.previews, base::Now());
  };
  rt.registry = AvailableWorkers(r.config, options.workers ? *options.workers : MachineWorkerEnv());
  rt.reload_workers = [registry = rt.registry, path = r.config_path,
                       env = options.workers ? *options.workers : MachineWorkerEnv()]() mutable {
    return ReloadWorkers(registry, path, env);
  };
  rt.changed = nudge::New();
  rt.go = [&r](std::string name, supervise::Task task) { r.GoFromTask(std::move(name), std::move(task)); };
  VORN_RETURN_IF_ERROR(Make(s.chats, rt, r.chats));
  GoLoop(r, "chats", r.chats);
  VORN_RETURN_IF_ERROR(Make(s.agent_updates, rt, r.agent_updates));
  r.agents =
      std::make_unique<catalog::Catalog>([registry = rt.registry, path = r.config_path, &rt](const base::Context& c) {
        return AgentCatalog(c, registry, path, rt.nudge_agent);
      });
  rt.agents = r.agents.get();
  (void)r.agents->Refresh(gctx);
  r.drafts = connection::NewDrafts();
  VORN_RETURN_IF_ERROR(Make(s.load, rt, r.load));
  GoLoop(r, "load", r.load);
  if (options.readiness_check) {
    r.readiness =
        std::make_unique<readiness::Service>(options.readiness_check, [changed = rt.changed] { changed.Notify(); });
    rt.readiness = r.readiness.get();
  }
  if (options.engine) {
    EngineParts parts = PartsFor(r);
    parts.post_merge_grace = options.post_merge_grace;
    parts.ready_check = options.ready_check;
    parts.merge_recheck = options.merge_recheck;
    parts.git_lock_wait = options.git_lock_wait;
    VORN_ASSIGN_OR_RETURN(r.engine, options.engine(std::move(parts)));
  } else {
    r.engine = std::make_unique<NoEngine>(r.log);
  }
  rt.engine = r.engine.get();
  VORN_RETURN_IF_ERROR(Make(s.previews, rt, r.previews));
  rt.config_saved = nudge::New();
  VORN_RETURN_IF_ERROR(Make(s.approver, rt, r.approver));
  rt.reconnect = nudge::New();
  if (auto stopped = cliworker::ProcessRecords(paths::AgentProcessesDir()).KillLeftovers(); !stopped.empty()) {
    r.log.Info("stopped agents left running by the last vorn", {{"jobs", stopped}});
  }
  r.engine->ResumeInterrupted(base::Now());
  ReplayInbox(*r.inbox, *r.engine, r.log);
  VORN_RETURN_IF_ERROR(Make(s.self_update, rt, r.self_update));
  GoLoop(r, "autoupdate", r.self_update);
  VORN_RETURN_IF_ERROR(Make(s.releases, rt, r.releases));
  GoLoop(r, "releases", r.releases);
  VORN_RETURN_IF_ERROR(Make(s.account_syncer, rt, r.account_syncer));
  VORN_RETURN_IF_ERROR(Make(s.worktrees, rt, r.worktrees));
  GoLoop(r, "worktrees", r.worktrees);
  VORN_RETURN_IF_ERROR(Make(s.pull_requests, rt, r.pull_requests));
  GoLoop(r, "pullrequests", r.pull_requests);
  VORN_RETURN_IF_ERROR(Make(s.machine_setup, rt, r.machine_setup));
  VORN_RETURN_IF_ERROR(Make(s.watchdogs, rt, r.watchdogs));
  GoLoop(r, "watchdogs", r.watchdogs);
  r.session =
      std::make_unique<RunnerSession>(rt.registry, r.agents.get(), r.readiness.get(), r.hooks, r.chat_key != nullptr);
  return base::Ok();
}

// Step 42: the remaining loops, the relay session last.
void StartLoops(const StartOptions& options, Runner& r) {
  r.group->Go("agents", [&r](const base::Context& ctx) {
    r.agents->Run(ctx, std::chrono::minutes(5));
    return base::Ok();
  });
  GoLoop(r, "agent-updates", r.agent_updates);
  r.group->Go("outbox-retention", [&r](const base::Context& ctx) { return r.outbox->KeepDeadPruned(ctx); });
  r.group->Go("held-writes",
              [&r, every = options.held_retry](const base::Context& ctx) { return r.held->KeepRetrying(ctx, every); });
  GoPeriodic(r, "outbox-numbers", heldwrites::kHeldRetryEvery, heldwrites::kHeldRetryEvery,
             [&r](const base::Context&) { (void)r.outbox->SaveLastSeqs(); });
  Engine& engine = *r.engine;
  GoPeriodic(r, "sweep", options.sweep_loop.first, options.sweep_loop.every,
             [&engine](const base::Context& ctx) { engine.Sweep(ctx, base::Now()); });
  GoPeriodic(r, "auto-merge", options.auto_merge_loop.first, options.auto_merge_loop.every,
             [&engine](const base::Context& ctx) { engine.WatchAutoMerges(ctx); });
  GoPeriodic(r, "pull-requests", options.pr_watch_loop.first, options.pr_watch_loop.every,
             [&engine](const base::Context& ctx) { engine.WatchPullRequests(ctx); });
  r.group->Go("follow-chats", [&engine](const base::Context& ctx) {
    engine.FollowChats(ctx);
    return base::Ok();
  });
  if (r.readiness) {
    r.group->Go("readiness", [&r](const base::Context& ctx) { return r.readiness->Run(ctx); });
  }
  GoLoop(r, "github-accounts", r.account_syncer);
  configwatch::Watcher watcher{
      .path = r.config_path,
      .saved = r.runtime.config_saved,
      .apply = [&r](const base::Context& ctx, const localconfig::Config& config) { Reload(r, ctx, config); },
      .log = r.log,
      .every = options.config_every};
  r.group->Go("config", [watcher](const base::Context& ctx) { return watcher.Run(ctx); });
  GoLoop(r, "machine-setup", r.machine_setup);
  auto features = Capabilities(r.chat_key != nullptr, r.runtime.has_self_updater);
  r.group->Go("connection", [&r, opts = SessionOptions(r, options, std::move(features))](const base::Context& ctx) {
    base::Status st = connection::Run(ctx, opts);
    // The runner lives as long as its relay session.
    r.stop();
    return st;
  });
}

// Stops the process groups of the agents still recorded as running.
void StopAgents(const base::Logger& log, base::Duration grace) {
  auto stopped = cliworker::ProcessRecords(paths::AgentProcessesDir(), grace).KillLeftovers();
  if (!stopped.empty()) log.Info("stopped agents still running at the stop", {{"jobs", stopped}});
}

// The last thing before exiting: what is held for a full disk is written
// once more (the rest is logged as lost), and the outbox's record of the
// numbers it stored is saved, after the engine, which emits nothing more
// once it is closing.
void StoreWhatIsHeld(Runner& r) {
  r.held->Stop();
  if (auto st = r.outbox->SaveLastSeqs(); !st) r.log.Warn("outbox: save the last numbers", {{"err", st.error()}});
}

// The loops a stop gave up on may use the runner's services until the
// process ends, so the runner is never destroyed under them: it is kept,
// reachable, for the rest of the process's life.
void KeepUntilExit(std::unique_ptr<Runner> r) {
  static std::mutex mu;
  static auto* const kept = new std::vector<std::unique_ptr<Runner>>();
  std::lock_guard lock(mu);
  kept->push_back(std::move(r));
}

}  // namespace

// Puts ~/.local/bin first on PATH; nothing when the home is unknown.
void IncludeUserBin() {
  const std::string home = UserHome();
  if (home.empty()) return;
  const char* path = std::getenv("PATH");
  ::setenv("PATH", machinesetup::PathWithUserBin(path != nullptr ? path : "", home).c_str(), 1);
}

base::Status RunStart(const base::Context& ctx, Args args, const StartOptions& options) {
  // Blocks of 128 KiB and more, such as an agent's long output lines, stay
  // in mappings of their own that go back to the system when freed.
  base::MapLargeBlocksApart(128 * 1024);
  auto r = std::make_unique<Runner>();
  // The record of this runner's gits is its own: a later start in this
  // process keeps one of its own.
  base::Defer unrecord([] { gitx::RecordStartedGits(nullptr); });
  VORN_ASSIGN_OR_RETURN(bool locked, Prepare(ctx, args, options, *r));
  if (!locked) return base::Ok();  // interrupted while standing by
  if (auto st = Build(options, *r, ctx); !st) {
    r->group->Stop();
    return st;
  }
  StartLoops(options, *r);
  supervise::Group::WaitResult waited = r->group->Wait(options.stop_grace);
  if (r->previews.close) r->previews.close();
  if (waited.still_running.empty()) {
    r->engine.reset();
    StoreWhatIsHeld(*r);
  } else {
    r->log.Warn("exiting without waiting longer for background loops",
                {{"loops", waited.still_running}, {"waited", options.stop_grace}});
    {
      std::lock_guard lock(r->go_mu);
      r->go_closed = true;
    }
    // An agent a stuck loop started may still run. It goes before the
    // instance lock does, so the next runner never finds this one's agents
    // at work in its worktrees.
    StopAgents(r->log, options.agent_stop_grace);
    StoreWhatIsHeld(*r);
    // The group goes (joining the loops that ended, leaving the others to
    // the process's end), and so does the instance lock.
    r->group.reset();
    r->lock.Release();
    KeepUntilExit(std::move(r));
  }
  return waited.status;
}

CommandResult CmdStart(const base::Context& ctx, Args args) {
  // The command line is answered as every command's is before anything
  // starts; RunStart reads it again for its in-process callers.
  StartConfig checked;
  base::FlagSet flags("start");
  DefineStartFlags(flags, checked);
  if (auto ended = ParseFlags(flags, args)) return *ended;
  // A bad flag is a bad command line; the answer names every problem of
  // the start's settings, so a wrong home folder is not found only later.
  if (!logformat::Validate(checked.log_format)) {
    checked.home = LookupProcessEnv("QUORVANE_HOME").value_or("");
    return UsageError(flags, ValidateStartConfig(checked).error().Message());
  }
  StartOptions options = DefaultStartOptions();
  if (auto timers = LookupProcessEnv(kTestTimersEnv); timers && !timers->empty()) {
    VORN_RETURN_IF_ERROR(ApplyTestTimers(*timers, options));
  }
  VORN_RETURN_IF_ERROR(RunStart(ctx, args, options));
  return kExitOK;
}

}  // namespace vorn::cmd
