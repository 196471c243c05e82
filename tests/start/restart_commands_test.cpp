// The owner's commands and turns across a SIGKILL of the built `vorn start`,
// at the moments where the runner holds them: a merge pressed on a
// conflicting pull request whose resolving turn had answered, a ready cut
// while it ran, and a turn cut by the runner's own reads before its agent
// started, twice. The project's origin is a GitHub address served from a
// local bare repository (the ssh stand-in), pull requests come from the gh
// stand-in (merging for real), and the agent is the claude stand-in running
// agent.sh in the worktree.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/job.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"
#include "tests/start/claude_jobs.h"
#include "tests/start/job_commands.h"
#include "tests/start/origin_project.h"
#include "tests/start/running_vorn.h"

namespace vorn {
namespace {

using std::chrono::seconds;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

using e2e::Line;
using Runner = e2e::RunningVorn;

class RestartCommands : public e2e::ClaudeJobs {
 protected:
  void SetUp() override {
    // With the file "linger" there, the agent stays after its result line
    // until "go" appears, and says so in "lingering".
    const std::string t = tmp_.str();
    tmp_.Write("linger.sh", fmt::format("[ -e '{0}/linger' ] || exit 0\n: > '{0}/lingering'\n"
                                        "while [ ! -e '{0}/go' ]; do sleep 0.1; done\n",
                                        t));
    MakeClaudeProject();
  }

  void MoreEnv(std::vector<std::string>& env) const override {
    ReadGitHubAtOnce(env);
    base::SetEnv(env, "FAKE_CLAUDE_LINGER", tmp_.str() + "/linger.sh");
  }

  // Sends the command without waiting for anything.
  void Post(const std::string& job_id, protocol::JobCommand command) {
    protocol::JobCommandFrame frame;
    frame.job = JobOf(job_id);
    frame.command = std::move(command);
    frame.command_id = fmt::format("cmd_{}", ++sent_);
    ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobCommand, frame));
  }

  // The job's lines with each status spelled out, and how many of them
  // start with prefix.
  std::vector<std::string> LinesOf(const std::string& job_id) const {
    std::vector<std::string> out;
    for (const protocol::JobEvent& e : e2e::JobEventsOf(relay_, job_id)) {
      std::string line = Line(e);
      if (e.type == protocol::EventType::kStatus) {
        auto s = base::FromJSON<protocol::StatusPayload>(e.payload.bytes);
        line = "status:" + std::string(s->status.text()) + (s->reason.empty() ? "" : ":" + s->reason);
      }
      out.push_back(std::move(line));
    }
    return out;
  }
  size_t Count(const std::string& job_id, std::string_view prefix) const {
    return std::ranges::count_if(LinesOf(job_id), [&](const std::string& l) { return l.starts_with(prefix); });
  }
  bool WaitLine(const std::string& job_id, std::string_view prefix, Runner& runner, size_t n = 1) {
    const bool seen = relay_.WaitFor([&] { return Count(job_id, prefix) >= n; }, seconds(300));
    EXPECT_TRUE(seen) << prefix << "\n" << ::testing::PrintToString(LinesOf(job_id)) << runner.Stderr();
    return seen;
  }
  std::string LastStatus(const std::string& job_id) const {
    std::string last;
    for (const std::string& l : LinesOf(job_id)) {
      if (l.starts_with("status:")) last = l;
    }
    return last;
  }

  // The number of agent turns the claude stand-in ran, and the prompt of
  // the last.
  size_t AgentTurns() const {
    size_t n = 0;
    while (std::filesystem::exists(tmp_.str() + "/record/" + std::to_string(n + 1) + ".args")) ++n;
    return n;
  }
  std::string LastPrompt() const {
    return testutil::ReadFile(tmp_.str() + "/record/" + std::to_string(AgentTurns()) + ".stdin");
  }
  int64_t AnsweredNote(const std::string& job_id) const {
    const std::string path = Home() + "/jobs/" + job_id + "/answered";
    return std::filesystem::exists(path) ? std::stoll(testutil::ReadFile(path)) : 0;
  }
};

