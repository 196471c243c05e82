// The per-turn delivery flow through the built `vorn start` against the
// relay stand-in: a project whose origin is a GitHub address served from a
// local bare repository (through the ssh stand-in), the fake gh, and the
// fake Claude Code writing a file in its worktree on every turn.
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>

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
#include "tests/start/running_vorn.h"

namespace vorn {
namespace {

class Flow : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(Home());
    std::filesystem::create_directories(tmp_.path() / "bin");
    std::filesystem::create_directories(tmp_.path() / "gh");
    std::filesystem::create_directories(tmp_.path() / "claude-record");
    for (const char* program : {"gh", "ssh", "claude"}) {
      std::filesystem::create_symlink(std::string(testutil::kFakesDir) + "/" + program, tmp_.path() / "bin" / program);
    }
    tmp_.Write("gitconfig", "[user]\n\tname = Owner\n\temail = owner@example.com\n[init]\n\tdefaultBranch = main\n");
    Reply("Added a line of work.");
    // origin: git@github.com:acme/site.git, a bare repository behind ssh.
    const std::string bare = Bare();
    std::filesystem::create_directories(bare);
    Git(bare, {"init", "-q", "--bare"});
    const std::string seed = tmp_.str() + "/seed";
    std::filesystem::create_directories(seed);
    Git(seed, {"init", "-q"});
    tmp_.Write("seed/README.md", "A project for the runner's tests.\n");
    Git(seed, {"add", "README.md"});
    Git(seed, {"commit", "-q", "-m", "First commit"});
    Git(seed, {"push", "-q", bare, "main"});
    Git(tmp_.str(), {"clone", "-q", "git@github.com:acme/site.git", Project()});
  }

  std::string Home() const { return tmp_.str() + "/home"; }
  std::string Project() const { return tmp_.str() + "/project"; }
  std::string Bare() const { return tmp_.str() + "/remotes/acme/site.git"; }
  std::string Worktree(const std::string& job) const { return Home() + "/worktrees/" + job; }

  std::vector<std::string> Env() const {
    const char* path = std::getenv("PATH");
    return {"PATH=" + tmp_.str() + "/bin:" + (path != nullptr ? path : ""),
            "QUORVANE_HOME=" + Home(),
            "HOME=" + tmp_.str(),
            "GIT_CONFIG_GLOBAL=" + tmp_.str() + "/gitconfig",
            "GIT_CONFIG_NOSYSTEM=1",
            "FAKE_GH_STATE=" + tmp_.str() + "/gh",
            "FAKE_SSH_ROOT=" + tmp_.str() + "/remotes",
            "FAKE_CLAUDE_RECORD=" + tmp_.str() + "/claude-record",
            "FAKE_CLAUDE_STREAM=" + tmp_.str() + "/claude-stream.jsonl",
            "FAKE_CLAUDE_WRITE=work.txt .vorn/scratch.md",
            "FAKE_CLAUDE_RUN=" + agent_edits_};
  }

  // This process's environment with Env() on top.
  std::vector<std::string> Environment() const {
    std::vector<std::string> env = base::CurrentEnviron();
    for (const std::string& kv : Env()) {
      const size_t eq = kv.find('=');
      base::SetEnv(env, kv.substr(0, eq), kv.substr(eq + 1));
    }
    return env;
  }

  std::string Git(const std::string& dir, std::vector<std::string> args) const {
    args.insert(args.begin(), {"git", "-C", dir});
    base::ProcessSpec spec{.argv = args, .merge_stderr = true};
    spec.env = Environment();
    auto r = base::RunProcess(base::Background(), spec);
    EXPECT_TRUE(r && r->Success()) << (r ? r->stdout_data : r.error().Message());
    return r ? std::string(base::TrimSpace(r->stdout_data)) : "";
  }
  // The fake agent's reply from its next turn on.
  void Reply(const std::string& text) { tmp_.Write("claude-stream.jsonl", e2e::ClaudeTurnReplying(text)); }

