// The set-up task engine behind the console's machine page, and the
// machine-state loop that keeps the set-up snapshot current.
//
// Every "setup.request" becomes a task that runs its plan's steps in a
// thread of its own; the task's output is collected, cleaned into a view
// and shown in the snapshot ("runner.setup"), the owner can type into a
// step that runs on a pseudo-terminal and can cancel the task
// ("setup.input"). Three actions are read-only queries answered into the
// snapshot instead. Tasks live in memory only: the 10 newest plus every
// running one.
//
// Locks: mu_ guards the task list, every field of every task and the
// machine state; notify_mu_ guards only the notification throttle. The two
// are never held together, and no callback, step or notification runs
// under either.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/event.h"
#include "internal/base/http.h"
#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/base/time.h"
#include "internal/base/wakeup.h"
#include "internal/ghauth/gh.h"
#include "internal/ghauth/status.h"
#include "internal/ghauth/version.h"
#include "internal/protocol/frames.h"
#include "internal/protocol/machine_page.h"
#include "internal/protocol/setup.h"
#include "internal/runner/machinesetup/plan.h"

namespace vorn::machinesetup {

// The limit of one task, and the pause of the refresh loop.
inline constexpr base::Duration kTaskLimit = std::chrono::minutes(15);
inline constexpr base::Duration kRefreshTick = std::chrono::seconds(60);
// The gh version below which the machine page calls gh outdated.
inline constexpr std::string_view kGHMinimum = ghauth::kGHMinimum;
// The answer of a session query whose folder is not listed.
inline constexpr std::string_view kFolderGone = "This session's folder is not on the machine any more.";

// Appends one line to the task's output.
using Progress = std::function<void(const std::string& line)>;

// The wiring record. Every callback may be absent; the comment says what
// then happens.
struct Options {
  // Absent: left out of the snapshot.
  std::function<std::optional<protocol::WatchdogCatalog>()> Watchdogs;
  // Absent: left out; session queries answer kFolderGone.
  std::function<std::optional<protocol::WorktreeCatalog>()> Worktrees;
  // Absent: worktree steps fail.
  std::function<base::Status(const base::Context&, const protocol::SetupRequest&)> WorktreeAction;
  // The change notification; absent: nothing is raised.
  std::function<void()> Notify;
  // Called once after every task ends.
  std::function<void(const std::string& action)> OnFinished;
  std::optional<base::Logger> Log;  // absent: records are discarded
  std::string WorktreeRoot;
  std::string Home;                                                    // empty: the user's home folder
  std::string StateFile;                                               // the managed SSH key store
  std::string Hostname;                                                // empty: this machine's host name
  std::function<ghauth::Status(const base::Context&)> GitHubAccounts;  // absent: ghauth::Accounts
  std::function<base::Result<std::string>(const base::Context&, const std::string& login)> GitHubToken;
  std::function<std::string(const base::Context&)> GHVersion;  // absent: GHVersionOutput with Home
  std::function<base::Result<std::pair<std::string, std::string>>(const base::Context&, const std::string& login)>
      GitHubIdentity;
  // Absent: ProbeGit of the package with Home.
  std::function<std::optional<protocol::GitSetup>(const base::Context&)> ProbeGit;
  // Texts that change whenever the gh version's or the git probe's answer
  // may have changed: while one stays the same the last answer stands and
  // its program is not run again. Absent, or an empty text: every pass
  // runs it. Absent with GHVersion or ProbeGit absent: GHStamp or GitStamp
  // with Home.
  std::function<std::string()> GHStamp;
  std::function<std::string()> GitStamp;
  std::string GHReleaseURL;
  std::string GitHubMetaURL;
  std::shared_ptr<const base::HttpClient> HTTPClient;
  base::Duration Timeout{0};  // zero: kTaskLimit
  std::function<base::Status(const base::Context&, const Progress&)> UpdateVorn;
  std::function<std::vector<protocol::ProjectRelease>()> Projects;
  std::function<std::vector<protocol::ProjectPullRequests>()> PullRequests;
  std::function<base::Status(const base::Context&, const std::string& project, const std::string& bump,
                             const Progress&)>
      ReleaseProject;
  std::function<std::vector<protocol::ProjectAccount>()> ProjectAccounts;
  std::function<base::Status(const base::Context&, const std::string& project, const std::string& login,
                             const Progress&)>
      SetProjectAccount;
  std::function<base::Status(const std::string& project, const std::string& agent, const std::string& account)>
      SetProjectAgentAccount;
  std::function<base::Status(const std::string& agent)> EnableAgentUsage;
  std::function<std::vector<protocol::ProjectPath>()> ProjectPaths;
  std::function<base::Result<std::string>(const base::Context&, const std::string& folder)> AddProject;
  std::function<std::vector<protocol::ProjectReviewSteps>()> ProjectReviewSteps;
  std::function<base::Status(const std::string& project, const std::vector<std::string>& steps)> SetProjectReviewSteps;
  std::function<std::vector<protocol::ProjectAutoFixes>()> ProjectAutoFixes;
  std::function<base::Status(const std::string& project, const std::vector<std::string>& fixes)> SetProjectAutoFixes;
  std::function<base::Status(const std::string& project, const std::vector<std::string>& repositories)>
      SetProjectRepositories;
  std::function<std::vector<protocol::ProjectPipeline>()> ProjectPipelines;
  std::function<base::Status(const std::string& project, const std::optional<protocol::PluginManifest>&)>
      SetProjectPipeline;
  std::function<std::string()> PluginPolicyDigest;
  std::function<base::Status(const protocol::PluginPolicy&)> SetPluginPolicy;
  // Absent: ProbeGCloud of the package with Home.
  std::function<std::optional<protocol::GCloudSetup>(const base::Context&)> ProbeGCloud;
  // A text that changes whenever the Google Cloud answer may have changed:
  // while it stays the same the last answer stands and the probe is not run
  // again, unless a task made it due. Absent, or an empty text: every due
  // pass probes. Absent with ProbeGCloud absent: GCloudStamp with Home.
  std::function<std::string()> GCloudStamp;
  // Where the last Google Cloud answer is kept with its stamp, so that a
  // runner started with nothing changed does not probe; empty: not kept.
  std::string GCloudCache;
  std::function<std::vector<protocol::SignInSpec>()> SignIns;  // absent: the built-in sign-ins
  std::function<std::vector<protocol::PluginManifest>()> AttachedSignIns;
  std::function<base::Status(const std::optional<protocol::PluginManifest>&, const std::string& sign_in)>
      SetSignInPlugin;
  // The pause of the refresh loop; zero: kRefreshTick.
  base::Duration Tick{0};
};

// The gh record of a version output.
protocol::GHCLI GHFromVersion(std::string_view output);
// `gh --version` found on PathWithUserBin of the runner's PATH and home (10 s
// limit); "" when gh is missing or fails.
std::string GHVersionOutput(const base::Context& ctx, const std::string& home);
// The gh program GHVersionOutput would run, its size and time: equal stamps
// mean an equal version.
std::string GHStamp(const std::string& home);
// The machine's GitHub accounts: each login once, in gh's order.
std::vector<protocol::GitHubAccount> AccountsFromStatus(const ghauth::Status& status);

class Manager {
 public:
  struct Task;

