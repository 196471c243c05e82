// A test fixture for claude jobs on the delivery road through the built
// `vorn start`: the origin project of OriginProject, pull requests from the
// gh stand-in (merging for real), and the agent the claude stand-in, which
// runs agent.sh in the worktree, replies "Done." and records each turn in
// the folder "record". A job named in edits_only_ runs in edits mode, with
// only the agent's edit tools.
#pragma once

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/job.h"
#include "internal/testutil/testutil.h"
#include "tests/start/job_commands.h"
#include "tests/start/origin_project.h"
#include "tests/start/running_vorn.h"

namespace vorn::e2e {

class ClaudeJobs : public OriginProject {
 protected:
  void SetUp() override { MakeClaudeProject(); }

  // The stand-ins, an agent that does nothing, and the project with
  // README.md and files (path in the project: text) on main.
  void MakeClaudeProject(const std::map<std::string, std::string>& files = {}) {
    MakeFolders({"gh", "ssh", "claude"});
    std::filesystem::create_directories(tmp_.path() / "record");
    tmp_.Write("gh/real-merge", "");
    Agent(":\n");
    tmp_.Write("claude-stream.jsonl", ClaudeTurnReplying("Done."));
    for (const auto& [path, text] : files) tmp_.Write("project/" + path, text);
    MakeProject();
  }

  std::vector<std::string> Env() const override {
    std::vector<std::string> env = WithClaude(WithStandIns(base::CurrentEnviron()));
    base::SetEnv(env, "FAKE_CLAUDE_RECORD", tmp_.str() + "/record");
    MoreEnv(env);
    return env;
  }
  // What a fixture sets in the environment beyond the stand-ins'.
  virtual void MoreEnv(std::vector<std::string>&) const {}

  // What the agent does in each of its turns from now on, in its worktree.
  void Agent(const std::string& script) { tmp_.Write("agent.sh", script); }

  // A commit on origin's main: each file written, or removed for nullopt.
  void AdvanceOrigin(const std::map<std::string, std::optional<std::string>>& files) {
    const std::string clone = tmp_.str() + "/other";
    std::filesystem::remove_all(clone);
    Git(tmp_.str(), {"clone", "-q", Bare(), clone});
    for (const auto& [path, text] : files) {
      if (text) {
        tmp_.Write("other/" + path, *text);
      } else {
        std::filesystem::remove(clone + "/" + path);
      }
    }
    Git(clone, {"add", "-A"});
    Git(clone, {"commit", "-q", "-m", "Upstream change"});
    Git(clone, {"push", "-q", "origin", "main"});
  }

  // A claude job, in edits mode when edits_only.
  protocol::Job JobOf(const std::string& job_id) const {
    protocol::Job job{.id = job_id, .runner_id = "run_e2e", .repo = "app", .cli = "claude", .prompt = "Say hello"};
    if (edits_only_.contains(job_id)) job.permission_mode = "edits";
    return job;
  }
  protocol::JobStart StartOf(const std::string& job_id) const {
    protocol::JobStart start;
    start.job = JobOf(job_id);
    start.next_seq = 1;
    return start;
  }
  void StartJob(const std::string& job_id, RunningVorn& runner) {
    ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, StartOf(job_id)));
    ASSERT_EQ(TurnEnd(job_id, 0), "done") << runner.Stderr();
  }
  // A published job whose files origin's main has changed since: the job
  // writes ours, then main writes (or removes) theirs. Its first turn runs
  // an agent that does nothing.
  void ConflictingJob(const std::string& job_id, RunningVorn& runner, const std::map<std::string, std::string>& ours,
                      const std::map<std::string, std::optional<std::string>>& theirs) {
    const std::string agent = testutil::ReadFile(tmp_.str() + "/agent.sh");
    Agent(":\n");
    StartJob(job_id, runner);
    Agent(agent);
    for (const auto& [path, text] : ours) tmp_.Write("home/worktrees/" + job_id + "/" + path, text);
    ASSERT_EQ(Send(job_id, Cmd(protocol::CommandKind::kPublish), runner).back(), "delivery:publish:done");
    AdvanceOrigin(theirs);
  }

  std::vector<protocol::JobEvent> EventsOf(const std::string& job_id) const { return JobEventsOf(relay_, job_id); }
  std::vector<std::string> LinesOf(const std::string& job_id, size_t from = 0) const {
    std::vector<std::string> out;
    const auto events = EventsOf(job_id);
    for (size_t i = from; i < events.size(); ++i) out.push_back(Line(events[i]));
    return out;
  }
  size_t Count(const std::string& job_id, std::string_view line) const {
    return std::ranges::count_if(EventsOf(job_id), [&](const protocol::JobEvent& e) { return Line(e) == line; });
  }
  std::vector<std::string> Send(const std::string& job_id, protocol::JobCommand command, RunningVorn& runner) {
    return SendCommand(relay_, JobOf(job_id), command, fmt::format("cmd_{}", ++sent_), runner);
  }
  static protocol::JobCommand Cmd(protocol::CommandKind kind) {
    protocol::JobCommand c;
    c.kind = kind;
    return c;
  }
  // Sends a resolve command and waits for the agent's turn after it.
  std::string Resolve(const std::string& job_id, RunningVorn& runner) {
    const size_t from = EventsOf(job_id).size();
    EXPECT_EQ(Send(job_id, Cmd(protocol::CommandKind::kResolve), runner).back(), "delivery:resolve:done");
    return TurnEnd(job_id, from);
  }
  // The prompt the agent's last turn was given.
  std::string LastPrompt() const {
    std::string prompt;
    for (int n = 1; std::filesystem::exists(tmp_.str() + "/record/" + std::to_string(n) + ".stdin"); ++n) {
      prompt = testutil::ReadFile(tmp_.str() + "/record/" + std::to_string(n) + ".stdin");
    }
    return prompt;
  }

  int sent_ = 0;
  std::set<std::string> edits_only_;  // jobs whose agent may only edit files
};

}  // namespace vorn::e2e
