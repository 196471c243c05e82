// Records of plugins, delivery pipelines, the plugin policy and sign-ins, as
// exchanged with the console and stored in runner.json. The checks that act
// on them live in package plugins, except the sign-in's own validation, which
// belongs to the record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/time.h"

namespace vorn::protocol {

// ---------------------------------------------------------------------------
// Value sets. Each list is in the order messages name its values.

// Actions of a composer extension.
inline constexpr std::string_view kActionBacklogCapture = "backlog.capture";
inline constexpr std::string_view kActionAgentPrompt = "agent.prompt";
inline constexpr std::string_view kActionPullRequests = "context.pull-requests";
inline constexpr std::string_view kActionDeliveryPipeline = "delivery.pipeline";
inline constexpr std::string_view kActionSignIn = "cli.signin";
std::span<const std::string_view> PluginActions();
bool ValidPluginAction(std::string_view action);

// Pipeline phases, in the order a job passes through them.
inline constexpr std::string_view kPhasePreflight = "preflight";
inline constexpr std::string_view kPhaseAfterTurn = "after_turn";
inline constexpr std::string_view kPhaseBeforeReview = "before_review";
inline constexpr std::string_view kPhaseAfterOpen = "after_open";
inline constexpr std::string_view kPhaseOnCIFailure = "on_ci_failure";
inline constexpr std::string_view kPhaseAfterMerge = "after_merge";
std::span<const std::string_view> PipelinePhases();
bool ValidPipelinePhase(std::string_view phase);

// PipelineFail: what a failing step does.
inline constexpr std::string_view kFailBlock = "block";
inline constexpr std::string_view kFailWarn = "warn";
std::span<const std::string_view> PipelineFails();
bool ValidPipelineFail(std::string_view fail);

// PublishTiming: when work is pushed and the pull request opened.
inline constexpr std::string_view kPublishTurn = "turn";
inline constexpr std::string_view kPublishRequest = "request";
inline constexpr std::string_view kPublishDone = "done";
std::span<const std::string_view> PublishTimings();
bool ValidPublishTiming(std::string_view timing);

// MergeStyle: how pull requests are merged.
inline constexpr std::string_view kMergeSquash = "squash";
inline constexpr std::string_view kMergeMerge = "merge";
inline constexpr std::string_view kMergeRebase = "rebase";
std::span<const std::string_view> MergeStyles();
bool ValidMergeStyle(std::string_view style);

// BaseAheadPolicy: what happens to unpushed commits of the base branch.
inline constexpr std::string_view kBaseAheadAsk = "ask";
inline constexpr std::string_view kBaseAheadInclude = "include";
std::span<const std::string_view> BaseAheadPolicies();
bool ValidBaseAheadPolicy(std::string_view policy);

// DockerCleanupTarget: Docker caches the disk clean-up may prune.
inline constexpr std::string_view kDockerBuildCache = "build_cache";
inline constexpr std::string_view kDockerImages = "images";
inline constexpr std::string_view kDockerVolumes = "volumes";
std::span<const std::string_view> DockerCleanupTargets();
bool ValidDockerCleanupTarget(std::string_view target);

// SignInInput: what a sign-in asks the owner to type while it runs.
inline constexpr std::string_view kSignInInputNone = "none";
inline constexpr std::string_view kSignInInputCode = "code";
inline constexpr std::string_view kSignInInputText = "text";
inline constexpr std::string_view kSignInInputSecret = "secret";
std::span<const std::string_view> SignInInputs();
bool ValidSignInInput(std::string_view input);

// SignInSource: where a listed sign-in comes from (empty: the sign-ins folder).
inline constexpr std::string_view kSignInSourceBuiltin = "builtin";
inline constexpr std::string_view kSignInSourcePlugin = "plugin";

// Systems a sign-in can carry install commands for.
inline constexpr std::string_view kSystemDarwin = "darwin";
inline constexpr std::string_view kSystemLinux = "linux";

// ---------------------------------------------------------------------------
// Delivery pipelines.

// Git and pull-request conventions of a project; an empty member means the
// system's default behaviour.
struct PipelineConventions {
  std::string push_remote;
  std::string pr_repo;
  std::string branch;
  std::string title;
  int64_t title_max = 0;
  std::string ticket;
  std::vector<std::string> never_commit;
  bool no_rewrite_after_push = false;
  int64_t max_behind = 0;
  std::string author_name;
  std::string author_email;
  std::string description;
  std::string publish_on;
  std::string overrides;
  std::string merge_method;
  std::string base_ahead;
  bool operator==(const PipelineConventions&) const = default;
};
VORN_RECORD(PipelineConventions, OMIT_EMPTY(push_remote), OMIT_EMPTY(pr_repo), OMIT_EMPTY(branch),
            OMIT_EMPTY(title), OMIT_EMPTY(title_max), OMIT_EMPTY(ticket), OMIT_EMPTY(never_commit),
            OMIT_EMPTY(no_rewrite_after_push), OMIT_EMPTY(max_behind), OMIT_EMPTY(author_name),
            OMIT_EMPTY(author_email), OMIT_EMPTY(description), OMIT_EMPTY(publish_on),
            OMIT_EMPTY(overrides), OMIT_EMPTY(merge_method), OMIT_EMPTY(base_ahead));

// One step of a pipeline. Exactly one of run, prompt and builtin is set.
struct PipelineStep {
  std::string id;
  std::string phase;
  std::string run;
  std::string prompt;
  std::string builtin;
  std::string dir;
  bool fixes = false;
  bool browser = false;
  std::string fail;
  std::string message;
  bool operator==(const PipelineStep&) const = default;
};
VORN_RECORD(PipelineStep, ALWAYS(id), ALWAYS(phase), OMIT_EMPTY(run), OMIT_EMPTY(prompt),
            OMIT_EMPTY(builtin), OMIT_EMPTY(dir), OMIT_EMPTY(fixes), OMIT_EMPTY(browser),
            OMIT_EMPTY(fail), OMIT_EMPTY(message));

// Disk clean-up rules of a project's jobs.
struct PipelineCleanup {
  int64_t cutoff_hours = 0;
  bool auxiliary_worktrees = false;
  bool clean_merged = false;
  int64_t merged_grace_minutes = 0;
  bool adaptive_watermarks = false;
  int64_t low_space_percent = 0;
  int64_t critical_space_percent = 0;
  bool stash_dirty = false;
  bool prune_registrations = false;
  bool generated_residue = false;
  std::vector<std::string> residue_patterns;
  std::vector<std::string> docker;
  std::vector<std::string> commands;
  bool operator==(const PipelineCleanup&) const = default;
};
VORN_RECORD(PipelineCleanup, OMIT_EMPTY(cutoff_hours), OMIT_EMPTY(auxiliary_worktrees),
            OMIT_EMPTY(clean_merged), OMIT_EMPTY(merged_grace_minutes),
            OMIT_EMPTY(adaptive_watermarks), OMIT_EMPTY(low_space_percent),
            OMIT_EMPTY(critical_space_percent), OMIT_EMPTY(stash_dirty),
            OMIT_EMPTY(prune_registrations), OMIT_EMPTY(generated_residue),
            OMIT_EMPTY(residue_patterns), OMIT_EMPTY(docker), OMIT_EMPTY(commands));

// How a project's work goes from a finished turn to a merged pull request.
// steps is null when never filled and [] when filled with nothing; the two
// encode (and so digest) differently.
struct PipelineSpec {
  PipelineConventions conventions;
  std::optional<std::vector<PipelineStep>> steps;
  std::optional<PipelineCleanup> cleanup;
  bool operator==(const PipelineSpec&) const = default;
};
VORN_RECORD(PipelineSpec, ALWAYS(conventions), ALWAYS(steps), OMIT_EMPTY(cleanup));

// ---------------------------------------------------------------------------
// Sign-ins.

// A command as words, run without a shell.
using Argv = std::vector<std::string>;

// How the owner signs in to one command-line tool on this machine.
struct SignInSpec {
  std::string id;
  std::string label;
  std::optional<Argv> login;
  std::string input;
  bool code_after_link = false;
  Argv check;
  std::map<std::string, std::string> agent_env;
  std::string hint;
  std::map<std::string, std::vector<Argv>> install;

