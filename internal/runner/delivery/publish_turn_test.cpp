// The publish request of a job with real git: titles and bodies from the
// agent's notes or the prompt, the commit subject used once, the ticket, the
// branch the agent left the worktree on, publishing on request; and the
// branch of the pull request the job's card shows.
#include "internal/runner/delivery/publish_turn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/runner/executor/emitter.h"
#include "internal/runner/executor/events.h"
#include "internal/runner/executor/harness_test.h"
#include "internal/runner/workspace/testrepo.h"

namespace vorn::delivery {

using namespace executor;  // NOLINT: the engine this pipeline runs in

namespace {

using workspace::testrepo::MustGit;
using workspace::testrepo::TestRepo;
using workspace::testrepo::WriteFile;

class FunctionPublisher final : public publish::Publisher {
 public:
  std::function<publish::Result(const publish::Request&)> answer;
  base::Result<publish::Result> Publish(const base::Context&, const publish::Request& req) const override {
    return answer(req);
  }
};

template <class T>
protocol::JobEvent Event(int64_t seq, std::string_view type, const T& payload) {
  return RecordEvent("job_abc", seq, protocol::EventType(type), payload);
}

class PublishRequestTest : public ::testing::Test {
 protected:
  PublishRequestTest() {
    repo.AddOrigin();
    MustGit(repo.repo, {"fetch", "-q", "origin"});
    worktree = (repo.home.tmp.path() / "wt").string();
    MustGit(repo.repo, {"worktree", "add", "-q", "-b", "agent/job_abc", worktree, "main"});
    h.configure = [this](localconfig::Config& cfg) {
      cfg.repos["app"] = repo.repo;
      if (conventions) {
        protocol::PluginManifest plugin{.name = "conv", .version = "1.0.0"};
        plugin.extensions.vorn.pipeline = protocol::PipelineSpec{.conventions = *conventions};
        cfg.repo_settings["app"].pipeline = plugin;
      }
      cfg.repo_settings["app"].publish = publish_setting;
    };
  }
  publish::Request Request(const std::string& prompt = "Fix the login page\nIt breaks on Safari") {
    protocol::Job job = h.Job("job_abc", "gate", prompt);
    auto req = PublishRequest(h.engine(), base::Background(), worktree, job);
    EXPECT_TRUE(req.has_value()) << (req ? "" : req.error().Message());
    return req ? *req : publish::Request{};
  }

