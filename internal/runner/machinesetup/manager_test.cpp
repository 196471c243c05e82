/*
 * Exercises the set-up manager against shell scripts written into a throw-away home, so that real
 * steps run while the machine's own tools and accounts stay out of it. An Engine test writes its
 * fake programs, starts a request or a hand-made plan, and then follows the task purely through
 * snapshots. The manager's change notifications bump a counter that wakes the waiting test, which
 * then takes a fresh snapshot. The refresh loop is tested apart, with injected probes that count
 * their own runs, and the version, account and stamp helpers are called directly.
 */
#include "internal/runner/machinesetup/manager.h"
#include "internal/runner/machinesetup/plan.h"

#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/runner/machinesetup/gitstate.h"
#include "internal/testutil/testutil.h"

namespace vorn::machinesetup {

// StartTask is private, and this friend is the way in for plans that no request would produce. It
// skips planning only: duplicate checks, threads, output and limits still apply to the task.
struct ManagerPeer {
  static void StartPlan(Manager& m, const protocol::SetupRequest& r, Plan plan) {
    m.StartTask(r, std::make_shared<Planned>(Planned{.plan = std::move(plan)}));
  }
};

namespace {

using namespace std::chrono_literals;
using protocol::SetupTask;

// A throw-away home whose .local/bin holds the fake programs, and a manager
// whose change notifications wake the waiting test.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override { Make({}); }

  // The old manager goes first, because its destructor waits for its threads and those may still
  // call Notify. Home, the two gh callbacks and Notify are overwritten whatever the caller set;
  // the other options pass through. Files already written to home_ survive a second Make.
  void Make(Options o) {
    m_.reset();
    o.Home = home_.str();
    o.GitHubAccounts = [](const base::Context&) { return ghauth::Status{}; };
    o.GHVersion = [](const base::Context&) { return std::string(); };
    // Runs on the manager's threads, so it takes the fixture's mu_. That is why no test code may
    // hold this lock while it waits for the manager.
    o.Notify = [this] {
      std::lock_guard lock(mu_);
      ++notified_;
      cv_.notify_all();
    };
    m_ = std::make_unique<Manager>(std::move(o));
  }

  void Fake(const std::string& name, const std::string& script) {
    home_.Write(".local/bin/" + name, "#!/bin/sh\n" + script, 0755);
  }
  // A file that is missing reads as an empty string, so a script that never wrote its result shows
  // up as a failed comparison.
  std::string File(const std::string& name) const {
    std::ifstream in(home_.path() / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::optional<SetupTask> Find(const std::string& id) {
    // The snapshot is kept in a local because the loop refers into its task list; iterating over
    // the call's result directly would leave the list dangling.
    const protocol::RunnerSetup snapshot = m_->Snapshot();
    for (const SetupTask& t : *snapshot.tasks) {
      if (t.id == id) return t;
    }
    return std::nullopt;
  }
  // Waits, on the change notifications, until a snapshot satisfies pred;
  // false when the limit passes first.
  bool WaitSnapshot(const std::function<bool(const protocol::RunnerSetup&)>& pred,
                    std::chrono::seconds limit = testutil::kDrivenWait) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu_);
    while (true) {
      // The counter is read before the snapshot is taken. A change that lands while pred looks at
      // the snapshot makes notified_ differ from seen, so the wait below returns at once instead
      // of missing it.
      const int seen = notified_;
      // Unlocked while the manager is called, so that a notification can get through and pred may
      // itself take snapshots.
      lock.unlock();
      if (pred(m_->Snapshot())) return true;
      lock.lock();
      if (!cv_.wait_until(lock, deadline, [&] { return notified_ != seen; })) return false;
    }
  }
  // Waits until the task satisfies pred.
  SetupTask WaitTask(const std::string& id, const std::function<bool(const SetupTask&)>& pred,
                     std::chrono::seconds limit = testutil::kDrivenWait) {
    const bool reached = WaitSnapshot(
        [&](const protocol::RunnerSetup&) {
          // Looks the task up in a snapshot of its own rather than the one handed in, so pred sees
          // a state at least as new.
          std::optional<SetupTask> t = Find(id);
          return t && pred(*t);
        },
        limit);
    // Not fatal: the test goes on with the task's last state, or with an empty one if the task was
    // never listed, and its later checks then report what was wrong.
    if (!reached) ADD_FAILURE() << "task " << id << " never got there";
    return Find(id).value_or(SetupTask{});
  }
  SetupTask WaitEnded(const std::string& id) {
    return WaitTask(id, [](const SetupTask& t) { return t.status != "running"; });
  }