  // Starts the runner with these project settings.
  std::unique_ptr<e2e::RunningVorn> StartRunner(const std::function<void(localconfig::Config&)>& configure = nullptr) {
    localconfig::Config config = localconfig::Default();
    config.repos = {{"site", Project()}};
    // A busy machine must not hold the turns back: the load limits are not
    // what these tests are about.
    config.load = localconfig::LoadLimits{.off = true};
    if (configure) configure(config);
    EXPECT_TRUE(localconfig::Save(Home() + "/runner.json", config));
    EXPECT_TRUE(e2e::SaveCredentials(Home(), console_, relay_));
    base::ProcessSpec spec;
    spec.argv = {testutil::kVornBinary, "start"};
    spec.env = Environment();
    spec.dir = tmp_.str();
    auto vorn = std::make_unique<e2e::RunningVorn>(spec, e2e::kDrivenWork);
    EXPECT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameHello) >= 1; }, e2e::kDrivenWork))
        << vorn->Stderr();
    return vorn;
  }

  void StartJob(const std::string& job, const std::string& repo = "site", const std::string& permission_mode = "") {
    protocol::JobStart start;
    start.job = {.id = job, .runner_id = "run_e2e", .repo = repo, .cli = "claude", .prompt = "Add a line of work"};
    start.job.permission_mode = permission_mode;
    start.next_seq = 1;
    ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, start));
  }
  void Message(const std::string& job, const std::string& id, const std::string& repo = "site") {
    protocol::JobCommandFrame frame;
    frame.job = {.id = job, .runner_id = "run_e2e", .repo = repo, .cli = "claude"};
    frame.command.kind = "message";
    frame.command.text = "One more line";
    frame.command_id = id;
    ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobCommand, frame));
  }

  std::vector<protocol::JobEvent> EventsOf(const std::string& job) const { return e2e::JobEventsOf(relay_, job); }
  // "<type>" per event, "log:<text>", "tool:<name>:<detail>" and
  // "status:<status>" for the kinds the flow is judged by.
  std::vector<std::string> Lines(const std::string& job) const {
    std::vector<std::string> out;
    for (const protocol::JobEvent& e : EventsOf(job)) {
      std::string line(e.type.text());
      if (e.type == protocol::EventType::kLog) {
        line += ":" + base::FromJSON<protocol::TextPayload>(e.payload.bytes)->text;
      } else if (e.type == protocol::EventType::kTool) {
        auto tool = base::FromJSON<protocol::ToolPayload>(e.payload.bytes);
        line += ":" + tool->name + ":" + tool->detail;
      } else if (e.type == protocol::EventType::kStatus) {
        auto s = base::FromJSON<protocol::StatusPayload>(e.payload.bytes);
        line += ":" + std::string(s->status.text()) + (s->reason.empty() ? "" : ":" + s->reason);
      }
      out.push_back(std::move(line));
    }
    return out;
  }
  bool WaitForEnds(const std::string& job, size_t n) {
    return relay_.WaitFor(
        [&] {
          size_t ends = 0;
          for (const std::string& l : Lines(job)) {
            ends += l.starts_with("status:") && !l.starts_with("status:running");
          }
          return ends >= n;
        },
        e2e::kDrivenWork);
  }
  static size_t IndexOf(const std::vector<std::string>& lines, std::string_view line, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i] == line || (line.ends_with("*") && lines[i].starts_with(line.substr(0, line.size() - 1)))) return i;
    }
    return lines.size();
  }
  // The gh calls whose arguments begin with these words.
  size_t GHCalls(const std::string& words) const {
    const std::filesystem::path calls = tmp_.path() / "gh" / "calls";
    if (!std::filesystem::exists(calls)) return 0;
    std::istringstream in(testutil::ReadFile(calls));
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("\t" + words) != std::string::npos;
    return n;
  }
  // The commit subjects of a branch of origin since main; "" when origin
  // lacks the branch.
  std::string Pushed(const std::string& branch) const {
    base::ProcessSpec spec{.argv = {"git", "-C", Bare(), "log", "--format=%s", "main.." + branch}};
    auto r = base::RunProcess(base::Background(), spec);
    return r && r->Success() ? std::string(base::TrimSpace(r->stdout_data)) : "";
  }

  testutil::TempDir tmp_;
  std::string agent_edits_;  // the fake agent's script of further edits, if any
  standin::Console console_;
  relaystandin::RelayStandin relay_;
};

