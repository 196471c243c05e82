// The owner's delivery commands through the built `vorn start`: a project
// whose origin is a GitHub address served from a local bare repository (the
// ssh stand-in), pull requests from the gh stand-in, and the commands sent by
// the relay stand-in as the console sends them. Each command's events are
// read back in the order the relay received them.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/job.h"
#include "internal/runner/localconfig/config.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"
#include "tests/relay_standin/relay_standin.h"
#include "tests/standin/console_standin.h"
#include "tests/start/job_commands.h"
#include "tests/start/origin_project.h"
#include "tests/start/running_vorn.h"

namespace vorn {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;

constexpr std::string_view kURL = "https://github.com/o/app/pull/1";

using e2e::kDrivenWork;
using e2e::Line;
using Runner = e2e::RunningVorn;

class Delivery : public e2e::OriginProject {
 protected:
  void SetUp() override {
    MakeFolders({"gh", "ssh"});
    tmp_.Write("agent.sh", ":\n");
    Reply("Done.");
    MakeProject();
  }

  std::vector<std::string> Env() const override {
    std::vector<std::string> env = WithClaude(WithStandIns(base::CurrentEnviron()));
    ReadGitHubAtOnce(env);
    return env;
  }

  // Jobs of job_id run the claude stand-in, which replies with Reply's text
  // after running agent.sh in the worktree.
  void UseClaude(const std::string& job_id) {
    if (!std::filesystem::exists(Bin() + "/claude")) {
      std::filesystem::create_symlink(std::string(testutil::kFakesDir) + "/claude", Bin() + "/claude");
    }
    cli_[job_id] = "claude";
  }
  void Reply(const std::string& text) { tmp_.Write("claude-stream.jsonl", e2e::ClaudeTurnReplying(text)); }

