// Plans of one step that hand checked values to a wired operation.
#include "internal/runner/machinesetup/plan_project.h"

#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/ghauth/login.h"
#include "internal/plugins/manifest.h"
#include "internal/plugins/policy.h"
#include "internal/protocol/validate.h"
#include "internal/runner/machinesetup/queries.h"

namespace vorn::machinesetup {
namespace {

namespace p = protocol;

// Keeps the title on a refusal, so the caller can show which request was turned down. This
// overload takes sentences written here; the next passes on a validator's error unchanged.
Planned Refuse(const p::SetupRequest& r, std::string why) {
  return {.plan = {.Title = Title(r)}, .status = base::Fail(base::Error(std::move(why)))};
}

Planned Refuse(const p::SetupRequest& r, const base::Error& err) {
  return {.plan = {.Title = Title(r)}, .status = base::Fail(err)};
}

// Wraps the single step of an accepted request; callers must have checked the values before they
// get here.
Planned One(const p::SetupRequest& r, Step step) {
  return {.plan = {.Title = Title(r), .Steps = {std::move(step)}}, .status = base::Ok()};
}

// "[a b c]": the known values in order.
template <size_t N>
std::string Known(const std::array<std::string_view, N>& values) {
  // For the review steps this gives "[self_review update_base checks]", so the refusal follows the
  // list of known values without being edited.
  return fmt::format("[{}]", fmt::join(values, " "));
}

}  // namespace

Planned VornUpdatePlan(const p::SetupRequest& r, const Facts&) { return One(r, {.Kind = StepUpdateVorn}); }

Planned ReleasePlan(const p::SetupRequest& r, const Facts&) {
  if (r.repo.empty()) return Refuse(r, "choose a project to release");
  // An explicit version wins over the kind of bump: version "2.0.0" with bump "minor" puts "2.0.0"
  // in Bump. When both are empty, an empty Bump is passed on.
  return One(r, {.Kind = StepReleaseProject, .Repo = r.repo, .Bump = r.version.empty() ? r.bump : r.version});
}

Planned ProjectAccountPlan(const p::SetupRequest& r, const Facts&) {
  if (r.repo.empty() || !ghauth::ValidLogin(r.account)) {
    return Refuse(r, "choose a project and the GitHub account it should use");
  }
  return One(r, {.Kind = StepSetProjectAccount, .Account = r.account, .Repo = r.repo});
}

Planned ProjectAgentAccountPlan(const p::SetupRequest& r, const Facts&) {
  // An empty account is accepted here, unlike in ProjectAccountPlan; only a name that is given has
  // to be valid. Any agent other than claude is refused.
  if (r.repo.empty() || r.agent != "claude" || (!r.account.empty() && !p::ValidAgentAccountName(r.account))) {
    return Refuse(r, "choose a project and the Claude account it should use");
  }
  return One(r, {.Kind = StepSetProjectAgentAccount, .Account = r.account, .Agent = r.agent, .Repo = r.repo});
}

Planned ReviewStepsPlan(const p::SetupRequest& r, const Facts&) {
  // The step carries the normalized list, not the one sent: {"checks", "self_review"} becomes
  // {"self_review", "checks"}. An unknown step and a missing project share one refusal.
  const p::NormalizedList steps = p::NormalizeReviewSteps(r.steps);
  if (!steps.ok || r.repo.empty()) {
    return Refuse(r, "choose a project and steps Vorn knows: " + Known(p::kKnownReviewSteps));
  }
  return One(r, {.Kind = StepSetReviewSteps, .Repo = r.repo, .Steps = steps.list});
}

Planned AutoFixesPlan(const p::SetupRequest& r, const Facts&) {
  // Duplicates collapse, so {"fix_ci", "fix_ci"} becomes {"fix_ci"}. An empty list is valid and
  // gives a step with no fixes.
  const p::NormalizedList fixes = p::NormalizeAutoFixes(r.fixes);
  if (!fixes.ok || r.repo.empty()) {
    return Refuse(r, "choose a project and fixes Vorn knows: " + Known(p::kKnownAutoFixes));
  }
  return One(r, {.Kind = StepSetAutoFixes, .Repo = r.repo, .Fixes = fixes.list});
}

Planned RepositoriesPlan(const p::SetupRequest& r, const Facts&) {
  // Spellings of one repository are merged: {"Acme/App.git", "acme/app"} becomes {"Acme/App"}. A
  // list that is too long fails with the same sentence as a badly formed name.
  const p::NormalizedList repositories = p::NormalizeRepositories(r.repositories);
  if (!repositories.ok || r.repo.empty()) {
    return Refuse(r, "choose a project and name each repository as owner/name");
  }
  return One(r, {.Kind = StepSetRepositories, .Repo = r.repo, .Repositories = repositories.list});
}

Planned PluginPolicyPlan(const p::SetupRequest& r, const Facts&) {
  // The policy is optional in a request, so its presence is tested before it is dereferenced.
  if (!r.policy) return Refuse(r, "no plugin policy was sent");
  if (auto valid = plugins::ValidatePolicy(*r.policy); !valid) return Refuse(r, valid.error());
  return One(r, {.Kind = StepSetPluginPolicy, .Policy = r.policy});
}

Planned AgentUsagePlan(const p::SetupRequest& r, const Facts&) {
  if (!p::ValidSetupAgent(r.agent)) return Refuse(r, "unknown agent " + base::GoQuote(r.agent));
  return One(r, {.Kind = StepEnableAgentUsage, .Agent = r.agent});
}

Planned AddProjectPlan(const p::SetupRequest& r, const Facts& facts) {
  // Also catches an empty path. A relative one is refused because it has no fixed folder to start
  // from.
  if (!r.path.starts_with("/")) return Refuse(r, "choose a folder to add");
  // Tests the path as sent; the step then gets the cleaned form, so <home>/src/../src/app/ is
  // added as <home>/src/app. A folder that does not exist is refused here as well.
  if (!InsideHome(facts.Home, r.path)) {
    return Refuse(r,
                  "only a folder in your home folder can be added from here; on the machine: vorn repo add <name> "
                  "<path>");
  }
  return One(r, {.Kind = StepAddProject, .Folder = CleanPath(r.path)});
}

Planned PipelinePlan(const p::SetupRequest& r, const Facts&) {
  // Filled step by step below. A refusal returns a new Planned, so a policy step already added is
  // not carried along with it.
  Planned planned{.plan = {.Title = Title(r)}, .status = base::Ok()};
  if (r.repo.empty()) return Refuse(r, "choose a project");
  if (r.policy) {
    if (auto valid = plugins::ValidatePolicy(*r.policy); !valid) return Refuse(r, valid.error());
    planned.plan.Steps.push_back({.Kind = StepSetPluginPolicy, .Policy = r.policy});
  }
  // No manifest means the pipeline is detached: the checks are skipped and the last step goes out
  // with an empty Manifest.
  if (r.manifest) {
    if (auto valid = plugins::ValidateManifest(*r.manifest); !valid) return Refuse(r, valid.error());
    const p::ComposerExtension& ext = r.manifest->extensions.vorn;
    // Has to come before the policy check, which dereferences ext.pipeline.
    if (ext.action != p::kActionDeliveryPipeline || !ext.pipeline) {
      return Refuse(r, r.manifest->name + " is not a pipeline plugin");
    }
    // Compares the pipeline with the policy sent alongside it, normalized first, so a pair that
    // contradicts itself is refused before either is saved.
    if (r.policy) {
      if (auto allowed = plugins::CheckPolicy(plugins::NormalizePolicy(*r.policy), *ext.pipeline); !allowed) {
        return Refuse(r, allowed.error());
      }
    }
  }
  // Added after the policy step, so the policy is set before the pipeline it has to allow.
  planned.plan.Steps.push_back({.Kind = StepSetPipeline, .Repo = r.repo, .Manifest = r.manifest});
  return planned;
}

// Does not validate the request, but hands all of it to the step. The actions exclude each other,
// so at most one label is set. The folder name follows the label, as in "Remove working folder
// job_1"; with no name the title ends in a space.
Planned WorktreePlan(const p::SetupRequest& r, const Facts&) {
  std::string_view label;
  if (r.action == p::kSetupWorktreeInspect) label = "Inspect working folders";
  if (r.action == p::kSetupWorktreeKeep) label = "Update Keep on machine";
  if (r.action == p::kSetupWorktreeRemove) label = "Remove working folder";
  if (r.action == p::kSetupWorktreeRestore) label = "Re-create working folder";
  if (r.action == p::kSetupWorktreePolicy) label = "Save cleanup settings";
  return {.plan = {.Title = fmt::format("{} {}", label, r.worktree),
                   .Steps = {{.WorktreeRequest = r, .Kind = StepWorktreeAction}}},
          .status = base::Ok()};
}

}  // namespace vorn::machinesetup