TEST_F(Flow, EachTurnIsCommittedAndPushedToTheJobBranchWithOneDraftRequest) {
  auto vorn = StartRunner([](localconfig::Config& cfg) {
    cfg.git_identity = localconfig::GitIdentity{.name = "Vorn Runner", .email = "runner@example.com"};
  });
  StartJob("job_flow");
  ASSERT_TRUE(WaitForEnds("job_flow", 1)) << vorn->Stderr();
  std::vector<std::string> lines = Lines("job_flow");
  const size_t done = IndexOf(lines, "status:done");
  ASSERT_LT(done, lines.size()) << testing::PrintToString(lines) << vorn->Stderr();
  for (const char* kind : {"diff", "pr", "git"}) EXPECT_LT(IndexOf(lines, kind), done) << kind;
  EXPECT_LT(IndexOf(lines, "log:delivering the work"), IndexOf(lines, "diff"));
  for (const protocol::JobEvent& e : EventsOf("job_flow")) {
    if (e.type != protocol::kEventPR) continue;
    auto pr = base::FromJSON<protocol::PRPayload>(e.payload.bytes);
    EXPECT_EQ(pr->url, "https://github.com/acme/site/pull/1");
    EXPECT_EQ(pr->branch, "agent/job_flow");
    EXPECT_TRUE(pr->opened && pr->draft) << e.payload.bytes;
  }

  EXPECT_EQ(Pushed("agent/job_flow"), "Added a line of work");
  const std::string files = Git(Bare(), {"show", "--name-only", "--format=", "agent/job_flow"});
  EXPECT_EQ(files, "work.txt");  // never the notes folder
  EXPECT_EQ(Git(Bare(), {"log", "-1", "--format=%an <%ae>", "agent/job_flow"}), "Vorn Runner <runner@example.com>");
  EXPECT_EQ(GHCalls("pr\tcreate"), 1u);

  Message("job_flow", "cmd_2");
  ASSERT_TRUE(WaitForEnds("job_flow", 2)) << vorn->Stderr();
  lines = Lines("job_flow");
  EXPECT_EQ(lines.back(), "status:done") << testing::PrintToString(lines);
  EXPECT_EQ(Pushed("agent/job_flow"), "Added a line of work\nAdded a line of work");
  EXPECT_EQ(GHCalls("pr\tcreate"), 1u);
  EXPECT_TRUE(std::filesystem::exists(Worktree("job_flow") + "/.vorn/scratch.md"));
}

