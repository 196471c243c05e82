// The settings file runner.json: everything the owner decides about this
// machine, with the defaults every reader applies.
//
// A Config is a plain value. Readers load the file afresh where they need a
// setting; writers change a copy through a With operation and Save it whole.
// With operations never change the value they are called on.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/time.h"
#include "internal/protocol/machine_page.h"
#include "internal/protocol/plugin_records.h"

namespace vorn::localconfig {

// One agent program's options.
struct WorkerOptions {
  std::string binary;  // the program to run instead of the one on the path
  std::string model;   // the default model
  std::string permission_mode;
  std::string sandbox;
  bool disabled = false;  // not offered even when installed
  // Plan-usage reporting; absent means on for claude, codex and cursor only.
  std::optional<bool> usage;
  // Claude Code's Chrome integration; only an explicit false switches it off.
  std::optional<bool> chrome;
  // The agent's prompt suggestions; absent means on.
  std::optional<bool> suggestions;

  bool SuggestionsOn() const { return suggestions.value_or(true); }
  bool operator==(const WorkerOptions&) const = default;
};
VORN_RECORD(WorkerOptions, OMIT_EMPTY(binary), OMIT_EMPTY(model), OMIT_EMPTY(permission_mode),
            OMIT_EMPTY(sandbox), OMIT_EMPTY(disabled), OMIT_EMPTY(usage), OMIT_EMPTY(chrome),
            OMIT_EMPTY(suggestions));

// The effective period and time limit of a project's scheduled check.
struct WatchdogDurations {
  base::Duration every{};
  base::Duration timeout{};
};

// A project's scheduled check.
struct WatchdogSettings {
  std::string command;  // a shell command
  std::string every;    // duration text; empty means 1h
  std::string timeout;  // duration text; empty means 10m

  // The parsed durations, or the first problem of the settings.
  base::Result<WatchdogDurations> Durations() const;
  bool operator==(const WatchdogSettings&) const = default;
};
VORN_RECORD(WatchdogSettings, ALWAYS(command), OMIT_EMPTY(every), OMIT_EMPTY(timeout));

// One project's settings; every key is left out when empty.
struct RepoSettings {
  std::optional<WatchdogSettings> watchdog;
  std::vector<std::string> gates;  // check commands
  std::vector<std::string> ci;     // CI commands run on this machine
  std::vector<std::string> review_steps;
  std::vector<std::string> auto_fixes_off;  // automatic fixes switched off
  std::string base_branch;
  std::optional<bool> publish;  // absent means true
  std::map<std::string, std::string> agent_accounts;  // agent -> account
  std::optional<protocol::PluginManifest> pipeline;   // the delivery-pipeline plugin
  std::vector<std::string> repositories;              // linked owner/name repositories
  bool operator==(const RepoSettings&) const = default;
};
VORN_RECORD(RepoSettings, OMIT_EMPTY(watchdog), OMIT_EMPTY(gates), OMIT_EMPTY(ci),
            OMIT_EMPTY(review_steps), OMIT_EMPTY(auto_fixes_off), OMIT_EMPTY(base_branch),
            OMIT_EMPTY(publish), OMIT_EMPTY(agent_accounts), OMIT_EMPTY(pipeline),
            OMIT_EMPTY(repositories));

// The author of job commits.
struct GitIdentity {
  std::string name;
  std::string email;
  bool operator==(const GitIdentity&) const = default;
};
VORN_RECORD(GitIdentity, ALWAYS(name), ALWAYS(email));

// Machine-load limits for new runs, as stored (see Config::LoadLimits for
// the effective values).
struct LoadLimits {
  int cpu_percent = 0;
  int memory_percent = 0;
  int max_wait_minutes = 0;
  bool off = false;

  base::Duration MaxWait() const { return std::chrono::minutes(max_wait_minutes); }
  bool operator==(const LoadLimits&) const = default;
};
VORN_RECORD(LoadLimits, OMIT_EMPTY(cpu_percent), OMIT_EMPTY(memory_percent),
            OMIT_EMPTY(max_wait_minutes), OMIT_EMPTY(off));

// What PipelineFor gives: the pipeline a project follows, and why the
// machine's plugin policy blocked its plugin (empty when it did not).
struct ProjectPipelineChoice {
  protocol::PipelineSpec spec;
  std::string blocked;
};

// The whole of runner.json, keys in the order they are written.
struct Config {
  std::map<std::string, std::string> repos;  // the allowlist: project -> folder
  std::string default_cli;
  std::string work_dir;  // empty: the worktrees folder of the home folder
  std::map<std::string, WorkerOptions> workers;
  std::map<std::string, RepoSettings> repo_settings;
  std::optional<GitIdentity> git_identity;
  std::string project_approvals;  // "local", or anything else for the console
  std::string github_account;
  std::optional<bool> auto_update;  // absent means true
  std::optional<localconfig::LoadLimits> load;
  std::optional<protocol::PluginPolicy> plugin_policy;  // absent: the default policy
  std::vector<protocol::PluginManifest> sign_ins;       // in the order attached

  // -- Settings ------------------------------------------------------------

