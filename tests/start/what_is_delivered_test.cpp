// What a turn delivers when there is little or nothing to deliver, through
// the built `vorn start`: a merge that settled a conflict by keeping the
// base's deletion leaves the branch level with main and is pushed all the
// same; an agent that can only edit files is told which conflicts it cannot
// settle, and the owner how to settle them; a turn whose agent could not
// start delivers nothing. The project's origin is a GitHub address served
// from a local bare repository (the ssh stand-in), pull requests come from
// the gh stand-in (merging for real), and the agent is the claude stand-in
// running agent.sh in the worktree, with only its edit tools in edits mode.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/job.h"
#include "internal/testutil/testutil.h"
#include "tests/start/claude_jobs.h"
#include "tests/start/job_commands.h"
#include "tests/start/origin_project.h"
#include "tests/start/running_vorn.h"

namespace vorn {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

using Runner = e2e::RunningVorn;

class WhatIsDelivered : public e2e::ClaudeJobs {
 protected:
  void SetUp() override { MakeClaudeProject({{"lib.txt", "lib\n"}, {"logo.bin", std::string("\0logo", 5)}}); }
  void MoreEnv(std::vector<std::string>& env) const override {
    if (!claude_exit_.empty()) base::SetEnv(env, "FAKE_CLAUDE_EXIT", claude_exit_);
  }

  // Starts the job; the status its first turn ended with.
  std::string StartJob(const std::string& job_id) {
    EXPECT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, StartOf(job_id)));
    return TurnEnd(job_id, 0);
  }
  // Whether origin's branch merges into main without conflicts, as the
  // pull request's host would say.
  bool MergesCleanly(const std::string& branch) const {
    auto r = base::RunProcess(base::Background(),
                              {.argv = {"git", "-C", Bare(), "merge-tree", "--write-tree", "main", branch}});
    return r && r->Success();
  }
  std::string Commit(const std::string& rev) const {
    auto r = base::RunProcess(base::Background(), {.argv = {"git", "-C", Bare(), "rev-parse", rev}});
    return r && r->Success() ? r->stdout_data : "";
  }
  // The newest "pr" event's payload.
  protocol::PRPayload LastPR(const std::string& job_id) const {
    const auto events = EventsOf(job_id);
    for (size_t i = events.size(); i-- > 0;) {
      if (events[i].type == protocol::EventType::kPR)
        return *base::FromJSON<protocol::PRPayload>(events[i].payload.bytes);
    }
    return {};
  }

  std::string claude_exit_;  // the claude stand-in's exit status, when set
};

TEST_F(WhatIsDelivered, AMergeThatKeepsADeletionIsPushedAndTheOwnerToldTheBranchHoldsNothingNew) {
  Agent("git rev-parse -q --verify MERGE_HEAD >/dev/null || exit 0\nrm lib.txt\n");
  auto runner = StartRunner();
  ConflictingJob("job_d", *runner, {{"lib.txt", "lib, changed\n"}}, {{"lib.txt", std::nullopt}});
  ASSERT_FALSE(MergesCleanly("agent/job_d"));

  const size_t from = EventsOf("job_d").size();
  EXPECT_EQ(Resolve("job_d", *runner), "done");
  // The concluding merge reached origin: the branch holds main, without
  // lib.txt, and its pull request no longer conflicts.
  EXPECT_EQ(BranchFile("agent/job_d", "lib.txt"), "");
  EXPECT_EQ(Commit("agent/job_d^2"), Commit("main"));
  EXPECT_TRUE(MergesCleanly("agent/job_d"));
  EXPECT_FALSE(LastPR("job_d").conflicts);
  EXPECT_THAT(LinesOf("job_d", from),
              Contains("log:pushed agent/job_d, which now holds nothing beyond main: its pull request changes "
                       "nothing, so close it, or give this job more work"))
      << ::testing::PrintToString(LinesOf("job_d", from)) << runner->Stderr();
  EXPECT_THAT(LinesOf("job_d", from), Not(Contains(HasSubstr("could not push"))));
}