  // The first problem of the sign-in, or Ok.
  base::Status Validate() const;
  // input when set; else code when code_after_link is set; else none.
  std::string InputKind() const;
  // The first word of login, or empty text.
  std::string Program() const;
  // The install commands for a system (empty when it has none).
  std::vector<Argv> InstallFor(std::string_view system) const;

  bool operator==(const SignInSpec&) const = default;
};
VORN_RECORD(SignInSpec, ALWAYS(id), ALWAYS(label), ALWAYS(login), OMIT_EMPTY(input),
            OMIT_EMPTY(code_after_link), OMIT_EMPTY(check), OMIT_EMPTY(agent_env), ALWAYS(hint),
            OMIT_EMPTY(install));

// Whether id is a valid sign-in id: a lowercase letter, then up to 31
// lowercase letters, digits and hyphens.
bool ValidSignInID(std::string_view id);

// A sign-in as the console lists it.
struct SignIn {
  std::string id;
  std::string label;
  std::string source;
  std::string plugin;
  std::string version;
  bool missing = false;
  std::string program;
  bool installable = false;
  bool operator==(const SignIn&) const = default;
};
VORN_RECORD(SignIn, ALWAYS(id), ALWAYS(label), OMIT_EMPTY(source), OMIT_EMPTY(plugin),
            OMIT_EMPTY(version), OMIT_EMPTY(missing), OMIT_EMPTY(program),
            OMIT_EMPTY(installable));

// ---------------------------------------------------------------------------
// Plugin manifests.

// What a plugin adds to the composer (and, for two actions, to the machine).
struct ComposerExtension {
  int64_t schema_version = 0;
  std::string action;
  std::string instructions;
  bool browser = false;
  std::optional<PipelineSpec> pipeline;
  std::optional<SignInSpec> sign_in;
  bool operator==(const ComposerExtension&) const = default;
};
VORN_RECORD(ComposerExtension, ALWAYS(schema_version), ALWAYS(action), OMIT_EMPTY(instructions),
            OMIT_EMPTY(browser), OMIT_EMPTY(pipeline), OMIT_EMPTY(sign_in));

// The extensions of a manifest; only the system's own key is read.
struct PluginExtensions {
  ComposerExtension vorn;
  bool operator==(const PluginExtensions&) const = default;
};
VORN_RECORD(PluginExtensions, ALWAYS_AS(vorn, "com.vorn"));

// One plugin.
struct PluginManifest {
  std::string name;
  std::string version;
  std::string description;
  PluginExtensions extensions;
  bool operator==(const PluginManifest&) const = default;
};
VORN_RECORD(PluginManifest, ALWAYS(name), ALWAYS(version), ALWAYS(description),
            ALWAYS(extensions));

// A plugin as installed (the form of the built-ins).
struct InstalledPlugin {
  PluginManifest manifest;
  bool enabled = false;
  base::Time installed_at;
  std::optional<base::Time> last_used_at;
  bool operator==(const InstalledPlugin&) const = default;
};
VORN_RECORD(InstalledPlugin, ALWAYS(manifest), ALWAYS(enabled), OMIT_EMPTY(installed_at),
            OMIT_EMPTY(last_used_at));

// ---------------------------------------------------------------------------
// Plugin policy.

// What plugins may make this machine do. deny_commands is the stoplist: glob
// patterns of command lines that are never run.
struct PluginPolicy {
  std::optional<std::vector<std::string>> deny_commands;
  bool allow_commands = false;
  bool allow_prompts = false;
  bool allow_browser = false;
  bool allow_fork_push = false;
  bool allow_sign_ins = false;
  bool operator==(const PluginPolicy&) const = default;
};
VORN_RECORD(PluginPolicy, ALWAYS(deny_commands), ALWAYS(allow_commands), ALWAYS(allow_prompts),
            ALWAYS(allow_browser), ALWAYS(allow_fork_push), ALWAYS(allow_sign_ins));

// The default stoplist, a fresh copy on every call, patterns as stored.
std::vector<std::string> DefaultStoplist();
// Every allow switch on and the default stoplist.
PluginPolicy DefaultPluginPolicy();

}  // namespace vorn::protocol
