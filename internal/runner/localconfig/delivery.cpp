// How each project delivers its work: automatic fixes, review steps, agent
// accounts, the pipeline plugin under the machine's policy, and the attached
// sign-in plugins. Everything here is pure; callers validate what they store.
#include <algorithm>

#include "internal/plugins/manifest.h"
#include "internal/plugins/pipeline.h"
#include "internal/plugins/policy.h"
#include "internal/protocol/validate.h"
#include "internal/runner/localconfig/config.h"

namespace vorn::localconfig {
namespace {

// Compares whole strings byte for byte, so case matters: "FIX_CI" does not match "fix_ci".
bool Contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The sign-in id a plugin attaches, or empty text when it has no sign-in.
std::string SignInID(const protocol::PluginManifest& plugin) {
  const auto& sign_in = plugin.extensions.vorn.sign_in;
  // The copy keeps the result valid after the manifest is gone.
  return sign_in ? sign_in->id : std::string();
}

}  // namespace

// Walks the known list rather than the stored one, so the result has the known order and a stored
// name that is not a known fix has no effect. A project without an entry has every known fix on.
std::vector<std::string> Config::AutoFixesFor(std::string_view project) const {
  std::vector<std::string> off;
  if (auto it = repo_settings.find(std::string(project)); it != repo_settings.end()) {
    off = it->second.auto_fixes_off;
  }
  std::vector<std::string> fixes;
  for (std::string_view fix : protocol::kKnownAutoFixes) {
    if (!Contains(off, fix)) fixes.emplace_back(fix);
  }
  return fixes;
}

// Stores the complement of what it is given: with resolve_conflicts and fix_ci known, enabling
// only fix_ci stores resolve_conflicts as off. A fix added to the known list later is therefore on
// for existing projects. Unknown names in enabled are ignored.
Config Config::WithAutoFixes(std::string_view project, const std::vector<std::string>& enabled) const {
  std::vector<std::string> off;
  for (std::string_view fix : protocol::kKnownAutoFixes) {
    if (!Contains(enabled, fix)) off.emplace_back(fix);
  }
  // The move empties off, so EditSettings must run the edit no more than once.
  return EditSettings(project, [&](RepoSettings& s) { s.auto_fixes_off = std::move(off); });
}

std::vector<protocol::ProjectAutoFixes> Config::ProjectAutoFixes() const {
  std::vector<protocol::ProjectAutoFixes> out;
  // Goes by the allowlist, so a project without settings is listed and settings of a project that
  // is not allowlisted are not.
  for (const std::string& name : RepoNames()) out.push_back({.repo = name, .fixes = AutoFixesFor(name)});
  return out;
}

std::vector<protocol::ProjectReviewSteps> Config::ProjectReviewSteps() const {
  std::vector<protocol::ProjectReviewSteps> out;
  for (const std::string& name : RepoNames()) {
    protocol::ProjectReviewSteps record{.repo = name};
    // Steps are set only when there are some, so a project without review steps gives an absent
    // list, written as null, and not an empty one.
    if (auto it = repo_settings.find(name); it != repo_settings.end() && !it->second.review_steps.empty()) {
      record.steps = it->second.review_steps;
    }
    out.push_back(std::move(record));
  }
  return out;
}

Config Config::WithReviewSteps(std::string_view project, const std::vector<std::string>& steps) const {
  return EditSettings(project, [&](RepoSettings& s) { s.review_steps = steps; });
}

Config Config::WithAgentAccount(std::string_view project, std::string_view agent,
                                std::string_view account) const {
  return EditSettings(project, [&](RepoSettings& s) {
    if (account.empty()) {
      // Erasing the key instead of storing empty text lets the whole agent_accounts map drop out
      // of the file once its last binding goes.
      s.agent_accounts.erase(std::string(agent));
    } else {
      s.agent_accounts.insert_or_assign(std::string(agent), std::string(account));
    }
  });
}

std::optional<std::map<std::string, std::string>> Config::ProjectAgentAccounts(std::string_view agent) const {
  std::map<std::string, std::string> out;
  for (const std::string& name : RepoNames()) {
    auto it = repo_settings.find(name);
    if (it == repo_settings.end()) continue;
    auto acc = it->second.agent_accounts.find(std::string(agent));
    // WithAgentAccount never stores an empty account, but the file can hold one; it counts as no
    // binding.
    if (acc != it->second.agent_accounts.end() && !acc->second.empty()) out.emplace(name, acc->second);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Config Config::WithPipeline(std::string_view project, const std::optional<protocol::PluginManifest>& plugin) const {
  // Leaves review_steps alone, so they take effect again when the plugin is removed.
  return EditSettings(project, [&](RepoSettings& s) { s.pipeline = plugin; });
}

ProjectPipelineChoice Config::PipelineFor(std::string_view project) const {
  RepoSettings settings;
  if (auto it = repo_settings.find(std::string(project)); it != repo_settings.end()) settings = it->second;
  // A plugin may be attached without a pipeline of its own; the project then follows its review
  // steps as if it had no plugin.
  if (settings.pipeline && settings.pipeline->extensions.vorn.pipeline) {
    const protocol::PipelineSpec& spec = *settings.pipeline->extensions.vorn.pipeline;
    // The policy is checked on each call, so a changed policy applies at once to plugins attached
    // earlier. A refusal gives an empty pipeline and does not fall back to the review steps, which
    // would hide that the chosen plugin is not in use.
    if (auto st = plugins::CheckPolicy(Policy(), spec); !st) return {protocol::PipelineSpec{}, st.error().Message()};
    return {spec, ""};
  }
  return {plugins::ReviewStepsPipeline(settings.review_steps), ""};
}

std::vector<protocol::ProjectPipeline> Config::ProjectPipelines() const {
  std::vector<protocol::ProjectPipeline> out;
  for (const std::string& name : RepoNames()) {
    protocol::ProjectPipeline record{.repo = name};
    auto it = repo_settings.find(name);
    if (it != repo_settings.end() && it->second.pipeline) {
      const protocol::PluginManifest& plugin = *it->second.pipeline;
      record.name = plugin.name;
      record.version = plugin.version;
      record.digest = plugins::Digest(plugin);
      // The plugin's pipeline is listed even when the policy blocks it; blocked then holds the
      // reason. Taking that from PipelineFor keeps the listing in step with the pipeline really
      // followed.
      record.spec = plugin.extensions.vorn.pipeline;
      record.blocked = PipelineFor(name).blocked;
    }
    out.push_back(std::move(record));
  }
  return out;
}

Config Config::WithoutSignInPlugin(std::string_view id) const {
  Config out = *this;
  std::erase_if(out.sign_ins, [&](const protocol::PluginManifest& plugin) {
    // Plugins without a sign-in are kept whatever the id, even an empty one.
    return plugin.extensions.vorn.sign_in && plugin.extensions.vorn.sign_in->id == id;
  });
  return out;
}

Config Config::WithSignInPlugin(const protocol::PluginManifest& plugin) const {
  // Removing before appending keeps one plugin per sign-in id and moves a replacement to the end:
  // attaching c for "tool" to a (tool), b (other) gives b, c.
  Config out = WithoutSignInPlugin(SignInID(plugin));
  out.sign_ins.push_back(plugin);
  return out;
}

}  // namespace vorn::localconfig