TEST_F(RestartCommands, AMergeWaitingForTheResolvingTurnIsCarriedOutAfterAKillOnceTheAgentAnswered) {
  auto runner = StartRunner();
  ConflictingJob("job_m", *runner, {{"README.md", "Ours.\n"}}, {{"README.md", "Theirs.\n"}});
  Agent("grep -q '^<<<<<<<' README.md || exit 0\nprintf 'Ours and theirs.\\n' > README.md\n");
  tmp_.Write("linger", "");
  const int64_t answered = AnsweredNote("job_m");

  // The merge meets the conflict and hands it to the agent, merging when it
  // is done.
  const std::vector<std::string> asked = Send("job_m", Cmd(protocol::CommandKind::kMerge), *runner);
  ASSERT_THAT(asked, Contains(HasSubstr("the pull request merges when it is done"))) << runner->Stderr();
  // The resolving turn's answer is stored, and the agent lingers a second.
  ASSERT_TRUE(relay_.WaitFor([&] { return AnsweredNote("job_m") > answered; }, seconds(240))) << runner->Stderr();
  ASSERT_TRUE(testutil::Eventually([&] { return std::filesystem::exists(tmp_.str() + "/lingering"); }, seconds(60)));
  std::this_thread::sleep_for(seconds(1));
  runner->Kill();
  const size_t turns = AgentTurns();
  std::filesystem::remove(tmp_.path() / "linger");
  ASSERT_EQ(BranchFile("main", "README.md"), "Theirs.\n");

  runner = StartRunner();
  ASSERT_TRUE(WaitLine("job_m", "merged", *runner));
  EXPECT_EQ(BranchFile("main", "README.md"), "Ours and theirs.\n");
  EXPECT_EQ(AgentTurns(), turns) << "the agent ran again";
  EXPECT_EQ(Count("job_m", "delivery:merge:failed"), 0u) << ::testing::PrintToString(LinesOf("job_m"));
}

TEST_F(RestartCommands, AReadyCutWhileItRanIsCarriedOutByTheRestart) {
  auto runner = StartRunner();
  StartJob("job_r", *runner);
  tmp_.Write("home/worktrees/job_r/feature.txt", "new\n");
  ASSERT_EQ(Send("job_r", Cmd(protocol::CommandKind::kPublish), *runner).back(), "delivery:publish:done");
  ASSERT_THAT(testutil::ReadFile(tmp_.str() + "/gh/prs"), HasSubstr("\ttrue\t"));  // a draft

  // Every gh call from here on hangs: the ready is cut inside its run.
  tmp_.Write("gh/mode", "hang");
  Post("job_r", Cmd(protocol::CommandKind::kReady));
  ASSERT_TRUE(WaitLine("job_r", "delivery:ready:started", *runner));
  ASSERT_TRUE(testutil::Eventually([&] { return std::filesystem::exists(tmp_.str() + "/gh/pid"); }, seconds(60)));
  runner->Kill();
  std::filesystem::remove(tmp_.path() / "gh" / "mode");
  ::kill(std::stoi(testutil::ReadFile(tmp_.str() + "/gh/pid")), SIGKILL);

  runner = StartRunner();
  ASSERT_TRUE(WaitLine("job_r", "delivery:ready:done", *runner));
  EXPECT_EQ(Count("job_r",
                  "reminder:restarted:vorn restarted on this machine before it finished marking the pull "
                  "request ready. It tries again now."),
            1u)
      << ::testing::PrintToString(LinesOf("job_r"));
  EXPECT_THAT(testutil::ReadFile(tmp_.str() + "/gh/prs"), HasSubstr("\tfalse\t"));
  EXPECT_EQ(Count("job_r", "delivery:ready:failed"), 0u);
}

