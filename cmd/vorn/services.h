// The seams of `vorn start`: the job engine and the optional services that
// later parts of the runner plug in, and what the start hands each of them.
//
// The start builds its services in one fixed order. The ones it owns itself
// (worker registry, agent catalog, readiness, durable stores, settings
// watcher, relay session) always exist; every other one is an optional
// collaborator: a factory in StartOptions that is called at its place in the
// order with the Runtime built so far. An absent factory leaves the service
// out; the loop it would run does not run and the session reports nothing
// of it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vorn/durable.h"
#include "cmd/vorn/loops.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/chatcrypto/key.h"
#include "internal/nudge/nudge.h"
#include "internal/protocol/frames.h"
#include "internal/protocol/machine_page.h"
#include "internal/protocol/snapshots.h"
#include "internal/runner/archiveclient/archiveclient.h"
#include "internal/runner/catalog/catalog.h"
#include "internal/runner/chatsync/catalog.h"
#include "internal/runner/connection/connection.h"
#include "internal/runner/credentials/credentials.h"
#include "internal/runner/inbox/inbox.h"
#include "internal/runner/journal/journal.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/readiness/readiness.h"
#include "internal/runner/secretsclient/secretsclient.h"
#include "internal/runner/supervise/supervise.h"
#include "internal/runner/sysload/monitor.h"
#include "internal/runner/tokens/tokens.h"
#include "internal/workers/registry.h"

