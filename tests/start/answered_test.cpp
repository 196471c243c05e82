// A runner killed once the agent has answered, through the built `vorn
// start` against the relay stand-in: the restart finishes the turn without
// the agent (its checks when they had not run, then the delivery), and reads
// what the agent itself did in git before it publishes anything. The
// project's origin is a GitHub address served from a local bare repository
// (through the ssh stand-in), with the fake gh and the fake Claude Code.
#include <filesystem>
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

using std::chrono::seconds;

class Answered : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "bin", "gh", "claude-record"})
      std::filesystem::create_directories(tmp_.path() / dir);
    for (const char* program : {"gh", "ssh", "claude"}) {
      std::filesystem::create_symlink(std::string(testutil::kFakesDir) + "/" + program, tmp_.path() / "bin" / program);
    }
    tmp_.Write("gh/prs", "");
    tmp_.Write("gitconfig", "[user]\n\tname = Owner\n\temail = owner@example.com\n[init]\n\tdefaultBranch = main\n");
    tmp_.Write("claude-stream.jsonl", e2e::ClaudeTurnReplying("Added a line of work."));
    const std::string bare = tmp_.str() + "/remotes/acme/site.git";
    std::filesystem::create_directories(bare);
    Git(bare, {"init", "-q", "--bare"});
    const std::string seed = tmp_.str() + "/seed";
    std::filesystem::create_directories(seed);
    Git(seed, {"init", "-q"});
    tmp_.Write("seed/README.md", "A project for the runner's tests.\n");
    Git(seed, {"add", "README.md"});
    Git(seed, {"commit", "-q", "-m", "First commit"});
    Git(seed, {"push", "-q", bare, "main"});
    Git(tmp_.str(), {"clone", "-q", "git@github.com:acme/site.git", tmp_.str() + "/project"});
  }

  std::string Home() const { return tmp_.str() + "/home"; }

  std::vector<std::string> Environment() const {
    std::vector<std::string> env = base::CurrentEnviron();
    const char* path = std::getenv("PATH");
    const std::string t = tmp_.str();
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"PATH", t + "/bin:" + (path != nullptr ? path : "")},
             {"QUORVANE_HOME", Home()},
             {"HOME", t},
             {"GIT_CONFIG_GLOBAL", t + "/gitconfig"},
             {"GIT_CONFIG_NOSYSTEM", "1"},
             {"FAKE_GH_STATE", t + "/gh"},
             {"FAKE_SSH_ROOT", t + "/remotes"},
             {"FAKE_CLAUDE_RECORD", t + "/claude-record"},
             {"FAKE_CLAUDE_STREAM", t + "/claude-stream.jsonl"},
             {"FAKE_CLAUDE_WRITE", "work.txt"},
             {"FAKE_CLAUDE_RUN", run_},
             {"FAKE_CLAUDE_LINGER", linger_},
         }) {
      base::SetEnv(env, k, v);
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

  std::unique_ptr<e2e::RunningVorn> StartRunner(const std::vector<std::string>& gates = {}) {
    localconfig::Config config = localconfig::Default();
    config.repos = {{"site", tmp_.str() + "/project"}};
    config.load = localconfig::LoadLimits{.off = true};
    config.repo_settings["site"].gates = gates;
    EXPECT_TRUE(localconfig::Save(Home() + "/runner.json", config));
    EXPECT_TRUE(e2e::SaveCredentials(Home(), console_, relay_));
    const size_t hellos = relay_.Count(protocol::kFrameHello);
    base::ProcessSpec spec{.argv = {testutil::kVornBinary, "start"}, .dir = tmp_.str()};
    spec.env = Environment();
    auto vorn = std::make_unique<e2e::RunningVorn>(spec, seconds(540));
    EXPECT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameHello) > hellos; }, seconds(120)))
        << vorn->Stderr();
    return vorn;
  }

  void StartJob(const std::string& job) {
    protocol::JobStart start;
    start.job = {.id = job, .runner_id = "run_e2e", .repo = "site", .cli = "claude", .prompt = "Add a line of work"};
    start.next_seq = 1;
    ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, start));
  }

  std::vector<std::string> Lines(const std::string& job) const {
    std::vector<std::string> out;
    for (const protocol::JobEvent& e : e2e::JobEventsOf(relay_, job)) {
      if (e.type == protocol::EventType::kStatus) {
        auto s = base::FromJSON<protocol::StatusPayload>(e.payload.bytes);
        out.push_back("status:" + std::string(s->status.text()) + (s->reason.empty() ? "" : ":" + s->reason));
      } else if (e.type == protocol::EventType::kLog || e.type == protocol::EventType::kTool) {
        out.push_back(e2e::Line(e));
      } else {
        out.emplace_back(e.type.text());
      }
    }
    return out;
  }
  bool WaitForEnds(const std::string& job, size_t n) {
    return relay_.WaitFor(
        [&] {
          size_t ends = 0;
          for (const std::string& l : Lines(job)) ends += l.starts_with("status:") && l != "status:running";
          return ends >= n;
        },
        seconds(240));
  }
  // The position of the first line from `from` on equal to line, or
  // starting with it when it ends in "*"; npos for none.
  static size_t IndexOf(const std::vector<std::string>& lines, std::string_view line, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i] == line || (line.ends_with("*") && lines[i].starts_with(line.substr(0, line.size() - 1)))) return i;
    }
    return std::string::npos;
  }
  size_t AgentTurns() const {
    size_t n = 0;
    for (const auto& f : std::filesystem::directory_iterator(tmp_.path() / "claude-record")) {
      n += f.path().extension() == ".args";
    }
    return n;
  }
  size_t GHCalls(const std::string& words) const {
    std::istringstream in(testutil::ReadFile(tmp_.path() / "gh" / "calls"));
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("\t" + words) != std::string::npos;
    return n;
  }
  std::string Pushed(const std::string& branch) const {
    base::ProcessSpec spec{
        .argv = {"git", "-C", tmp_.str() + "/remotes/acme/site.git", "log", "--format=%s", "main.." + branch}};
    auto r = base::RunProcess(base::Background(), spec);
    return r && r->Success() ? std::string(base::TrimSpace(r->stdout_data)) : "";
  }

  testutil::TempDir tmp_;
  std::string run_;     // the fake agent's script after its writes
  std::string linger_;  // the fake agent's script after its result line
  standin::Console console_;
  relaystandin::RelayStandin relay_;
};