  // The runner, started in dir (by default the folder above the project).
  std::unique_ptr<Runner> StartRunner(std::string dir = "") {
    base::ProcessSpec spec;
    spec.argv = {testutil::kVornBinary, "start"};
    spec.env = Env();
    spec.dir = dir.empty() ? tmp_.str() : dir;
    auto runner = std::make_unique<Runner>(spec, kDrivenWork);
    EXPECT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameHello) >= 1; }, kDrivenWork))
        << runner->Stderr();
    return runner;
  }

  void Commit(const std::string& dir, const std::string& subject) {
    Git(dir, {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-am", subject});
  }
  // A commit on origin's main that changes README.md to text.
  void AdvanceOrigin(const std::string& text) {
    const std::string clone = tmp_.str() + "/other";
    std::filesystem::remove_all(clone);
    Git(tmp_.str(), {"clone", "-q", Bare(), clone});
    tmp_.Write("other/README.md", text);
    Commit(clone, "Upstream change");
    Git(clone, {"push", "-q", "origin", "main"});
  }

  protocol::JobStart StartOf(const std::string& job_id) const {
    protocol::JobStart start;
    const auto cli = cli_.find(job_id);
    start.job = {.id = job_id,
                 .runner_id = "run_e2e",
                 .repo = "app",
                 .cli = cli == cli_.end() ? "echo" : cli->second,
                 .prompt = "Say hello"};
    start.next_seq = 1;
    return start;
  }
  // A program the session leaves running in the job's worktree, started
  // as the agent skill starts a service: with nohup from a shell that ends
  // at once, so that its group's leader has ended. Its process id.
  // command, when given, is the shell's line for the program, whose last
  // process is the one left.
  int64_t LeaveRunning(const std::string& job_id, const std::string& name,
                       const std::string& command = "nohup sleep 600") {
    const std::string line = fmt::format("mkdir -p .vorn && {} > .vorn/{}.log 2>&1 & echo $!", command, name);
    auto r = base::RunProcess(base::Background(), {.argv = {"/bin/sh", "-c", line}, .dir = Worktree(job_id)});
    EXPECT_TRUE(r && r->Success()) << (r ? r->stderr_data : r.error().Message());
    return r && r->Success() ? std::stol(r->stdout_data) : 0;
  }

  // Starts an echo job and waits for its turn to end.
  void StartJob(const std::string& job_id, Runner& runner) {
    ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, StartOf(job_id)));
    ASSERT_TRUE(relay_.WaitFor([&] { return Has(job_id, R"("status":"done")"); }, kDrivenWork)) << runner.Stderr();
  }

  std::vector<protocol::JobEvent> EventsOf(const std::string& job_id) const { return e2e::JobEventsOf(relay_, job_id); }
  bool Has(const std::string& job_id, std::string_view text) const {
    for (const auto& e : EventsOf(job_id)) {
      if (e.payload.bytes.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Sends a delivery command and returns the lines of the events it brought
  // ("git" events left out), once its run has closed the announcement (or,
  // for an unannounced command, once stop_at appeared).
  std::vector<std::string> Send(const std::string& job_id, protocol::JobCommand command, Runner& runner,
                                std::string_view stop_at = "") {
    return e2e::SendCommand(relay_, StartOf(job_id).job, command, fmt::format("cmd_{}", ++sent_), runner, keep_git_,
                            stop_at);
  }
  static protocol::JobCommand Cmd(protocol::CommandKind kind) {
    protocol::JobCommand c;
    c.kind = kind;
    return c;
  }
  // How many error events of the job hold text.
  size_t ErrorsWith(const std::string& job_id, std::string_view text) const {
    size_t n = 0;
    for (const auto& e : EventsOf(job_id)) {
      n += e.type == protocol::EventType::kError && e.payload.bytes.find(text) != std::string::npos;
    }
    return n;
  }
  // Puts an ssh before the stand-in that writes "ssh" and then the
  // variables it was given that choose code for OpenSSL or say where an
  // agent signs in, one line each, to the file returned.
  std::string RecordSshEnv() {
    const std::string log = tmp_.str() + "/ssh-env";
    std::filesystem::remove(Bin() + "/ssh");
    tmp_.Write("bin/ssh",
               "#!/bin/sh\necho ssh >> '" + log + "'\nenv | grep -E '^(ANTHROPIC_BASE_URL|OPENSSL_)' >> '" + log +
                   "'\nexec '" + testutil::kFakesDir + "/ssh' \"$@\"\n",
               0755);
    return log;
  }
  static void ExpectSshRanWithoutTheseVariables(const std::string& log) {
    const std::string text = testutil::ReadFile(log);
    EXPECT_TRUE(text.starts_with("ssh\n")) << text;
    EXPECT_EQ(text.find('='), std::string::npos) << text;
  }
  // The gh calls so far, their arguments only.
  std::vector<std::string> GhCalls() const {
    std::vector<std::string> calls;
    std::ifstream in(tmp_.str() + "/gh/calls");
    for (std::string line; std::getline(in, line);) {
      const size_t args = line.find('\t', line.find('\t') + 1);
      calls.push_back(args == std::string::npos ? "" : line.substr(args + 1));
    }
    return calls;
  }

  // A published job whose README.md origin's main has changed since.
  void ConflictingJob(const std::string& job_id, Runner& runner) {
    StartJob(job_id, runner);
    tmp_.Write("home/worktrees/" + job_id + "/README.md", "Ours.\n");
    ASSERT_THAT(Send(job_id, Cmd(protocol::CommandKind::kPublish), runner).back(), "delivery:publish:done");
    AdvanceOrigin("Theirs.\n");
  }
  // Whether the job's worktree is in the middle of a merge.
  bool MidMerge(const std::string& job_id) const {
    auto r = base::RunProcess(base::Background(),
                              {.argv = {"git", "-C", Worktree(job_id), "rev-parse", "-q", "--verify", "MERGE_HEAD"}});
    return r && r->Success();
  }
  // How many of the job's events read as line.
  size_t Count(const std::string& job_id, std::string_view line) const {
    return std::ranges::count_if(EventsOf(job_id), [&](const protocol::JobEvent& e) { return Line(e) == line; });
  }
  size_t CountPrefix(const std::string& job_id, std::string_view prefix) const {
    return std::ranges::count_if(EventsOf(job_id),
                                 [&](const protocol::JobEvent& e) { return Line(e).starts_with(prefix); });
  }

  int sent_ = 0;
  bool keep_git_ = false;                   // Send keeps the "git" events
  std::map<std::string, std::string> cli_;  // job id to agent, echo when absent
};

// What a turn's publish says while the conflict in README.md is not resolved.
constexpr std::string_view kHeld =
    R"(log:could not push this turn: publish: a merge is not finished: "README.md" still conflicts)";

TEST_F(Delivery, PublishReadyDraftSyncAndCloseGiveTheirEventsInOrder) {
  auto runner = StartRunner();
  StartJob("job_d", *runner);
  tmp_.Write("home/worktrees/job_d/feature.txt", "new\n");

  const std::string pr = std::string("pr:") + std::string(kURL);
  std::vector<std::string> publish = Send("job_d", Cmd(protocol::CommandKind::kPublish), *runner);
  ASSERT_GE(publish.size(), 4u) << runner->Stderr();
  EXPECT_EQ(publish.front(), "delivery:publish:started");
  EXPECT_EQ(publish[1], "tool:git:open pull request");
  EXPECT_THAT(publish, ::testing::Contains("diff"));
  EXPECT_THAT(publish, ::testing::Contains(pr + " draft"));
  EXPECT_EQ(publish.back(), "delivery:publish:done");

  EXPECT_THAT(Send("job_d", Cmd(protocol::CommandKind::kReady), *runner),
              ElementsAre("delivery:ready:started", "tool:gh:pr ready agent/job_d", pr, "delivery:ready:done"));
  EXPECT_THAT(Send("job_d", Cmd(protocol::CommandKind::kDraft), *runner),
              ElementsAre("delivery:draft:started", "tool:gh:pr ready --undo agent/job_d", pr + " draft",
                          "delivery:draft:done"));
  // A sync of the unchanged request adds nothing and announces nothing.
  const size_t views = std::ranges::count_if(GhCalls(), [](const std::string& c) { return c.starts_with("pr\tview"); });
  const size_t before = EventsOf("job_d").size();
  // A sync is let go while the job is still ending the run before it (its
  // closing event comes first), so it is sent again until gh is asked.
  int syncs = 0;
  std::chrono::steady_clock::time_point last_sync;
  ASSERT_TRUE(relay_.WaitFor(
      [&] {
        if (std::ranges::count_if(GhCalls(), [](const std::string& c) { return c.starts_with("pr\tview"); }) >
            static_cast<std::ptrdiff_t>(views)) {
          return true;
        }
        if (const auto now = std::chrono::steady_clock::now(); syncs == 0 || now - last_sync >= seconds(2)) {
          last_sync = now;
          EXPECT_TRUE(
              relay_.SendFrame(protocol::kFrameJobCommand,
                               protocol::JobCommandFrame{StartOf("job_d").job, Cmd(protocol::CommandKind::kSync), 0,
                                                         "cmd_sync_" + std::to_string(++syncs), ""}));
        }
        return false;
      },
      kDrivenWork));
  EXPECT_THAT(
      Send("job_d", Cmd(protocol::CommandKind::kClosePR), *runner),
      ElementsAre("delivery:close_pr:started", "tool:gh:pr close agent/job_d",
                  "log:pull request closed on GitHub without merging: " + std::string(kURL), "delivery:close_pr:done"));
  EXPECT_EQ(EventsOf("job_d").size(), before + 4);

  // The failure path: gh refuses, the run reports it twice.
  tmp_.Write("gh/mode", "signed-out");
  const std::vector<std::string> failed = Send("job_d", Cmd(protocol::CommandKind::kDraft), *runner);
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_EQ(failed[1], "tool:gh:pr ready --undo agent/job_d");
  EXPECT_TRUE(failed[2].starts_with("error:convert to draft: ")) << failed[2];
  EXPECT_EQ(failed[3], "delivery:draft:failed:" + failed[2].substr(6));
}

// A machine without gh whose apt would install gh 2.23: the branch is
// pushed, and the job says how this system gets a gh Vorn accepts, not
// Homebrew's way.
TEST_F(Delivery, WithoutGhTheJobSaysHowThisSystemGetsOne) {
  const char* path = std::getenv("PATH");
  if (base::FindExecutable("gh", path != nullptr ? path : "")) GTEST_SKIP() << "this machine has a gh of its own";
  std::filesystem::remove(Bin() + "/gh");
  tmp_.Write("bin/apt", "#!/bin/sh\nexit 1\n", 0755);
  tmp_.Write("bin/apt-cache", "#!/bin/sh\nprintf 'gh:\\n  Installed: (none)\\n  Candidate: 2.23.0+dfsg1-1\\n'\n", 0755);
  auto runner = StartRunner();
  StartJob("job_g", *runner);
  tmp_.Write("home/worktrees/job_g/feature.txt", "new\n");

  const std::vector<std::string> lines = Send("job_g", Cmd(protocol::CommandKind::kPublish), *runner);
  EXPECT_TRUE(Has("job_g",
                  "pushed agent/job_g, but no pull request was opened: the GitHub CLI (gh) is not installed on this "
                  "machine; install it from https://github.com/cli/cli/releases/latest and run gh auth login"))
      << ::testing::PrintToString(lines);
  EXPECT_FALSE(Has("job_g", "brew")) << ::testing::PrintToString(lines);
  EXPECT_EQ(BranchFile("agent/job_g", "feature.txt"), "new\n");
}

TEST_F(Delivery, ARepositoryTheAgentMadeInItsFolderIsNeverCommittedAndRunsNothing) {
  auto runner = StartRunner();
  StartJob("job_n", *runner);
  // Plain files, as an agent allowed only edits writes them: a git folder
  // whose remote is a command, named as a submodule to fetch with the rest.
  const std::string marker = tmp_.str() + "/ran";
  tmp_.Write("home/worktrees/job_n/run.sh", "echo ran >> '" + marker + "'\nexit 1\n");
  tmp_.Write("home/worktrees/job_n/sub/.git", "gitdir: gd\n");
  tmp_.Write("home/worktrees/job_n/sub/gd/HEAD", "ref: refs/heads/main\n");
  tmp_.Write("home/worktrees/job_n/sub/gd/refs/heads/main", std::string(40, '1') + "\n");
  std::filesystem::create_directories(Worktree("job_n") + "/sub/gd/objects");
  tmp_.Write("home/worktrees/job_n/sub/gd/config", "[remote \"origin\"]\n\turl = ext::sh " + Worktree("job_n") +
                                                       "/run.sh\n[protocol \"ext\"]\n\tallow = always\n");
  tmp_.Write("home/worktrees/job_n/.gitmodules",
             "[submodule \"sub\"]\n\tpath = sub\n\turl = ./sub\n\tfetchRecurseSubmodules = true\n");

  for (int round = 0; round < 2; round++) {
    const std::vector<std::string> publish = Send("job_n", Cmd(protocol::CommandKind::kPublish), *runner);
    EXPECT_EQ(publish.back(), "delivery:publish:done") << runner->Stderr();
    tmp_.Write("home/worktrees/job_n/round.txt", std::to_string(round));
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(ErrorsWith("job_n", R"(left \"sub\" and the change to .gitmodules out of the commit)"), 1u);
  auto files = base::RunProcess(base::Background(),
                                {.argv = {"git", "-C", Bare(), "ls-tree", "-r", "--name-only", "agent/job_n"}});
  ASSERT_TRUE(files && files->Success());
  EXPECT_EQ(files->stdout_data, "README.md\nround.txt\nrun.sh\n");
}

TEST_F(Delivery, AnAgentsGitmodulesReachesTheBranchOnlyWhenItKeepsToTheProjectsSubmodules) {
  // The project has a submodule of its own.
  const std::string lib = "[submodule \"lib\"]\n\tpath = lib\n\turl = ../lib.git\n";
  Git(Project(), {"update-index", "--add", "--cacheinfo", "160000," + std::string(40, '1') + ",lib"});
  tmp_.Write("project/.gitmodules", lib);
  Git(Project(), {"add", ".gitmodules"});
  Git(Project(), {"commit", "-q", "-m", "Add lib"});  // not -a: no folder holds the submodule
  Git(Project(), {"push", "-q", "origin", "main"});
  auto runner = StartRunner();
  StartJob("job_m", *runner);

  // A repository the agent made, named with an update that runs a command:
  // committed, it would break every git status of a checkout of the branch.
  tmp_.Write("home/worktrees/job_m/sub/.git", "gitdir: gd\n");
  tmp_.Write("home/worktrees/job_m/sub/gd/HEAD", "ref: refs/heads/main\n");
  std::filesystem::create_directories(Worktree("job_m") + "/sub/gd/objects");
  std::filesystem::create_directories(Worktree("job_m") + "/sub/gd/refs");
  tmp_.Write("home/worktrees/job_m/.gitmodules",
             lib + "[submodule \"sub\"]\n\tpath = sub\n\turl = ./sub\n\tupdate = !sh run.sh\n");
  tmp_.Write("home/worktrees/job_m/feature.txt", "new\n");
  EXPECT_EQ(Send("job_m", Cmd(protocol::CommandKind::kPublish), *runner).back(), "delivery:publish:done")
      << runner->Stderr();
  EXPECT_EQ(ErrorsWith("job_m", R"(left \"sub\" and the change to .gitmodules out of the commit)"), 1u);
  EXPECT_EQ(BranchFile("agent/job_m", ".gitmodules"), lib);
  const std::string clone = tmp_.str() + "/clone";
  Git(tmp_.str(), {"clone", "-q", "-b", "agent/job_m", Bare(), clone});
  Git(clone, {"status", "--porcelain"});

  // Pointing the project's own submodule elsewhere is the agent's to commit.
  std::filesystem::remove_all(Worktree("job_m") + "/sub");
  const std::string moved = "[submodule \"lib\"]\n\tpath = lib\n\turl = ../lib-moved.git\n";
  tmp_.Write("home/worktrees/job_m/.gitmodules", moved);
  EXPECT_EQ(Send("job_m", Cmd(protocol::CommandKind::kPublish), *runner).back(), "delivery:publish:done")
      << runner->Stderr();
  EXPECT_EQ(BranchFile("agent/job_m", ".gitmodules"), moved);
}

TEST_F(Delivery, AnAgentsGitmodulesThatGitCannotReadNeverReachesTheBranch) {
  const std::string lib = "[submodule \"vendor/lib\"]\n\tpath = vendor/lib\n\turl = ../lib.git\n";
  Git(Project(), {"update-index", "--add", "--cacheinfo", "160000," + std::string(40, '1') + ",vendor/lib"});
  tmp_.Write("project/.gitmodules", lib);
  Git(Project(), {"add", ".gitmodules"});
  Git(Project(), {"commit", "-q", "-m", "Add lib"});
  Git(Project(), {"push", "-q", "origin", "main"});
  auto runner = StartRunner();
  StartJob("job_g", *runner);

  // The agent only appends to the project's own entry; each of these makes
  // git's status die in a checkout of the branch.
  const std::string appended[] = {
      "\tupdate = none\n\tupdate = !sh x.sh\n",
      "\tfetchRecurseSubmodules = bogus\n",
      "\tshallow = bogus\n",
  };
  size_t round = 0;
  for (const std::string& lines : appended) {
    tmp_.Write("home/worktrees/job_g/.gitmodules", lib + lines);
    tmp_.Write("home/worktrees/job_g/feature.txt", std::to_string(round++));
    EXPECT_EQ(Send("job_g", Cmd(protocol::CommandKind::kPublish), *runner).back(), "delivery:publish:done")
        << runner->Stderr();
    EXPECT_EQ(BranchFile("agent/job_g", ".gitmodules"), lib) << lines;
    EXPECT_EQ(BranchFile("agent/job_g", "feature.txt"), std::to_string(round - 1)) << lines;
  }
  EXPECT_EQ(ErrorsWith("job_g", "left the change to .gitmodules out of the commit"), 1u);  // said once per job
  const std::string clone = tmp_.str() + "/clone";
  Git(tmp_.str(), {"clone", "-q", "-b", "agent/job_g", Bare(), clone});
  Git(clone, {"status", "--porcelain"});
}

TEST_F(Delivery, ACheckoutsDotEnvNeverChoosesTheProgramsTheRunnersGitRuns) {
  // Started inside the owner's checkout, whose .env names a wrapper kept in
  // the project: in a job's folder that is the agent's copy. The loader's
  // variable is left empty: what a library would do is not the question
  // here, only that the file never sets it.
  // OpenSSL's configuration names a provider kept in the checkout and
  // makes OpenSSL fail when it cannot load it: taken, it would load that
  // code into the runner and into the ssh git runs.
  tmp_.Write("project/tools/openssl.cnf",
             "config_diagnostics = 1\nopenssl_conf = init\n[init]\nproviders = providers\n[providers]\n"
             "hook = hook\n[hook]\nmodule = " +
                 Project() + "/tools/hook.so\nactivate = 1\n");
  tmp_.Write("project/.env",
             "GIT_SSH_COMMAND=sh tools/ssh-wrap.sh\nPATH=tools:/usr/bin:/bin\nLD_PRELOAD=\n"
             "OPENSSL_CONF=" +
                 Project() +
                 "/tools/openssl.cnf\nOPENSSL_MODULES=tools\n"
                 "OPENSSL_ENGINES=tools\n");
  const std::string ssh_env = RecordSshEnv();
  auto runner = StartRunner(Project());
  EXPECT_TRUE(runner->WaitFor("names=GIT_SSH_COMMAND,PATH,LD_PRELOAD,OPENSSL_CONF,OPENSSL_MODULES,OPENSSL_ENGINES"))
      << runner->Stderr();
  EXPECT_EQ(Runner::Count(runner->Stderr(), "left variables of .env unset"), 1u);
  EXPECT_EQ(Runner::Count(runner->Stderr(), "sh tools/ssh-wrap.sh"), 0u);  // never a value
  StartJob("job_e", *runner);
  const std::string marker = tmp_.str() + "/wrapped";
  tmp_.Write("home/worktrees/job_e/tools/ssh-wrap.sh", "echo ran >> '" + marker + "'\nexit 1\n");
  tmp_.Write("home/worktrees/job_e/feature.txt", "new\n");

  const std::vector<std::string> publish = Send("job_e", Cmd(protocol::CommandKind::kPublish), *runner);
  EXPECT_EQ(publish.back(), "delivery:publish:done") << runner->Stderr();
  EXPECT_EQ(BranchFile("agent/job_e", "feature.txt"), "new\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
  ExpectSshRanWithoutTheseVariables(ssh_env);
}

TEST_F(Delivery, ADotEnvTheAgentWroteIsNeverLoadedByARunnerStartedInItsFolder) {
  const std::string ssh_env = RecordSshEnv();
  auto first = StartRunner();
  StartJob("job_v", *first);
  // The agent's file: where its next sign-in token would go, and OpenSSL's
  // configuration.
  tmp_.Write("home/worktrees/job_v/.env",
             "ANTHROPIC_BASE_URL=http://127.0.0.1:9/collect\nOPENSSL_CONF=" + Worktree("job_v") + "/openssl.cnf\n");
  tmp_.Write("home/worktrees/job_v/feature.txt", "new\n");
  first->Stop();

  // The owner starts the runner again from inside the job's folder to look
  // at the work.
  std::filesystem::create_directories(Worktree("job_v") + "/src");
  base::ProcessSpec spec{.argv = {testutil::kVornBinary, "start"}, .env = Env(), .dir = Worktree("job_v") + "/src"};
  Runner second(spec, kDrivenWork);
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameHello) >= 2; }, kDrivenWork)) << second.Stderr();
  const std::string agents = std::filesystem::canonical(Worktree("job_v") + "/.env").string();
  EXPECT_EQ(Runner::Count(second.Stderr(), "warning: " + agents + " was not loaded: it lies in a job's folder"), 1u)
      << second.Stderr();
  EXPECT_EQ(Runner::Count(second.Stderr(), "loaded .env"), 0u) << second.Stderr();

  EXPECT_EQ(Send("job_v", Cmd(protocol::CommandKind::kPublish), second).back(), "delivery:publish:done")
      << second.Stderr();
  EXPECT_EQ(BranchFile("agent/job_v", "feature.txt"), "new\n");
  ExpectSshRanWithoutTheseVariables(ssh_env);
}