  TestRepo repo;
  std::string worktree;
  Harness h;
  std::optional<protocol::PipelineConventions> conventions;
  std::optional<bool> publish_setting;
};

TEST_F(PublishRequestTest, WithoutNotesThePromptGivesTitleAndBodyAndTheReplyTheCommitSubject) {
  h.Build();
  h.engine().EmitText("job_abc", protocol::kEventAssistant, "Fixed the Safari layout. Also cleaned up.");
  const publish::Request req = Request();
  EXPECT_EQ(req.branch, "agent/job_abc");
  EXPECT_FALSE(req.agent_branch);
  EXPECT_EQ(req.repo_path, repo.repo);
  EXPECT_EQ(req.title, "agent: Fix the login page");
  EXPECT_EQ(req.body, "## Task\n\nFix the login page\nIt breaks on Safari");
  EXPECT_EQ(req.commit_title, "Fixed the Safari layout");
  EXPECT_EQ(req.commit_body, "");
  EXPECT_TRUE(req.push);
  EXPECT_FALSE(req.squash_turns);
}

TEST_F(PublishRequestTest, TheNotesWinAndTheCommitNoteIsUsedOnce) {
  h.Build();
  h.engine().EmitText("job_abc", protocol::kEventAssistant, "Reply subject.");
  WriteFile(worktree, ".vorn/PR.md", "# Make login work on Safari\n");
  WriteFile(worktree, ".vorn/COMMIT.md", "Use flexbox for the form.\n\nGrid is not supported there.");
  publish::Request req = Request();
  EXPECT_EQ(req.title, "Make login work on Safari");
  EXPECT_EQ(req.body, "## Task\n\nFix the login page\nIt breaks on Safari");  // a title alone keeps the default body
  EXPECT_EQ(req.commit_title, "Use flexbox for the form");
  EXPECT_EQ(req.commit_body, "Grid is not supported there.");

  // A publish that committed forgets the commit note: the next subject is
  // the reply's again.
  auto publisher = std::make_shared<FunctionPublisher>();
  h.publisher = publisher;
  h.Build();
  publisher->answer = [](const publish::Request&) { return publish::Result{.committed = true}; };
  TurnEmitter emitter(h.engine(), "job_abc", nullptr, worktree);
  ASSERT_TRUE(PublishChosen(h.engine(), base::Background(), worktree, emitter, false, "", h.Job("job_abc")));
  EXPECT_FALSE(std::filesystem::exists(worktree + "/.vorn/COMMIT.md"));
  EXPECT_TRUE(std::filesystem::exists(worktree + "/.vorn/PR.md"));
  req = Request();
  EXPECT_EQ(req.commit_title, "Reply subject");
}

TEST_F(PublishRequestTest, FoldersLeftOutOfTheCommitAreNamedOnce) {
  auto publisher = std::make_shared<FunctionPublisher>();
  h.publisher = publisher;
  h.Build();
  std::vector<std::string> left_out = {"sub"};
  publisher->answer = [&](const publish::Request&) { return publish::Result{.left_out = left_out}; };
  TurnEmitter emitter(h.engine(), "job_abc", nullptr, worktree);
  const auto errors = [&] {
    std::vector<std::string> out;
    for (const auto& ev : h.Events("job_abc")) {
      if (ev.type == protocol::kEventError) out.push_back(ev.payload.bytes);
    }
    return out;
  };
  for (int turn = 0; turn < 2; turn++) {
    ASSERT_TRUE(PublishChosen(h.engine(), base::Background(), worktree, emitter, false, "", h.Job("job_abc")));
  }
  EXPECT_THAT(errors(), ::testing::ElementsAre(::testing::HasSubstr(
                            R"(left \"sub\" out of the commit: a folder holding a git repository of its own)")));
  left_out = {"a", "b", "c", "d", "e", "f", "g"};
  ASSERT_TRUE(PublishChosen(h.engine(), base::Background(), worktree, emitter, false, "", h.Job("job_abc")));
  ASSERT_EQ(errors().size(), 2u);
  EXPECT_THAT(errors()[1], ::testing::HasSubstr(R"(\"e\" and 2 more out of the commit)"));

  // The agent's .gitmodules, with the folders or alone.
  publisher->answer = [&](const publish::Request&) {
    return publish::Result{.left_out = left_out, .modules_left_out = true};
  };
  ASSERT_TRUE(PublishChosen(h.engine(), base::Background(), worktree, emitter, false, "", h.Job("job_abc")));
  left_out.clear();
  ASSERT_TRUE(PublishChosen(h.engine(), base::Background(), worktree, emitter, false, "", h.Job("job_abc")));
  ASSERT_EQ(errors().size(), 4u);
  EXPECT_THAT(errors()[2], ::testing::HasSubstr(R"(\"e\" and 2 more, and the change to .gitmodules out of the commit: )"
                                                "a folder holding a git repository of its own is never committed, and "
                                                "a change to .gitmodules is committed only when it keeps to the "
                                                "project's own submodules"));
  EXPECT_THAT(errors()[3], ::testing::HasSubstr("left the change to .gitmodules out of the commit: a change"));
}

TEST_F(PublishRequestTest, AnIndexLockACrashLeftIsRemovedAndLoggedWithTheJob) {
  h.Build();
  const std::string git_dir = MustGit(worktree, {"rev-parse", "--path-format=absolute", "--git-dir"});
  const std::filesystem::path lock = git_dir + "/index.lock";
  WriteFile(worktree, "work.txt", "work\n");
  WriteFile(git_dir, "index.lock", "");
  Request();
  EXPECT_TRUE(std::filesystem::exists(lock));  // written now: a git of this runner may hold it

  std::filesystem::last_write_time(lock, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  Request();
  EXPECT_FALSE(std::filesystem::exists(lock));
  EXPECT_TRUE(h.WaitLog("removed a stale git lock"));
  bool with_job = false;
  for (const std::string& line : h.Logs()) {
    with_job =
        with_job || (line.find("stale git lock") != std::string::npos && line.find("job_abc") != std::string::npos);
  }
  EXPECT_TRUE(with_job);
  MustGit(worktree, {"add", "-A"});
}

TEST_F(PublishRequestTest, TheBranchFollowsTheAgentUnlessItMovedOntoAProtectedOne) {
  conventions = protocol::PipelineConventions{.title = "{ticket}: {title}", .ticket = "ABC-[0-9]+"};
  h.Build();
  MustGit(worktree, {"checkout", "-q", "-b", "fix/ABC-12-login"});
  publish::Request req = Request();
  EXPECT_EQ(req.branch, "fix/ABC-12-login");
  EXPECT_TRUE(req.agent_branch);
  EXPECT_EQ(req.title, "ABC-12: agent: Fix the login page");  // the ticket only the branch names

  MustGit(worktree, {"checkout", "-q", "--detach"});
  EXPECT_EQ(Request().branch, "agent/job_abc");
  MustGit(repo.repo, {"checkout", "-q", "-b", "owner-work"});
  MustGit(worktree, {"checkout", "-q", "main"});
  req = Request();
  EXPECT_EQ(req.branch, "agent/job_abc");
  EXPECT_FALSE(req.agent_branch);
}

TEST_F(PublishRequestTest, PublishingOnRequestPushesOnlyToAnOpenUnmergedPullRequest) {
  conventions = protocol::PipelineConventions{.publish_on = "request"};
  publish_setting = false;  // the timing rule replaces the setting
  h.Build();
  publish::Request req = Request();
  EXPECT_FALSE(req.push);
  EXPECT_TRUE(req.squash_turns);
  protocol::PRPayload pr{.url = "https://github.com/o/r/pull/3", .branch = "agent/job_abc", .opened = true};
  h.engine().Emit("job_abc", [&](int64_t seq) { return RecordEvent("job_abc", seq, protocol::kEventPR, pr); });
  EXPECT_TRUE(Request().push);
  protocol::MergedPayload merged{.method = "pr", .base = "main", .branch = "agent/job_abc"};
  h.engine().Emit("job_abc", [&](int64_t seq) { return RecordEvent("job_abc", seq, protocol::kEventMerged, merged); });
  EXPECT_FALSE(Request().push);
}

TEST_F(PublishRequestTest, AProjectOutsideTheAllowlistIsRefusedFirst) {
  h.Build();
  protocol::Job job = h.Job("job_abc");
  job.repo = "elsewhere";
  auto req = PublishRequest(h.engine(), base::Background(), worktree, job);
  ASSERT_FALSE(req);
  EXPECT_THAT(req.error().Message(), ::testing::HasSubstr("allowlist"));
}

TEST(CardPRBranchTest, TheOpenRequestOfTheJobOrOfAPublishedAgentBranchUntilAMerge) {
  const protocol::PRPayload own{.url = "u1", .branch = "agent/job_abc", .opened = true};
  const protocol::PRPayload agents{.url = "u2", .branch = "feature/x", .opened = true};
  const protocol::GitPayload published{.branch = "feature/x", .head = "h", .published = true};
  const protocol::DiffPayload diff_elsewhere{.files = 1, .branch = "agent/job_abc-2"};
  const protocol::MergedPayload merged{.method = "pr", .base = "main", .branch = "agent/job_abc"};
  struct Case {
    std::string name;
    std::vector<protocol::JobEvent> events;
    std::string want;
  } cases[] = {
      {"own request", {Event(1, protocol::kEventPR, own)}, "agent/job_abc"},
      {"agent's published branch",
       {Event(1, protocol::kEventGit, published), Event(2, protocol::kEventPR, agents)},
       "feature/x"},
      {"agent's branch never published", {Event(1, protocol::kEventPR, agents)}, ""},
      {"merged afterwards", {Event(1, protocol::kEventPR, own), Event(2, protocol::kEventMerged, merged)}, ""},
      {"work went on elsewhere",
       {Event(1, protocol::kEventPR, own), Event(2, protocol::kEventDiff, diff_elsewhere)},
       ""},
      {"closed", {Event(1, protocol::kEventPR, protocol::PRPayload{.url = "u1", .branch = "agent/job_abc"})}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CardPRBranch("job_abc", c.events), c.want) << c.name;
}

TEST(LastReplyTest, OnlyTheNewestReplyCounts) {
  protocol::JobEvent broken{.job_id = "job_abc", .seq = 2, .type = protocol::EventType::kAssistant};
  broken.payload.bytes = "{";
  const protocol::JobEvent older = TextEvent("job_abc", 1, protocol::EventType::kAssistant, "older");
  EXPECT_EQ(LastReply({older}), "older");
  EXPECT_EQ(LastReply({older, broken}), "");
  EXPECT_EQ(LastReply({}), "");
}

}  // namespace
}  // namespace vorn::delivery
