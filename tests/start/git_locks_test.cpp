// The locks of a job's git folders through the built `vorn start`, while
// the owner's own git holds one: the owner's `git commit -a` with its editor
// open keeps the worktree's index lock from before the runner started until
// the owner closes the editor. The runner never takes that lock: the job
// waits, is told what for, and a stop ends the wait.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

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
using Runner = e2e::RunningVorn;

constexpr std::string_view kRestartedWhileWorking =
    "reminder:restarted:vorn restarted on this machine while the agent was working";

// The echo agent's answer to the message, as the owner sent it.
constexpr std::string_view kAnswered = "assistant You said: Add a feature";

class GitLocks : public e2e::OriginProject {
 protected:
  void SetUp() override {
    MakeFolders({"gh", "ssh"});
    MakeProject();
  }

  std::vector<std::string> Env() const override {
    std::vector<std::string> env = WithStandIns(base::CurrentEnviron());
    if (!timers_.empty()) base::SetEnv(env, "VORN_TEST_TIMERS", timers_);
    return env;
  }

  protocol::Job JobOf(const std::string& job_id) const {
    return {.id = job_id, .runner_id = "run_e2e", .repo = "app", .cli = "echo", .prompt = "Say hello"};
  }

  // An echo job whose first turn ended, with the runner that ran it stopped:
  // the owner's git then starts before the next runner.
  void JobOfAnEarlierRunner(const std::string& job_id) {
    auto runner = StartRunner();
    protocol::JobStart start{.job = JobOf(job_id), .next_seq = 1};
    ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, start));
    ASSERT_TRUE(relay_.WaitFor([&] { return Count(job_id, "status") >= 2; }, seconds(180))) << runner->Stderr();
    runner->Stop();
  }

  // The owner's `git commit -a` of an edit of README.md in the job's
  // worktree, its editor open until CloseEditor: git holds the worktree's
  // index lock all that time. The editor notes when it opened ("open") and
  // when the lock went from under git while it was open ("stolen").
  void OwnerCommits(const std::string& job_id) {
    tmp_.Write("home/worktrees/" + job_id + "/README.md", "The owner's edit.\n");
    auto lock = base::RunProcess(base::Background(), {.argv = {"git", "-C", Worktree(job_id), "rev-parse",
                                                               "--path-format=absolute", "--git-path", "index.lock"}});
    ASSERT_TRUE(lock && lock->Success());
    lock_ = std::string(base::TrimSpace(lock->stdout_data));
    tmp_.Write("editor",
               fmt::format(R"sh(#!/bin/sh
: > '{0}/open'
while [ ! -e '{0}/close' ]; do
  [ -e '{1}' ] || echo stolen > '{0}/stolen'
  sleep 0.1
done
echo "The owner's commit" > "$1"
)sh",
                           tmp_.str(), lock_),
               0755);
    base::ProcessSpec spec{.argv = {"git", "-C", Worktree(job_id), "commit", "-q", "-a"}};
    spec.env = Env();
    base::SetEnv(*spec.env, "GIT_EDITOR", tmp_.str() + "/editor");
    auto owners = base::Process::Start(spec);
    ASSERT_TRUE(owners) << owners.error().Message();
    owners_ = std::move(*owners);
    ASSERT_TRUE(testutil::Eventually([&] { return std::filesystem::exists(tmp_.str() + "/open"); }, seconds(60)));
  }
  // Closes the owner's editor: the owner's commit must then succeed.
  void CloseEditor() {
    tmp_.Write("close", "");
    EXPECT_EQ(owners_->Wait(base::Background()).exit_code, 0);
    EXPECT_FALSE(std::filesystem::exists(tmp_.str() + "/stolen"));
  }

  std::vector<protocol::JobEvent> EventsOf(const std::string& job_id) const { return e2e::JobEventsOf(relay_, job_id); }
  // How many of the job's events read as a line starting with prefix; an
  // assistant's line is "assistant" and its text.
  size_t Count(const std::string& job_id, std::string_view prefix) const {
    return std::ranges::count_if(EventsOf(job_id), [&](const protocol::JobEvent& e) {
      std::string line = e2e::Line(e);
      if (e.type == protocol::EventType::kAssistant) {
        auto text = base::FromJSON<protocol::TextPayload>(e.payload.bytes);
        line += " " + (text ? text->text : "");
      }
      return line.starts_with(prefix);
    });
  }
  std::string Lines(const std::string& job_id) const {
    std::string out;
    for (const protocol::JobEvent& e : EventsOf(job_id)) out += e2e::Line(e) + " " + e.payload.bytes + "\n";
    return out;
  }
  // The status the job's newest "status" event gives.
  std::string LastStatus(const std::string& job_id) const {
    std::string last;
    for (const protocol::JobEvent& e : EventsOf(job_id)) {
      if (e.type != protocol::EventType::kStatus) continue;
      auto p = base::FromJSON<protocol::StatusPayload>(e.payload.bytes);
      last = p ? std::string(p->status.text()) : "";
    }
    return last;
  }
  std::vector<std::string> Send(const std::string& job_id, protocol::CommandKind kind, Runner& runner,
                                std::string_view stop_at = "", std::string text = "") {
    protocol::JobCommand command{.kind = kind, .text = std::move(text)};
    if (!command.text.empty()) command.message_id = fmt::format("msg_{}", sent_ + 1);
    return e2e::SendCommand(relay_, JobOf(job_id), command, fmt::format("cmd_{}", ++sent_), runner, false, stop_at);
  }
  std::string Waiting() const {
    return fmt::format(
        "reminder:waiting_worktree:Waiting for a git still running in this job's folder to finish: it "
        "holds {}.",
        lock_);
  }

  std::string timers_;
  std::string lock_;
  std::unique_ptr<base::Process> owners_;
  int sent_ = 0;
};

