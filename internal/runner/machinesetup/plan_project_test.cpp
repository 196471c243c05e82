/*
 * Checks the plans that change settings or projects, calling PlanFor with small made-up facts and
 * reading the step that comes back. A table covers refusals and the kind of step for accepted
 * requests. The tests after it follow the values themselves: how lists are normalized, how a
 * folder path is cleaned, how a pipeline and a policy are combined, and how a worktree request is
 * carried whole. No step is run; only the folder test touches the disk, in a temporary home.
 */
#include "internal/runner/machinesetup/plan.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "internal/testutil/testutil.h"

namespace vorn::machinesetup {
namespace {

namespace p = protocol;
using p::SetupRequest;

// Gives "" for an accepted plan, so one comparison covers both outcomes, and error() is read only
// on a failed status.
std::string ErrorOf(const Planned& planned) { return planned.status ? "" : planned.status.error().Message(); }

// Rows with an empty error must be accepted with exactly one step of the given kind; the others
// must be refused with exactly that sentence.
TEST(ProjectPlansTest, RefusalsAndCarriedValues) {
  const std::string claude_msg = "choose a project and the Claude account it should use";
  struct Case {
    SetupRequest r;
    std::string error;
    // The default only fills refused rows, where it is not read; every accepted row names its own
    // kind.
    StepKind kind = StepCommand;
  } cases[] = {
      {{.action = "vorn.update"}, "", StepUpdateVorn},
      {{.action = "project.release"}, "choose a project to release"},
      {{.action = "project.account", .account = "octo"}, "choose a project and the GitHub account it should use"},
      {{.action = "project.account", .account = "-bad-", .repo = "web"},
       "choose a project and the GitHub account it should use"},
      {{.action = "project.account", .account = "octo", .repo = "web"}, "", StepSetProjectAccount},
      {{.action = "project.agent_account", .agent = "codex", .account = "work", .repo = "web"}, claude_msg},
      {{.action = "project.agent_account", .agent = "claude", .account = "default", .repo = "web"}, claude_msg},
      {{.action = "project.agent_account", .agent = "claude", .repo = "web"}, "", StepSetProjectAgentAccount},
      {{.action = "project.review_steps", .repo = "web", .steps = {"lint"}},
       "choose a project and steps Vorn knows: [self_review update_base checks]"},
      {{.action = "project.review_steps", .steps = {"checks"}},
       "choose a project and steps Vorn knows: [self_review update_base checks]"},
      {{.action = "project.auto_fixes", .repo = "web", .fixes = {"rebase"}},
       "choose a project and fixes Vorn knows: [resolve_conflicts fix_ci]"},
      {{.action = "project.auto_fixes", .repo = "web"}, "", StepSetAutoFixes},
      {{.action = "project.repositories", .repo = "web", .repositories = {"not a repo"}},
       "choose a project and name each repository as owner/name"},
      {{.action = "plugins.policy"}, "no plugin policy was sent"},
      {{.action = "agent.usage", .agent = "aider"}, "unknown agent \"aider\""},
      {{.action = "agent.usage", .agent = "cursor"}, "", StepEnableAgentUsage},
      {{.action = "project.add", .path = "relative/dir"}, "choose a folder to add"},
      {{.action = "project.add", .path = "/etc"},
       "only a folder in your home folder can be added from here; on the machine: vorn repo add <name> <path>"},
      {{.action = "project.pipeline"}, "choose a project"},
  };
  for (const Case& c : cases) {
    // The home does not exist, which no row needs: "relative/dir" fails before the home is
    // considered, and "/etc" lies outside it.
    const Planned planned = PlanFor(c.r, Facts{.Home = "/nonexistent-home"});
    EXPECT_EQ(ErrorOf(planned), c.error) << c.r.action;
    EXPECT_EQ(planned.plan.Title, Title(c.r)) << c.r.action;
    if (c.error.empty()) {
      // Fatal, because the next line indexes the first step.
      ASSERT_EQ(planned.plan.Steps.size(), 1u) << c.r.action;
      EXPECT_EQ(planned.plan.Steps[0].Kind, c.kind) << c.r.action;
    }
  }
}

// Compares what the step carries with what was sent, since the operation behind it gets only the
// step.
TEST(ProjectPlansTest, NormalisedValuesTravelInTheStep) {
  // Uses EXPECT because gtest's fatal assertions cannot be used in a function that returns a
  // value. A plan without steps therefore yields an empty Step, and the comparison fails instead
  // of reading past the end.
  auto step = [](const SetupRequest& r) {
    Planned planned = PlanFor(r, Facts{});
    EXPECT_TRUE(planned.status) << ErrorOf(planned);
    return planned.plan.Steps.empty() ? Step{} : planned.plan.Steps[0];
  };
  // The result follows the order of the known steps, not that of the request.
  EXPECT_EQ(step({.action = "project.review_steps", .repo = "web", .steps = {"checks", "self_review"}}).Steps,
            (std::vector<std::string>{"self_review", "checks"}));
  EXPECT_EQ(step({.action = "project.auto_fixes", .repo = "web", .fixes = {"fix_ci", "fix_ci"}}).Fixes,
            (std::vector<std::string>{"fix_ci"}));
  // The ".git" ending goes, case is ignored when comparing, and the first spelling is the one
  // kept.
  EXPECT_EQ(step({.action = "project.repositories", .repo = "web", .repositories = {"Acme/App.git", "acme/app"}})
                .Repositories,
            (std::vector<std::string>{"Acme/App"}));
  // Sends both values to show that the version replaces the bump.
  const Step release = step({.action = "project.release", .repo = "web", .bump = "minor", .version = "2.0.0"});
  EXPECT_EQ(release.Bump, "2.0.0");
  EXPECT_EQ(release.Repo, "web");
  EXPECT_EQ(step({.action = "project.release", .repo = "web"}).Bump, "");

  std::vector<std::string> many;
  // Makes acme/r0 to acme/r30, 31 different and well-formed names, so only their number can be the
  // reason for the refusal.
  for (int i = 0; i < 31; ++i) many.push_back(fmt::format("acme/r{}", i));
  EXPECT_EQ(ErrorOf(PlanFor({.action = "project.repositories", .repo = "web", .repositories = many}, Facts{})),
            "choose a project and name each repository as owner/name");

  // One pattern more than the 200 allowed. The validator's own message must arrive unchanged.
  p::PluginPolicy big{.deny_commands = std::vector<std::string>(201, "rm")};
  EXPECT_EQ(ErrorOf(PlanFor({.action = "plugins.policy", .policy = big}, Facts{})),
            "the stoplist holds at most 200 patterns");
}

// Uses a real folder, because a path that does not exist is refused, as the last expectation
// shows.
TEST(ProjectPlansTest, AddProjectTakesACleanedFolderInsideHome) {
  testutil::TempDir home;
  std::filesystem::create_directories(home.path() / "src/app");
  const Facts facts{.Home = home.str()};
  // The detour through ".." and the trailing slash must both be gone from the step's Folder, while
  // the path still counts as inside the home.
  const Planned planned = PlanFor({.action = "project.add", .path = home.str() + "/src/../src/app/"}, facts);
  ASSERT_TRUE(planned.status) << ErrorOf(planned);
  EXPECT_EQ(planned.plan.Steps[0].Kind, StepAddProject);
  EXPECT_EQ(planned.plan.Steps[0].Folder, home.str() + "/src/app");
  EXPECT_FALSE(PlanFor({.action = "project.add", .path = home.str() + "/missing"}, facts).status);
}

// A manifest that passes validation, with one step that runs a command. That command is what the
// strict and open policies below disagree about.
p::PluginManifest Pipeline() {
  p::PluginManifest m{.name = "ship", .version = "1.0.0", .description = "d"};
  m.extensions.vorn.schema_version = 1;
  m.extensions.vorn.action = p::kActionDeliveryPipeline;
  p::PipelineSpec spec;
  spec.steps = std::vector<p::PipelineStep>{{.id = "lint", .phase = "before_review", .run = "make lint"}};
  m.extensions.vorn.pipeline = spec;
  return m;
}

TEST(ProjectPlansTest, PipelinePlans) {
  // Neither manifest nor policy: the request detaches the pipeline, so a single step without a
  // manifest is expected.
  Planned planned = PlanFor({.action = "project.pipeline", .repo = "web"}, Facts{});
  ASSERT_TRUE(planned.status);
  ASSERT_EQ(planned.plan.Steps.size(), 1u);
  EXPECT_EQ(planned.plan.Steps[0].Kind, StepSetPipeline);
  EXPECT_FALSE(planned.plan.Steps[0].Manifest.has_value());

  // Swaps the pipeline for instructions to get a valid plugin of another kind. It has to stay
  // valid, or the manifest check would refuse it first with a different message.
  p::PluginManifest prompt = Pipeline();
  prompt.extensions.vorn.action = p::kActionAgentPrompt;
  prompt.extensions.vorn.pipeline.reset();
  prompt.extensions.vorn.instructions = "Do it.";
  EXPECT_EQ(ErrorOf(PlanFor({.action = "project.pipeline", .repo = "web", .manifest = prompt}, Facts{})),
            "ship is not a pipeline plugin");

  // A policy that forbids the pipeline's commands refuses it before saving.
  const p::PluginPolicy strict{.deny_commands = std::vector<std::string>{}};
  planned = PlanFor({.action = "project.pipeline", .repo = "web", .manifest = Pipeline(), .policy = strict}, Facts{});
  EXPECT_FALSE(planned.status);

  // Differs from strict only in allow_commands, so that flag alone decides between refusal and
  // plan.
  const p::PluginPolicy open{.deny_commands = std::vector<std::string>{}, .allow_commands = true};
  planned = PlanFor({.action = "project.pipeline", .repo = "web", .manifest = Pipeline(), .policy = open}, Facts{});
  ASSERT_TRUE(planned.status) << ErrorOf(planned);
  ASSERT_EQ(planned.plan.Steps.size(), 2u);
  // The policy has to come first, so that it is in place when the pipeline is set.
  EXPECT_EQ(planned.plan.Steps[0].Kind, StepSetPluginPolicy);
  EXPECT_EQ(planned.plan.Steps[1].Kind, StepSetPipeline);
  EXPECT_EQ(planned.plan.Steps[1].Manifest, Pipeline());
}

// Passes empty facts, since these plans do not look at the machine.
TEST(ProjectPlansTest, WorktreeActionsCarryTheWholeRequest) {
  const SetupRequest r{.worktree = "job_1", .action = "worktree.remove"};
  const Planned planned = PlanFor(r, Facts{});
  ASSERT_TRUE(planned.status);
  EXPECT_EQ(planned.plan.Title, "Remove working folder job_1");
  EXPECT_EQ(planned.plan.Steps[0].Kind, StepWorktreeAction);
  // Compares the whole request, so a field lost on the way into the step would show up here.
  EXPECT_EQ(planned.plan.Steps[0].WorktreeRequest, r);
  // With no folder named, the title keeps the space that follows the label.
  EXPECT_EQ(PlanFor({.action = "worktree.inspect"}, Facts{}).plan.Title, "Inspect working folders ");
}

}  // namespace
}  // namespace vorn::machinesetup
