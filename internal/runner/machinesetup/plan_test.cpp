/*
 * Pins the wording and rules by which a SetupRequest becomes a title, a plan or a key for telling
 * equal work apart. Requests are built with just the fields a case needs, passed to Title, PlanFor
 * or DedupeKey, and the answer is compared word for word, by prefix or against another request's
 * answer. The last two tests pass bare action and agent names to lookups instead. No state is
 * shared between the tests, so they can run in any order.
 */
#include "internal/runner/machinesetup/plan.h"

#include <gtest/gtest.h>

namespace vorn::machinesetup {
namespace {

using protocol::SetupRequest;

TEST(TitleTest, NamesEveryAction) {
  protocol::PluginManifest pipeline{.name = "lint", .version = "1.2.0"};
  protocol::PluginManifest signin{.name = "cloud", .version = "0.1.0"};
  signin.extensions.vorn.sign_in = protocol::SignInSpec{.id = "aws", .label = "AWS"};
  struct Case {
    SetupRequest r;
    std::string want;
  };
  // Optional fields choose between wordings: a manifest turns "Detach" into "Use" and "Remove
  // sign-in" into "Add sign-in", and a version replaces "build". An agent without a display name,
  // such as aider, appears under its id. Key "work" gains the vorn_ prefix, while "vorn_work" is
  // not prefixed twice. Action names are case-sensitive, so "GitHub.login" is unknown.
  const std::vector<Case> cases = {
      {{.action = "agent.install", .agent = "claude"}, "Install Claude Code"},
      {{.action = "agent.install", .agent = "aider"}, "Install aider"},
      {{.action = "agent.login", .agent = "codex", .account = "work"}, "Sign in to Codex account work"},
      {{.action = "agent.logout", .agent = "claude"}, "Sign the default Claude Code account out"},
      {{.action = "agent.usage", .agent = "cursor"}, "Show Cursor's plan limits"},
      {{.action = "ssh_key.create", .key = "vorn_work", .account = "octo"},
       "Create SSH key vorn_work for GitHub (octo)"},
      {{.action = "ssh_key.create", .key = "work"}, "Create SSH key vorn_work"},
      {{.action = "project.release", .repo = "web"}, "Release web (build)"},
      {{.action = "project.release", .repo = "web", .bump = "minor", .version = "1.4.0"}, "Release web (v1.4.0)"},
      {{.action = "project.pipeline", .repo = "web", .manifest = pipeline}, "Use pipeline lint 1.2.0 for web"},
      {{.action = "project.pipeline", .repo = "web"}, "Detach web's pipeline"},
      {{.action = "project.agent_account", .agent = "claude", .repo = "web"},
       "Use the default Claude Code account for web"},
      {{.action = "project.add", .path = "/home/me//src/./app/"}, "Add app as a project"},
      {{.action = "signin.attach", .sign_in = "aws"}, "Remove sign-in aws"},
      {{.action = "signin.attach", .manifest = pipeline}, "Add sign-in lint"},
      {{.action = "signin.attach", .manifest = signin}, "Add sign-in AWS (cloud 0.1.0)"},
      {{.action = "gcloud.project", .project = "my-app-123"}, "Use Google Cloud project my-app-123"},
      {{.action = "folders.list"}, "List folders"},
      {{.action = "worktree.keep"}, "Unknown setup action"},
      {{.action = "GitHub.login"}, "Unknown setup action"},
  };
  for (const auto& c : cases) EXPECT_EQ(Title(c.r), c.want) << c.r.action;
}

TEST(PlanForTest, RefusesAnActionNoBranchPlans) {
  for (const std::string action : {"GitHub.login", "folders.list", "a\"b\n"}) {
    Planned p = PlanFor({.task_id = "t", .action = action}, Facts{});
    ASSERT_FALSE(p.status) << action;
    // Having a title is not enough to have a plan: "folders.list" is titled "List folders" by
    // Title, yet PlanFor refuses it under the unknown title.
    EXPECT_EQ(p.plan.Title, "Unknown setup action");
    EXPECT_TRUE(p.plan.Steps.empty());
  }
  EXPECT_EQ(PlanFor({.action = "GitHub.login"}, Facts{}).status.error().Message(),
            R"(unknown setup action "GitHub.login")");
  // Both expected messages are raw strings, so the quote and the newline of the action must come
  // back escaped, as a backslash followed by a character, keeping the message on one line.
  EXPECT_EQ(PlanFor({.action = "a\"b\n"}, Facts{}).status.error().Message(), R"(unknown setup action "a\"b\n")");
}

TEST(DedupeKeyTest, SameWorkSameKey) {
  const SetupRequest install{.task_id = "1", .action = "agent.install", .agent = "codex", .account = "a"};
  SetupRequest other = install;
  other.task_id = "2";
  other.account = "b";
  EXPECT_EQ(DedupeKey(install), DedupeKey(other));  // the account does not count here
  // Unused fields still leave their separators, so a value keeps its position in the key. In the
  // login key below, four empty fields stand between "claude" and "work".
  EXPECT_TRUE(DedupeKey(install).starts_with("agent.install|codex||||"));

  const SetupRequest login{.action = "agent.login", .agent = "claude", .account = "work"};
  SetupRequest login2 = login;
  login2.account = "home";
  EXPECT_NE(DedupeKey(login), DedupeKey(login2));
  EXPECT_TRUE(DedupeKey(login).starts_with("agent.login|claude|||||work|"));

  // The values a request carries are part of the work.
  const SetupRequest steps{.action = "project.review_steps", .repo = "web", .steps = {"checks"}};
  // Each entry differs from steps in one respect. {"che", "cks"} guards the borders between list
  // elements, which plain joining would lose, and fixes = {"checks"} guards against the same text
  // counting alike in another field. An empty policy must still differ from no policy.
  const std::vector<SetupRequest> different = {
      {.action = "project.review_steps", .repo = "web", .steps = {"checks", "self_review"}},
      {.action = "project.review_steps", .repo = "web", .steps = {"che", "cks"}},
      {.action = "project.review_steps", .repo = "web", .fixes = {"checks"}},
      {.action = "project.review_steps", .repo = "web", .steps = {"checks"}, .path = "/x"},
      {.action = "project.review_steps", .repo = "web", .steps = {"checks"}, .policy = protocol::PluginPolicy{}},
      {.action = "project.review_steps",
       .repo = "web",
       .steps = {"checks"},
       .manifest = protocol::PluginManifest{.name = "p"}},
  };
  for (const auto& d : different) EXPECT_NE(DedupeKey(steps), DedupeKey(d));
  SetupRequest same = steps;
  same.task_id = "other";
  EXPECT_EQ(DedupeKey(steps), DedupeKey(same));
}

// Each set is checked with names from both sides of its border, because related actions can
// differ: "ssh_key.github" refreshes the state while "ssh_key.test" does not.
TEST(ClassifiersTest, FixedSets) {
  EXPECT_TRUE(RefreshesCloud("signin.run"));
  EXPECT_TRUE(RefreshesCloud("gcloud.adc"));
  EXPECT_FALSE(RefreshesCloud("gh.update"));
  EXPECT_TRUE(RefreshesState("ssh_key.github"));
  EXPECT_FALSE(RefreshesState("ssh_key.test"));
  EXPECT_TRUE(ChangesReadiness("gh.update"));
  EXPECT_FALSE(ChangesReadiness("agent.logout"));
  EXPECT_TRUE(ChangesAgentAccounts("project.agent_account"));
  EXPECT_FALSE(ChangesAgentAccounts("agent.install"));
}

TEST(AgentCommandsForTest, KnowsTheThreeAgents) {
  auto [codex, ok] = AgentCommandsFor("codex");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(codex.NeedsNPM);
  EXPECT_EQ(codex.Login, (std::vector<std::string>{"codex", "login", "--device-auth"}));
  // $HOME has to stay unexpanded and quoted in the command text, so the whole string is compared.
  EXPECT_EQ(codex.Install, R"(npm install -g --prefix "$HOME/.local" @openai/codex)");
  EXPECT_EQ(AgentCommandsFor("cursor").first.Binary, "cursor-agent");
  EXPECT_FALSE(AgentCommandsFor("echo").second);
}

}  // namespace
}  // namespace vorn::machinesetup
