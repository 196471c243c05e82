// The git activity of a turn through the engine, in real repositories: an
// agent that commits and pushes gets one "git" event carrying both commits,
// with its pull request read first; a turn that changes nothing sends
// nothing once the state was reported; a stopped turn still reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/files.h"
#include "internal/gitx/gitx.h"
#include "internal/runner/delivery/git_turn.h"
#include "internal/runner/executor/harness_test.h"
#include "internal/runner/executor/script_worker_test.h"
#include "internal/testutil/testutil.h"

namespace vorn::delivery {

using namespace executor;  // NOLINT: the engine this pipeline runs in

namespace {

using ::testing::ElementsAre;

std::string Git(const std::string& dir, const gitx::Args& args) {
  auto out = gitx::Run(base::Background(), dir, args);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Message());
  return out ? *out : "";
}

// Every job's folder is a clone of one bare origin, on the job's branch.
class CloneSpaces final : public workspace::Workspaces {
 public:
  CloneSpaces(std::string origin, std::string root) : origin_(std::move(origin)), root_(std::move(root)) {}
  base::Result<std::string> Prepare(const std::string&, const std::string& job_id) const override {
    const std::string dir = root_ + "/" + job_id;
    if (!std::filesystem::exists(dir)) {
      Git(root_, {"clone", "-q", origin_, dir});
      Git(dir, {"checkout", "-q", "-b", "agent/" + job_id});
    }
    return dir;
  }

 private:
  std::string origin_;
  std::string root_;
};

class CountingPRs final : public publish::PRChecker {
 public:
  base::Result<publish::PRStatus> PRStatus(const base::Context&, const publish::Request&) const override {
    reads_.fetch_add(1);
    return publish::PRStatus{.state = "OPEN", .url = "https://github.com/o/r/pull/7", .ci = "pending"};
  }
  int Reads() const { return reads_.load(); }

 private:
  mutable std::atomic<int> reads_{0};
};

std::vector<protocol::GitPayload> GitEvents(const std::vector<protocol::JobEvent>& events) {
  std::vector<protocol::GitPayload> out;
  for (const protocol::JobEvent& e : events) {
    if (e.type == protocol::kEventGit) out.push_back(*base::FromJSON<protocol::GitPayload>(e.payload.bytes));
  }
  return out;
}

class GitTurnTest : public ::testing::Test {
 protected:
  GitTurnTest()
      : home_("HOME", tmp_.str().c_str()),
        global_("GIT_CONFIG_GLOBAL", (tmp_.path() / "gitconfig").c_str()),
        nosystem_("GIT_CONFIG_NOSYSTEM", "1") {
    tmp_.Write("gitconfig", "[user]\n\tname = Test\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n");
    origin_ = (tmp_.path() / "origin.git").string();
    std::filesystem::create_directories(origin_);
    Git(origin_, {"init", "-q", "--bare"});
    const std::string seed = (tmp_.path() / "seed").string();
    Git(tmp_.str(), {"clone", "-q", origin_, seed});
    std::ofstream(seed + "/README.md") << "hello\n";
    Git(seed, {"add", "README.md"});
    Git(seed, {"commit", "-q", "-m", "first"});
    Git(seed, {"push", "-q", "origin", "main"});
    std::filesystem::create_directories(h.spaces_dir());
    h.spaces = std::make_shared<CloneSpaces>(origin_, h.spaces_dir());
    h.workers = {agent};
    h.prs = prs;
  }

  bool Turn(const std::string& text, const std::string& status = "done") {
    const size_t before = h.Events("job_a").size();
    if (before == 0) {
      h.StartJob(h.Job("job_a", "script", text));
    } else {
      h.Send(h.Job("job_a", "script"), Harness::Message(text, "m" + std::to_string(before)),
             "c" + std::to_string(before));
    }
    return h.WaitFor("job_a", [&](const std::vector<protocol::JobEvent>& events) {
      for (size_t i = before; i < events.size(); ++i) {
        auto s = base::FromJSON<protocol::StatusPayload>(events[i].payload.bytes);
        if (events[i].type == protocol::EventType::kStatus && s && s->status.text() == status) return true;
      }
      return false;
    });
  }

