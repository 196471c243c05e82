/*
 * Pins the JSON form of the set-up records and the sets of strings they may carry. The encoding
 * tests compare whole strings, so key order, omitted keys and the choice between null and [] are
 * all held fixed. The round trip runs a filled snapshot through base::ToJSON and base::FromJSON
 * and relies on the records' memberwise equality. The remaining tests feed the string predicates
 * both listed values and near misses.
 */
#include "internal/protocol/setup.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/base/json.h"

namespace vorn::protocol {
namespace {

// The three lists are optionals written with ALWAYS, so an unset one appears as null instead of
// losing its key. A reader can thus tell "never filled" from "filled with nothing".
TEST(RunnerSetupTest, EmptyListsWithoutOmissionAreNull) {
  EXPECT_EQ(base::ToJSON(RunnerSetup{}),
            R"({"os":"","arch":"","tasks":null,"ssh_keys":null,"github":null})");

  // With only encrypted set, the ALWAYS keys still go out, holding "" or null, so a sealed
  // snapshot is not a single-key object.
  RunnerSetup sealed{.encrypted = "vorn-e2ee:v1:k:n:c"};
  EXPECT_EQ(base::ToJSON(sealed),
            R"({"encrypted":"vorn-e2ee:v1:k:n:c","os":"","arch":"","tasks":null,)"
            R"("ssh_keys":null,"github":null})");

  // Here each optional is engaged and holds an empty vector, which must encode as [] and not as
  // null.
  RunnerSetup filled_with_nothing{.os = "darwin", .arch = "amd64",
                                  .tasks = std::vector<SetupTask>{},
                                  .ssh_keys = std::vector<SSHKey>{},
                                  .github = std::vector<GitHubAccount>{}};
  EXPECT_EQ(base::ToJSON(filled_with_nothing),
            R"({"os":"darwin","arch":"amd64","tasks":[],"ssh_keys":[],"github":[]})");
}

TEST(RunnerSetupTest, RoundTrip) {
  // ssh_keys and github stay unset on purpose: their null must decode to an absent optional,
  // because an engaged empty vector would compare unequal.
  RunnerSetup s{
      .control_nonce = "n1",
      .private_agents = {Agent{.name = "codex"}},
      .os = "darwin",
      .arch = "amd64",
      .tasks = std::vector<SetupTask>{{.id = "t1", .action = std::string(kSetupAgentLogin),
                                       .agent = "claude", .title = "Sign in",
                                       .status = std::string(kSetupTaskRunning),
                                       .accepts_input = true, .secret_input = true,
                                       .output = {"line 1"},
                                       .started_at = base::Time{.unix_sec = 1740821400}}},
      .folders = FolderListing{.request = "t2", .home = "/Users/me", .path = "/Users/me",
                               .folders = std::vector<Folder>{{.name = "web", .repo = true,
                                                               .project = "web"}}},
      .project_paths = {{.repo = "web", .path = "/Users/me/web"}},
      .session_file = SessionFile{.request = "t3", .worktree = "job_1", .path = "a.txt",
                                  .size = 3, .binary = true},
  };
  auto back = base::FromJSON<RunnerSetup>(base::ToJSON(s).value());
  // Stops the test on a decoding error, since the next line dereferences the result.
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, s);
}

// started_at is ALWAYS, so an unset time is written as the year 1, while ended_at has no key until
// it is set. The value 1740821400 is 2025-03-01T09:30:00Z.
TEST(SetupTaskTest, Encoding) {
  SetupTask running{.id = "t1", .action = std::string(kSetupGitHubLogin), .title = "GitHub",
                    .status = std::string(kSetupTaskRunning)};
  EXPECT_EQ(base::ToJSON(running),
            R"({"id":"t1","action":"github.login","title":"GitHub","status":"running",)"
            R"("started_at":"0001-01-01T00:00:00Z"})");
  SetupTask ended = running;
  ended.status = kSetupTaskCanceled;
  ended.ended_at = base::Time{.unix_sec = 1740821400};
  EXPECT_EQ(base::ToJSON(ended),
            R"({"id":"t1","action":"github.login","title":"GitHub","status":"canceled",)"
            R"("started_at":"0001-01-01T00:00:00Z","ended_at":"2025-03-01T09:30:00Z"})");
}

TEST(SetupRequestTest, DecodesConsoleRequest) {
  // The unknown key "extra" must be skipped without failing the decode, and members the JSON
  // doesn't name keep their defaults.
  auto req = base::FromJSON<SetupRequest>(
      R"({"task_id":"t9","action":"project.review_steps","repo":"web",)"
      R"("steps":["checks","self_review"],"retention_hours":48,"extra":{"x":1}})");
  ASSERT_TRUE(req.has_value()) << req.error().Message();
  EXPECT_EQ(req->task_id, "t9");
  EXPECT_EQ(req->action, kSetupProjectReviewSteps);
  EXPECT_EQ(req->steps, (std::vector<std::string>{"checks", "self_review"}));
  EXPECT_EQ(req->retention_hours, 48);
  EXPECT_FALSE(req->manifest.has_value());  // absent: detach

  // Only task_id and action are ALWAYS; false flags, a zero retention_hours, empty strings and
  // lists, and absent optionals all drop out.
  EXPECT_EQ(base::ToJSON(SetupRequest{.task_id = "t1", .action = "gcloud.login"}),
            R"({"task_id":"t1","action":"gcloud.login"})");
}

TEST(SetupActionTest, ValueSet) {
  // A set drops duplicates, so equal sizes show that no action is listed twice.
  std::set<std::string_view> distinct(kSetupActions.begin(), kSetupActions.end());
  EXPECT_EQ(distinct.size(), kSetupActions.size());
  for (auto a : kSetupActions) {
    // If an entry were removed without lowering the array's declared size of 39, the last slot
    // would be an empty view; this check catches that.
    EXPECT_FALSE(a.empty());
    EXPECT_TRUE(ValidSetupAction(a)) << a;
  }
  EXPECT_EQ(kSetupActions.front(), "github.login");
  EXPECT_EQ(kSetupActions.back(), "session.file");
  // A task may carry the publication action, a request may not.
  EXPECT_FALSE(ValidSetupAction(kSetupProjectSecretGitHub));
  EXPECT_FALSE(ValidSetupAction(""));
  // Differs from a listed action only in case, which is enough to be refused.
  EXPECT_FALSE(ValidSetupAction("GitHub.login"));
}

TEST(SetupActionTest, Groups) {
  struct Case {
    std::string_view action;
    bool gcloud, agent_account;
  };
  // The last three rows belong to neither group although their prefixes resemble members:
  // "gcloud.other" shows that the gcloud test matches whole names, not the part before the dot.
  const Case cases[] = {
      {kSetupGCloudInstall, true, false},   {kSetupGCloudLogin, true, false},
      {kSetupGCloudADC, true, false},       {kSetupGCloudProject, true, false},
      {kSetupGCloudLogout, true, false},    {kSetupAgentLogout, false, true},
      {kSetupProjectAgentAccount, false, true}, {kSetupAgentLogin, false, false},
      {kSetupProjectAccount, false, false}, {"gcloud.other", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsGCloudSetupAction(c.action), c.gcloud) << c.action;
    EXPECT_EQ(IsAgentAccountSetupAction(c.action), c.agent_account) << c.action;
  }
}

// The job spelling "cancelled" must be refused, so a job status can't pass for a task status.
TEST(SetupTaskStatusTest, OneL) {
  for (auto s : {kSetupTaskRunning, kSetupTaskDone, kSetupTaskFailed, kSetupTaskCanceled}) {
    EXPECT_TRUE(ValidSetupTaskStatus(s)) << s;
  }
  EXPECT_FALSE(ValidSetupTaskStatus("cancelled"));
  EXPECT_FALSE(ValidSetupTaskStatus(""));
}

}  // namespace
}  // namespace vorn::protocol
