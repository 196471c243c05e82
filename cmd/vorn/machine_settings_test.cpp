/*
 * Exercises MachineSettings against a real runner.json in a temporary folder, which also serves as
 * the user's home for account lookups. Each test starts from one project, app, with one review
 * step. Results are mostly checked by loading the file again, or by comparing its raw text, so the
 * assertions cover what was saved and not only what a setter returned. The last test joins a
 * sign-in folder, the plugin policy and an attached plugin to bring about an id clash.
 */
#include "cmd/vorn/machine_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/runner/localconfig/config.h"
#include "internal/testutil/testutil.h"

namespace vorn::cmd {
namespace {

namespace p = protocol;

class MachineSettingsTest : public ::testing::Test {
 protected:
  // Path() uses tmp_, so tmp_ must stay declared above settings_: members are built in declaration
  // order, and the other way round this would read a folder object that does not exist yet.
  MachineSettingsTest() : settings_(Path(), tmp_.str()) {
    localconfig::Config config = localconfig::Default();
    config.repos = {{"app", "/src/app"}};
    config = config.WithReviewSteps("app", {"checks"});
    // EXPECT and not ASSERT, since ASSERT's early return does not compile in a constructor.
    EXPECT_TRUE(localconfig::Save(Path(), config));
  }
  std::string Path() const { return tmp_.str() + "/home/runner.json"; }
  // An unreadable file comes back as an empty Config, so a check that something is absent would
  // also pass on a broken file. Pair it with one that needs content.
  localconfig::Config Saved() const { return localconfig::Load(Path()).value_or(localconfig::Config{}); }
  std::string Bytes() const { return testutil::ReadFile(Path()); }

  testutil::TempDir tmp_;
  MachineSettings settings_;
};

TEST_F(MachineSettingsTest, ProjectWritersRefuseAnUnknownProjectAndLeaveTheFile) {
  const std::string before = Bytes();
  // All five setters run while this array is filled, so the single comparison of the file's bytes
  // at the end covers every one of them.
  const base::Status refusals[] = {
      settings_.SetProjectReviewSteps("nope", {"checks"}),    settings_.SetProjectAutoFixes("nope", {}),
      settings_.SetProjectRepositories("nope", {"acme/app"}), settings_.SetProjectAgentAccount("nope", "claude", ""),
      settings_.SetProjectPipeline("nope", std::nullopt),
  };
  for (const base::Status& st : refusals) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "nope is not a project on this machine");
  }
  EXPECT_EQ(Bytes(), before);
}

TEST_F(MachineSettingsTest, WritersChangeOnlyTheirKey) {
  ASSERT_TRUE(settings_.SetProjectReviewSteps("app", {}));
  // The [] operator adds an empty entry when app has none, so this holds whether the entry is
  // empty or gone. The search of the raw text below shows that the key itself was removed and not
  // stored as an empty list.
  EXPECT_TRUE(Saved().repo_settings["app"].review_steps.empty());
  EXPECT_EQ(Bytes().find("review_steps"), std::string::npos);

  ASSERT_TRUE(settings_.EnableAgentUsage("codex"));
  EXPECT_TRUE(Saved().UsageEnabled("codex"));

  ASSERT_TRUE(settings_.SetProjectRepositories("app", {"acme/app", "acme/lib"}));
  EXPECT_EQ(Saved().repo_settings["app"].repositories, (std::vector<std::string>{"acme/app", "acme/lib"}));
  // The project's path must have survived the three writes above.
  EXPECT_EQ(settings_.ProjectPaths(), (std::vector<p::ProjectPath>{{.repo = "app", .path = "/src/app"}}));
}