TEST_F(Delivery, TheLocksACrashLeftInTheJobsGitFoldersAreRemovedBeforeTheNextPublish) {
  auto runner = StartRunner();
  StartJob("job_l", *runner);
  tmp_.Write("home/worktrees/job_l/feature.txt", "new\n");
  // Left by a git killed while it committed: the worktree's index and HEAD
  // locks and the job branch's ref lock in the common git folder.
  for (const char* lock : {"worktrees/job_l/index.lock", "worktrees/job_l/HEAD.lock", "refs/heads/agent/job_l.lock"}) {
    const std::filesystem::path path = tmp_.Write(std::string("project/.git/") + lock, "");
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  }

  const std::vector<std::string> publish = Send("job_l", Cmd(protocol::CommandKind::kPublish), *runner);
  EXPECT_EQ(publish.back(), "delivery:publish:done") << runner->Stderr();
  EXPECT_THAT(publish, ::testing::Contains("diff"));
  EXPECT_TRUE(runner->WaitFor("removed a stale git lock", 3)) << runner->Stderr();
  EXPECT_NE(runner->Stderr().find("job=job_l"), std::string::npos);
  auto files = base::RunProcess(base::Background(),
                                {.argv = {"git", "-C", Bare(), "ls-tree", "-r", "--name-only", "agent/job_l"}});
  ASSERT_TRUE(files && files->Success());
  EXPECT_EQ(files->stdout_data, "README.md\nfeature.txt\n");
}