TEST_F(Flow, ADeliveryCutDuringItsPushIsFinishedAfterTheRestartWithoutAnotherAgentTurn) {
  // origin's hook holds a push that has landed until the test lets it go.
  // The runner's git runs in the runner's process group, so stopping or
  // killing the runner's group ends the pushing git, as a runner killed
  // mid-push leaves it: origin has the commit, the worktree never recorded
  // that it pushed it.
  const std::string t = tmp_.str();
  tmp_.Write("remotes/acme/site.git/hooks/post-receive",
             "#!/bin/sh\n"
             "[ -e '" +
                 t +
                 "/hold' ] || exit 0\n"
                 ": > '" +
                 t +
                 "/pushed'\n"
                 "while [ ! -e '" +
                 t + "/go' ]; do sleep 0.05; done\n");
  std::filesystem::permissions(Bare() + "/hooks/post-receive", std::filesystem::perms::owner_all);
  // The deadlines are the suite's generous ones: on a loaded machine a
  // first turn up to its push, or a runner's start, takes far longer than
  // it does alone.
  const auto exists = [&](const std::string& name) {
    return relay_.WaitFor([&] { return std::filesystem::exists(t + "/" + name); }, e2e::kDrivenWork);
  };
  const auto start = [&] {
    const size_t hellos = relay_.Count(protocol::kFrameHello);
    auto vorn = StartRunner();
    EXPECT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameHello) > hellos; }, e2e::kDrivenWork))
        << vorn->Stderr();
    return vorn;
  };
  for (const bool term : {false, true}) {
    const std::string job = term ? "job_term" : "job_kill";
    SCOPED_TRACE(job);
    for (const char* marker : {"pushed", "go"}) std::filesystem::remove(t + "/" + marker);
    tmp_.Write("hold", "");
    auto vorn = start();
    StartJob(job);
    ASSERT_TRUE(exists("pushed")) << vorn->Stderr();
    if (term) {
      vorn->Stop();
    } else {
      vorn->Kill();
    }
    // A hook that outlived its push (it should not) is let go.
    std::filesystem::remove(t + "/hold");
    tmp_.Write("go", "");
    // origin holds the turn's commit; the worktree never heard of it.
    ASSERT_EQ(Pushed("agent/" + job), "Added a line of work");
    ASSERT_EQ(Git(Worktree(job), {"for-each-ref", "refs/remotes/origin/agent/" + job}), "");
    const size_t turns = std::distance(std::filesystem::directory_iterator(t + "/claude-record"), {});

    vorn = start();
    ASSERT_TRUE(WaitForEnds(job, 2)) << vorn->Stderr();
    std::vector<std::string> lines = Lines(job);
    const size_t resumed = IndexOf(lines, "status:done:vorn restarted on this machine while it delivered*");
    ASSERT_LT(resumed, lines.size()) << testing::PrintToString(lines) << vorn->Stderr();
    EXPECT_EQ(IndexOf(lines, "reminder"), lines.size()) << testing::PrintToString(lines);
    const size_t pr = IndexOf(lines, "pr", resumed);
    EXPECT_LT(pr, lines.size()) << testing::PrintToString(lines);
    EXPECT_EQ(lines.back(), "status:done") << testing::PrintToString(lines);
    // No second agent turn: the same files in the fake agent's record.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t + "/claude-record"), {}), turns);

    // The next turn pushes on top, to the one request.
    Message(job, "cmd_" + job);
    ASSERT_TRUE(WaitForEnds(job, 3)) << vorn->Stderr();
    EXPECT_EQ(Lines(job).back(), "status:done");
    EXPECT_EQ(Pushed("agent/" + job), "Added a line of work\nAdded a line of work") << vorn->Stderr();
  }
  EXPECT_EQ(GHCalls("pr\tcreate"), 2u);  // one for each job
}

