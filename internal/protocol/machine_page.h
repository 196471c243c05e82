// State records of the machine page: SSH keys, git, gh, Google Cloud, GitHub
// logins, per-project releases, account bindings, review steps, automatic
// fixes, pipelines, open pull requests, watchdogs and managed job folders.
// Each is built by the service that owns the state and carried by the
// machine page snapshot RunnerSetup (setup.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/record.h"
#include "internal/base/time.h"
#include "internal/protocol/events.h"
#include "internal/protocol/plugin_records.h"

namespace vorn::protocol {

// An SSH key of the machine.
struct SSHKey {
  std::string name;  // file name in ~/.ssh
  std::string type;
  std::string fingerprint;
  std::string comment;
  std::string public_key;
  bool managed = false;  // created and managed by the runner
  std::string github_user;
  std::optional<base::Time> tested_at;
  std::string test_result;
  bool has_private = false;
  bool operator==(const SSHKey&) const = default;
};
VORN_RECORD(SSHKey, ALWAYS(name), ALWAYS(type), ALWAYS(fingerprint), OMIT_EMPTY(comment),
            ALWAYS(public_key), ALWAYS(managed), OMIT_EMPTY(github_user), OMIT_EMPTY(tested_at),
            OMIT_EMPTY(test_result), ALWAYS(has_private));

// A GitHub login known to gh.
struct GitHubAccount {
  std::string login;
  bool active = false;  // the login gh uses now
  bool operator==(const GitHubAccount&) const = default;
};
VORN_RECORD(GitHubAccount, ALWAYS(login), ALWAYS(active));

struct GitSetup {
  std::string version;
  std::string user_name;
  std::string user_email;
  std::string https_helper;
  std::string https_account;
  bool ssh_over_https = false;
  std::string ssh_key;
  bool github_host_known = false;
  bool operator==(const GitSetup&) const = default;
};
VORN_RECORD(GitSetup, ALWAYS(version), OMIT_EMPTY(user_name), OMIT_EMPTY(user_email),
            ALWAYS(https_helper), OMIT_EMPTY(https_account), ALWAYS(ssh_over_https),
            OMIT_EMPTY(ssh_key), ALWAYS(github_host_known));

// The gh program.
struct GHCLI {
  std::string version;
  std::string minimum;  // the oldest version the runner accepts
  bool outdated = false;
  bool operator==(const GHCLI&) const = default;
};
VORN_RECORD(GHCLI, ALWAYS(version), ALWAYS(minimum), ALWAYS(outdated));

struct GCloudAccount {
  std::string account;
  bool active = false;
  bool operator==(const GCloudAccount&) const = default;
};
VORN_RECORD(GCloudAccount, ALWAYS(account), ALWAYS(active));

// State of the Google Cloud CLI.
struct GCloudSetup {
  std::string version;
  std::vector<GCloudAccount> accounts;
  std::string project;
  std::string adc;  // the application default credentials
  bool operator==(const GCloudSetup&) const = default;
};
VORN_RECORD(GCloudSetup, ALWAYS(version), OMIT_EMPTY(accounts), OMIT_EMPTY(project),
            OMIT_EMPTY(adc));

// States of the CI run that decides a release.
inline constexpr std::string_view kReleaseCIFailing = "failing";
inline constexpr std::string_view kReleaseCIPending = "pending";
inline constexpr std::string_view kReleaseCIPassing = "passing";

struct ReleaseCI {
  std::string state;  // one of the kReleaseCI... values
  std::string url;
  std::string workflow;
  base::Time checked_at;
  bool operator==(const ReleaseCI&) const = default;
};
VORN_RECORD(ReleaseCI, ALWAYS(state), OMIT_EMPTY(url), OMIT_EMPTY(workflow), ALWAYS(checked_at));

struct ReleaseTag {
  std::string version;
  std::string tag;
  std::string commit;
  base::Time at;
  std::string url;
  std::optional<ReleaseCI> ci;
  bool operator==(const ReleaseTag&) const = default;
};
VORN_RECORD(ReleaseTag, ALWAYS(version), ALWAYS(tag), ALWAYS(commit), ALWAYS(at), OMIT_EMPTY(url),
            OMIT_EMPTY(ci));

// The next version for each kind of bump.
struct ReleaseNext {
  std::string build;
  std::string minor;
  std::string major;
  bool operator==(const ReleaseNext&) const = default;
};
VORN_RECORD(ReleaseNext, ALWAYS(build), ALWAYS(minor), ALWAYS(major));

// Release state of one project.
struct ProjectRelease {
  std::string repo;
  std::string base;
  std::string head;
  std::optional<ReleaseTag> latest;
  int64_t unreleased = 0;  // commits since latest
  std::optional<std::vector<Commit>> commits;
  ReleaseNext next;
  std::string own_scheme;
  std::string releases_url;
  std::string error;
  base::Time checked_at;
  bool operator==(const ProjectRelease&) const = default;
};
VORN_RECORD(ProjectRelease, ALWAYS(repo), ALWAYS(base), ALWAYS(head), OMIT_EMPTY(latest),
            ALWAYS(unreleased), ALWAYS(commits), ALWAYS(next), OMIT_EMPTY(own_scheme),
            OMIT_EMPTY(releases_url), OMIT_EMPTY(error), ALWAYS(checked_at));

// One login's access to a project's repository.
struct AccountAccess {
  std::string login;
  std::string access;
  bool operator==(const AccountAccess&) const = default;
};
VORN_RECORD(AccountAccess, ALWAYS(login), OMIT_EMPTY(access));

// GitHub account binding of one project.
struct ProjectAccount {
  std::string repo;
  std::string remote;
  std::string account;
  std::optional<std::vector<AccountAccess>> access;
  bool operator==(const ProjectAccount&) const = default;
};
VORN_RECORD(ProjectAccount, ALWAYS(repo), ALWAYS(remote), OMIT_EMPTY(account), ALWAYS(access));

struct ProjectReviewSteps {
  std::string repo;
  std::optional<std::vector<std::string>> steps;  // kKnownReviewSteps values
  bool operator==(const ProjectReviewSteps&) const = default;
};
VORN_RECORD(ProjectReviewSteps, ALWAYS(repo), ALWAYS(steps));

struct ProjectAutoFixes {
  std::string repo;
  std::optional<std::vector<std::string>> fixes;  // kKnownAutoFixes values
  bool operator==(const ProjectAutoFixes&) const = default;
};
VORN_RECORD(ProjectAutoFixes, ALWAYS(repo), ALWAYS(fixes));

// The delivery pipeline attached to one project.
struct ProjectPipeline {
  std::string repo;
  std::string name;  // the pipeline plugin's name
  std::string version;
  std::string digest;
  std::optional<PipelineSpec> spec;
  std::string blocked;  // why the machine's plugin policy blocks it
  bool operator==(const ProjectPipeline&) const = default;
};
VORN_RECORD(ProjectPipeline, ALWAYS(repo), OMIT_EMPTY(name), OMIT_EMPTY(version),
            OMIT_EMPTY(digest), OMIT_EMPTY(spec), OMIT_EMPTY(blocked));

// One check run of a pull request.
struct PullRequestCheck {
  std::string name;
  std::string workflow;
  std::string state;
  std::string url;
  base::Time started_at;
  base::Time completed_at;
  int64_t expected_seconds = 0;
  bool operator==(const PullRequestCheck&) const = default;
};
VORN_RECORD(PullRequestCheck, ALWAYS(name), OMIT_EMPTY(workflow), ALWAYS(state), OMIT_EMPTY(url),
            OMIT_EMPTY(started_at), OMIT_EMPTY(completed_at), OMIT_EMPTY(expected_seconds));

// One open pull request.
struct PullRequestInfo {
  std::string repository;  // owner/name
  int64_t number = 0;
  std::string title;
  std::string url;
  std::string author;
  std::string head;
  std::string base;
  bool draft = false;
  std::string review;  // the review decision, lower case
  std::string checks;
  int64_t comments = 0;
  std::vector<std::string> labels;
  base::Time created_at;
  base::Time updated_at;
  std::vector<PullRequestCheck> check_runs;
  bool auto_merge = false;
  bool operator==(const PullRequestInfo&) const = default;
};
VORN_RECORD(PullRequestInfo, ALWAYS(repository), ALWAYS(number), ALWAYS(title), ALWAYS(url),
            ALWAYS(author), ALWAYS(head), ALWAYS(base), OMIT_EMPTY(draft), OMIT_EMPTY(review),
            OMIT_EMPTY(checks), OMIT_EMPTY(comments), OMIT_EMPTY(labels), ALWAYS(created_at),
            ALWAYS(updated_at), OMIT_EMPTY(check_runs), OMIT_EMPTY(auto_merge));

// Open pull requests of one project.
struct ProjectPullRequests {
  std::string repo;
  std::optional<std::vector<PullRequestInfo>> items;
  std::optional<std::vector<std::string>> repositories;  // watched GitHub repositories
  std::vector<std::string> linked;
  std::vector<std::string> suggested;
  std::string me;  // the watcher's own GitHub login
  std::string error;
  base::Time checked_at;
  bool operator==(const ProjectPullRequests&) const = default;
};
VORN_RECORD(ProjectPullRequests, ALWAYS(repo), ALWAYS(items), ALWAYS(repositories),
            OMIT_EMPTY(linked), OMIT_EMPTY(suggested), OMIT_EMPTY(me), OMIT_EMPTY(error),
            ALWAYS(checked_at));

// Results of a watchdog run.
inline constexpr std::string_view kWatchdogPassed = "passed";
inline constexpr std::string_view kWatchdogCommandFailed = "command_failed";
inline constexpr std::string_view kWatchdogTimedOut = "timed_out";
inline constexpr std::string_view kWatchdogCancelled = "cancelled";
inline constexpr std::string_view kWatchdogSecretsUnavailable = "secrets_unavailable";
inline constexpr std::string_view kWatchdogRunning = "running";

// One watchdog run; also the record of the watchdog status files. Every key
// is always written: a run in progress has the zero finished_at.
struct WatchdogRun {
  base::Time started_at;
  base::Time finished_at;
  std::string result;  // one of the kWatchdog... values
  bool operator==(const WatchdogRun&) const = default;
};
VORN_RECORD(WatchdogRun, ALWAYS(started_at), ALWAYS(finished_at), ALWAYS(result));

// The watchdog of one project.
struct ProjectWatchdog {
  std::string repo;
  bool configured = false;
  std::string every;    // duration text
  std::string timeout;  // duration text
  std::optional<WatchdogRun> last;
  std::optional<std::vector<WatchdogRun>> recent;
  std::string repair_job_id;
  std::string error;
  bool operator==(const ProjectWatchdog&) const = default;
};
VORN_RECORD(ProjectWatchdog, ALWAYS(repo), ALWAYS(configured), OMIT_EMPTY(every),
            OMIT_EMPTY(timeout), OMIT_EMPTY(last), ALWAYS(recent), OMIT_EMPTY(repair_job_id),
            OMIT_EMPTY(error));

struct WatchdogCatalog {
  std::optional<std::vector<ProjectWatchdog>> items;
  std::string error;
  bool operator==(const WatchdogCatalog&) const = default;
};
VORN_RECORD(WatchdogCatalog, ALWAYS(items), OMIT_EMPTY(error));

// A changed file of a managed job folder.
struct WorktreeFile {
  std::string path;
  std::string status;
  bool operator==(const WorktreeFile&) const = default;
};
VORN_RECORD(WorktreeFile, ALWAYS(path), ALWAYS(status));

// One managed job folder.
struct WorktreeInfo {
  bool recoverable = false;
  std::vector<WorktreeFile> files;
  std::string id;  // the job id
  std::string repo;
  std::string path;
  std::string branch;
  std::string head;
  std::string revision;  // the revision a restore brings back
  bool present = false;
  bool kept = false;
  bool busy = false;
  int64_t changed = 0;
  int64_t untracked = 0;
  int64_t ignored = 0;
  int64_t regenerable = 0;
  bool backed_up = false;
  std::optional<std::vector<std::string>> blockers;  // why it cannot be removed
  std::optional<int64_t> size_bytes;
  base::Time last_used_at;
  base::Time inspected_at;
  std::string continued_to;
  std::string error;
  bool operator==(const WorktreeInfo&) const = default;
};
VORN_RECORD(WorktreeInfo, OMIT_EMPTY(recoverable), OMIT_EMPTY(files), ALWAYS(id), ALWAYS(repo),
            OMIT_EMPTY(path), OMIT_EMPTY(branch), OMIT_EMPTY(head), OMIT_EMPTY(revision),
            ALWAYS(present), ALWAYS(kept), ALWAYS(busy), ALWAYS(changed), ALWAYS(untracked),
            ALWAYS(ignored), OMIT_EMPTY(regenerable), ALWAYS(backed_up), ALWAYS(blockers),
            OMIT_EMPTY(size_bytes), ALWAYS(last_used_at), ALWAYS(inspected_at),
            OMIT_EMPTY(continued_to), OMIT_EMPTY(error));

// The managed job folders.
struct WorktreeCatalog {
  std::optional<std::vector<WorktreeInfo>> items;
  base::Time sampled_at;
  int64_t retention_hours = 0;
  bool auto_cleanup = false;
  std::optional<uint64_t> free_bytes;
  std::string error;
  bool operator==(const WorktreeCatalog&) const = default;
};
VORN_RECORD(WorktreeCatalog, ALWAYS(items), ALWAYS(sampled_at), ALWAYS(retention_hours),
            ALWAYS(auto_cleanup), OMIT_EMPTY(free_bytes), OMIT_EMPTY(error));

}  // namespace vorn::protocol