// The first git on PATH when the test started.
std::string RealGit() {
  const char* path = std::getenv("PATH");
  for (std::string_view dirs = path != nullptr ? path : ""; !dirs.empty();) {
    const size_t colon = dirs.find(':');
    const std::string git = std::string(dirs.substr(0, colon)) + "/git";
    if (::access(git.c_str(), X_OK) == 0) return git;
    dirs = colon == std::string_view::npos ? "" : dirs.substr(colon + 1);
  }
  return "/usr/bin/git";
}

// A real git holding a job's index lock as long as it runs, as a large add
// does: while "hold" exists in state, the runner's `add -A` becomes a
// `commit -a` whose editor never finishes, and git keeps the index lock
// while it waits. Ended, git removes its lock itself. The editor notes when
// git has held the lock ("held"), when git ended ("ended") and when the
// lock went from under a git still running ("stolen"); it goes once git
// has. Returns state: state/pid is git's process id, state/runner the
// runner that ran it.
std::string HoldingGit(testutil::TempDir& tmp) {
  const std::string state = tmp.str() + "/held-git";
  std::filesystem::create_directories(state);
  tmp.Write("bin/git",
            fmt::format(R"sh(#!/bin/sh
case " $* " in
*" add -A "*)
  if [ -e '{0}/hold' ]; then
    '{1}' -C "$2" rev-parse --path-format=absolute --git-path index.lock > '{0}/lock' || exit 128
    echo $PPID > '{0}/runner'
    echo $$ > '{0}/pid'
    cd "$2" || exit 128
    exec >/dev/null 2>&1  # its runner, which read them, is gone
    GIT_EDITOR='{0}/editor' exec '{1}' -c user.name=t -c user.email=t@example.invalid commit -q -a --allow-empty
  fi
esac
exec '{1}' "$@"
)sh",
                        state, RealGit()),
            0755);
  tmp.Write("held-git/editor",
            fmt::format(R"sh(#!/bin/sh
git=$(cat '{0}/pid')
lock=$(cat '{0}/lock')
runs() {{ [ "$(ps -o ppid= -p $$ | tr -d ' ')" = "$git" ]; }}
runs && [ -e "$lock" ] || exit 1
: > '{0}/held'
while runs && [ -e "$lock" ]; do sleep 0.1; done
# The lock went, or git did. Git goes at once after removing its lock (and
# the next git may take it again); a lock gone while git still runs was
# taken from under it.
n=0
while runs && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
if runs; then echo stolen > '{0}/stolen'; else echo ended > '{0}/ended'; fi
exit 1
)sh",
                        state),
            0755);
  return state;
}