TEST_F(Flow, AKillAfterTheAgentAnsweredDeliversTheTurnAfterTheRestartWithoutAnotherAgentTurn) {
  // The runner's git, except that once the agent's reply is in the job's
  // journal, the first look at the worktree's status (the runner reading
  // what the agent did) waits until the test lets it go: the runner is
  // killed there, after the answer and before anything is published.
  const std::string t = tmp_.str();
  auto real = base::RunProcess(base::Background(), {.argv = {"sh", "-c", "command -v git"}});
  ASSERT_TRUE(real && real->Success());
  tmp_.Write("bin/git",
             "#!/bin/sh\n"
             "case \" $* \" in\n"
             "*\"/worktrees/job_answered \"*\" --no-optional-locks status \"*)\n"
             "  if [ -e '" +
                 t + "/hold' ] && grep -q '\"type\":\"assistant\"' '" + Home() +
                 "/jobs/job_answered/events.jsonl' 2>/dev/null; then\n"
                 "    : > '" +
                 t +
                 "/answered'\n"
                 "    while [ ! -e '" +
                 t +
                 "/go' ]; do sleep 0.05; done\n"
                 "  fi\n"
                 "esac\n"
                 "exec '" +
                 std::string(base::TrimSpace(real->stdout_data)) + "' \"$@\"\n",
             0755);
  tmp_.Write("hold", "");
  auto vorn = StartRunner();
  StartJob("job_answered");
  ASSERT_TRUE(relay_.WaitFor([&] { return std::filesystem::exists(t + "/answered"); }, e2e::kDrivenWork))
      << vorn->Stderr();
  vorn->Kill();
  std::filesystem::remove(t + "/hold");
  tmp_.Write("go", "");
  const auto turns = [&] {
    size_t n = 0;
    for (const auto& f : std::filesystem::directory_iterator(t + "/claude-record"))
      n += f.path().extension() == ".args";
    return n;
  };
  ASSERT_EQ(turns(), 1u);
  ASSERT_EQ(Pushed("agent/job_answered"), "");

  vorn = StartRunner();
  ASSERT_TRUE(WaitForEnds("job_answered", 2)) << vorn->Stderr();
  const std::vector<std::string> lines = Lines("job_answered");
  EXPECT_LT(IndexOf(lines, "status:done:vorn restarted on this machine while it delivered*"), lines.size())
      << testing::PrintToString(lines);
  EXPECT_EQ(IndexOf(lines, "reminder"), lines.size()) << testing::PrintToString(lines);
  EXPECT_EQ(lines.back(), "status:done") << testing::PrintToString(lines);
  // One agent turn in the fake's record, and its work published once.
  EXPECT_EQ(turns(), 1u);
  EXPECT_EQ(Pushed("agent/job_answered"), "Added a line of work") << vorn->Stderr();
  EXPECT_EQ(GHCalls("pr\tcreate"), 1u);
}

TEST_F(Flow, AFailingGateIsFixedByTheAgentOrFailsTheTurnAfterTwoFixTurns) {
  auto vorn = StartRunner([this](localconfig::Config& cfg) {
    cfg.repos["stuck"] = Project();
    cfg.repo_settings["site"].gates = {"test $(wc -l < work.txt) -ge 2"};
    cfg.repo_settings["stuck"].gates = {"false"};
  });
  StartJob("job_fix");
  ASSERT_TRUE(WaitForEnds("job_fix", 1)) << vorn->Stderr();
  std::vector<std::string> lines = Lines("job_fix");
  const std::string gate = "tool:check:test $(wc -l < work.txt) -ge 2";
  const size_t first = IndexOf(lines, gate);
  const size_t failed = IndexOf(lines,
                                "log:check failed: `test $(wc -l < work.txt) -ge 2` — asking the agent to fix it "
                                "(attempt 1 of 2)");
  const size_t second = IndexOf(lines, gate, failed);
  const size_t passed = IndexOf(lines, "log:all 1 checks passed");
  const size_t diff = IndexOf(lines, "diff");
  EXPECT_LT(first, failed) << testing::PrintToString(lines);
  EXPECT_LT(failed, second);
  EXPECT_LT(second, passed);
  EXPECT_LT(passed, diff);
  EXPECT_LT(diff, IndexOf(lines, "status:done"));
  EXPECT_NE(Pushed("agent/job_fix"), "");

  StartJob("job_stuck", "stuck");
  ASSERT_TRUE(WaitForEnds("job_stuck", 1)) << vorn->Stderr();
  lines = Lines("job_stuck");
  EXPECT_EQ(lines.back(), "status:failed:checks still failing after 2 fix attempts: `false`");
  size_t fix_lines = 0;
  for (const std::string& l : lines) fix_lines += l.starts_with("log:check failed: `false`");
  EXPECT_EQ(fix_lines, 2u);
  const std::string work = Git(Worktree("job_stuck"), {"show", "HEAD:work.txt"});
  EXPECT_EQ(std::count(work.begin(), work.end(), '\n'), 2);  // three runs of the agent, trimmed
  EXPECT_NE(Pushed("agent/job_stuck"), "");                  // still pushed
}