  // The allowlisted project names in ascending byte order (a project stored
  // with an empty folder included).
  std::vector<std::string> RepoNames() const;
  // The folder of an allowlisted project; ErrNotAllowlisted() in the chain
  // when the project is missing or its folder is empty.
  base::Result<std::string> ResolveRepo(std::string_view name) const;
  // A copy allowing name at path, made absolute against the working folder
  // and cleaned.
  base::Result<Config> WithRepo(std::string_view name, std::string_view path) const;
  // The project's settings (all empty without an entry), publish filled in.
  RepoSettings SettingsFor(std::string_view project) const;
  // The effective load limits: 90, 90 and 30 in place of values out of
  // range; all zero when switched off.
  localconfig::LoadLimits LoadLimits() const;
  bool AutoUpdates() const { return auto_update.value_or(true); }
  bool UsageEnabled(std::string_view agent) const;
  Config WithUsage(std::string_view agent, bool on) const;
  // "local" or "console".
  std::string ProjectApproval() const;
  // A copy with command appended to the project's gates or ci list.
  Config WithGate(std::string_view project, std::string_view command) const;
  Config WithCI(std::string_view project, std::string_view command) const;
  // A copy with the project's linked repositories replaced (empty removes them).
  Config WithRepositories(std::string_view project, const std::vector<std::string>& repositories) const;
  // The plugin policy in force (the stored one normalised, or the default).
  protocol::PluginPolicy Policy() const;
  // The digest of the stored policy; empty when none is stored.
  std::string PolicyDigest() const;
  Config WithPluginPolicy(const protocol::PluginPolicy& policy) const;

  // -- Project delivery settings (delivery.cpp) ----------------------------

  // The known automatic fixes the project has not switched off, in order.
  std::vector<std::string> AutoFixesFor(std::string_view project) const;
  // A copy in which exactly the known fixes named in enabled are on.
  Config WithAutoFixes(std::string_view project, const std::vector<std::string>& enabled) const;
  std::vector<protocol::ProjectAutoFixes> ProjectAutoFixes() const;
  std::vector<protocol::ProjectReviewSteps> ProjectReviewSteps() const;
  Config WithReviewSteps(std::string_view project, const std::vector<std::string>& steps) const;
  // A copy binding (or, with an empty account, unbinding) the agent's account
  // for the project.
  Config WithAgentAccount(std::string_view project, std::string_view agent, std::string_view account) const;
  // Project -> account for the allowlisted projects that bind one for agent;
  // absent when none does.
  std::optional<std::map<std::string, std::string>> ProjectAgentAccounts(std::string_view agent) const;
  Config WithPipeline(std::string_view project, const std::optional<protocol::PluginManifest>& plugin) const;
  // The project's plugin pipeline when the policy allows it, an empty
  // pipeline and the policy's message when it does not, else the pipeline
  // of the project's review steps.
  ProjectPipelineChoice PipelineFor(std::string_view project) const;
  std::vector<protocol::ProjectPipeline> ProjectPipelines() const;
  // A copy with the plugin attached at the end, replacing any plugin with the
  // same sign-in id.
  Config WithSignInPlugin(const protocol::PluginManifest& plugin) const;
  // A copy without the plugins whose sign-in has this id.
  Config WithoutSignInPlugin(std::string_view id) const;

  bool operator==(const Config&) const = default;

 private:
  // A copy whose repo_settings holds a fresh entry for project.
  Config EditSettings(std::string_view project, const std::function<void(RepoSettings&)>& edit) const;
};
VORN_RECORD(Config, ALWAYS(repos), ALWAYS(default_cli), OMIT_EMPTY(work_dir), OMIT_EMPTY(workers),
            OMIT_EMPTY(repo_settings), OMIT_EMPTY(git_identity), OMIT_EMPTY(project_approvals),
            OMIT_EMPTY(github_account), OMIT_EMPTY(auto_update), OMIT_EMPTY(load),
            OMIT_EMPTY(plugin_policy), OMIT_EMPTY(sign_ins));

// "repo is not in this runner's allowlist"
const base::Error& ErrNotAllowlisted();

// The settings of a machine that never saved any: an empty allowlist and
// the echo agent.
Config Default();

// Reads path. A missing file gives Default(); keys the file leaves out or
// sets to null keep their defaults; JSON failures read "parse <path>: ...".
base::Result<Config> Load(const std::string& path);

// Writes the settings as two-space indented JSON with one final newline,
// rewriting path in place (mode 0600 when created; parents made 0700). Keys
// this program does not know are not kept.
base::Status Save(const std::string& path, const Config& config);

// How long Update waits for another writer to finish.
inline constexpr base::Duration kUpdateLockWait = std::chrono::seconds(30);

// Load, change and Save as one: an advisory lock on "<path>.lock" is held
// from before the read until after the write, so writers that all go through
// Update (in this process or another) never lose each other's change. Load,
// change and save errors come back unchanged; after a load or change error
// the file is untouched. Returns the saved settings.
base::Result<Config> Update(const std::string& path,
                            const std::function<base::Result<Config>(const Config&)>& change);

}  // namespace vorn::localconfig