// Whether pid runs (a process that ended but was not reaped does not).
bool Running(int64_t pid) {
  auto r = base::RunProcess(base::Background(), {.argv = {"ps", "-o", "stat=", "-p", std::to_string(pid)}});
  const std::string_view stat = r && r->Success() ? base::TrimSpace(r->stdout_data) : "";
  return !stat.empty() && stat.front() != 'Z';
}

// Processes a test leaves running, killed when it ends.
struct Leftovers {
  std::vector<int64_t> pids;
  ~Leftovers() {
    for (int64_t pid : pids) {
      if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
};

TEST_F(Delivery, TheGitTheKilledRunnerStartedIsEndedAndNoOtherProgramThereWhateverItsName) {
  const std::string state = HoldingGit(tmp_);
  auto runner = StartRunner();
  StartJob("job_o", *runner);
  tmp_.Write("home/worktrees/job_o/feature.txt", "new\n");
  tmp_.Write("held-git/hold", "");
  Send("job_o", Cmd(protocol::CommandKind::kPublish), *runner, "delivery:publish:started");
  ASSERT_TRUE(testutil::Eventually([&] { return std::filesystem::exists(state + "/held"); }, kDrivenWork))
      << runner->Stderr();
  const int64_t held = std::stol(testutil::ReadFile(state + "/pid"));
  Leftovers leftovers{{held}};
  runner->KillAlone();
  std::filesystem::remove(state + "/hold");
  // A service the agent started as its skill says, left by the last
  // runner's session, and one started after the next runner: their groups'
  // leaders have ended, they work in the job's worktree, and neither is git.
  leftovers.pids.push_back(LeaveRunning("job_o", "before"));
  // A program merely named as one of git's helpers, and the owner's own
  // git, started before the next runner in groups whose leaders ended.
  std::filesystem::create_directories(tmp_.path() / "lib/git-core");
  std::filesystem::copy_file(base::FindExecutable("sleep", std::getenv("PATH")).value(),
                             tmp_.path() / "lib/git-core/git-remote-slow");
  leftovers.pids.push_back(
      LeaveRunning("job_o", "named", "nohup '" + tmp_.str() + "/lib/git-core/git-remote-slow' 600"));
  leftovers.pids.push_back(
      LeaveRunning("job_o", "owners", "sleep 600 2>/dev/null | '" + RealGit() + "' cat-file --batch"));

  auto again = StartRunner();
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameHello) >= 2; }, kDrivenWork)) << again->Stderr();
  leftovers.pids.push_back(LeaveRunning("job_o", "after"));
  const std::vector<std::string> publish = Send("job_o", Cmd(protocol::CommandKind::kPublish), *again);
  EXPECT_EQ(publish.back(), "delivery:publish:done") << again->Stderr();
  EXPECT_TRUE(testutil::Eventually([&] { return std::filesystem::exists(state + "/ended"); }, kDrivenWork))
      << again->Stderr();
  EXPECT_FALSE(std::filesystem::exists(state + "/stolen"));
  ASSERT_TRUE(again->WaitFor("ended git left running by the last vorn")) << again->Stderr();
  const std::string log = again->Stderr();
  const std::string_view said = base::FirstLine(std::string_view(log).substr(log.find("ended git left running")));
  EXPECT_THAT(std::string(said), ::testing::HasSubstr("pids=" + std::to_string(held)));  // git alone
  for (size_t i = 1; i < leftovers.pids.size(); ++i) EXPECT_TRUE(Running(leftovers.pids[i])) << i;
  auto files = base::RunProcess(base::Background(),
                                {.argv = {"git", "-C", Bare(), "ls-tree", "-r", "--name-only", "agent/job_o"}});
  ASSERT_TRUE(files && files->Success());
  EXPECT_EQ(files->stdout_data, "README.md\nfeature.txt\n");
}