TEST_F(GitLocks, TheOwnersGitKeepsItsLockPastTheWaitTheJobIsToldOnceAndDeliversOnceItEnds) {
  timers_ = "git-lock=3s";
  JobOfAnEarlierRunner("job_k");
  tmp_.Write("home/worktrees/job_k/feature.txt", "new\n");
  OwnerCommits("job_k");
  auto runner = StartRunner();

  // The wait ends at its bound with the lock left to the owner's git; the
  // publish then fails with git's own word about it.
  const std::vector<std::string> first = Send("job_k", protocol::CommandKind::kPublish, *runner);
  EXPECT_EQ(std::ranges::count(first, Waiting()), 1) << ::testing::PrintToString(first);
  EXPECT_THAT(first, ::testing::Contains(::testing::AllOf(::testing::StartsWith("delivery:publish:failed"),
                                                          ::testing::HasSubstr("index.lock"))))
      << runner->Stderr();
  EXPECT_TRUE(std::filesystem::exists(lock_));
  // Asked again while the same git runs: not told again, and not waited for
  // all over.
  EXPECT_THAT(Send("job_k", protocol::CommandKind::kPublish, *runner).back(),
              ::testing::StartsWith("delivery:publish:failed"));
  EXPECT_EQ(Count("job_k", Waiting()), 1u);

  CloseEditor();
  EXPECT_EQ(Send("job_k", protocol::CommandKind::kPublish, *runner).back(), "delivery:publish:done")
      << runner->Stderr();
  EXPECT_EQ(BranchFile("agent/job_k", "README.md"), "The owner's edit.\n");
  EXPECT_EQ(BranchFile("agent/job_k", "feature.txt"), "new\n");
  EXPECT_EQ(Runner::Count(runner->Stderr(), "removed a stale git lock"), 0u) << runner->Stderr();
  EXPECT_EQ(Runner::Count(runner->Stderr(), "ended git left running"), 0u);
}