// The runner's own `git status` before the agent hangs while "status-hang"
// exists; the runner is killed there twice.
TEST_F(RestartCommands, ATurnCutTwiceBeforeItsAgentStartedStartsAgainAsSent) {
  std::string git_path;
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    if (std::filesystem::exists(std::string(dir) + "/git")) {
      git_path = std::string(dir) + "/git";
      break;
    }
  }
  ASSERT_FALSE(git_path.empty());
  const std::string t = tmp_.str();
  tmp_.Write("bin/git",
             fmt::format("#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = status ] && [ -e '{0}/status-hang' ]; then\n"
                         "    echo $$ > '{0}/status.pid.tmp' && mv '{0}/status.pid.tmp' '{0}/status.pid'\n"
                         "    exec sleep 1000\n  fi\ndone\nexec {1} \"$@\"\n",
                         t, git_path),
             0755);
  auto runner = StartRunner();
  StartJob("job_p", *runner);
  const size_t turns = AgentTurns();
  tmp_.Write("status-hang", "");
  protocol::JobCommand message{.kind = protocol::CommandKind::kMessage, .text = "Add a feature"};
  message.message_id = "msg_1";
  Post("job_p", message);
  for (int cut = 1; cut <= 2; ++cut) {
    SCOPED_TRACE(cut);
    // Other readers of the worktree's state may meet the hang too; the
    // turn's own is the one after its "running".
    ASSERT_TRUE(testutil::Eventually(
        [&] { return std::filesystem::exists(t + "/status.pid") && LastStatus("job_p") == "status:running"; },
        seconds(120)))
        << ::testing::PrintToString(LinesOf("job_p")) << runner->Stderr();
    runner->Kill();
    std::filesystem::remove(t + "/status.pid");
    if (cut == 2) std::filesystem::remove(t + "/status-hang");
    runner = StartRunner();
  }
  ASSERT_TRUE(
      relay_.WaitFor([&] { return LastStatus("job_p") == "status:done" && AgentTurns() > turns; }, seconds(240)))
      << ::testing::PrintToString(LinesOf("job_p")) << runner->Stderr();
  const std::vector<std::string> lines = LinesOf("job_p");
  EXPECT_EQ(AgentTurns(), turns + 1);
  EXPECT_THAT(LastPrompt(), HasSubstr("Add a feature"));
  EXPECT_THAT(LastPrompt(), Not(HasSubstr("Pick up where you left off")));
  EXPECT_EQ(Count("job_p", "reminder:restarted:vorn restarted on this machine before the agent started"), 2u)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(Count("job_p", "reminder:restarted:vorn restarted on this machine while the agent was working"), 0u);
  EXPECT_EQ(Count("job_p", "status:failed"), 0u) << ::testing::PrintToString(lines);
}

// Whether pid names a live process (a zombie is none).
bool Alive(int64_t pid) {
  const std::string stat = testutil::ReadFile(fmt::format("/proc/{}/stat", pid));
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A check the kill of the runner alone cut short lives on in its own
// process group; the next start ends it before the turn's checks run again.
TEST_F(RestartCommands, ACheckCutByAKillIsEndedBeforeItRunsAgain) {
  const std::string t = tmp_.str();
  SaveConfig([&](localconfig::Config& c) {
    c.repo_settings["app"].gates = {
        fmt::format("if [ ! -e '{0}/checked' ]; then : > '{0}/checked'; echo $$ > '{0}/check.pid.tmp'; "
                    "mv '{0}/check.pid.tmp' '{0}/check.pid'; sleep 1000; fi",
                    t)};
  });
  auto runner = StartRunner();
  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, StartOf("job_c")));
  ASSERT_TRUE(testutil::Eventually([&] { return std::filesystem::exists(t + "/check.pid"); }, seconds(240)))
      << runner->Stderr();
  const int64_t check = std::stoll(testutil::ReadFile(t + "/check.pid"));
  runner->KillAlone();
  ASSERT_TRUE(Alive(check));

  runner = StartRunner();
  EXPECT_TRUE(testutil::Eventually([&] { return !Alive(check); }, seconds(60))) << runner->Stderr();
  ASSERT_TRUE(relay_.WaitFor([&] { return LastStatus("job_c") == "status:done"; }, seconds(240)))
      << ::testing::PrintToString(LinesOf("job_c")) << runner->Stderr();
  EXPECT_EQ(Runner::Count(runner->Stderr(), "ended check command left running by the last vorn"), 1u);
}

}  // namespace
}  // namespace vorn