  explicit Manager(Options options);
  // Cancels every task and waits for the threads of tasks, queries and
  // notifications.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Construction-time setters, before Run and before the relay connection
  // has the manager.
  void SetPullRequests(std::function<std::vector<protocol::ProjectPullRequests>()> pull_requests);
  void SetWorktrees(std::function<std::optional<protocol::WorktreeCatalog>()> worktrees,
                    std::function<base::Status(const base::Context&, const protocol::SetupRequest&)> action);
  void SetWatchdogs(std::function<std::optional<protocol::WatchdogCatalog>()> watchdogs);

  // Starts a task or answers a query; never waits for the work.
  void Start(const protocol::SetupRequest& request);
  // Typed input to, or cancellation of, a running task.
  void Input(const protocol::SetupInput& input);
  // Runs one secret publication as a task.
  void PublishSecret(
      const protocol::GitHubSecretPublication& publication,
      std::function<base::Status(const base::Context&, const protocol::GitHubSecretPublication&)> publish);

  // The "machine-setup" loop: refreshes the machine state now, after every
  // tick and when a task asks; returns when ctx ends, cancelling every task.
  base::Status Run(const base::Context& ctx);
  // A fresh snapshot.
  protocol::RunnerSetup Snapshot();

  // -- What steps and commands call --------------------------------------
  // Appends a chunk of output to the task.
  void appendOutput(Task& task, std::string_view chunk);
  // Attaches (or, with null, detaches) the terminal of the step that runs.
  void setInput(Task& task, std::shared_ptr<base::Process> terminal, const Step& step);
  // Masks secret (a GitHub token a step received) in the task's output and
  // error from now on.
  void addSecret(Task& task, std::string secret);
  const Options& options() const { return o_; }