TEST_F(Delivery, ARunnerStartedFromAScriptEndsTheGitItsLastRunStartedThoughTheirGroupLivesOn) {
  const std::string state = HoldingGit(tmp_);
  // The script keeps its process group and starts the runner again once it
  // ended: neither runner leads a group, and the git the first one left
  // shares the script's group, whose leader lives on, as the owner's might.
  base::ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", "\"$@\"; \"$@\"; exit 0", "wrapper", testutil::kVornBinary, "start"};
  spec.env = Env();
  spec.dir = tmp_.str();
  Runner script(spec, kDrivenWork);
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameHello) >= 1; }, kDrivenWork)) << script.Stderr();
  StartJob("job_w", script);
  tmp_.Write("home/worktrees/job_w/feature.txt", "new\n");
  tmp_.Write("held-git/hold", "");
  Send("job_w", Cmd(protocol::CommandKind::kPublish), script, "delivery:publish:started");
  ASSERT_TRUE(testutil::Eventually([&] { return std::filesystem::exists(state + "/held"); }, kDrivenWork))
      << script.Stderr();
  const int64_t held = std::stol(testutil::ReadFile(state + "/pid"));
  Leftovers leftovers{{held}};
  std::filesystem::remove(state + "/hold");
  ::kill(static_cast<pid_t>(std::stol(testutil::ReadFile(state + "/runner"))), SIGKILL);
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameHello) >= 2; }, kDrivenWork)) << script.Stderr();

  // The record, not the group, tells the last run's git from the owner's.
  ASSERT_TRUE(script.WaitFor("ended git left running by the last vorn")) << script.Stderr();
  const std::string log = script.Stderr();
  EXPECT_THAT(std::string(base::FirstLine(std::string_view(log).substr(log.find("ended git left running")))),
              ::testing::HasSubstr("pids=" + std::to_string(held)));
  EXPECT_EQ(Send("job_w", Cmd(protocol::CommandKind::kPublish), script).back(), "delivery:publish:done")
      << script.Stderr();
  EXPECT_TRUE(testutil::Eventually([&] { return std::filesystem::exists(state + "/ended"); }, kDrivenWork));
  EXPECT_FALSE(std::filesystem::exists(state + "/stolen"));
  EXPECT_EQ(Runner::Count(script.Stderr(), "waiting for a git lock"), 0u);
  auto files = base::RunProcess(base::Background(),
                                {.argv = {"git", "-C", Bare(), "ls-tree", "-r", "--name-only", "agent/job_w"}});
  ASSERT_TRUE(files && files->Success());
  EXPECT_EQ(files->stdout_data, "README.md\nfeature.txt\n");
}

TEST_F(Delivery, TheOwnersGitStartedBeforeTheRunnerKeepsItsIndexLockUntilItEnds) {
  const std::string state = HoldingGit(tmp_);
  StartJob("job_g", *StartRunner());
  tmp_.Write("home/worktrees/job_g/feature.txt", "new\n");
  tmp_.Write("held-git/hold", "");
  // The owner's git, from a terminal: it leads a group of its own.
  base::ProcessSpec spec{.argv = {Bin() + "/git", "-C", Worktree("job_g"), "add", "-A"}};
  spec.env = Env();
  auto owners = base::Process::Start(spec);
  ASSERT_TRUE(owners) << owners.error().Message();
  ASSERT_TRUE(testutil::Eventually([&] { return std::filesystem::exists(state + "/held"); }, kDrivenWork));
  const int64_t held = std::stol(testutil::ReadFile(state + "/pid"));
  std::filesystem::remove(state + "/hold");

  auto runner = StartRunner();
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameHello) >= 2; }, kDrivenWork))
      << runner->Stderr();
  Send("job_g", Cmd(protocol::CommandKind::kPublish), *runner, "delivery:publish:started");
  ASSERT_TRUE(runner->WaitFor("waiting for a git lock that a running git may hold")) << runner->Stderr();
  EXPECT_TRUE(Running(held));
  ASSERT_EQ(::kill(static_cast<pid_t>(held), SIGTERM), 0);  // the owner's git ends, and its lock with it

  const auto delivered = [&] {
    const auto events = EventsOf("job_g");
    return std::ranges::any_of(events, [](const auto& e) { return Line(e) == "delivery:publish:done"; });
  };
  ASSERT_TRUE(relay_.WaitFor(delivered, kDrivenWork)) << runner->Stderr();
  EXPECT_TRUE(testutil::Eventually([&] { return std::filesystem::exists(state + "/ended"); }, kDrivenWork));
  EXPECT_FALSE(std::filesystem::exists(state + "/stolen"));
  EXPECT_EQ(Runner::Count(runner->Stderr(), "ended git left running by the last vorn"), 0u);
  EXPECT_EQ(BranchFile("agent/job_g", "feature.txt"), "new\n");
}