TEST_F(MachineSettingsTest, AgentAccountsMustBeSignedInUnlessCleared) {
  // The temporary home holds no account folder yet, so the name work is unknown and the change is
  // refused.
  base::Status st = settings_.SetProjectAgentAccount("app", "claude", "work");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "this machine has no Claude account called work; sign it in first");

  // This file is what makes the account exist: the part of the folder name after .claude- becomes
  // the account name, here work.
  tmp_.Write(".claude-work/.claude.json", "{}");
  ASSERT_TRUE(settings_.SetProjectAgentAccount("app", "claude", "work"));
  EXPECT_EQ(Saved().ProjectAgentAccounts("claude"), (std::map<std::string, std::string>{{"app", "work"}}));
  ASSERT_TRUE(settings_.SetProjectAgentAccount("app", "claude", ""));
  // Clearing the only account gives nullopt and not an empty map.
  EXPECT_EQ(Saved().ProjectAgentAccounts("claude"), std::nullopt);
}

TEST_F(MachineSettingsTest, PolicyDigestOnlyForAStoredPolicy) {
  EXPECT_EQ(settings_.PluginPolicyDigest(), "");
  // Both entries have the normal form "curl x": outer spaces go, the double space becomes one, and
  // letters become lower case. The second is then a duplicate, so one entry is stored.
  ASSERT_TRUE(settings_.SetPluginPolicy({.deny_commands = std::vector<std::string>{" Curl  x", "curl x"}}));
  EXPECT_EQ(Saved().plugin_policy->deny_commands, (std::vector<std::string>{"curl x"}));
  const std::string digest = settings_.PluginPolicyDigest();
  // The prefix sha256: has 7 characters and a SHA-256 digest in hex has 64, which makes 71.
  EXPECT_EQ(digest.size(), 71u);
  EXPECT_TRUE(digest.starts_with("sha256:"));
  // Unreadable settings read as empty.
  testutil::TempDir other;
  other.Write("runner.json", "{not json");
  EXPECT_EQ(MachineSettings(other.str() + "/runner.json").PluginPolicyDigest(), "");
  EXPECT_TRUE(MachineSettings(other.str() + "/runner.json").ProjectPaths().empty());
}

TEST_F(MachineSettingsTest, AnAttachedSignInWhoseIdIsTakenIsSkippedWithAWarning) {
  tmp_.Write(
      "home/sign-ins/aws.json",
      R"({"id":"aws","label":"AWS","login":["aws","sso","login"],"check":["aws","sts","get-caller-identity"],"hint":"when aws says the token expired"})");
  p::PluginManifest plugin{.name = "aws-plugin", .version = "1.0.0", .description = "d"};
  plugin.extensions.vorn.schema_version = 1;
  plugin.extensions.vorn.action = p::kActionSignIn;
  plugin.extensions.vorn.sign_in = p::SignInSpec{.id = "aws",
                                                 .label = "AWS too",
                                                 .login = p::Argv{"aws", "login"},
                                                 .check = {"aws", "sts", "get-caller-identity"},
                                                 .hint = "when aws says the token expired"};
  // The policy must allow sign-ins here, so that the plugin gets past AttachedSignIns and the id
  // clash in SignInPlugins is what drops it.
  ASSERT_TRUE(settings_.SetPluginPolicy({.deny_commands = std::vector<std::string>{}, .allow_sign_ins = true}));
  ASSERT_TRUE(settings_.SetSignInPlugin(plugin, ""));
  ASSERT_EQ(settings_.AttachedSignIns().size(), 1u);

  std::vector<std::string> records;
  base::Logger log(base::LogFormat::kText, base::LogLevel::kInfo,
                   [&records](std::string_view r) { records.emplace_back(r); });
  const auto sign_ins = settings_.SignInPlugins(tmp_.str() + "/home/sign-ins", log);
  int aws = 0;
  // Counts only the id aws, because the list may also hold built-in sign-ins.
  for (const auto& s : sign_ins) aws += s.id == "aws" ? 1 : 0;
  EXPECT_EQ(aws, 1);
  // Exactly one record means that the clash was reported once and that the folder's own aws.json
  // loaded without a problem.
  ASSERT_EQ(records.size(), 1u) << testing::PrintToString(records);
  EXPECT_NE(records[0].find("sign-in plugin skipped"), std::string::npos) << records[0];

  ASSERT_TRUE(settings_.SetSignInPlugin(std::nullopt, "aws"));
  EXPECT_TRUE(Saved().sign_ins.empty());
}

}  // namespace
}  // namespace vorn::cmd
