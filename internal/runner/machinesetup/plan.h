// Set-up plans: what a console request turns into before anything runs (a
// title, a sign-in flag and an ordered list of steps), the facts about the
// machine that planning may consult, the agent programs set-up knows, and
// the small classifiers of an action that the engine and the runner use.
//
// Planning is pure: it reads the request, the facts and the agent table,
// may look for programs and files, and changes nothing on the machine. A
// plan is never re-planned; everything a step needs later is copied into it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/protocol/plugin_records.h"
#include "internal/protocol/setup.h"

namespace vorn::machinesetup {

// What one step does; the values are fixed (a step kind outside them fails
// with "unknown step kind <n>").
enum StepKind : int {
  StepCommand = 0,
  StepInstallGHRelease,
  StepRequireOnPath,
  StepEnsureSSHDir,
  StepCheckKeyNameFree,
  StepCheckKeyFiles,
  StepRememberManagedKey,
  StepRecordSSHTest,
  StepDeleteManagedKey,
  StepUpdateVorn,
  StepConfigureGitHTTPS,
  StepSetGitIdentity,
  StepVerifyGitHTTPS,
  StepTrustGitHubHostKeys,
  StepUseSSHKeyForGitHub,
  StepDropSSHRewrites,
  StepRemoveKeyFromGitHub,
  StepDropSSHConfigBlock,
  StepReleaseProject,
  StepSetProjectAccount,
  StepPrepareClaudeAccount,
  StepSetProjectAgentAccount,
  StepSetReviewSteps,
  StepSetAutoFixes,
  StepSetRepositories,
  StepSetPipeline,
  StepSetPluginPolicy,
  StepSetSignInPlugin,
  StepWorktreeAction,
  StepEnableAgentUsage,
  StepAddProject,
};

// When the owner may type into a step that runs on a pseudo-terminal.
enum InputMode : int {
  InputNone = 0,
  InputAfterURL = 1,  // only once the task shows an address
  InputAlways = 2,
};

// One step; a kind reads only the fields it needs.
struct Step {
  protocol::SetupRequest WorktreeRequest;  // StepWorktreeAction
  StepKind Kind = StepCommand;
  std::vector<std::string> Argv;  // the program first
  std::vector<std::string> Env;   // extra NAME=value entries
  bool PTY = false;
  InputMode Input = InputNone;
  bool InputSecret = false;
  std::string InputPrompt;
  std::string TokenFor;  // a GitHub login whose token goes in as GH_TOKEN
  std::vector<int> OKExit;
  std::string Key;  // a key file name in ~/.ssh, without ".pub"
  bool Private = false;
  std::string Account;
  bool OnlyIfMissing = false;
  std::string Agent;
  std::string Folder;
  std::string Repo;
  std::string Bump;
  std::vector<std::string> Steps;
  std::vector<std::string> Fixes;
  std::vector<std::string> Repositories;
  std::string SignInID;
  std::optional<protocol::PluginManifest> Manifest;  // none detaches
  std::optional<protocol::PluginPolicy> Policy;
  // Turns a failed command's output (escapes removed) into the task's
  // error; "" keeps the standard sentence.
  std::function<std::string(std::string_view output)> Explain;
};

struct Plan {
  std::string Title;  // empty: the request's Title
  bool SignIn = false;
  std::vector<Step> Steps;
};

// What planning may know of the machine besides the request, built afresh
// for every request.
struct Facts {
  std::string Home;
  std::string Hostname;
  std::string OS;    // "darwin", "linux"
  std::string Arch;  // "amd64", "arm64"
  std::function<bool(const std::string& program)> Has;
  std::function<bool(const std::string& path)> PathExists;
  std::vector<protocol::SignInSpec> SignIns;
  std::vector<protocol::PluginManifest> AttachedSignIns;

  // Whether something exists at path; false when PathExists is unset.
  bool exists(const std::string& path) const { return PathExists && PathExists(path); }
};

// An agent program as set-up sees it.
struct AgentCommands {
  std::string Label;
  std::string Binary;
  std::string Install;  // a shell command line, run with bash -lc
  bool NeedsNPM = false;
  std::vector<std::string> Login;
};

// The agent's row and true for a set-up agent; an empty record and false
// otherwise.
std::pair<AgentCommands, bool> AgentCommandsFor(std::string_view agent);

// The argv that runs an agent's install line: `bash -lc` (a login shell, so
// the installer sees the owner's own PATH and tools) with pipefail, so that
// a download that fails in `curl … | bash` fails the install with curl's
// status, its cause already printed by curl, instead of bash's success at
// running an empty script.
std::vector<std::string> AgentInstallArgv(std::string_view install);

// How an agent's own sign-in runs: extra environment, and whether it wants a
// pseudo-terminal (then typed input is taken once an address shows).
struct AgentLogin {
  std::vector<std::string> Env;
  bool PTY = false;
};
AgentLogin AgentLoginFor(std::string_view agent);

// The plan for a request. On failure the error is the reason shown to the
// owner and plan still carries the title the failed task shows.
struct Planned {
  Plan plan;
  base::Status status;
};
Planned PlanFor(const protocol::SetupRequest& request, const Facts& facts);

// The task title of a request.
std::string Title(const protocol::SetupRequest& request);

// Two requests with the same key ask for the same work.
std::string DedupeKey(const protocol::SetupRequest& request);

bool RefreshesCloud(std::string_view action);
bool RefreshesState(std::string_view action);
bool ChangesReadiness(std::string_view action);
bool ChangesAgentAccounts(std::string_view action);

// "vorn_" and name without a leading "vorn_": the file name of a key set-up
// creates.
std::string ManagedKeyFile(std::string_view name);

}  // namespace vorn::machinesetup