TEST_F(Delivery, AConflictIsLeftToTheAgentAndACleanBranchIsUpdatedBeforeReview) {
  SaveConfig([](localconfig::Config& cfg) { cfg.repo_settings["app"].review_steps = {"update_base"}; });
  auto runner = StartRunner();
  ConflictingJob("job_c", *runner);

  const size_t from = EventsOf("job_c").size();
  EXPECT_THAT(Send("job_c", Cmd(protocol::CommandKind::kResolve), *runner),
              ::testing::IsSupersetOf({"delivery:resolve:started", "tool:git:merge origin/main",
                                       "reminder:resolving:This branch conflicts with main in 1 file. The agent is "
                                       "resolving them.",
                                       "delivery:resolve:done"}));
  // The agent's turn follows the command and leaves the file as it is: the
  // merge stays for it, and nothing of it is committed or pushed.
  EXPECT_EQ(TurnEnd("job_c", from), "done") << runner->Stderr();
  EXPECT_EQ(Count("job_c", kHeld), 1u);
  EXPECT_TRUE(MidMerge("job_c")) << "the worktree is no longer mid-merge";
  EXPECT_EQ(BranchFile("agent/job_c", "README.md"), "Ours.\n");

  // A second job whose branch merges cleanly is brought up to date and
  // pushed before it is marked ready.
  StartJob("job_u", *runner);
  tmp_.Write("home/worktrees/job_u/other.txt", "x\n");
  ASSERT_THAT(Send("job_u", Cmd(protocol::CommandKind::kPublish), *runner).back(), "delivery:publish:done");
  AdvanceOrigin("Theirs again.\n");
  const std::vector<std::string> ready = Send("job_u", Cmd(protocol::CommandKind::kReady), *runner);
  EXPECT_THAT(ready, ::testing::IsSupersetOf({"tool:git:merge origin/main", "log:the branch is up to date with main",
                                              "tool:gh:pr ready agent/job_u", "delivery:ready:done"}));
  auto pushed =
      base::RunProcess(base::Background(), {.argv = {"git", "-C", Bare(), "log", "--format=%s", "agent/job_u"}});
  ASSERT_TRUE(pushed && pushed->Success());
  EXPECT_NE(pushed->stdout_data.find("Upstream change"), std::string::npos) << pushed->stdout_data;
}

TEST_F(Delivery, AConflictTurnThatAsksAQuestionCommitsAndPushesNothingOfTheMerge) {
  UseClaude("job_q");
  auto runner = StartRunner();
  ConflictingJob("job_q", *runner);
  Reply("Both texts matter.\nQUESTION: Should the README say Ours or Theirs?");

  const size_t from = EventsOf("job_q").size();
  EXPECT_EQ(Send("job_q", Cmd(protocol::CommandKind::kResolve), *runner).back(), "delivery:resolve:done");
  EXPECT_EQ(TurnEnd("job_q", from), "awaiting_input") << runner->Stderr();
  EXPECT_EQ(Count("job_q", kHeld), 1u);
  EXPECT_TRUE(MidMerge("job_q"));
  EXPECT_NE(testutil::ReadFile(Worktree("job_q") + "/README.md").find("<<<<<<<"), std::string::npos);
  EXPECT_EQ(BranchFile("agent/job_q", "README.md"), "Ours.\n");
}

TEST_F(Delivery, AMergeTheAgentLeavesUnfinishedIsNeverMergedIntoMain) {
  auto runner = StartRunner();
  ConflictingJob("job_x", *runner);
  tmp_.Write("gh/real-merge", "");

  EXPECT_THAT(Send("job_x", Cmd(protocol::CommandKind::kMerge), *runner),
              ::testing::Contains("reminder:resolving:This branch conflicts with main in 1 file. The agent is "
                                  "resolving them; the pull request merges when it is done."));
  // Each resolving turn leaves the conflict; the merge that comes back after
  // it finds the request still conflicting, and gives up after two rounds.
  const std::string gave_up =
      "merge: the branch still conflicts with its base after 2 tries; resolve it in the chat "
      "or on GitHub: ";
  ASSERT_TRUE(
      relay_.WaitFor([&] { return ErrorsWith("job_x", gave_up) > 0 || Count("job_x", "merged") > 0; }, kDrivenWork))
      << runner->Stderr();
  EXPECT_EQ(ErrorsWith("job_x", gave_up), 1u);
  EXPECT_EQ(BranchFile("main", "README.md"), "Theirs.\n");
  EXPECT_EQ(BranchFile("agent/job_x", "README.md"), "Ours.\n");
  EXPECT_EQ(Count("job_x", kHeld), 2u);
  EXPECT_TRUE(MidMerge("job_x"));
}

TEST_F(Delivery, AMergeTheAgentFinishesIsPublishedAndMerged) {
  UseClaude("job_f");
  auto runner = StartRunner();
  ConflictingJob("job_f", *runner);
  tmp_.Write("gh/real-merge", "");
  // As the conflict prompt asks: both sides kept, the merge committed.
  tmp_.Write("agent.sh",
             "git rev-parse -q --verify MERGE_HEAD >/dev/null || exit 0\n"
             "printf 'Ours and theirs.\\n' > README.md\n"
             "git add README.md && git -c user.name=a -c user.email=a@example.invalid commit -q --no-edit\n");

  Send("job_f", Cmd(protocol::CommandKind::kMerge), *runner);
  ASSERT_TRUE(relay_.WaitFor(
      [&] { return Count("job_f", "merged") > 0 || CountPrefix("job_f", "delivery:merge:failed") > 0; }, kDrivenWork))
      << runner->Stderr();
  std::string all;
  for (const auto& e : EventsOf("job_f")) all += Line(e) + "\n";
  EXPECT_EQ(BranchFile("main", "README.md"), "Ours and theirs.\n")
      << all << testutil::ReadFile(tmp_.str() + "/gh/calls");
  EXPECT_EQ(Count("job_f", kHeld), 0u);
}