TEST_F(Answered, AKillWhileTheAgentExitsFinishesTheTurnWithoutRunningTheAgentAgain) {
  // The agent prints its result line and then takes its time to exit; the
  // runner is killed once the answer is stored, in that way out. With a
  // gate, the restart runs the checks the kill cut short, then delivers.
  const std::string t = tmp_.str();
  linger_ = t + "/linger.sh";
  tmp_.Write("linger.sh", "i=0; while [ $i -lt 1200 ] && [ ! -e '" + t + "/go' ]; do sleep 0.1; i=$((i+1)); done\n");
  for (const bool gated : {false, true}) {
    const std::string job = gated ? "job_gated" : "job_plain";
    SCOPED_TRACE(job);
    const std::vector<std::string> gates =
        gated ? std::vector<std::string>{"test -s work.txt"} : std::vector<std::string>{};
    auto vorn = StartRunner(gates);
    StartJob(job);
    // The answer noted in the job's journal folder.
    ASSERT_TRUE(
        relay_.WaitFor([&] { return std::filesystem::exists(Home() + "/jobs/" + job + "/answered"); }, seconds(240)))
        << vorn->Stderr();
    vorn->Kill();
    const size_t turns = AgentTurns();
    ASSERT_EQ(Pushed("agent/" + job), "");

    vorn = StartRunner(gates);
    ASSERT_TRUE(WaitForEnds(job, 2)) << vorn->Stderr();
    const std::vector<std::string> lines = Lines(job);
    const size_t resumed = IndexOf(lines, "status:done:vorn restarted on this machine while it delivered*");
    ASSERT_NE(resumed, std::string::npos) << testing::PrintToString(lines) << vorn->Stderr();
    EXPECT_EQ(IndexOf(lines, "reminder"), std::string::npos) << testing::PrintToString(lines);
    if (gated) {
      const size_t checked = IndexOf(lines, "log:all 1 checks passed", resumed);
      EXPECT_NE(checked, std::string::npos) << testing::PrintToString(lines);
      EXPECT_LT(checked, IndexOf(lines, "log:delivering the work", resumed)) << testing::PrintToString(lines);
    }
    EXPECT_EQ(lines.back(), "status:done") << testing::PrintToString(lines);
    // The agent never ran again, and its one answer was published once.
    EXPECT_EQ(AgentTurns(), turns);
    EXPECT_EQ(Pushed("agent/" + job), "Added a line of work") << vorn->Stderr();
  }
  EXPECT_EQ(GHCalls("pr\tcreate"), 2u);  // one for each job
}

