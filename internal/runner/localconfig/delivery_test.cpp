/*
 * Builds settings in memory, applies the delivery operations and checks both what is stored and
 * what a reader gets from it, such as the fixes still on or the pipeline a project follows.
 * Nothing here touches the disk; where the written form matters, single records are turned into
 * JSON. The listings follow the allowlist in name order, which is why the checks can address
 * projects by index.
 */
#include <gtest/gtest.h>

#include "internal/plugins/manifest.h"
#include "internal/plugins/pipeline.h"
#include "internal/runner/localconfig/config.h"

namespace vorn::localconfig {
namespace {

using protocol::PluginManifest;
using Strings = std::vector<std::string>;

// Neither project has a settings entry, so tests see defaults until they add one. In the listings
// "api" is at index 0 and "web" at 1.
Config WithProjects() {
  Config config = Default();
  config.repos = {{"api", "/src/api"}, {"web", "/src/web"}};
  return config;
}

// The push remote is the part that varies: "fork" is refused by the strict policy used below,
// while "origin" passes under the default one.
PluginManifest PipelinePlugin(std::string push_remote) {
  PluginManifest plugin{.name = "ship", .version = "1.0.0", .description = "d"};
  plugin.extensions.vorn.schema_version = 1;
  plugin.extensions.vorn.action = "delivery.pipeline";
  protocol::PipelineSpec spec;
  spec.conventions.push_remote = std::move(push_remote);
  spec.steps = std::vector<protocol::PipelineStep>{{.id = "lint", .phase = "before_review", .run = "make lint"}};
  plugin.extensions.vorn.pipeline = spec;
  return plugin;
}

// The name and the sign-in id are separate so that a test can attach two differently named plugins
// under one id.
PluginManifest SignInPlugin(std::string name, std::string id) {
  PluginManifest plugin{.name = std::move(name), .version = "1"};
  plugin.extensions.vorn.action = "cli.signin";
  plugin.extensions.vorn.sign_in = protocol::SignInSpec{.id = std::move(id), .label = "Tool"};
  return plugin;
}

TEST(DeliveryTest, AutoFixesFollowTheKnownListMinusTheOnesSwitchedOff) {
  struct Case {
    Strings off;
    Strings want;
  };
  // The third row lists the fixes in reverse to show that the order of the stored list does not
  // matter. In the last row neither an unknown name nor a known one in upper case switches
  // anything off.
  const Case cases[] = {
      {{}, {"resolve_conflicts", "fix_ci"}},
      {{"fix_ci"}, {"resolve_conflicts"}},
      {{"fix_ci", "resolve_conflicts"}, {}},
      {{"unknown", "FIX_CI"}, {"resolve_conflicts", "fix_ci"}},
  };
  for (const Case& c : cases) {
    Config config = WithProjects();
    config.repo_settings["web"].auto_fixes_off = c.off;
    EXPECT_EQ(config.AutoFixesFor("web"), c.want) << base::ToJSON(c.off).value();
  }
  EXPECT_EQ(WithProjects().AutoFixesFor("nowhere"), (Strings{"resolve_conflicts", "fix_ci"}));
}

TEST(DeliveryTest, WithAutoFixesStoresOnlyTheFixesSwitchedOff) {
  const Config config = WithProjects();
  // "bogus" is not a known fix, so nothing is enabled and both known ones are stored as off.
  Config none = config.WithAutoFixes("web", {"bogus"});
  EXPECT_EQ(none.repo_settings.at("web").auto_fixes_off, (Strings{"resolve_conflicts", "fix_ci"}));
  Config all = none.WithAutoFixes("web", {"fix_ci", "resolve_conflicts"});
  EXPECT_TRUE(all.repo_settings.at("web").auto_fixes_off.empty());
  // The entry for "web" remains in the map after its last setting is gone, but has no keys left to
  // write.
  EXPECT_EQ(base::ToJSON(all.repo_settings.at("web")), "{}");
  EXPECT_EQ(none.repo_settings.at("web").auto_fixes_off.size(), 2u) << "the original must not change";

  auto listed = none.ProjectAutoFixes();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(base::ToJSON(listed[0]), R"({"repo":"api","fixes":["resolve_conflicts","fix_ci"]})");
  // With everything switched off the list is present and empty, so it is written as [] and not as
  // null.
  EXPECT_EQ(base::ToJSON(listed[1]), R"({"repo":"web","fixes":[]})");
}

TEST(DeliveryTest, ReviewSteps) {
  Config config = WithProjects().WithReviewSteps("web", {"self_review", "checks"});
  auto listed = config.ProjectReviewSteps();
  ASSERT_EQ(listed.size(), 2u);
  // A project that never chose review steps shows null, which a reader can tell from an empty
  // list.
  EXPECT_EQ(base::ToJSON(listed[0]), R"({"repo":"api","steps":null})");
  EXPECT_EQ(base::ToJSON(listed[1]), R"({"repo":"web","steps":["self_review","checks"]})");

  auto chosen = config.PipelineFor("web");
  EXPECT_EQ(chosen.blocked, "");
  EXPECT_EQ(chosen.spec, plugins::ReviewStepsPipeline(Strings{"self_review", "checks"}));
  ASSERT_TRUE(chosen.spec.steps);
  // The comparison above builds its expected value with the same conversion, so this line pins one
  // concrete result of it.
  EXPECT_EQ((*chosen.spec.steps)[0].phase, "before_review");

  EXPECT_TRUE(config.WithReviewSteps("web", {}).repo_settings.at("web").review_steps.empty());
}

TEST(DeliveryTest, AgentAccounts) {
  Config config = WithProjects();
  EXPECT_EQ(config.ProjectAgentAccounts("claude"), std::nullopt);

  // "ghost" gets a settings entry but is not in the allowlist, so its binding is stored and yet
  // missing from the result.
  Config bound = config.WithAgentAccount("web", "claude", "work").WithAgentAccount("ghost", "claude", "x");
  EXPECT_EQ(bound.ProjectAgentAccounts("claude"), (std::map<std::string, std::string>{{"web", "work"}}))
      << "only allowlisted projects count";
  // No binding for the agent gives an absent map, not an empty one.
  EXPECT_EQ(bound.ProjectAgentAccounts("codex"), std::nullopt);

  Config unbound = bound.WithAgentAccount("web", "claude", "");
  EXPECT_TRUE(unbound.repo_settings.at("web").agent_accounts.empty());
  EXPECT_EQ(base::ToJSON(unbound.repo_settings.at("web")), "{}");
  EXPECT_EQ(bound.repo_settings.at("web").agent_accounts.size(), 1u) << "the original must not change";
}

TEST(DeliveryTest, PipelineBlockedByThePolicyIsEmptyAndSaysWhy) {
  // Review steps are stored next to the plugin so that a wrong fallback to them would show up as a
  // pipeline that is not empty.
  Config config = WithProjects().WithReviewSteps("web", {"checks"}).WithPipeline("web", PipelinePlugin("fork"));
  protocol::PluginPolicy strict;
  // The deny list is set but empty, so the refusal must come from what the policy allows and not
  // from a denied command.
  strict.deny_commands = Strings{};
  config = config.WithPluginPolicy(strict);  // no commands, no fork pushes

  auto chosen = config.PipelineFor("web");
  EXPECT_EQ(chosen.spec, protocol::PipelineSpec{}) << "review steps must not be used either";
  // Only the start of the message is compared, since more text follows the semicolon.
  EXPECT_EQ(chosen.blocked.rfind("it pushes to fork, and your plugin policy allows origin only; ", 0), 0u)
      << chosen.blocked;

  auto listed = config.ProjectPipelines();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(base::ToJSON(listed[0]), R"({"repo":"api"})");
  const PluginManifest plugin = PipelinePlugin("fork");
  EXPECT_EQ(listed[1].name, "ship");
  EXPECT_EQ(listed[1].version, "1.0.0");
  EXPECT_EQ(listed[1].digest, plugins::Digest(plugin));
  // Being blocked does not hide the pipeline from the listing: the spec is still shown, with the
  // reason beside it.
  EXPECT_EQ(listed[1].spec, plugin.extensions.vorn.pipeline);
  EXPECT_EQ(listed[1].blocked, chosen.blocked);
}

TEST(DeliveryTest, PipelineAllowedOrMissingFromThePlugin) {
  Config config = WithProjects().WithReviewSteps("web", {"checks"}).WithPipeline("web", PipelinePlugin("origin"));
  auto allowed = config.PipelineFor("web");
  EXPECT_EQ(allowed.blocked, "");
  EXPECT_EQ(allowed.spec, PipelinePlugin("origin").extensions.vorn.pipeline);

  PluginManifest empty = PipelinePlugin("origin");
  // Leaves a plugin that is attached but brings no pipeline, which must act like no plugin when
  // the pipeline is chosen.
  empty.extensions.vorn.pipeline.reset();
  Config fallback = config.WithPipeline("web", empty);
  EXPECT_EQ(fallback.PipelineFor("web").spec, plugins::ReviewStepsPipeline(Strings{"checks"}));
  auto listed = fallback.ProjectPipelines();
  EXPECT_FALSE(listed[1].spec);
  EXPECT_EQ(listed[1].blocked, "");
  // The plugin is still listed by name, although the project follows its review steps.
  EXPECT_EQ(listed[1].name, "ship");

  EXPECT_FALSE(fallback.WithPipeline("web", std::nullopt).repo_settings.at("web").pipeline);
}

TEST(DeliveryTest, SignInPluginsAreKeyedBySignInID) {
  PluginManifest plain{.name = "plain"};
  Config config = Default();
  // The plugin without a sign-in sits between the others to show that neither replacing nor
  // removing by id disturbs it.
  config.sign_ins = {SignInPlugin("a", "tool"), plain, SignInPlugin("b", "other")};

  Config replaced = config.WithSignInPlugin(SignInPlugin("c", "tool"));
  Strings names;
  for (const auto& p : replaced.sign_ins) names.push_back(p.name);
  // "c" takes over the id "tool" from "a" but goes to the end instead of taking its place, and the
  // two others keep their order.
  EXPECT_EQ(names, (Strings{"plain", "b", "c"}));
  EXPECT_EQ(config.sign_ins.size(), 3u) << "the original must not change";

  Config removed = replaced.WithoutSignInPlugin("other");
  names.clear();
  for (const auto& p : removed.sign_ins) names.push_back(p.name);
  // Only "b" carried the id "other", so "plain" and "c" remain in the order they had.
  EXPECT_EQ(names, (Strings{"plain", "c"}));
}

}  // namespace
}  // namespace vorn::localconfig