TEST_F(Flow, APipelinePublishingOnRequestOrWhenDoneKeepsTurnsLocalUntilAsked) {
  auto vorn = StartRunner([this](localconfig::Config& cfg) {
    cfg.repos["later"] = Project();
    for (const char* project : {"site", "later"}) {
      protocol::PluginManifest plugin{.name = "timing", .version = "1.0.0", .description = "when to publish"};
      plugin.extensions.vorn.pipeline =
          protocol::PipelineSpec{.conventions = {.publish_on = project == std::string("site") ? "request" : "done"}};
      cfg.repo_settings[project].pipeline = plugin;
    }
  });
  StartJob("job_request");
  StartJob("job_done", "later");
  ASSERT_TRUE(WaitForEnds("job_request", 1)) << vorn->Stderr();
  ASSERT_TRUE(WaitForEnds("job_done", 1)) << vorn->Stderr();
  EXPECT_EQ(Pushed("agent/job_request"), "");
  EXPECT_EQ(Pushed("agent/job_done"), "");
  EXPECT_NE(Git(Worktree("job_request"), {"log", "--format=%s", "origin/main..HEAD"}), "");  // committed locally
  EXPECT_EQ(GHCalls("pr\tcreate"), 0u);

  Reply("Finished the work.\n\nACTION: open_pr");
  Message("job_done", "cmd_done", "later");
  ASSERT_TRUE(WaitForEnds("job_done", 2)) << vorn->Stderr();
  EXPECT_NE(Pushed("agent/job_done"), "") << testing::PrintToString(Lines("job_done"));
  EXPECT_EQ(GHCalls("pr\tcreate"), 1u);
}

TEST_F(Flow, AnAgentThatSwapsTheWorktreesGitLinkNeverHasTheRunnerRunItsCommand) {
  // An agent allowed only to edit files writes a git folder of its own,
  // whose config names a file-system monitor, and points .git at it.
  const std::string marker = tmp_.str() + "/monitor-ran";
  agent_edits_ = tmp_.str() + "/agent-edits.sh";
  tmp_.Write("agent-edits.sh",
             "mkdir -p build/gitdir/objects build/gitdir/refs/heads\n"
             "printf 'ref: refs/heads/main\\n' > build/gitdir/HEAD\n"
             "printf '[core]\\n\\trepositoryformatversion = 0\\n\\tbare = false\\n"
             "\\tfsmonitor = echo ran >> " +
                 marker +
                 "\\n' > build/gitdir/config\n"
                 "printf 'gitdir: build/gitdir\\n' > .git\n");
  auto vorn = StartRunner();
  StartJob("job_swap", "site", "edits");
  ASSERT_TRUE(WaitForEnds("job_swap", 1)) << vorn->Stderr();
  const std::string cause =
      "the worktree's .git file names build/gitdir, not a git folder of the project's repository; git is not run "
      "there";
  const std::vector<std::string> lines = Lines("job_swap");
  EXPECT_LT(IndexOf(lines, "log:could not push this turn: " + cause), lines.size())
      << testing::PrintToString(lines) << vorn->Stderr();
  bool refused = false;
  for (const protocol::JobEvent& e : EventsOf("job_swap")) {
    if (e.type != protocol::kEventDelivery) continue;
    auto delivery = base::FromJSON<protocol::DeliveryPayload>(e.payload.bytes);
    refused = refused || (delivery->stage == protocol::kStageFailed && delivery->text == cause);
  }
  EXPECT_TRUE(refused) << testing::PrintToString(lines);
  EXPECT_FALSE(std::filesystem::exists(marker)) << testing::PrintToString(lines) << vorn->Stderr();
  EXPECT_EQ(Pushed("agent/job_swap"), "");
  // The check itself is sound: git on its own, in that folder, does run it.
  base::ProcessSpec spec{.argv = {"git", "-C", Worktree("job_swap"), "status", "--porcelain"}};
  spec.env = Environment();
  (void)base::RunProcess(base::Background(), spec);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace vorn
