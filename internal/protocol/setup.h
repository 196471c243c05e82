// Machine set-up: the console's requests ("setup.request"), the tasks that
// run them, the machine page snapshot ("runner.setup") and the answers to the
// read-only queries (folder listing, session diff, session file).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/record.h"
#include "internal/base/time.h"
#include "internal/protocol/machine_page.h"
#include "internal/protocol/plugin_records.h"
#include "internal/protocol/snapshots.h"

namespace vorn::protocol {

// SetupAction: what a set-up request asks for.
inline constexpr std::string_view kSetupGitHubLogin = "github.login";
inline constexpr std::string_view kSetupGitHTTPS = "git.https";
inline constexpr std::string_view kSetupGitIdentity = "git.identity";
inline constexpr std::string_view kSetupSSHKeyCreate = "ssh_key.create";
inline constexpr std::string_view kSetupSSHKeyGitHub = "ssh_key.github";
inline constexpr std::string_view kSetupSSHKeyTest = "ssh_key.test";
inline constexpr std::string_view kSetupSSHKeyUse = "ssh_key.use";
inline constexpr std::string_view kSetupSSHKeyDelete = "ssh_key.delete";
inline constexpr std::string_view kSetupAgentInstall = "agent.install";
inline constexpr std::string_view kSetupAgentLogin = "agent.login";
inline constexpr std::string_view kSetupVornUpdate = "vorn.update";
inline constexpr std::string_view kSetupGHUpdate = "gh.update";
inline constexpr std::string_view kSetupProjectRelease = "project.release";
inline constexpr std::string_view kSetupProjectAccount = "project.account";
inline constexpr std::string_view kSetupProjectReviewSteps = "project.review_steps";
inline constexpr std::string_view kSetupProjectAutoFixes = "project.auto_fixes";
inline constexpr std::string_view kSetupProjectPipeline = "project.pipeline";
inline constexpr std::string_view kSetupProjectRepositories = "project.repositories";
inline constexpr std::string_view kSetupPluginsPolicy = "plugins.policy";
inline constexpr std::string_view kSetupSignInRun = "signin.run";
inline constexpr std::string_view kSetupSignInAttach = "signin.attach";
inline constexpr std::string_view kSetupSignInInstall = "signin.install";
inline constexpr std::string_view kSetupAgentUsage = "agent.usage";
inline constexpr std::string_view kSetupGCloudInstall = "gcloud.install";
inline constexpr std::string_view kSetupGCloudLogin = "gcloud.login";
inline constexpr std::string_view kSetupGCloudADC = "gcloud.adc";
inline constexpr std::string_view kSetupGCloudProject = "gcloud.project";
inline constexpr std::string_view kSetupGCloudLogout = "gcloud.logout";
inline constexpr std::string_view kSetupAgentLogout = "agent.logout";
inline constexpr std::string_view kSetupProjectAgentAccount = "project.agent_account";
inline constexpr std::string_view kSetupWorktreeInspect = "worktree.inspect";
inline constexpr std::string_view kSetupWorktreeKeep = "worktree.keep";
inline constexpr std::string_view kSetupWorktreeRemove = "worktree.remove";
inline constexpr std::string_view kSetupWorktreeRestore = "worktree.restore";
inline constexpr std::string_view kSetupWorktreePolicy = "worktree.policy";
inline constexpr std::string_view kSetupFoldersList = "folders.list";
inline constexpr std::string_view kSetupProjectAdd = "project.add";
inline constexpr std::string_view kSetupSessionDiff = "session.diff";
inline constexpr std::string_view kSetupSessionFile = "session.file";

// Every action a set-up request may name, in the console's order.
inline constexpr std::array<std::string_view, 39> kSetupActions = {
    kSetupGitHubLogin,        kSetupGitHTTPS,           kSetupGitIdentity,
    kSetupSSHKeyCreate,       kSetupSSHKeyGitHub,       kSetupSSHKeyTest,
    kSetupSSHKeyUse,          kSetupSSHKeyDelete,       kSetupAgentInstall,
    kSetupAgentLogin,         kSetupVornUpdate,         kSetupGHUpdate,
    kSetupProjectRelease,     kSetupProjectAccount,     kSetupProjectReviewSteps,
    kSetupProjectAutoFixes,   kSetupProjectPipeline,    kSetupProjectRepositories,
    kSetupPluginsPolicy,      kSetupSignInRun,          kSetupSignInAttach,
    kSetupSignInInstall,      kSetupAgentUsage,         kSetupGCloudInstall,
    kSetupGCloudLogin,        kSetupGCloudADC,          kSetupGCloudProject,
    kSetupGCloudLogout,       kSetupAgentLogout,        kSetupProjectAgentAccount,
    kSetupWorktreeInspect,    kSetupWorktreeKeep,       kSetupWorktreeRemove,
    kSetupWorktreeRestore,    kSetupWorktreePolicy,     kSetupFoldersList,
    kSetupProjectAdd,         kSetupSessionDiff,        kSetupSessionFile,
};

// The action of a set-up task that publishes a project secret. It names a
// task, never a request, so it is not one of kSetupActions.
inline constexpr std::string_view kSetupProjectSecretGitHub = "project.secret.github";

// Whether action is one of the request actions.
bool ValidSetupAction(std::string_view action);
// The Google Cloud actions, after which the Google Cloud state is read again.
bool IsGCloudSetupAction(std::string_view action);
// agent.logout and project.agent_account: actions that change which agent
// account is signed in or used.
bool IsAgentAccountSetupAction(std::string_view action);

// SetupTaskStatus: "canceled" has one l, unlike the job status "cancelled".
inline constexpr std::string_view kSetupTaskRunning = "running";
inline constexpr std::string_view kSetupTaskDone = "done";
inline constexpr std::string_view kSetupTaskFailed = "failed";
inline constexpr std::string_view kSetupTaskCanceled = "canceled";
bool ValidSetupTaskStatus(std::string_view status);

// Data of "setup.request" and of the sealed control "setup".
struct SetupRequest {
  std::string worktree;
  std::string revision;
  bool discard_ignored = false;
  bool keep = false;
  int64_t retention_hours = 0;
  bool auto_cleanup = false;
  std::string task_id;
  std::string action;  // a SetupAction
  std::string agent;
  std::string key;
  std::string account;
  std::string repo;
  std::string bump;
  std::string version;
  std::string project;
  std::vector<std::string> steps;
  std::vector<std::string> fixes;
  std::string plugin;
  std::optional<PluginManifest> manifest;  // absent detaches
  std::optional<PluginPolicy> policy;
  std::string sign_in;
  std::vector<std::string> repositories;
  std::string path;
  std::string base;
  bool operator==(const SetupRequest&) const = default;
};
VORN_RECORD(SetupRequest, OMIT_EMPTY(worktree), OMIT_EMPTY(revision), OMIT_EMPTY(discard_ignored),
            OMIT_EMPTY(keep), OMIT_EMPTY(retention_hours), OMIT_EMPTY(auto_cleanup),
            ALWAYS(task_id), ALWAYS(action), OMIT_EMPTY(agent), OMIT_EMPTY(key),
            OMIT_EMPTY(account), OMIT_EMPTY(repo), OMIT_EMPTY(bump), OMIT_EMPTY(version),
            OMIT_EMPTY(project), OMIT_EMPTY(steps), OMIT_EMPTY(fixes), OMIT_EMPTY(plugin),
            OMIT_EMPTY(manifest), OMIT_EMPTY(policy), OMIT_EMPTY(sign_in),
            OMIT_EMPTY(repositories), OMIT_EMPTY(path), OMIT_EMPTY(base));

// One set-up task as the machine page shows it.
struct SetupTask {
  std::string id;      // the request's task_id
  std::string action;  // the request's action
  std::string agent;
  std::string key;
  std::string account;
  std::string repo;
  std::string sign_in;
  std::string title;
  std::string status;  // a SetupTaskStatus
  std::string url;
  std::string code;
  bool accepts_input = false;
  bool secret_input = false;
  std::string input_prompt;
  std::vector<std::string> output;
  std::string error;
  base::Time started_at;
  std::optional<base::Time> ended_at;
  bool operator==(const SetupTask&) const = default;
};
VORN_RECORD(SetupTask, ALWAYS(id), ALWAYS(action), OMIT_EMPTY(agent), OMIT_EMPTY(key),
            OMIT_EMPTY(account), OMIT_EMPTY(repo), OMIT_EMPTY(sign_in), ALWAYS(title),
            ALWAYS(status), OMIT_EMPTY(url), OMIT_EMPTY(code), OMIT_EMPTY(accepts_input),
            OMIT_EMPTY(secret_input), OMIT_EMPTY(input_prompt), OMIT_EMPTY(output),
            OMIT_EMPTY(error), ALWAYS(started_at), OMIT_EMPTY(ended_at));

// Where an allowed project lives.
struct ProjectPath {
  std::string repo;
  std::string path;
  bool operator==(const ProjectPath&) const = default;
};
VORN_RECORD(ProjectPath, ALWAYS(repo), ALWAYS(path));

// A sub-folder in a folder listing.
struct Folder {
  std::string name;
  bool repo = false;    // a git checkout
  std::string project;  // the allowed project it is
  bool operator==(const Folder&) const = default;
};
VORN_RECORD(Folder, ALWAYS(name), OMIT_EMPTY(repo), OMIT_EMPTY(project));

// Answer of folders.list.
struct FolderListing {
  std::string request;  // the task_id it answers
  std::string home;
  std::string path;
  std::string parent;
  std::optional<std::vector<Folder>> folders;
  bool truncated = false;
  std::string error;
  base::Time listed_at;
  bool operator==(const FolderListing&) const = default;
};
VORN_RECORD(FolderListing, ALWAYS(request), ALWAYS(home), ALWAYS(path), OMIT_EMPTY(parent),
            ALWAYS(folders), OMIT_EMPTY(truncated), OMIT_EMPTY(error), ALWAYS(listed_at));

// Statuses of a changed file in a session diff.
inline constexpr std::string_view kDiffAdded = "added";
inline constexpr std::string_view kDiffModified = "modified";
inline constexpr std::string_view kDiffDeleted = "deleted";
inline constexpr std::string_view kDiffRenamed = "renamed";

struct DiffFile {
  std::string path;
  std::string old_path;  // the former path when renamed
  std::string status;    // one of the kDiff... values
  int64_t insertions = 0;
  int64_t deletions = 0;
  bool binary = false;
  std::string patch;
  bool patch_cut = false;
  bool operator==(const DiffFile&) const = default;
};
VORN_RECORD(DiffFile, ALWAYS(path), OMIT_EMPTY(old_path), ALWAYS(status), ALWAYS(insertions),
            ALWAYS(deletions), OMIT_EMPTY(binary), OMIT_EMPTY(patch), OMIT_EMPTY(patch_cut));

// Answer of session.diff.
struct SessionDiff {
  std::string request;
  std::string worktree;
  std::string base;
  std::optional<std::vector<DiffFile>> files;
  std::vector<std::string> untracked;
  bool truncated = false;
  std::string error;
  base::Time read_at;
  bool operator==(const SessionDiff&) const = default;
};
VORN_RECORD(SessionDiff, ALWAYS(request), ALWAYS(worktree), ALWAYS(base), ALWAYS(files),
            OMIT_EMPTY(untracked), OMIT_EMPTY(truncated), OMIT_EMPTY(error), ALWAYS(read_at));

// Answer of session.file.
struct SessionFile {
  std::string request;
  std::string worktree;
  std::string path;  // relative to the worktree
  std::string content;
  int64_t size = 0;
  bool binary = false;  // then there is no content
  bool truncated = false;
  std::string error;
  base::Time read_at;
  bool operator==(const SessionFile&) const = default;
};
VORN_RECORD(SessionFile, ALWAYS(request), ALWAYS(worktree), ALWAYS(path), OMIT_EMPTY(content),
            OMIT_EMPTY(size), OMIT_EMPTY(binary), OMIT_EMPTY(truncated), OMIT_EMPTY(error),
            ALWAYS(read_at));

// Data of "runner.setup": the machine page snapshot. On a paired machine the
// snapshot travels sealed in encrypted and every other key is empty.
struct RunnerSetup {
  std::string encrypted;
  std::string control_nonce;          // only inside the sealed snapshot
  std::vector<Agent> private_agents;  // only in a snapshot that is sealed
  std::optional<WatchdogCatalog> watchdogs;
  std::optional<WorktreeCatalog> worktrees;
  std::string os;
  std::string arch;
  std::optional<std::vector<SetupTask>> tasks;
  std::optional<std::vector<SSHKey>> ssh_keys;
  std::optional<std::vector<GitHubAccount>> github;
  std::optional<GitSetup> git;
  std::vector<ProjectRelease> projects;
  std::vector<ProjectAccount> project_accounts;
  std::optional<GHCLI> gh;
  std::string worktree_root;
  std::optional<GCloudSetup> gcloud;
  std::vector<ProjectReviewSteps> review_steps;
  std::vector<ProjectAutoFixes> auto_fixes;
  std::vector<ProjectPipeline> pipelines;
  std::string plugin_policy_digest;
  std::vector<ProjectPullRequests> pull_requests;
  std::vector<SignIn> sign_ins;
  std::optional<FolderListing> folders;
  std::vector<ProjectPath> project_paths;
  std::optional<SessionDiff> session_diff;
  std::optional<SessionFile> session_file;
  bool operator==(const RunnerSetup&) const = default;
};
VORN_RECORD(RunnerSetup, OMIT_EMPTY(encrypted), OMIT_EMPTY(control_nonce),
            OMIT_EMPTY(private_agents), OMIT_EMPTY(watchdogs), OMIT_EMPTY(worktrees), ALWAYS(os),
            ALWAYS(arch), ALWAYS(tasks), ALWAYS(ssh_keys), ALWAYS(github), OMIT_EMPTY(git),
            OMIT_EMPTY(projects), OMIT_EMPTY(project_accounts), OMIT_EMPTY(gh),
            OMIT_EMPTY(worktree_root), OMIT_EMPTY(gcloud), OMIT_EMPTY(review_steps),
            OMIT_EMPTY(auto_fixes), OMIT_EMPTY(pipelines), OMIT_EMPTY(plugin_policy_digest),
            OMIT_EMPTY(pull_requests), OMIT_EMPTY(sign_ins), OMIT_EMPTY(folders),
            OMIT_EMPTY(project_paths), OMIT_EMPTY(session_diff), OMIT_EMPTY(session_file));

}  // namespace vorn::protocol
