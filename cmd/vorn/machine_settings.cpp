/*
 * Reads and changes runner.json for the machine's set-up. No settings are cached between calls,
 * which is why the setters can be const: a getter loads the file through Read, and a setter hands
 * localconfig::Update a function that turns the current Config into the next one. Setters for one
 * project go through EditProject, which first checks that the project is listed, and machine-wide
 * setters go through Edit. SignInPlugins builds on AttachedSignIns, so the plugin policy has been
 * applied before the attached plugins are merged with the others.
 */
#include "cmd/vorn/machine_settings.h"

#include <fmt/format.h>

#include "internal/plugins/policy.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/paths/paths.h"
#include "internal/signins/signins.h"
#include "internal/workers/claude/accounts.h"

namespace vorn::cmd {
namespace {

namespace p = protocol;
using localconfig::Config;

// The load error is dropped, so a caller cannot tell a broken file from an empty one. That suits
// display only: a change based on this result and then saved would replace the owner's settings
// with nearly empty ones, so writers start from the Config that Update gives them.
Config Read(const std::string& path) { return localconfig::Load(path).value_or(Config{}); }

// Update, with the project required to be one of runner.json's.
base::Status EditProject(const std::string& path, const std::string& project,
                         const std::function<base::Result<Config>(const Config&)>& change) {
  auto saved = localconfig::Update(path, [&](const Config& current) -> base::Result<Config> {
    // Checked inside the callback, on the same Config that change receives, so the project cannot
    // disappear between the check and the edit. An error returned here makes Update fail, and
    // change is not called.
    if (!current.repos.contains(project)) return base::Failf("{} is not a project on this machine", project);
    return change(current);
  });
  if (!saved) return base::Fail(saved.error());
  return base::Ok();
}

// For changes that cannot be refused: change returns a plain Config, so a failure can come only
// from Update itself.
base::Status Edit(const std::string& path, const std::function<Config(const Config&)>& change) {
  auto saved =
      localconfig::Update(path, [&](const Config& current) -> base::Result<Config> { return change(current); });
  if (!saved) return base::Fail(saved.error());
  return base::Ok();
}

}  // namespace

std::vector<p::ProjectPath> MachineSettings::ProjectPaths() const {
  // One copy supplies both the names and the paths. Loading again for each name could meet a file
  // edited in between, and at() would throw for a project that is gone.
  const Config config = Read(path_);
  std::vector<p::ProjectPath> out;
  for (const std::string& name : config.RepoNames()) out.push_back({.repo = name, .path = config.repos.at(name)});
  return out;
}

std::vector<p::ProjectReviewSteps> MachineSettings::ProjectReviewSteps() const {
  return Read(path_).ProjectReviewSteps();
}

std::vector<p::ProjectAutoFixes> MachineSettings::ProjectAutoFixes() const { return Read(path_).ProjectAutoFixes(); }

std::vector<p::ProjectPipeline> MachineSettings::ProjectPipelines() const { return Read(path_).ProjectPipelines(); }

std::string MachineSettings::PluginPolicyDigest() const { return Read(path_).PolicyDigest(); }

std::vector<p::PluginManifest> MachineSettings::AttachedSignIns() const {
  // The sign-ins and the policy come from one load, so plugins are not judged by a policy saved
  // after them. With no stored policy, PolicyOrDefault supplies the one to apply.
  const Config config = Read(path_);
  return plugins::AllowedSignIns(config.sign_ins, plugins::PolicyOrDefault(config.plugin_policy));
}

std::vector<p::SignInSpec> MachineSettings::SignInPlugins(const std::string& sign_ins_dir,
                                                          const base::Logger& log) const {
  signins::Gathered found = signins::Load(sign_ins_dir);
  const std::vector<p::PluginManifest> attached = AttachedSignIns();
  signins::Gathered all = signins::With(found.sign_ins, attached);
  // Problems come from two steps: loading the folder, and merging the attached plugins into what
  // it gave, where an id already taken is one cause. Both lists are logged, the folder's first,
  // and neither stops the usable sign-ins from being returned.
  for (const auto* problems : {&found.problems, &all.problems}) {
    for (const base::Error& problem : *problems) log.Warn("sign-in plugin skipped", {{"problem", problem.Message()}});
  }
  // A member of a local is not moved from by a plain return, so without std::move the whole list
  // would be copied.
  return std::move(all.sign_ins);
}

base::Status MachineSettings::SetProjectReviewSteps(const std::string& project,
                                                    const std::vector<std::string>& steps) const {
  return EditProject(path_, project, [&](const Config& c) { return c.WithReviewSteps(project, steps); });
}

base::Status MachineSettings::SetProjectAutoFixes(const std::string& project,
                                                  const std::vector<std::string>& fixes) const {
  return EditProject(path_, project, [&](const Config& c) { return c.WithAutoFixes(project, fixes); });
}

base::Status MachineSettings::SetProjectRepositories(const std::string& project,
                                                     const std::vector<std::string>& repositories) const {
  return EditProject(path_, project, [&](const Config& c) { return c.WithRepositories(project, repositories); });
}

base::Status MachineSettings::SetProjectAgentAccount(const std::string& project, const std::string& agent,
                                                     const std::string& account) const {
  // The return type is spelled out because the lambda returns both errors and a Config.
  // EditProject checks the project before it calls this, so a call with an unknown project and an
  // unknown account reports the project.
  return EditProject(path_, project, [&](const Config& c) -> base::Result<Config> {
    // An empty account clears the setting and skips the lookup, so it works even when the
    // account's folder or the home folder can no longer be found.
    if (!account.empty()) {
      std::string home = user_home_;
      if (home.empty()) {
        // Reached only when the constructor got no user_home. A failure here leaves the lambda as
        // its error, so nothing is saved.
        VORN_ASSIGN_OR_RETURN(home, paths::UserHome());
      }
      bool known = false;
      for (const std::string& name : claude::AccountNames(home)) known = known || name == account;
      if (!known) return base::Failf("this machine has no Claude account called {}; sign it in first", account);
    }
    return c.WithAgentAccount(project, agent, account);
  });
}

base::Status MachineSettings::SetProjectPipeline(const std::string& project,
                                                 const std::optional<p::PluginManifest>& manifest) const {
  return EditProject(path_, project, [&](const Config& c) { return c.WithPipeline(project, manifest); });
}

base::Status MachineSettings::EnableAgentUsage(const std::string& agent) const {
  return Edit(path_, [&](const Config& c) { return c.WithUsage(agent, true); });
}

base::Status MachineSettings::SetPluginPolicy(const p::PluginPolicy& policy) const {
  // WithPluginPolicy stores the policy's normal form.
  return Edit(path_, [&](const Config& c) { return c.WithPluginPolicy(policy); });
}

base::Status MachineSettings::SetSignInPlugin(const std::optional<p::PluginManifest>& manifest,
                                              const std::string& sign_in) const {
  return Edit(path_, [&](const Config& c) {
    // A manifest takes precedence, and sign_in is then ignored. Only without one does sign_in name
    // what to detach.
    return manifest ? c.WithSignInPlugin(*manifest) : c.WithoutSignInPlugin(sign_in);
  });
}

}  // namespace vorn::cmd