TEST_F(Answered, ADeliveryCutAfterTheAgentMergedItsOwnRequestRecordsTheMergeAndOpensNoOther) {
  // The agent commits, pushes, opens its pull request and merges it itself.
  // The runner's git holds the first look at the worktree's status once
  // "delivering the work" is stored (reading what the agent did): the
  // runner is killed there.
  const std::string t = tmp_.str();
  const std::string job = "job_merged";
  tmp_.Write("gh/real-merge", "");
  run_ = t + "/agent.sh";
  tmp_.Write("agent.sh",
             "set -e\n"
             "git add work.txt\n"
             "git commit -q -m 'Agent work'\n"
             "git push -q origin HEAD:agent/" +
                 job +
                 "\n"
                 "gh pr create --head agent/" +
                 job +
                 " --base main --title 'Agent work' --body x\n"
                 "gh pr merge agent/" +
                 job + " --squash\n");
  const auto bash = [](int n, const std::string& command) {
    return R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_)" + std::to_string(n) +
           R"(","name":"Bash","input":{"command":)" + *base::ToJSON(command) + "}}]}}\n";
  };
  tmp_.Write("claude-stream.jsonl", bash(1, "git add work.txt && git commit -m 'Agent work' && git push origin HEAD") +
                                        bash(2, "gh pr create --base main --title 'Agent work'") +
                                        bash(3, "gh pr merge agent/" + job + " --squash") +
                                        e2e::ClaudeTurnReplying("Merged my pull request."));
  auto real = base::RunProcess(base::Background(), {.argv = {"sh", "-c", "command -v git"}});
  ASSERT_TRUE(real && real->Success());
  tmp_.Write("bin/git",
             "#!/bin/sh\n"
             "case \" $* \" in\n"
             "*\"/worktrees/" +
                 job + " \"*\" --no-optional-locks status \"*)\n" + "  if [ -e '" + t +
                 "/hold' ] && grep -q 'delivering the work' '" + Home() + "/jobs/" + job +
                 "/events.jsonl' 2>/dev/null; then\n"
                 "    : > '" +
                 t + "/held'\n    while [ ! -e '" + t +
                 "/go' ]; do sleep 0.05; done\n"
                 "  fi\n"
                 "esac\n"
                 "exec '" +
                 std::string(base::TrimSpace(real->stdout_data)) + "' \"$@\"\n",
             0755);
  tmp_.Write("hold", "");
  auto vorn = StartRunner();
  StartJob(job);
  ASSERT_TRUE(relay_.WaitFor([&] { return std::filesystem::exists(t + "/held"); }, seconds(240))) << vorn->Stderr();
  vorn->Kill();
  std::filesystem::remove(t + "/hold");
  tmp_.Write("go", "");
  ASSERT_EQ(GHCalls("pr\tcreate"), 1u);  // the agent's own
  ASSERT_EQ(GHCalls("pr\tmerge"), 1u);

  vorn = StartRunner();
  ASSERT_TRUE(WaitForEnds(job, 2)) << vorn->Stderr();
  const std::vector<std::string> lines = Lines(job);
  const size_t resumed = IndexOf(lines, "status:done:vorn restarted on this machine while it delivered*");
  ASSERT_NE(resumed, std::string::npos) << testing::PrintToString(lines) << vorn->Stderr();
  EXPECT_NE(IndexOf(lines, "merged", resumed), std::string::npos) << testing::PrintToString(lines);
  EXPECT_EQ(lines.back(), "status:done") << testing::PrintToString(lines);
  EXPECT_EQ(GHCalls("pr\tcreate"), 1u) << testing::PrintToString(lines) << vorn->Stderr();
  EXPECT_EQ(AgentTurns(), 1u);
}

}  // namespace
}  // namespace vorn