namespace vorn::cmd {

// The job engine as the runner drives it. Start and Command (the relay
// session's Handler) return at once; the engine queues the input.
class Engine : public connection::Handler {
 public:
  // Whether any job (or this job) is running or stopping a run.
  virtual bool Busy() = 0;
  virtual bool JobBusy(const std::string& job_id) = 0;
  // New settings after runner.json changed.
  virtual void SetConfig(const localconfig::Config& config) = 0;
  // Resumes, once, the turns a restart cut short.
  virtual void ResumeInterrupted(base::Time now) = 0;
  // The background work of the delivery pipeline, each called by its loop;
  // an engine without that work keeps these as they are (nothing to do).
  virtual void Sweep(const base::Context& /*ctx*/, base::Time /*now*/) {}
  virtual void WatchAutoMerges(const base::Context& /*ctx*/) {}
  virtual void WatchPullRequests(const base::Context& /*ctx*/) {}
  // Follows linked terminal chats until ctx ends.
  virtual void FollowChats(const base::Context& /*ctx*/) {}
};

// Everything `vorn start` hands the engine: the fields of its construction
// record that exist on this machine. The references stay valid until the
// engine is destroyed (the start destroys the engine first).
struct EngineParts {
  base::Context ctx;  // the group context
  base::Logger log;
  std::string machine;         // runner_name of the credentials
  localconfig::Config config;  // read at start
  // Relay clients for a job's project secrets and attachments.
  secretsclient::Client secrets;
  archiveclient::Client archives;
  std::string locks_dir;     // the per-job lock files
  journal::Journal journal;  // over the jobs folder
  // The durable outbox: the engine numbers a job's next event above the
  // highest number of it still waiting there (and above the relay's next_seq
  // and the journal), so no number is reused across restarts.
  const outbox::Outbox* outbox = nullptr;
  std::string worktree_root;  // the job-worktree store's root
  workers::Registry workers;
  EventSink sink;  // every event, in number order per job
  // What the sink and the job records could not write yet; may be empty.
  std::shared_ptr<heldwrites::HeldWrites> held;
  std::function<bool(const protocol::JobDraft&)> draft;  // offer a reply draft
  inbox::Inbox* inbox = nullptr;                         // marks stored commands done
  std::function<void()> turn_ended;                      // refresh the catalog, raise the change signal
  std::function<void()> auth_failed;                     // run the readiness checks again
  std::function<bool(const std::string& job_id)> worktree_in_use;
  std::function<void(const std::string& job_id)> free_worktree;
  // The load monitor's latest sample; nullopt while there is none (or no
  // monitor).
  std::function<std::optional<protocol::RunnerLoad>()> load;
  // Updates an agent's program now; false when it was not updated (or no
  // agent updater runs).
  std::function<bool(const base::Context&, const std::string& agent)> update_agent;
  std::string follows_path;  // followed-chats.json in the home folder
  // A merged job's clean-up grace in place of its project's; zero: the
  // project's.
  base::Duration post_merge_grace{0};
  // The pauses of the ready watch and of the merge's re-check; zero: the
  // engine's own.
  base::Duration ready_check{0};
  base::Duration merge_recheck{0};
  // The longest wait for a git lock a running git may hold; zero: the
  // engine's own.
  base::Duration git_lock_wait{0};
  // The local chat catalog, when the chats service made one: importing,
  // history and following terminal chats.
  std::shared_ptr<chatsync::Catalog> chats;
};

using EngineFactory = std::function<base::Result<std::unique_ptr<Engine>>(EngineParts parts)>;

// What the relay session reads and triggers beyond the engine, as plain
// functions; an empty one reports nothing (or drops the control). Services
// fill the ones they own when they are made.
struct SessionHooks {
  std::function<std::optional<std::vector<protocol::LocalChat>>()> chats;
  std::function<std::optional<protocol::RunnerRepos>()> repos;
  std::function<std::optional<protocol::RunnerSetup>()> setup;
  std::function<std::optional<protocol::RunnerPreviews>()> previews;
  std::function<std::optional<protocol::RunnerLoad>()> load;
  std::function<void(const std::string& project)> on_repo_request;
  std::function<void(const protocol::SetupRequest&)> on_setup_request;
  std::function<void(const protocol::SetupInput&)> on_setup_input;
  std::function<void(bool on)> on_agent_updates;
  std::function<void(const protocol::GitHubSecretPublication&)> on_secret_publication;
  // The value arrived sealed and is never logged.
  std::function<void(const protocol::GitHubSecretPublication&, const std::string& value)> on_private_secret_publication;
  std::function<void(const protocol::CloseProgram&)> on_close_program;
  std::function<void(const protocol::PreviewRequest&)> on_preview_request;
  std::function<void(const protocol::PreviewConnect&)> on_preview_connect;
};

// What the start has built when a service is made. Services keep what they
// need; the pointers live as long as `vorn start`.
struct Runtime {
  base::Context ctx;  // the group context
  base::Logger log;
  credentials::Credentials creds;
  std::shared_ptr<tokens::Source> tokens;  // the runner's one relay token source
  chatcrypto::KeyRef chat_key;             // null when not paired
  localconfig::Config config;              // read at start
  std::string config_path;                 // runner.json
  std::string worktree_root;
  workers::Registry registry;
  nudge::Signal changed;       // raise when a snapshot changed
  nudge::Signal config_saved;  // raise right after saving runner.json
  nudge::Signal reconnect;     // raise when the agent programs changed
  catalog::Catalog* agents = nullptr;
  // The local chat catalog, once the chats service made it; shared with the
  // project approver.
  std::shared_ptr<chatsync::Catalog> chats;
  // Starts a task in the runner's group from a hook or a task (dropped once
  // the runner is past its stop).
  std::function<void(std::string name, supervise::Task task)> go;
  readiness::Service* readiness = nullptr;
  Engine* engine = nullptr;  // null before the engine is built
  SessionHooks* hooks = nullptr;
  // The worktree-in-use check over the load monitor's and the preview
  // manager's snapshots (WorktreeInUse).
  std::function<bool(const std::string& job_id)> worktree_in_use;
  // Set by the load service: the job folders in use at the load monitor's
  // latest sample; empty before the service is made.
  std::function<std::optional<sysload::FolderUse>()> folders_in_use;
  // Set by the load service: closes, in a task of its own, the session
  // programs of a job whose folder is being freed.
  std::function<void(const std::string& job_id)> close_job_programs;
  // The folder catalog of the machine page and its folder actions, once the
  // worktrees service made them.
  std::function<std::optional<protocol::WorktreeCatalog>()> worktree_catalog;
  std::function<base::Status(const base::Context&, const protocol::SetupRequest&)> worktree_action;
  // Rebuilds the worker registry from runner.json and the installed agent
  // programs; true when the registered names changed.
  std::function<bool()> reload_workers;
  // The project approver's adding of a folder as a project, once it is made;
  // the project's name.
  std::function<base::Result<std::string>(const base::Context&, const std::string& folder)> add_folder;
  // Capabilities announced in the hello beyond the fixed ones.
  bool has_self_updater = false;
  // When the self-updater's loop first checks, and how often after that.
  LoopTiming auto_update_loop = kAutoUpdateLoop;
  // When the load monitor first samples the machine, and how often after.
  LoopTiming load_loop = kLoadLoop;
  // Filled by the agent updater when it is made: asks it to update that
  // agent's program soon, and updates one now.
  std::function<void(const std::string& agent)> nudge_agent;
  std::function<bool(const base::Context&, const std::string& agent)> update_agent;
  // The watchdog catalog of the machine page, set when the watchdogs are
  // made (after machine set-up, which calls it through the runtime); empty
  // before that or without watchdogs.
  std::function<protocol::WatchdogCatalog()> watchdogs;
  // The pull-request watcher's and the account syncer's snapshots and the
  // machine page's account binding, set when those services are made
  // (before machine set-up, which reports them); empty without them.
  std::function<std::vector<protocol::ProjectPullRequests>()> pull_requests;
  std::function<std::vector<protocol::ProjectAccount>()> project_accounts;
  std::function<base::Status(const base::Context&, const std::string& project, const std::string& login,
                             const std::function<void(const std::string&)>& progress)>
      set_project_account;
  // Set by the self-updater when there is one: checks for and installs an
  // update, writing progress lines.
  std::function<base::Status(const base::Context&, const std::function<void(std::string_view)>& progress)> update_vorn;
  // Set by the release service: every project's release state, and releasing
  // one with a bump ("", a bump word or a version).
  std::function<std::vector<protocol::ProjectRelease>()> release_projects;
  std::function<base::Status(const base::Context&, const std::string& project, const std::string& bump,
                             const std::function<void(std::string_view)>& progress)>
      release_project;
};

// The engine's Busy for services made before the engine (the agent updater):
// busy until the engine exists.
inline bool EngineBusy(const Runtime& runtime) { return runtime.engine == nullptr || runtime.engine->Busy(); }

// A service plugged in at its place in the start order. Both parts are
// optional.
struct Service {
  // Runs as the service's loop, under its fixed name, in the supervised
  // group; returns when ctx ends (an error stops the runner).
  supervise::Task loop;
  // Takes the new settings when runner.json changed (on the watcher's task).
  std::function<void(const base::Context&, const localconfig::Config&)> set_config;
  // Runs when `vorn start` returns, before the instance lock is released.
  std::function<void()> close;
};

using ServiceFactory = std::function<base::Result<Service>(Runtime& runtime)>;

// The optional services, in the order the start makes them, each with the
// loop name it runs under.
struct Services {
  ServiceFactory chats;           // "chats"; reload refreshes it
  ServiceFactory agent_updates;   // "agent-updates"; may set runtime.nudge_agent
  ServiceFactory load;            // "load"; reload gives it the new limits
  ServiceFactory previews;        // no loop of its own; closed at the stop
  ServiceFactory approver;        // no loop of its own
  ServiceFactory self_update;     // "autoupdate"; sets runtime.has_self_updater
  ServiceFactory releases;        // "releases"; reload gives it the settings
  ServiceFactory account_syncer;  // "github-accounts"
  ServiceFactory worktrees;       // "worktrees"
  ServiceFactory pull_requests;   // "pullrequests"; reload gives it the settings
  ServiceFactory machine_setup;   // "machine-setup"
  ServiceFactory watchdogs;       // "watchdogs"
};

}  // namespace vorn::cmd