TEST_F(GitLocks, AStopEndsTheWaitAtOnceAndTheRestartStartsTheTurnItsAgentNeverBegan) {
  JobOfAnEarlierRunner("job_s");
  OwnerCommits("job_s");
  auto runner = StartRunner();
  Send("job_s", protocol::CommandKind::kMessage, *runner, "reminder:waiting_worktree", "Add a feature");
  EXPECT_EQ(Count("job_s", Waiting()), 1u);

  // Within the runner's own bounds of a stop (10 s for its loops, then its
  // agents' grace) and what a busy machine adds, not the wait's.
  const auto began = std::chrono::steady_clock::now();
  runner->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, seconds(30)) << runner->Stderr();
  EXPECT_TRUE(std::filesystem::exists(lock_));
  CloseEditor();

  auto again = StartRunner();
  // The turn started again, on the message as it was sent, has ended.
  ASSERT_TRUE(
      relay_.WaitFor([&] { return Count("job_s", kAnswered) == 1 && LastStatus("job_s") == "done"; }, seconds(180)))
      << again->Stderr() << Lines("job_s");
  EXPECT_EQ(Count("job_s", kRestartedWhileWorking), 0u) << again->Stderr();
  EXPECT_EQ(Count("job_s", "reminder:restarted:vorn restarted on this machine before the agent started"), 1u);
  EXPECT_EQ(Runner::Count(again->Stderr(), "removed a stale git lock"), 0u);
}

TEST_F(GitLocks, CancellingTheJobEndsItsWaitAtOnce) {
  JobOfAnEarlierRunner("job_c");
  OwnerCommits("job_c");
  auto runner = StartRunner();
  Send("job_c", protocol::CommandKind::kMessage, *runner, "reminder:waiting_worktree", "Add a feature");
  const auto began = std::chrono::steady_clock::now();
  Send("job_c", protocol::CommandKind::kCancel, *runner, "status");
  ASSERT_TRUE(relay_.WaitFor([&] { return LastStatus("job_c") == "cancelled"; }, seconds(180))) << runner->Stderr();
  // Well within the wait's own bound and the reads a cut turn still does.
  EXPECT_LT(std::chrono::steady_clock::now() - began, seconds(20)) << runner->Stderr();
  EXPECT_EQ(Count("job_c", "reminder:waiting_worktree"), 1u);
  EXPECT_EQ(Count("job_c", "assistant You said: Add a feature"), 0u);
  CloseEditor();
}

// The owner's git begun after the runner started (after a restart, say)
// holds a lock newer than the runner: it is waited for all the same, never
// met with git's own "File exists".
TEST_F(GitLocks, TheOwnersGitBegunAfterTheRunnerStartedIsWaitedFor) {
  auto runner = StartRunner();
  protocol::JobStart start{.job = JobOf("job_n"), .next_seq = 1};
  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, start));
  ASSERT_TRUE(relay_.WaitFor([&] { return Count("job_n", "status") >= 2; }, seconds(180))) << runner->Stderr();
  tmp_.Write("home/worktrees/job_n/feature.txt", "new\n");
  OwnerCommits("job_n");
  const std::vector<std::string> waited =
      Send("job_n", protocol::CommandKind::kPublish, *runner, "reminder:waiting_worktree");
  EXPECT_EQ(std::ranges::count(waited, Waiting()), 1) << ::testing::PrintToString(waited) << runner->Stderr();
  CloseEditor();
  ASSERT_TRUE(relay_.WaitFor([&] { return Count("job_n", "delivery:publish:") >= 2; }, seconds(180))) << Lines("job_n");
  EXPECT_EQ(Count("job_n", "delivery:publish:done"), 1u) << Lines("job_n");
  EXPECT_EQ(BranchFile("agent/job_n", "README.md"), "The owner's edit.\n");
  EXPECT_EQ(Runner::Count(runner->Stderr(), "removed a stale git lock"), 0u) << runner->Stderr();
}

}  // namespace
}  // namespace vorn
