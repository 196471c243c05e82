/*
 * Turns a set-up request into a plan by finding its action in a table of planning functions, and
 * derives the title, the deduplication key and the action classifiers from the same request.
 * PlanFor screens the folder and project texts first, then hands the request and the machine facts
 * to the matching planner; a request it cannot place comes back as a failed status with a title
 * still set. The agent table is the shared state here: it is built on first use, then read by
 * Title and by the two agent lookups. DedupeKey depends on ChangesAgentAccounts to decide whether
 * the account belongs in the key.
 */
#include "internal/runner/machinesetup/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>

#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/protocol/validate.h"
#include "internal/runner/machinesetup/gcloud.h"
#include "internal/runner/machinesetup/plan_git.h"
#include "internal/runner/machinesetup/plan_programs.h"
#include "internal/runner/machinesetup/plan_project.h"

namespace vorn::machinesetup {
namespace {

namespace p = protocol;

// The published install scripts of the two agents installed by script.
constexpr std::string_view kClaudeInstallScript = "https://claude.ai/install.sh";
constexpr std::string_view kCursorInstallScript = "https://cursor.com/install";

// One agent's row: the commands AgentCommandsFor returns, plus the sign-in settings AgentLoginFor
// returns separately.
struct AgentSpec {
  AgentCommands commands;
  // BROWSER=true names the `true` program as the browser, so a login that honours the variable
  // opens no window on the machine.
  std::vector<std::string> LoginEnv;
  bool LoginPTY = false;
};

// The map is allocated on the first call and not freed, so references into it stay valid even
// during static destruction. std::less<> lets find take a string_view without building a
// std::string.
const std::map<std::string, AgentSpec, std::less<>>& AgentSpecs() {
  static const auto* specs = new std::map<std::string, AgentSpec, std::less<>>{
      {"claude",
       {{"Claude Code",
         "claude",
         fmt::format("curl -fsSL {} | bash", kClaudeInstallScript),
         false,
         {"claude", "auth", "login"}},
        {"BROWSER=true"},
        true}},
      {"codex",
       {{"Codex",
         "codex",
         R"(npm install -g --prefix "$HOME/.local" @openai/codex)",
         true,
         {"codex", "login", "--device-auth"}},
        {"BROWSER=true"},
        false}},
      {"cursor",
       {{"Cursor",
         "cursor-agent",
         fmt::format("curl {} -fsS | bash", kCursorInstallScript),
         false,
         {"cursor-agent", "login"}},
        {"NO_OPEN_BROWSER=1"},
        false}},
  };
  return *specs;
}

// A planning routine of one action family.
using Planner = Planned (*)(const p::SetupRequest& request, const Facts& facts);

// Several rows may name the same planner, as the worktree rows do, because a planner receives the
// whole request, action included.
struct Branch {
  std::string_view action;
  Planner plan;
};

// Every action a branch plans, compared exactly.
constexpr std::array<Branch, 36> kBranches = {{
    {p::kSetupGitHubLogin, GitHubLoginPlan},
    {p::kSetupGitHTTPS, GitHTTPSPlan},
    {p::kSetupGitIdentity, GitIdentityPlan},
    {p::kSetupSSHKeyCreate, SSHKeyCreatePlan},
    {p::kSetupSSHKeyGitHub, SSHKeyGitHubPlan},
    {p::kSetupSSHKeyTest, SSHKeyTestPlan},
    {p::kSetupSSHKeyUse, SSHKeyUsePlan},
    {p::kSetupSSHKeyDelete, SSHKeyDeletePlan},
    {p::kSetupAgentInstall, AgentInstallPlan},
    {p::kSetupAgentLogin, AgentLoginPlan},
    {p::kSetupAgentLogout, AgentLogoutPlan},
    {p::kSetupGHUpdate, GHUpdatePlan},
    {p::kSetupVornUpdate, VornUpdatePlan},
    {p::kSetupProjectRelease, ReleasePlan},
    {p::kSetupProjectAccount, ProjectAccountPlan},
    {p::kSetupProjectReviewSteps, ReviewStepsPlan},
    {p::kSetupProjectAutoFixes, AutoFixesPlan},
    {p::kSetupProjectRepositories, RepositoriesPlan},
    {p::kSetupProjectAgentAccount, ProjectAgentAccountPlan},
    {p::kSetupProjectPipeline, PipelinePlan},
    {p::kSetupPluginsPolicy, PluginPolicyPlan},
    {p::kSetupAgentUsage, AgentUsagePlan},
    {p::kSetupProjectAdd, AddProjectPlan},
    {p::kSetupWorktreeInspect, WorktreePlan},
    {p::kSetupWorktreeKeep, WorktreePlan},
    {p::kSetupWorktreeRemove, WorktreePlan},
    {p::kSetupWorktreeRestore, WorktreePlan},
    {p::kSetupWorktreePolicy, WorktreePlan},
    {p::kSetupSignInRun, SignInPlan},
    {p::kSetupSignInAttach, SignInAttachPlan},
    {p::kSetupSignInInstall, SignInInstallPlan},
    {p::kSetupGCloudInstall, GCloudInstallPlan},
    {p::kSetupGCloudLogin, GCloudPlan},
    {p::kSetupGCloudADC, GCloudPlan},
    {p::kSetupGCloudProject, GCloudPlan},
    {p::kSetupGCloudLogout, GCloudPlan},
}};

constexpr std::string_view kUnknownTitle = "Unknown setup action";

// The last element of the lexically cleaned path ("." for an empty one,
// "/" for the root).
std::string CleanBase(std::string_view path) {
  if (path.empty()) return ".";
  // Works on the text alone, so no file is touched and no symbolic link followed. For example
  // "/srv/a/../app/" becomes "/srv/app/", the loop drops the last slash, and "app" is returned.
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (clean.empty()) return ".";
  if (clean == "/") return clean;
  const size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// An agent without a row is shown by its raw name, so a title can be formed even for a request
// that will be refused.
std::string AgentLabel(const std::string& agent) {
  const auto& specs = AgentSpecs();
  auto it = specs.find(agent);
  return it == specs.end() ? agent : it->second.commands.Label;
}

// No manifest means the sign-in is being removed. A manifest without a sign-in record has no label
// to show, so its own name stands in.
std::string SignInAttachTitle(const p::SetupRequest& r) {
  if (!r.manifest) return "Remove sign-in " + r.sign_in;
  const auto& sign_in = r.manifest->extensions.vorn.sign_in;
  if (!sign_in) return "Add sign-in " + r.manifest->name;
  return fmt::format("Add sign-in {} ({} {})", sign_in->label, r.manifest->name, r.manifest->version);
}

// Quoting each element keeps list boundaries visible: one element a,b gives ["a,b"], while the two
// elements a and b give ["a","b"], so DedupeKey does not confuse them.
std::string Quoted(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i > 0 ? "," : "") + base::GoQuote(list[i]);
  return out + "]";
}

// FNV-1a over bytes, as 16 hex digits.
std::string Hash(std::string_view bytes) {
  uint64_t h = 14695981039346656037ull;
  // Reading bytes as unsigned keeps values above 0x7f from being sign-extended, which would
  // disturb the upper bits of h and change the hash.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Zero padding holds the width at 16 even when the leading digits are zero.
  return fmt::format("{:016x}", h);
}

}  // namespace

// The option is set inside the command string because it holds only for the shell that runs the
// pipeline.
std::vector<std::string> AgentInstallArgv(std::string_view install) {
  return {"bash", "-lc", fmt::format("set -o pipefail; {}", install)};
}

std::pair<AgentCommands, bool> AgentCommandsFor(std::string_view agent) {
  const auto& specs = AgentSpecs();
  auto it = specs.find(agent);
  // A row is not enough: ValidSetupAgent must accept the name too, so a new agent needs both
  // before this lookup returns it.
  if (it == specs.end() || !p::ValidSetupAgent(agent)) return {AgentCommands{}, false};
  return {it->second.commands, true};
}

// Gives an empty record, with no flag, for an agent without a row, so a caller settles whether the
// agent is known first, as AgentLoginStep does through AgentCommandsFor.
AgentLogin AgentLoginFor(std::string_view agent) {
  const auto& specs = AgentSpecs();
  auto it = specs.find(agent);
  if (it == specs.end()) return {};
  return {.Env = it->second.LoginEnv, .PTY = it->second.LoginPTY};
}

std::string ManagedKeyFile(std::string_view name) {
  // One prefix is removed before one is added, so "work" and "vorn_work" both give "vorn_work" and
  // applying the function twice changes nothing.
  if (name.starts_with("vorn_")) name.remove_prefix(5);
  return "vorn_" + std::string(name);
}

// Also called for requests that end in a refusal, so it must cope with empty fields and test
// optional records before reading them.
std::string Title(const p::SetupRequest& r) {
  const std::string agent = AgentLabel(r.agent);
  const std::string_view a = r.action;
  if (a == p::kSetupGitHubLogin) return "Sign in to GitHub";
  if (a == p::kSetupGitHTTPS) return "Set up git over HTTPS as " + r.account;
  if (a == p::kSetupGitIdentity) return "Commit as " + r.account;
  if (a == p::kSetupSSHKeyCreate) {
    // The create titles go through ManagedKeyFile to show the file name the new key will get; the
    // other key titles show r.key as it came.
    if (r.account.empty()) return "Create SSH key " + ManagedKeyFile(r.key);
    return fmt::format("Create SSH key {} for GitHub ({})", ManagedKeyFile(r.key), r.account);
  }
  if (a == p::kSetupSSHKeyGitHub) return fmt::format("Add SSH key {} to GitHub ({})", r.key, r.account);
  if (a == p::kSetupSSHKeyTest) return "Test SSH key " + r.key + " with GitHub";
  if (a == p::kSetupSSHKeyUse) return "Use SSH key " + r.key + " for GitHub";
  if (a == p::kSetupSSHKeyDelete) return "Delete SSH key " + r.key;
  if (a == p::kSetupAgentInstall) return "Install " + agent;
  if (a == p::kSetupAgentLogin) {
    if (r.account.empty()) return "Sign in to " + agent;
    return fmt::format("Sign in to {} account {}", agent, r.account);
  }
  if (a == p::kSetupAgentLogout) {
    // An empty account stands for the agent's default account, here and in the other agent titles.
    if (r.account.empty()) return fmt::format("Sign the default {} account out", agent);
    return fmt::format("Sign {} account {} out", agent, r.account);
  }
  if (a == p::kSetupAgentUsage) return "Show " + agent + "'s plan limits";
  if (a == p::kSetupVornUpdate) return "Update vorn";
  if (a == p::kSetupGHUpdate) return "Update gh";
  if (a == p::kSetupProjectRelease) {
    // An explicit version wins over the bump. Version 1.4.0 gives "(v1.4.0)", a bump of minor
    // without a version gives "(minor)", and neither gives "(build)".
    if (!r.version.empty()) return fmt::format("Release {} (v{})", r.repo, r.version);
    return fmt::format("Release {} ({})", r.repo, r.bump.empty() ? "build" : r.bump);
  }
  if (a == p::kSetupProjectAccount) return fmt::format("Use {} for {}", r.account, r.repo);
  if (a == p::kSetupProjectReviewSteps) return "Choose what " + r.repo + " checks before review";
  if (a == p::kSetupProjectAutoFixes) return "Choose what " + r.repo + " fixes by itself";
  if (a == p::kSetupProjectRepositories) return "Choose the repositories of " + r.repo;
  if (a == p::kSetupProjectPipeline) {
    if (!r.manifest) return "Detach " + r.repo + "'s pipeline";
    return fmt::format("Use pipeline {} {} for {}", r.manifest->name, r.manifest->version, r.repo);
  }
  if (a == p::kSetupProjectAgentAccount) {
    if (r.account.empty()) return fmt::format("Use the default {} account for {}", agent, r.repo);
    return fmt::format("Use {} account {} for {}", agent, r.account, r.repo);
  }
  if (a == p::kSetupProjectAdd) return "Add " + CleanBase(r.path) + " as a project";
  if (a == p::kSetupPluginsPolicy) return "Apply your plugin policy";
  if (a == p::kSetupSignInRun) return "Sign in to " + r.sign_in;
  if (a == p::kSetupSignInAttach) return SignInAttachTitle(r);
  if (a == p::kSetupSignInInstall) return "Install the tool for sign-in " + r.sign_in;
  if (a == p::kSetupGCloudInstall) return "Install the Google Cloud CLI";
  if (a == p::kSetupGCloudLogin) return "Sign in to Google Cloud";
  if (a == p::kSetupGCloudADC) return "Set Application Default Credentials";
  if (a == p::kSetupGCloudProject) return "Use Google Cloud project " + r.project;
  if (a == p::kSetupGCloudLogout) return "Sign out of Google Cloud";
  // This action has a title but no row in kBranches, so PlanFor does not plan it.
  if (a == p::kSetupFoldersList) return "List folders";
  return std::string(kUnknownTitle);
}

Planned PlanFor(const p::SetupRequest& request, const Facts& facts) {
  // Folders and project names from the relay are used as whole texts by
  // some steps and cut at a NUL by the file system in others. A folder to
  // add is refused by the home test, in its own words.
  for (const std::string* value : {&request.path, &request.repo, &request.project}) {
    if (request.action != p::kSetupProjectAdd && p::HasControl(*value)) {
      // The value is quoted in the error, so its control characters appear as escapes.
      return Planned{.plan = {.Title = Title(request)},
                     .status = base::Failf("{} holds a control character", base::GoQuote(*value))};
    }
  }
  for (const Branch& b : kBranches) {
    // If the array is ever larger than its rows, the spare entries hold an empty action and a null
    // planner; the null test keeps an empty request action from calling one.
    if (b.action == request.action && b.plan != nullptr) return b.plan(request, facts);
  }
  return Planned{.plan = {.Title = std::string(kUnknownTitle)},
                 .status = base::Failf("unknown setup action {}", base::GoQuote(request.action))};
}

std::string DedupeKey(const p::SetupRequest& r) {
  std::string key = fmt::format("{}|{}|{}|{}|{}|{}", r.action, r.agent, r.key, r.repo, r.worktree, r.sign_in);
  // Sign-ins to the Claude accounts work and home differ only here, and must stay two separate
  // tasks.
  if (ChangesAgentAccounts(r.action)) key += "|" + r.account;
  // The values the work is done with: two requests that differ in them ask
  // for different work, and the later choice must not be dropped.
  key +=
      "|" + Quoted({r.path, r.project, r.bump, r.version}) + Quoted(r.steps) + Quoted(r.fixes) + Quoted(r.repositories);
  // A record that cannot be written as JSON counts as "?", so a key is still produced. Only the
  // hash of both records enters the key, which keeps it short however large a manifest or policy
  // is.
  const std::string records = base::ToJSON(r.manifest).value_or("?") + "\n" + base::ToJSON(r.policy).value_or("?");
  key += "|" + Hash(records);
  return key;
}

bool RefreshesCloud(std::string_view action) { return p::IsGCloudSetupAction(action) || action == p::kSetupSignInRun; }

// An action not listed answers false, so a new one whose effects need this refresh has to be added
// here.
bool RefreshesState(std::string_view action) {
  for (std::string_view a :
       {p::kSetupGHUpdate, p::kSetupGitHTTPS, p::kSetupSSHKeyUse, p::kSetupGitIdentity, p::kSetupGitHubLogin,
        p::kSetupSSHKeyCreate, p::kSetupSSHKeyDelete, p::kSetupSSHKeyGitHub}) {
    if (action == a) return true;
  }
  return false;
}

// The classifiers overlap: a GitHub login and a gh update answer true both here and in
// RefreshesState, so one answer does not settle the others.
bool ChangesReadiness(std::string_view action) {
  return action == p::kSetupAgentInstall || action == p::kSetupAgentLogin || action == p::kSetupGitHubLogin ||
         action == p::kSetupGHUpdate;
}

// DedupeKey uses this too, so adding an action here also makes its account part of the key.
bool ChangesAgentAccounts(std::string_view action) {
  return action == p::kSetupAgentLogin || action == p::kSetupAgentUsage || p::IsAgentAccountSetupAction(action);
}

}  // namespace vorn::machinesetup