  static Step Command(std::vector<std::string> argv) { return Step{.Kind = StepCommand, .Argv = std::move(argv)}; }
  // The action is the same for every call, so a second Run while an earlier one is still running
  // counts as duplicate work and is dropped, even under a new id.
  void Run(const std::string& id, std::vector<Step> steps, bool sign_in = false) {
    ManagerPeer::StartPlan(*m_, {.task_id = id, .action = "agent.install"},
                           Plan{.Title = "Test", .SignIn = sign_in, .Steps = std::move(steps)});
  }

  testutil::TempDir home_;
  std::mutex mu_;
  std::condition_variable cv_;
  int notified_ = 0;
  std::unique_ptr<Manager> m_;
};

TEST_F(Engine, ShowsCleanedOutputOfACommand) {
  // The shell's printf turns %% into % and \r into a carriage return. The second text overwrites
  // the first on its line, so one line is left.
  Fake("progress", "printf 'progress 10%%\\rprogress 100%%\\r\\n'\n");
  Run("t1", {Command({"progress"})});
  SetupTask t = WaitEnded("t1");
  EXPECT_EQ(t.status, "done") << t.error;
  EXPECT_THAT(t.output, ::testing::ElementsAre("progress 100%"));
  EXPECT_TRUE(t.ended_at.has_value());

  // The view holds the last 40 lines: of 100 printed, 61 to 100 remain.
  Fake("hundred", "i=1; while [ $i -le 100 ]; do echo line $i; i=$((i+1)); done\n");
  Run("t2", {Command({"hundred"})});
  t = WaitEnded("t2");
  ASSERT_EQ(t.output.size(), 40u);
  EXPECT_EQ(t.output.front(), "line 61");
  EXPECT_EQ(t.output.back(), "line 100");
}

TEST_F(Engine, AFailingCommandIsExplainedByItsMessage) {
  // The message comes before the usage text, so the explanation has to pick the error line rather
  // than simply the last line printed.
  Fake("prog", "echo 'error: bad flag'; echo 'Usage: prog [flags]'; echo '  -x  a flag'; exit 3\n");
  Step step = Command({"prog"});
  Run("t1", {step});
  EXPECT_EQ(WaitEnded("t1").error, "prog failed (exit 3): error: bad flag");
  // Exit 3 is now among the accepted codes, so the same run that failed above ends as done.
  step.OKExit = {1, 3};
  Run("t2", {step});
  EXPECT_EQ(WaitEnded("t2").status, "done");

  Run("t3", {Command({"not-here"})});
  SetupTask t = WaitEnded("t3");
  EXPECT_EQ(t.status, "failed");
  EXPECT_EQ(t.error, "not-here is not installed (not on PATH)");
}

TEST_F(Engine, AnAgentInstallWhoseDownloadFailsFailsWithTheDownloadsCause) {
  // A login shell reads the system profile, which sets PATH afresh; the
  // home's own profile puts the fakes first again.
  home_.Write(".profile", "PATH=\"$HOME/.local/bin:$PATH\"\n", 0644);
  // The failure sits on the left of a pipe. A bash that reads an empty script exits 0, so the step
  // has to carry curl's exit code and message through by itself.
  Fake("curl", "echo \"curl: (6) Could not resolve host: example.invalid\" >&2; exit 6\n");
  Step install = Command(AgentInstallArgv("curl -fsSL https://example.invalid/install.sh | bash"));
  install.Env = {"HOME=" + home_.str()};
  // The second step would fail too, with a different message. The expected error therefore proves
  // that the plan stopped at the download.
  Run("t1", {install, Step{.Kind = StepRequireOnPath, .Argv = {"no-such-agent"}}});
  const SetupTask t = WaitEnded("t1");
  EXPECT_EQ(t.status, "failed");
  EXPECT_EQ(t.error, "bash failed (exit 6): curl: (6) Could not resolve host: example.invalid");
}

TEST_F(Engine, TypedInputReachesAPromptOnlyOnceTheAddressShows) {
  // The fake prints its address only when told, then asks for a code it
  // writes down.
  Fake("signin",
       "echo starting\nwhile [ ! -f go ]; do sleep 0.02; done\n"
       "echo 'Open https://example.com/device'\nprintf 'Code: '\nread code\necho \"$code\" > got\n");
  Step step = Command({"signin"});
  step.PTY = true;
  step.Input = InputAfterURL;
  step.InputSecret = true;
  step.InputPrompt = "Code";
  Run("t1", {step}, true);
  SetupTask t = WaitTask("t1", [](const SetupTask& t) { return !t.output.empty(); });
  EXPECT_FALSE(t.accepts_input);
  // Had this reached the terminal, the script's read would have taken it up and the file got would
  // not hold the code alone.
  m_->Input({.task_id = "t1", .text = "early"});  // dropped: no address yet

  home_.Write("go", "");
  t = WaitTask("t1", [](const SetupTask& t) { return t.accepts_input; });
  EXPECT_EQ(t.url, "https://example.com/device");
  EXPECT_TRUE(t.secret_input);
  EXPECT_EQ(t.input_prompt, "Code");
  EXPECT_EQ(t.output.back(), "Code:");  // the unended prompt shows at once

  // The blanks check nothing about trimming in the file: the shell's read strips them as well, and
  // echo adds the line end.
  m_->Input({.task_id = "t1", .text = "  s3cret-code \n"});
  t = WaitEnded("t1");
  EXPECT_EQ(t.status, "done") << t.error;
  EXPECT_EQ(File("got"), "s3cret-code\n");
  EXPECT_FALSE(t.accepts_input);
  // The terminal's echo of the typed code is masked.
  EXPECT_THAT(t.output, ::testing::Contains("Code: ••••"));
  for (const auto& line : t.output) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

// Ended: no such process, or a zombie nobody reaped yet (orphans of the
// killed shell wait for whatever adopts them).
bool Gone(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the process exists. Any other outcome falls
  // through to its state in /proc.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself contain one, so the last is searched. In
  // "42 (sleep) Z 1" it is at index 9 and the state letter at index 11. An unreadable file gives
  // an empty line and counts as not gone.
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z';
}

TEST_F(Engine, ACancelKillsTheWholeGroupAtOnce) {
  Fake("slow", "sleep 100 & echo $! > pids\nsleep 100 & echo $! >> pids\necho ready\nwait\n");
  Run("t1", {Command({"slow"})});
  // The script prints ready after both ids are written, so the file is complete once output shows.
  WaitTask("t1", [](const SetupTask& t) { return !t.output.empty(); });
  std::vector<pid_t> pids;
  for (std::string_view line : {File("pids")}) {
    std::istringstream in{std::string(line)};
    for (pid_t p; in >> p;) pids.push_back(p);
  }
  ASSERT_EQ(pids.size(), 2u);

  m_->Input({.task_id = "t1", .cancel = true});
  const auto canceled = std::chrono::steady_clock::now();
  SetupTask t = WaitEnded("t1");
  EXPECT_EQ(t.status, "canceled");
  EXPECT_EQ(t.error, "");
  // The task may be reported as ended slightly before its children are seen dead, so each is
  // polled, within one second of the cancel for all of them together.
  for (pid_t pid : pids) {
    while (!Gone(pid) && std::chrono::steady_clock::now() - canceled < 1s) std::this_thread::yield();
    EXPECT_TRUE(Gone(pid)) << pid;
  }
  // A cancel for an ended or unknown task changes nothing.
  m_->Input({.task_id = "t1", .cancel = true});
  m_->Input({.task_id = "nope", .cancel = true});
  EXPECT_EQ(Find("t1")->status, "canceled");
}

TEST_F(Engine, ATaskOverItsLimitFails) {
  // Replaces the manager from SetUp, since the limit is an option given at construction.
  Make({.Timeout = 2s});
  Fake("slow", "sleep 100\n");
  Run("t1", {Command({"slow"})});
  SetupTask t = WaitEnded("t1");
  EXPECT_EQ(t.status, "failed");
  EXPECT_EQ(t.error, "timed out after 2s");
}

TEST_F(Engine, FolderPathsAndProjectNamesWithControlCharactersAreRefused) {
  std::vector<std::string> added;
  Options o;
  o.AddProject = [&](const base::Context&, const std::string& folder) -> base::Result<std::string> {
    added.push_back(folder);
    return std::string("Alpha");
  };
  Make(std::move(o));
  // The folder exists, so a path cut short at its NUL byte would name a real folder and be
  // accepted. The refusals below show that the whole text is judged.
  std::filesystem::create_directories(home_.path() / "Alpha");
  const std::string alpha = home_.str() + "/Alpha";
  const std::string outside =
      "only a folder in your home folder can be added from here; on the machine: vorn repo add <name> <path>";
  struct Case {
    protocol::SetupRequest request;
    std::string error;
  };
  // Texts with a NUL need their length spelled out, as a plain literal would end there: "Alpha",
  // the NUL and "zz" make 8. The bytes C2 85 are one control character in UTF-8, so a check of
  // single bytes below 0x20 would miss it.
  const std::vector<Case> cases = {
      {{.task_id = "nul", .action = "project.add", .path = alpha + std::string("\0-zz", 4)}, outside},
      {{.task_id = "line", .action = "project.add", .path = alpha + "\n"}, outside},
      {{.task_id = "tab", .action = "project.add", .path = alpha + "\tzz"}, outside},
      {{.task_id = "c1", .action = "project.add", .path = alpha + "\xC2\x85"}, outside},
      {{.task_id = "name", .action = "project.release", .repo = std::string("Alpha\0zz", 8)},
       "\"Alpha\\x00zz\" holds a control character"},
  };
  for (const Case& c : cases) {
    m_->Start(c.request);
    const SetupTask t = WaitEnded(c.request.task_id);
    EXPECT_EQ(t.status, "failed") << c.request.task_id;
    EXPECT_EQ(t.error, c.error) << c.request.task_id;
  }
  EXPECT_TRUE(added.empty());

  // The folder itself is taken.
  m_->Start({.task_id = "plain", .action = "project.add", .path = alpha});
  EXPECT_EQ(WaitEnded("plain").status, "done");
  EXPECT_EQ(added, std::vector<std::string>{alpha});

  // Browsing such a path answers as for a folder outside the home folder.
  m_->Start({.task_id = "list", .action = "folders.list", .path = alpha + std::string("\0", 1)});
  // Copied out inside the predicate, because the snapshot is gone once the wait returns. A folder
  // query is answered in the snapshot's folders field under its request id, so WaitTask would not
  // find it.
  std::optional<protocol::FolderListing> listing;
  ASSERT_TRUE(WaitSnapshot([&](const protocol::RunnerSetup& s) {
    listing = s.folders;
    return listing && listing->request == "list";
  })) << "no listing";
  EXPECT_EQ(listing->error, "Only folders in your home folder can be browsed.");
}

TEST_F(Engine, StartRefusesBadIdsAndDuplicatesAndFailsUnknownActions) {
  testutil::TempDir unused;
  m_->Start({.task_id = std::string(129, 'x'), .action = "agent.install"});
  m_->Start({.task_id = "", .action = "agent.install"});
  // 128 characters is the longest id accepted. An unknown action still becomes a task, so its
  // failure is visible, whereas the bad ids leave nothing behind, as the count of one confirms.
  m_->Start({.task_id = std::string(128, 'y'), .action = "GitHub.login"});
  SetupTask t = WaitEnded(std::string(128, 'y'));
  EXPECT_EQ(t.title, "Unknown setup action");
  EXPECT_EQ(t.error, R"(unknown setup action "GitHub.login")");
  EXPECT_EQ(m_->Snapshot().tasks->size(), 1u);

  // While one runs, the same work under a new id is a duplicate; the same
  // id is refused whatever its action.
  Fake("slow", "echo ready; sleep 100\n");
  Run("a", {Command({"slow"})});
  WaitTask("a", [](const SetupTask& t) { return !t.output.empty(); });
  Run("b", {Command({"slow"})});
  m_->Start({.task_id = "a", .action = "gh.update"});
  EXPECT_FALSE(Find("b").has_value());
  m_->Input({.task_id = "a", .cancel = true});
  WaitEnded("a");
  // The id b was never taken by the refused start, and with a ended the work is no longer a
  // duplicate. A plan without steps ends as done.
  Run("b", {});
  EXPECT_EQ(WaitEnded("b").status, "done");
}

TEST_F(Engine, KeepsTheTenNewestAndEveryRunningTask) {
  Fake("slow", "echo ready; sleep 100\n");
  // Counts down so that t1 is the newest of the twelve. Each task but t11 has ended before the
  // next starts, which leaves t11 as the only running one.
  for (int i = 12; i >= 1; --i) {
    const std::string id = "t" + std::to_string(i);
    if (i == 11) {
      Run(id, {Command({"slow"})});
      WaitTask(id, [](const SetupTask& t) { return !t.output.empty(); });
    } else {
      ManagerPeer::StartPlan(*m_, {.task_id = id, .action = "x" + id}, Plan{});
      WaitEnded(id);
    }
  }
  ManagerPeer::StartPlan(*m_, {.task_id = "new", .action = "new"}, Plan{});
  std::vector<std::string> ids;
  const protocol::RunnerSetup snapshot = m_->Snapshot();
  for (const SetupTask& t : *snapshot.tasks) ids.push_back(t.id);
  // The ten newest are new and t1 to t9. Of the older three, t10 and t12 have ended and are
  // dropped, while t11 stays because it runs; the manager's destructor cancels it.
  EXPECT_THAT(ids, ::testing::ElementsAre("new", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "t11"));
}

TEST_F(Engine, UnwiredStepsSaySoAndUnknownKindsFail) {
  Run("t1", {Step{.Kind = StepUpdateVorn}});
  EXPECT_EQ(WaitEnded("t1").error, "this vorn cannot update itself");
  Run("t2", {Step{.Kind = static_cast<StepKind>(31)}});
  EXPECT_EQ(WaitEnded("t2").error, "unknown step kind 31");
  Fake("late", "true\n");
  // Writing and removing the program leaves its folder in place but empty, so the step fails for
  // want of the program and not of the folder.
  std::filesystem::remove(home_.path() / ".local/bin/late");
  Run("t3", {Step{.Kind = StepRequireOnPath, .Argv = {"late"}}});
  EXPECT_THAT(WaitEnded("t3").error, ::testing::StartsWith("the installer finished, but late is not in any folder"));
  Fake("late", "true\n");  // found in ~/.local/bin even off the runner's PATH
  Run("t4", {Step{.Kind = StepRequireOnPath, .Argv = {"late"}}});
  EXPECT_EQ(WaitEnded("t4").status, "done");
}

TEST(GHFromVersionTest, ReadsTheVersion) {
  // Outdated means strictly below the minimum: 2.40.0 itself passes. An empty output, as from a
  // missing gh, gives an empty version that is not called outdated.
  EXPECT_EQ(GHFromVersion("gh version 2.39.1 (2023-10-01)\n"),
            (protocol::GHCLI{.version = "2.39.1", .minimum = "2.40.0", .outdated = true}));
  EXPECT_FALSE(GHFromVersion("gh version 2.40.0\n").outdated);
  EXPECT_EQ(GHFromVersion(""), (protocol::GHCLI{.version = "", .minimum = "2.40.0", .outdated = false}));
  // A repeated login keeps its first place, so bob stays ahead of alice, and the active mark
  // follows the name rather than the position.
  EXPECT_EQ(AccountsFromStatus({.accounts = {"bob", "alice", "bob"}, .active = "alice"}),
            (std::vector<protocol::GitHubAccount>{{"bob", false}, {"alice", true}}));
}

// The gh version and the git probe run again only when their stamps change.
TEST(RefreshLoop, ProbesRunAgainOnlyWhenTheirStampsChange) {
  std::mutex mu;
  std::condition_variable cv;
  int passes = 0, gh_runs = 0, git_runs = 0;
  std::string stamp = "one";
  Options o;
  o.Hostname = "box";
  o.Tick = 5ms;
  o.GitHubAccounts = [](const base::Context&) { return ghauth::Status{}; };
  o.GHVersion = [&](const base::Context&) {
    std::lock_guard lock(mu);
    ++gh_runs;
    return std::string("gh version 2.50.0 (2024-06-01)");
  };
  o.ProbeGit = [&](const base::Context&) -> std::optional<protocol::GitSetup> {
    std::lock_guard lock(mu);
    ++git_runs;
    // The run number becomes part of the version, so the snapshot at the end tells which probe's
    // answer it holds.
    return protocol::GitSetup{.version = "2.39." + std::to_string(git_runs)};
  };
  o.GHStamp = [&] {
    std::lock_guard lock(mu);
    return stamp;
  };
  // Asked once in a pass, which makes it the pass counter that the test waits on.
  o.GitStamp = [&] {
    std::lock_guard lock(mu);
    ++passes;
    cv.notify_all();
    return stamp;
  };
  // Replaces the real Google Cloud probe, which would otherwise look at the machine running the
  // test.
  o.ProbeGCloud = [](const base::Context&) { return std::nullopt; };
  Manager m(std::move(o));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Declared after the manager and the counters, so it is joined before they are destroyed, once
  // cancel has let Run return.
  std::jthread loop([&m, ctx] { (void)m.Run(ctx); });
  auto wait_passes = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, testutil::kDrivenWait, [&] { return passes >= n; });
  };
  ASSERT_TRUE(wait_passes(5));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(gh_runs, 1);
    EXPECT_EQ(git_runs, 1);
    // Changed under the same lock as the checks above, so no pass can see the new stamp before the
    // counts of one are confirmed.
    stamp = "two";
  }
  const int seen = [&] {
    std::lock_guard lock(mu);
    return passes;
  }();
  // A pass may be halfway through when the stamp changes. Three further stamp calls guarantee that
  // one whole pass has begun after the change and stored its answers before the snapshots are
  // read.
  ASSERT_TRUE(wait_passes(seen + 3));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(gh_runs, 2);
    EXPECT_EQ(git_runs, 2);
  }
  EXPECT_EQ(m.Snapshot().git->version, "2.39.2");
  EXPECT_EQ(m.Snapshot().gh->version, "2.50.0");
  cancel();
}

TEST(GitStamp, FollowsTheSettingsFilesAndGivesUpOnIncludes) {
  testutil::TempDir home;
  // Null unsets the variables, so the settings are looked for under the test's home and not where
  // the tester's environment points.
  testutil::ScopedEnv global("GIT_CONFIG_GLOBAL", nullptr), xdg("XDG_CONFIG_HOME", nullptr);
  home.Write(".gitconfig", "[user]\n\tname = A\n");
  const std::string first = GitStamp(home.str());
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(GitStamp(home.str()), first);
  home.Write(".ssh/known_hosts", "github.com ssh-ed25519 AAAA\n");
  const std::string second = GitStamp(home.str());
  EXPECT_NE(second, first);
  // Only one letter differs, so the file's size stays the same and could not by itself give a new
  // stamp.
  home.Write(".gitconfig", "[user]\n\tname = B\n");
  EXPECT_NE(GitStamp(home.str()), second);
  // An include draws in files the stamp does not follow, so the stamp is empty, which makes every
  // pass probe. Git ignores case in section names, hence the capital letter.
  home.Write(".config/git/config", "[Include]\n\tpath = more.conf\n");
  EXPECT_EQ(GitStamp(home.str()), "");
}

}  // namespace
}  // namespace vorn::machinesetup