 private:
  friend struct ManagerPeer;  // tests start hand-made plans

  // Start's work once the request was planned.
  void StartTask(const protocol::SetupRequest& request, std::shared_ptr<Planned> planned);
  void Go(std::function<void()> work);
  base::Result<std::string> RunStep(const base::Context& ctx, Task& task, const std::string& previous,
                                    const Step& step);
  base::Result<std::string> RunCommand(const base::Context& ctx, Task& task, const Step& step);
  base::Status RunPlan(const base::Context& ctx, Task& task, const Plan& plan);
  void Launch(std::shared_ptr<Task> task, std::function<base::Status(const base::Context&)> work);
  void Finish(Task& task, const base::Status& result);
  void RefreshView(Task& task);  // under mu_
  void NotifyNow();
  void NotifySoon();
  void CancelAll();
  void Kick();
  Facts MakeFacts();
  void RefreshAccounts(const base::Context& ctx);
  void RefreshGit(const base::Context& ctx);
  // forced: a task made the probe due, whatever the stamp says.
  void RefreshCloud(const base::Context& ctx, bool forced);
  void ListFolders(const protocol::SetupRequest& request);
  void ReadSessionDiff(const protocol::SetupRequest& request);
  void ReadSessionFile(const protocol::SetupRequest& request);
  std::optional<protocol::WorktreeInfo> SessionFolder(const std::string& worktree);
  const base::Logger& log() const { return *o_.Log; }

  Options o_;

  std::mutex mu_;
  std::list<std::shared_ptr<Task>> tasks_;  // newest first
  std::optional<std::vector<protocol::GitHubAccount>> accounts_;
  std::optional<protocol::GHCLI> gh_;
  std::optional<protocol::GitSetup> git_;
  base::Context base_;  // parent of every task
  std::optional<protocol::GCloudSetup> gcloud_;
  base::Time cloud_at_;
  std::string cloud_stamp_;  // GCloudStamp when gcloud_ was probed
  // Touched only by the refresh loop: the last gh version output and git
  // probe answer, with the stamps they were read under.
  std::string gh_stamp_, gh_output_, git_stamp_;
  std::optional<protocol::GitSetup> git_answer_;
  std::optional<protocol::FolderListing> folders_;
  std::optional<protocol::SessionDiff> session_diff_;
  std::optional<protocol::SessionFile> session_file_;
  bool cloud_due_ = false;

  base::Wakeup kick_;  // wakes the refresh loop

  std::mutex notify_mu_;
  std::chrono::steady_clock::time_point last_notify_;  // guarded by notify_mu_
  bool notify_pending_ = false;                        // guarded by notify_mu_

  // Threads of tasks, queries and delayed notifications; joined on
  // destruction. closing_ ends the delayed notifications' waits.
  base::Event closing_;
  std::mutex threads_mu_;
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> threads_;  // guarded by threads_mu_
};

}  // namespace vorn::machinesetup