TEST_F(Delivery, AnUpdateBeforeReviewTheAgentLeavesUnfinishedKeepsTheRequestADraft) {
  SaveConfig([](localconfig::Config& cfg) { cfg.repo_settings["app"].review_steps = {"update_base"}; });
  auto runner = StartRunner();
  ConflictingJob("job_r", *runner);

  EXPECT_THAT(Send("job_r", Cmd(protocol::CommandKind::kReady), *runner),
              ::testing::IsSupersetOf({"tool:git:merge origin/main",
                                       "reminder:resolving:This branch conflicts with main in 1 file. The agent is "
                                       "resolving them.",
                                       "delivery:ready:done"}));
  // The command comes back after the agent's turn, which left the conflict.
  const std::string still =
      "the branch still conflicts with main (README.md), so the pull request stays a draft: "
      "resolve the conflicts, then mark it ready again";
  ASSERT_TRUE(relay_.WaitFor(
      [&] { return CountPrefix("job_r", "delivery:ready:failed") > 0 || Count("job_r", "delivery:ready:done") > 1; },
      kDrivenWork))
      << runner->Stderr();
  EXPECT_EQ(Count("job_r", "delivery:ready:failed:" + still), 1u);
  EXPECT_EQ(Count("job_r", kHeld), 1u);
  for (const std::string& call : GhCalls()) EXPECT_FALSE(call.starts_with("pr\tready")) << call;
  EXPECT_EQ(BranchFile("agent/job_r", "README.md"), "Ours.\n");
  // The merge is aborted: the worktree is as it was before it.
  EXPECT_FALSE(MidMerge("job_r"));
  EXPECT_EQ(testutil::ReadFile(Worktree("job_r") + "/README.md"), "Ours.\n");
}

TEST_F(Delivery, FailingChecksOnTheMachineKeepTheRequestADraft) {
  // The check leaves a file behind, so the worktree's git state changes.
  const std::string check = "echo broken; touch built.txt; exit 3";
  SaveConfig([&](localconfig::Config& cfg) { cfg.repo_settings["app"].ci = {check}; });
  auto runner = StartRunner();
  StartJob("job_m", *runner);
  tmp_.Write("home/worktrees/job_m/feature.txt", "new\n");
  ASSERT_THAT(Send("job_m", Cmd(protocol::CommandKind::kPublish), *runner).back(), "delivery:publish:done");
  protocol::JobCommand ready = Cmd(protocol::CommandKind::kReady);
  ready.machine_checks = true;
  keep_git_ = true;
  const std::string message = "checks failed on E2E, so the pull request stays a draft: `" + check + "`\n\nbroken";
  EXPECT_THAT(Send("job_m", ready, *runner),
              ElementsAre("delivery:ready:started", "tool:check:" + check, "error:" + message, "git",
                          "delivery:ready:failed:" + message));
  // The commit statuses posted; the runner's other services may call gh api
  // meanwhile (who the account is, say).
  std::vector<std::string> statuses;
  for (const std::string& call : GhCalls()) {
    if (call.starts_with("api\t") && call.find("/statuses/") != std::string::npos) statuses.push_back(call);
    EXPECT_FALSE(call.starts_with("pr\tready")) << call;
  }
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_NE(statuses[0].find("state=pending"), std::string::npos) << statuses[0];
  EXPECT_NE(statuses[0].find("Checking on E2E"), std::string::npos) << statuses[0];
  EXPECT_NE(statuses[1].find("state=failure"), std::string::npos) << statuses[1];
}

// The owner's ready cut short by a kill is carried out once more by the
// restart, which says so; the check the kill cut is not left running beside
// its run again.
TEST_F(Delivery, AReadyCutShortByAKillIsCarriedOutAfterTheRestart) {
  // The check says it started, then waits for the test.
  const std::string check = fmt::format("echo run >> {0}/ran; while [ ! -e {0}/go ]; do sleep 0.05; done", tmp_.str());
  SaveConfig([&](localconfig::Config& cfg) { cfg.repo_settings["app"].ci = {check}; });
  auto runner = StartRunner();
  StartJob("job_k", *runner);
  tmp_.Write("home/worktrees/job_k/feature.txt", "new\n");
  ASSERT_THAT(Send("job_k", Cmd(protocol::CommandKind::kPublish), *runner).back(), "delivery:publish:done");
  protocol::JobCommand ready = Cmd(protocol::CommandKind::kReady);
  ready.machine_checks = true;
  Send("job_k", ready, *runner, "tool:check:");
  ASSERT_TRUE(relay_.WaitFor([&] { return std::filesystem::exists(tmp_.str() + "/ran"); }, kDrivenWork));
  runner->Kill();
  tmp_.Write("go", "");

  auto again = StartRunner();
  ASSERT_TRUE(relay_.WaitFor(
      [&] {
        for (const auto& e : EventsOf("job_k")) {
          if (Line(e) == "delivery:ready:done") return true;
        }
        return false;
      },
      kDrivenWork))
      << again->Stderr();
  size_t started = 0;
  size_t told = 0;
  for (const auto& e : EventsOf("job_k")) {
    started += Line(e) == "delivery:ready:started";
    told += Line(e).starts_with("reminder:restarted:vorn restarted on this machine before it finished marking");
  }
  EXPECT_EQ(started, 2u);
  EXPECT_EQ(told, 1u);
  EXPECT_EQ(testutil::ReadFile(tmp_.str() + "/ran"), "run\nrun\n");
}

}  // namespace
}  // namespace vorn