TEST_F(WhatIsDelivered, AnAgentThatCanOnlyEditIsToldWhatItCannotSettleAndTheOwnerHowTo) {
  edits_only_.insert("job_e");
  // It would keep main's deletion, and cannot: rm is not among its tools.
  Agent("[ -e lib.txt ] && rm lib.txt\ntrue\n");
  auto runner = StartRunner();
  const std::string ours("\0ours", 5), theirs("\0theirs", 7);
  ConflictingJob("job_e", *runner, {{"lib.txt", "lib, changed\n"}, {"logo.bin", ours}},
                 {{"lib.txt", std::nullopt}, {"logo.bin", theirs}});

  const size_t from = EventsOf("job_e").size();
  EXPECT_EQ(Resolve("job_e", *runner), "done");
  const std::string all = LastPrompt();
  const std::string prompt = all.substr(all.find("Merging origin/main"));
  EXPECT_THAT(prompt, HasSubstr("- lib.txt was deleted on main and changed on this branch: to keep it, write the "
                                "version to keep; you cannot keep the deletion.\n"));
  EXPECT_THAT(prompt,
              HasSubstr("- logo.bin is a binary file (or a link) changed on both sides: you cannot settle it."));
  EXPECT_THAT(prompt, Not(HasSubstr("`git")));
  const std::string left = fmt::format(
      "error:The agent can only edit files here, so these conflicts are left for you to settle in {}:\n"
      "- \"lib.txt\": deleted on main, changed on this branch. `git rm -- lib.txt` keeps the deletion, "
      "`git add -- lib.txt` this branch's version.\n"
      "- \"logo.bin\": a binary file (or a link) changed on both sides. `git checkout --theirs -- logo.bin` takes "
      "main's version, `git checkout --ours -- logo.bin` keeps this branch's; then `git add -- logo.bin`.\n"
      "Once they are settled, the next turn or a publish delivers the merge.",
      Worktree("job_e"));
  EXPECT_THAT(LinesOf("job_e", from), Contains(left)) << ::testing::PrintToString(LinesOf("job_e", from));
  EXPECT_EQ(BranchFile("agent/job_e", "lib.txt"), "lib, changed\n");

  // The owner settles them as told, and a publish delivers the merge.
  Git(Worktree("job_e"), {"rm", "-q", "--", "lib.txt"});
  Git(Worktree("job_e"), {"checkout", "--theirs", "--", "logo.bin"});
  Git(Worktree("job_e"), {"add", "--", "logo.bin"});
  EXPECT_EQ(Send("job_e", Cmd(protocol::CommandKind::kPublish), *runner).back(), "delivery:publish:done");
  EXPECT_EQ(BranchFile("agent/job_e", "lib.txt"), "");
  EXPECT_EQ(BranchFile("agent/job_e", "logo.bin"), theirs);
  EXPECT_TRUE(MergesCleanly("agent/job_e"));
}

TEST_F(WhatIsDelivered, ATurnWhoseAgentCouldNotStartDeliversNothing) {
  // Claude Code, not signed in (its lines shortened).
  tmp_.Write(
      "claude-stream.jsonl",
      R"({"type":"system","subtype":"init","session_id":"@SESSION@","apiKeySource":"none"})"
      "\n"
      R"({"type":"assistant","message":{"model":"<synthetic>","role":"assistant","content":[{"type":"text","text":"Not logged in \u00b7 Please run /login"}]},"session_id":"@SESSION@","error":"authentication_failed","is_api_error_message":true})"
      "\n"
      R"({"type":"result","subtype":"success","is_error":true,"result":"Not logged in \u00b7 Please run /login","session_id":"@SESSION@"})"
      "\n");
  claude_exit_ = "1";
  auto runner = StartRunner();
  EXPECT_EQ(StartJob("job_s"), "failed") << runner->Stderr();

  const std::vector<std::string> lines = LinesOf("job_s");
  EXPECT_THAT(lines, Contains("log:the agent could not start, so this turn delivered nothing"))
      << ::testing::PrintToString(lines);
  const std::vector<protocol::JobEvent> events = EventsOf("job_s");
  const auto status = base::FromJSON<protocol::StatusPayload>(events.back().payload.bytes);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->reason,
            "Claude Code is not signed in on this machine: run `claude auth login` there, then send a "
            "message");
  EXPECT_THAT(lines, Not(Contains("log:delivering the work")));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("delivery:"))));
  for (const protocol::JobEvent& event : events) {
    if (event.type != protocol::EventType::kGit) continue;
    EXPECT_FALSE(base::FromJSON<protocol::GitPayload>(event.payload.bytes)->published) << event.payload.bytes;
  }
  EXPECT_EQ(Commit("agent/job_s"), "");
}

}  // namespace
}  // namespace vorn
