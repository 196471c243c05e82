// The task engine: starting, running, ending and showing set-up tasks.
#include "internal/runner/machinesetup/manager.h"

#include <unistd.h>

#include "internal/base/platform.h"
#include "internal/base/strings.h"
#include "internal/runner/machinesetup/env.h"
#include "internal/runner/machinesetup/gcloud.h"
#include "internal/runner/machinesetup/gitstate.h"
#include "internal/runner/machinesetup/task.h"
#include "internal/runner/machinesetup/text.h"
#include "internal/signins/signins.h"

namespace vorn::machinesetup {
namespace {

namespace p = protocol;

constexpr size_t kMaxTaskID = 128;
constexpr size_t kKeptEnded = 10;
constexpr auto kNotifyGap = std::chrono::milliseconds(250);

std::string HostName() {
  // One byte less than the buffer is offered and the buffer starts zeroed, so a name that had to
  // be cut still ends in a zero.
  char name[256] = {};
  return ::gethostname(name, sizeof name - 1) == 0 ? name : "";
}

std::string UserHomeFolder() {
  const char* h = std::getenv("HOME");
  return h != nullptr ? h : "";
}

// The first kKeptEnded records stay; of the rest only the running ones.
void KeepRecent(std::list<std::shared_ptr<Manager::Task>>& tasks) {
  // Counts positions in the list as it was on entry, since it also advances after an erase. New
  // tasks go to the front, so with 12 ended tasks the two oldest, at positions 10 and 11, are
  // dropped. The callers hold mu_.
  size_t i = 0;
  for (auto it = tasks.begin(); it != tasks.end(); ++i) {
    if (i >= kKeptEnded && (*it)->view.status != p::kSetupTaskRunning) {
      it = tasks.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

// Fills in whatever the caller left unset. Home is settled before the probes below are made,
// because each of them takes its own copy.
Manager::Manager(Options options) : o_(std::move(options)) {
  if (!o_.Log) o_.Log = base::Logger(base::LogFormat::kText, base::LogLevel::kError, [](std::string_view) {});
  if (o_.Home.empty()) o_.Home = UserHomeFolder();
  if (o_.Hostname.empty()) o_.Hostname = HostName();
  if (!o_.GitHubAccounts) o_.GitHubAccounts = [](const base::Context& ctx) { return ghauth::Accounts(ctx); };
  if (!o_.GitHubToken) {
    o_.GitHubToken = [](const base::Context& ctx, const std::string& login) { return ghauth::Token(ctx, login); };
  }
  if (!o_.GHVersion) {
    o_.GHVersion = [home = o_.Home](const base::Context& ctx) { return GHVersionOutput(ctx, home); };
    // A default stamp is set only together with the default probe. It describes the files the
    // default probe reads and would say nothing about a probe supplied by the caller.
    if (!o_.GHStamp) o_.GHStamp = [home = o_.Home] { return GHStamp(home); };
  }
  if (!o_.GitHubIdentity) {
    o_.GitHubIdentity = [](const base::Context& ctx,
                           const std::string& login) -> base::Result<std::pair<std::string, std::string>> {
      VORN_ASSIGN_OR_RETURN(ghauth::Profile profile, ghauth::Identity(ctx, login));
      return std::pair{profile.name, profile.email};
    };
  }
  if (!o_.ProbeGit) {
    o_.ProbeGit = [home = o_.Home](const base::Context& ctx) -> std::optional<p::GitSetup> {
      return ProbeGit(ctx, home);
    };
    if (!o_.GitStamp) o_.GitStamp = [home = o_.Home] { return GitStamp(home); };
  }
  if (!o_.ProbeGCloud) {
    o_.ProbeGCloud = [home = o_.Home](const base::Context& ctx) -> std::optional<p::GCloudSetup> {
      return ProbeGCloud(ctx, home);
    };
    if (!o_.GCloudStamp) o_.GCloudStamp = [home = o_.Home] { return GCloudStamp(home); };
  }
  if (o_.GHReleaseURL.empty()) o_.GHReleaseURL = "https://api.github.com/repos/cli/cli/releases/latest";
  if (o_.GitHubMetaURL.empty()) o_.GitHubMetaURL = "https://api.github.com/meta";
  if (!o_.HTTPClient) o_.HTTPClient = std::make_shared<base::HttpClient>();
  // Zero or a negative duration means "use the default", so a task cannot be started without a
  // time limit.
  if (o_.Timeout <= base::Duration::zero()) o_.Timeout = kTaskLimit;
  if (o_.Tick <= base::Duration::zero()) o_.Tick = kRefreshTick;
  if (!o_.SignIns) o_.SignIns = [] { return signins::BuiltIns(); };
}

Manager::~Manager() {
  // Wakes a delayed notification that is still waiting in NotifySoon; together with cancelling the
  // tasks this keeps the joins below short.
  closing_.Close();
  CancelAll();
  // A thread being joined may still start another (a notification), so
  // the list is emptied until it stays empty.
  while (true) {
    std::list<Worker> threads;
    {
      std::lock_guard lock(threads_mu_);
      if (threads_.empty()) break;
      // The threads are taken out under the lock but joined without it. A thread that is being
      // joined may call Go, which needs threads_mu_, and joining under the lock would then
      // deadlock.
      threads.swap(threads_);
    }
    threads.clear();  // joins
  }
}

void Manager::SetPullRequests(std::function<std::vector<p::ProjectPullRequests>()> pull_requests) {
  o_.PullRequests = std::move(pull_requests);
}

void Manager::SetWorktrees(std::function<std::optional<p::WorktreeCatalog>()> worktrees,
                           std::function<base::Status(const base::Context&, const p::SetupRequest&)> action) {
  o_.Worktrees = std::move(worktrees);
  o_.WorktreeAction = std::move(action);
}

void Manager::SetWatchdogs(std::function<std::optional<p::WatchdogCatalog>()> watchdogs) {
  o_.Watchdogs = std::move(watchdogs);
}

void Manager::Go(std::function<void()> work) {
  // Shared by the thread and its list entry. It is set as the last act of the thread, so joining a
  // thread marked done takes almost no time even under the lock.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(threads_mu_);
  // Threads that finished are joined here, so the list stays short.
  threads_.remove_if([](const Worker& w) { return w.done->load(); });
  threads_.push_back(Worker{.thread = std::jthread([work = std::move(work), done] {
                              work();
                              done->store(true);
                            }),
                            .done = done});
}

Facts Manager::MakeFacts() {
  Facts f;
  f.Home = o_.Home;
  f.Hostname = o_.Hostname;
  f.OS = base::SystemName();
  f.Arch = base::SystemArch();
  const char* path = std::getenv("PATH");
  // The search path is worked out once and kept inside the function, so later checks with these
  // facts all use the same folders.
  f.Has = [path = PathWithUserBin(path != nullptr ? path : "", o_.Home)](const std::string& program) {
    return LookPathIn(program, path).has_value();
  };
  f.PathExists = [](const std::string& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as something in the
    // way. A path that cannot be examined counts as absent.
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
  };
  f.SignIns = o_.SignIns();
  if (o_.AttachedSignIns) f.AttachedSignIns = o_.AttachedSignIns();
  return f;
}

void Manager::Start(const p::SetupRequest& request) {
  if (request.task_id.empty() || request.task_id.size() > kMaxTaskID) {
    log().Warn("setup request without a usable task id; ignored", {{"action", request.action}});
    return;
  }
  // These three requests return without a plan: they run on a thread of their own and never reach
  // StartTask, so no entry is added for them there.
  if (request.action == p::kSetupFoldersList) return Go([this, request] { ListFolders(request); });
  if (request.action == p::kSetupSessionDiff) return Go([this, request] { ReadSessionDiff(request); });
  if (request.action == p::kSetupSessionFile) return Go([this, request] { ReadSessionFile(request); });

  // A refusal does not stop the request here. It travels inside the plan and ends the task as
  // failed, which is how the user gets to read the reason.
  StartTask(request, std::make_shared<Planned>(PlanFor(request, MakeFacts())));
}

void Manager::StartTask(const p::SetupRequest& request, std::shared_ptr<Planned> planned) {
  auto task = std::make_shared<Task>();
  task->dedupe = DedupeKey(request);
  task->sign_in = planned->plan.SignIn;
  task->view = p::SetupTask{.id = request.task_id,
                            .action = request.action,
                            .agent = request.agent,
                            .key = request.key,
                            .account = request.account,
                            .repo = request.repo,
                            .sign_in = request.sign_in,
                            .title = planned->plan.Title.empty() ? Title(request) : planned->plan.Title,
                            .status = std::string(p::kSetupTaskRunning),
                            .started_at = base::Now().UTC()};
  {
    // Checking for duplicates and adding the task happen under one lock; otherwise two equal
    // requests could both pass the check.
    std::unique_lock lock(mu_);
    for (const auto& t : tasks_) {
      // An id blocks a new task for as long as its entry is kept, even after it ended. The dedupe
      // key blocks only while the other task runs, so the same action can be repeated afterwards
      // under a new id.
      if (t->view.id == task->view.id || (t->view.status == p::kSetupTaskRunning && t->dedupe == task->dedupe)) {
        lock.unlock();
        log().Info("setup task already running; ignored the duplicate",
                   {{"task", request.task_id}, {"action", request.action}});
        return;
      }
    }
    // The time limit starts here and covers the whole task, not each step.
    std::tie(task->ctx, task->cancel) = base::WithTimeout(base_, o_.Timeout);
    tasks_.push_front(task);
    KeepRecent(tasks_);
  }
  log().Info("setup task started", {{"task", request.task_id},
                                    {"action", request.action},
                                    {"agent", request.agent},
                                    {"key", request.key},
                                    {"account", request.account}});
  NotifyNow();
  // Capturing the shared plan keeps it alive for the thread, since RunPlan only takes a reference
  // to it.
  Launch(task, [this, task, planned](const base::Context& ctx) -> base::Status {
    if (!planned->status) return planned->status;
    return RunPlan(ctx, *task, planned->plan);
  });
}

void Manager::Launch(std::shared_ptr<Task> task, std::function<base::Status(const base::Context&)> work) {
  Go([this, task, work = std::move(work)] {
    base::Context ctx;
    {
      std::lock_guard lock(mu_);
      // The context is copied under the lock, and the work then runs without it, so that output
      // and input can reach the task meanwhile.
      ctx = task->ctx;
    }
    Finish(*task, work(ctx));
    std::lock_guard lock(mu_);
    // Comes after Finish, which has by then read how the context ended. Cancelling is done here
    // for tasks that ended by themselves too, to release the context.
    task->cancel();
  });
}

// Runs the steps in order and hands each one the result of the step before, starting with an empty
// string. The first failure ends the plan.
base::Status Manager::RunPlan(const base::Context& ctx, Task& task, const Plan& plan) {
  std::string previous;
  for (const Step& step : plan.Steps) {
    // Checked before each step, so a cancel or timeout that falls between two steps keeps the next
    // from starting.
    VORN_RETURN_IF_ERROR(ctx.Err());
    VORN_ASSIGN_OR_RETURN(previous, RunStep(ctx, task, previous, step));
  }
  return base::Ok();
}

void Manager::Finish(Task& task, const base::Status& result) {
  std::string action, status, err, id;
  {
    std::lock_guard lock(mu_);
    task.input.reset();
    task.view.ended_at = base::Now().UTC();
    const base::Status ended = task.ctx.Err();
    // The order of these branches decides what is shown. A cancel by the user comes first, because
    // the stopped work usually reports an error of its own. A passed deadline comes next and
    // counts as a failure even if the work returned success. Only then does the result itself
    // matter.
    if (task.canceled) {
      task.view.status = p::kSetupTaskCanceled;
      task.view.error.clear();
    } else if (!ended && base::Is(ended.error(), base::DeadlineExceeded())) {
      task.view.status = p::kSetupTaskFailed;
      task.view.error = "timed out after " + base::FormatDuration(o_.Timeout);
    } else if (!result) {
      task.view.status = p::kSetupTaskFailed;
      // The message may quote what a program printed, so known secrets are removed before it is
      // stored and logged.
      task.view.error = Redact(result.error().Message(), task.secrets);
    } else {
      task.view.status = p::kSetupTaskDone;
    }
    // Must follow the status change: the view accepts input only for a running task, and this call
    // takes the prompt away.
    RefreshView(task);
    // Copied so that logging and the callbacks below run without mu_; a callback that asks the
    // manager for its tasks would otherwise block.
    action = task.view.action;
    status = task.view.status;
    err = task.view.error;
    id = task.view.id;
  }
  log().Info("setup task ended", {{"task", id}, {"action", action}, {"status", status}, {"err", err}});
  if (RefreshesCloud(action)) {
    {
      std::lock_guard lock(mu_);
      // Set before the kick, so that whoever is woken by it already finds the flag.
      cloud_due_ = true;
    }
    Kick();
  }
  if (RefreshesState(action)) Kick();
  if (o_.OnFinished) o_.OnFinished(action);
  NotifyNow();
}

void Manager::Kick() { kick_.Send(); }

void Manager::Input(const p::SetupInput& input) {
  std::unique_lock lock(mu_);
  std::shared_ptr<Task> task;
  for (const auto& t : tasks_) {
    if (t->view.id == input.task_id) {
      task = t;
      break;
    }
  }
  // Input for an unknown or finished task is dropped without a message; the task may have ended
  // while the user was typing.
  if (!task || task->view.status != p::kSetupTaskRunning) return;
  if (input.cancel) {
    // Set before cancelling and under the lock, so that Finish reports "canceled" and not the
    // error caused by stopping the work.
    task->canceled = true;
    task->cancel();
    lock.unlock();
    log().Info("setup task cancel requested", {{"task", input.task_id}});
    return;
  }
  const std::string text(base::TrimSpace(input.text));
  if (!task->input || !task->view.accepts_input || text.empty()) return;
  // Recorded before the text is written, because the terminal may echo it at once and the echo has
  // to be redacted already when it arrives.
  task->secrets.push_back(text);
  RefreshView(*task);
  // This copy keeps the process object alive after the lock is released, when Finish or setInput
  // may reset task->input.
  std::shared_ptr<base::Process> terminal = task->input;
  lock.unlock();
  // Written without mu_, which appendOutput needs for the terminal's output. The carriage return
  // stands for the Enter key.
  if (auto st = terminal->Write(text + "\r"); !st) {
    log().Warn("could not send input to setup task", {{"task", input.task_id}, {"err", st.error()}});
    return;
  }
  log().Info("input sent to setup task", {{"task", input.task_id}});
  NotifyNow();
}

// Shows work supplied by the caller as a task. There is no plan and no dedupe key, so only a
// repeated id is turned away, and two publications of the same secret under different ids both
// run.
void Manager::PublishSecret(
    const p::GitHubSecretPublication& publication,
    std::function<base::Status(const base::Context&, const p::GitHubSecretPublication&)> publish) {
  if (publication.task_id.empty() || publication.task_id.size() > kMaxTaskID || !publish) return;
  const p::GitHubSecretTarget& target = publication.target;
  // For a name KEY, repository octo/app, application actions, scope environment and environment
  // prod the title reads "Push KEY to octo/app (actions, environment prod)". Only names go into
  // it, not the secret's value.
  std::string title =
      "Push " + publication.name + " to " + target.repository + " (" + target.application + ", " + target.scope;
  if (!target.environment.empty()) title += " " + target.environment;
  title += ")";
  auto task = std::make_shared<Task>();
  task->view = p::SetupTask{.id = publication.task_id,
                            .action = std::string(p::kSetupProjectSecretGitHub),
                            .key = publication.name,
                            .account = target.account,
                            .repo = publication.repo,
                            .title = std::move(title),
                            .status = std::string(p::kSetupTaskRunning),
                            .started_at = base::Now().UTC()};
  {
    std::lock_guard lock(mu_);
    for (const auto& t : tasks_) {
      if (t->view.id == task->view.id) return;
    }
    std::tie(task->ctx, task->cancel) = base::WithTimeout(base_, o_.Timeout);
    tasks_.push_front(task);
    KeepRecent(tasks_);
  }
  NotifyNow();
  // The publication and the function are captured by value, as the thread outlives this call. The
  // returned status becomes the task's result in Finish.
  Launch(task,
         [publication, publish = std::move(publish)](const base::Context& ctx) { return publish(ctx, publication); });
}

void Manager::appendOutput(Task& task, std::string_view chunk) {
  {
    std::lock_guard lock(mu_);
    task.raw.append(chunk);
    // Keeps the newest kRawLimit bytes and drops the oldest. A link or code found earlier survives
    // this, because RefreshView does not replace one it already has.
    if (task.raw.size() > kRawLimit) task.raw.erase(0, task.raw.size() - kRawLimit);
    RefreshView(task);
  }
  // Called after mu_ is released. Output can arrive in many small pieces, so the notifications for
  // it are spaced out.
  NotifySoon();
}

// A null terminal detaches the input and resets the mode, secret flag and prompt, so nothing of a
// finished step carries over to the next.
void Manager::setInput(Task& task, std::shared_ptr<base::Process> terminal, const Step& step) {
  {
    std::lock_guard lock(mu_);
    const bool attached = terminal != nullptr;
    task.input = std::move(terminal);
    task.input_mode = attached ? step.Input : InputNone;
    task.input_secret = attached && step.InputSecret;
    task.input_prompt = attached ? step.InputPrompt : "";
    RefreshView(task);
  }
  NotifyNow();
}

void Manager::addSecret(Task& task, std::string secret) {
  std::lock_guard lock(mu_);
  task.secrets.push_back(std::move(secret));
  // Builds the view again at once, so that a secret already present in the output disappears from
  // the shown lines too.
  RefreshView(task);
}

// Derives the shown fields from the raw output and the input state. The caller must hold mu_ and
// call this after changing any of them, or the view goes stale.
void Manager::RefreshView(Task& task) {
  Summary s = Summarize(task.raw, task.secrets, task.sign_in, kShownLines);
  task.view.output = std::move(s.lines);
  // The first link found stays, even when later output holds another or the text it came from has
  // been trimmed away.
  if (task.view.url.empty()) task.view.url = std::move(s.url);
  if (task.view.code.empty()) task.view.code = std::move(s.code);
  // With InputAfterURL the prompt appears only once a link was found, since the user has nothing
  // to enter before opening it. This is why the link is stored first.
  const bool accepts = task.view.status == p::kSetupTaskRunning && task.input != nullptr &&
                       task.input_mode != InputNone && (task.input_mode != InputAfterURL || !task.view.url.empty());
  task.view.accepts_input = accepts;
  task.view.secret_input = accepts && task.input_secret;
  task.view.input_prompt = accepts ? task.input_prompt : "";
}

void Manager::NotifyNow() {
  {
    std::lock_guard lock(notify_mu_);
    // An immediate notification counts for the spacing as well, so output arriving right after it
    // waits for the gap.
    last_notify_ = std::chrono::steady_clock::now();
  }
  if (o_.Notify) o_.Notify();
}

void Manager::NotifySoon() {
  std::lock_guard lock(notify_mu_);
  // The waiting notification will cover this change too. With the last one at 0 ms and output at
  // 100 and 180 ms, the first piece schedules one for 250 ms and the second returns here.
  if (notify_pending_) return;
  const auto now = std::chrono::steady_clock::now();
  const auto at = last_notify_ + kNotifyGap;
  if (now < at) {
    notify_pending_ = true;
    Go([this, at] {
      // True means the manager is closing; the notification is then dropped so the destructor need
      // not wait for it.
      if (closing_.WaitUntil(at)) return;
      {
        std::lock_guard lock(notify_mu_);
        // Cleared before Notify runs, so output that arrives during the call schedules another
        // notification and is not lost.
        notify_pending_ = false;
        last_notify_ = std::chrono::steady_clock::now();
      }
      if (o_.Notify) o_.Notify();
    });
    return;
  }
  last_notify_ = now;
  // Runs on a thread of its own, so a slow receiver does not hold up the reading of the task's
  // output and Notify is not called under notify_mu_.
  Go([this] {
    if (o_.Notify) o_.Notify();
  });
}

// Ends the context of each listed task without marking it as canceled by the user; that flag is
// set only in Input.
void Manager::CancelAll() {
  std::lock_guard lock(mu_);
  for (const auto& t : tasks_) {
    if (t->cancel) t->cancel();
  }
}

}  // namespace vorn::machinesetup