  testutil::TempDir tmp_;
  testutil::ScopedEnv home_, global_, nosystem_;
  std::string origin_;
  Harness h;
  std::shared_ptr<ScriptWorker> agent = std::make_shared<ScriptWorker>();
  std::shared_ptr<CountingPRs> prs = std::make_shared<CountingPRs>();
};

TEST_F(GitTurnTest, TwoCommitsAndAPushAreOneEventAfterThePullRequestWasRead) {
  agent->on_turn = [](const base::Context&, const workers::Turn& turn, workers::Emitter& emitter, int) {
    const std::string& dir = turn.repo_path;
    for (const char* subject : {"add a", "add b"}) {
      std::ofstream(dir + "/" + subject) << subject;
      Git(dir, {"add", "-A"});
      Git(dir, {"commit", "-q", "-m", subject});
    }
    Git(dir, {"push", "-q", "-u", "origin", "HEAD"});
    emitter.Tool("Bash", "git commit -m 'add b' && git push -u origin HEAD");
    emitter.Assistant("pushed");
    return base::Result<workers::Outcome>(workers::Outcome{});
  };
  h.Build();
  ASSERT_TRUE(Turn("commit twice"));
  const std::vector<protocol::JobEvent> events = h.Events("job_a");
  const std::vector<protocol::GitPayload> git = GitEvents(events);
  ASSERT_EQ(git.size(), 1u);
  ASSERT_TRUE(git[0].agent.has_value());
  ASSERT_EQ(git[0].agent->commits.size(), 2u);
  EXPECT_EQ(git[0].agent->commits[0].subject, "add b");
  EXPECT_EQ(git[0].agent->commits[1].subject, "add a");
  EXPECT_TRUE(git[0].agent->pushed);
  EXPECT_EQ(git[0].ahead, 0);
  EXPECT_EQ(git[0].branch, "agent/job_a");
  EXPECT_TRUE(git[0].published);
  EXPECT_EQ(prs->Reads(), 1);
  // The request the agent opened is recorded as the job's, before the
  // "git" event.
  auto pr_at = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.type == protocol::kEventPR; });
  ASSERT_NE(pr_at, events.end());
  EXPECT_NE(pr_at->payload.bytes.find("https://github.com/o/r/pull/7"), std::string::npos);
  // The "git" event is the flow's last; only the engine's closing events
  // (title, context, status) follow.
  auto git_at = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.type == protocol::kEventGit; });
  for (auto it = git_at + 1; it != events.end(); ++it) {
    EXPECT_TRUE(it->type == protocol::EventType::kTitle || it->type == protocol::EventType::kStatus ||
                it->type == protocol::EventType::kContext)
        << it->type.text();
  }
}

TEST_F(GitTurnTest, ATurnThatChangesNothingSendsNothingOnceTheStateWasReported) {
  h.Build();
  ASSERT_TRUE(Turn("look around"));
  EXPECT_EQ(GitEvents(h.Events("job_a")).size(), 1u);  // the job's first state
  ASSERT_TRUE(Turn("look again"));
  EXPECT_EQ(GitEvents(h.Events("job_a")).size(), 1u);
  EXPECT_EQ(prs->Reads(), 0);
  // Editing a file changes the state: reported without activity.
  agent->on_turn = [](const base::Context&, const workers::Turn& turn, workers::Emitter&, int) {
    std::ofstream(turn.repo_path + "/README.md") << "edited\n";
    return base::Result<workers::Outcome>(workers::Outcome{});
  };
  ASSERT_TRUE(Turn("edit"));
  const std::vector<protocol::GitPayload> git = GitEvents(h.Events("job_a"));
  ASSERT_EQ(git.size(), 2u);
  EXPECT_EQ(git[1].dirty, 1);
  EXPECT_FALSE(git[1].agent.has_value());
}

TEST_F(GitTurnTest, AStoppedTurnStillReportsWhatTheAgentCommitted) {
  base::Event committed;
  agent->on_turn = [&committed](const base::Context& ctx, const workers::Turn& turn, workers::Emitter&, int) {
    std::ofstream(turn.repo_path + "/c") << "c";
    Git(turn.repo_path, {"add", "-A"});
    Git(turn.repo_path, {"commit", "-q", "-m", "before the stop"});
    committed.Close();
    ctx.Done().Wait();
    return base::Result<workers::Outcome>(std::unexpected(ctx.Err().error()));
  };
  h.Build();
  h.StartJob(h.Job("job_a", "script", "work"));
  ASSERT_TRUE(committed.WaitFor(testutil::kDrivenWait));
  protocol::JobCommand cancel;
  cancel.kind = protocol::CommandKind::kCancel;
  h.Send(h.Job("job_a", "script"), cancel, "stop");
  ASSERT_TRUE(h.WaitStatus("job_a", "cancelled", "cancelled by user"));
  const std::vector<protocol::GitPayload> git = GitEvents(h.Events("job_a"));
  ASSERT_EQ(git.size(), 1u);
  ASSERT_TRUE(git[0].agent.has_value());
  ASSERT_EQ(git[0].agent->commits.size(), 1u);
  EXPECT_EQ(git[0].agent->commits[0].subject, "before the stop");
}

TEST(LastGitTest, TheNewestGitEventOrNothingWhenItDoesNotDecode) {
  protocol::JobEvent older{.job_id = "j", .seq = 1, .type = protocol::kEventGit};
  older.payload.bytes = R"({"head":"aaa","published":false})";
  protocol::JobEvent broken{.job_id = "j", .seq = 2, .type = protocol::kEventGit};
  broken.payload.bytes = "[";
  protocol::JobEvent other{.job_id = "j", .seq = 3, .type = protocol::kEventLog};
  other.payload.bytes = R"({"text":"x"})";
  EXPECT_EQ(LastGit({older, other})->head, "aaa");
  EXPECT_FALSE(LastGit({older, broken, other}).has_value());
  EXPECT_FALSE(LastGit({other}).has_value());
}

}  // namespace
}  // namespace vorn::delivery
