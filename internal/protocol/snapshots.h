// Machine snapshots: the records that keep the console's picture of this
// machine current (agents and their plan usage, allowed projects and folder
// suggestions, local chats, readiness checks, web previews, machine load),
// and the "hello" record that opens every relay session.
//
// Each snapshot is built by the service that owns the state and mirrored by
// the relay session, which sends a frame only when the value changed; records
// therefore compare by deep equality.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/record.h"
#include "internal/base/time.h"

namespace vorn::protocol {

// One usage limit of an agent plan.
struct UsageWindow {
  std::string label;
  double used_percent = 0;
  int64_t window_minutes = 0;
  std::optional<base::Time> resets_at;
  bool operator==(const UsageWindow&) const = default;
};
VORN_RECORD(UsageWindow, ALWAYS(label), ALWAYS(used_percent), ALWAYS(window_minutes),
            OMIT_EMPTY(resets_at));

// An agent program's plan usage.
struct AgentUsage {
  bool off = false;  // usage reporting is switched off for this program
  std::string plan;
  std::optional<std::vector<UsageWindow>> windows;
  std::optional<base::Time> fetched_at;
  std::string error;
  bool needs_login = false;
  bool operator==(const AgentUsage&) const = default;
};
VORN_RECORD(AgentUsage, OMIT_EMPTY(off), OMIT_EMPTY(plan), ALWAYS(windows),
            OMIT_EMPTY(fetched_at), OMIT_EMPTY(error), OMIT_EMPTY(needs_login));

// A further named account of an agent program.
struct AgentAccount {
  std::string name;
  std::string email;
  bool logged_in = false;
  std::optional<AgentUsage> usage;
  bool operator==(const AgentAccount&) const = default;
};
VORN_RECORD(AgentAccount, ALWAYS(name), OMIT_EMPTY(email), ALWAYS(logged_in), OMIT_EMPTY(usage));

// One agent program on the machine.
struct Agent {
  std::string name;  // the worker name
  std::optional<std::vector<std::string>> models;
  std::string default_model;
  std::optional<AgentUsage> usage;
  std::vector<AgentAccount> accounts;
  std::map<std::string, std::string> project_accounts;  // project -> named account
  std::string version;
  std::string newer_version;
  std::vector<std::string> newer_models;
  bool operator==(const Agent&) const = default;
};
VORN_RECORD(Agent, ALWAYS(name), ALWAYS(models), OMIT_EMPTY(default_model), OMIT_EMPTY(usage),
            OMIT_EMPTY(accounts), OMIT_EMPTY(project_accounts), OMIT_EMPTY(version),
            OMIT_EMPTY(newer_version), OMIT_EMPTY(newer_models));

// Data of "runner.agents".
struct RunnerAgents {
  std::optional<std::vector<Agent>> agents;
  bool operator==(const RunnerAgents&) const = default;
};
VORN_RECORD(RunnerAgents, ALWAYS(agents));

// Where requests to allow a project are approved.
inline constexpr std::string_view kApprovalLocal = "local";
inline constexpr std::string_view kApprovalConsole = "console";

// A folder the console may offer to allow as a project.
struct RepoSuggestion {
  std::string name;
  std::string path;  // a leading home folder is written as ~
  int64_t chats = 0;
  std::optional<base::Time> last_used;
  std::string remote;
  std::string account;
  std::string error;  // why the owner's last request to allow it failed
  bool operator==(const RepoSuggestion&) const = default;
};
VORN_RECORD(RepoSuggestion, ALWAYS(name), ALWAYS(path), ALWAYS(chats), OMIT_EMPTY(last_used),
            OMIT_EMPTY(remote), OMIT_EMPTY(account), OMIT_EMPTY(error));

// Data of "runner.repos".
struct RunnerRepos {
  std::optional<std::vector<std::string>> repos;
  std::optional<std::vector<RepoSuggestion>> suggested;
  std::string approval;                      // kApprovalLocal or kApprovalConsole
  std::map<std::string, std::string> logos;  // project -> logo
  bool operator==(const RunnerRepos&) const = default;
};
VORN_RECORD(RunnerRepos, ALWAYS(repos), ALWAYS(suggested), OMIT_EMPTY(approval),
            OMIT_EMPTY(logos));

// A conversation the owner had with an agent in a terminal on this machine.
struct LocalChat {
  std::string agent;
  std::string session_id;
  std::string repo;
  std::string title;
  base::Time started_at;
  base::Time updated_at;
  base::Time last_user_at;
  int64_t messages = 0;
  std::string account;
  std::string job_id;
  bool operator==(const LocalChat&) const = default;
};
VORN_RECORD(LocalChat, ALWAYS(agent), ALWAYS(session_id), ALWAYS(repo), ALWAYS(title),
            ALWAYS(started_at), ALWAYS(updated_at), OMIT_EMPTY(last_user_at), ALWAYS(messages),
            OMIT_EMPTY(account), OMIT_EMPTY(job_id));

// Data of "runner.chats".
struct RunnerChats {
  std::optional<std::vector<LocalChat>> chats;
  bool operator==(const RunnerChats&) const = default;
};
VORN_RECORD(RunnerChats, ALWAYS(chats));

// CheckStatus: the outcome of one readiness check.
inline constexpr std::string_view kCheckOK = "ok";
inline constexpr std::string_view kCheckWarn = "warn";
inline constexpr std::string_view kCheckFail = "fail";
inline constexpr std::string_view kCheckInfo = "info";
bool ValidCheckStatus(std::string_view status);

// One readiness check (also printed by `vorn doctor`).
struct Check {
  std::string id;
  std::string group;
  std::string label;
  std::string status;  // a CheckStatus
  std::string detail;
  std::string fix;
  bool operator==(const Check&) const = default;
};
VORN_RECORD(Check, ALWAYS(id), ALWAYS(group), ALWAYS(label), ALWAYS(status), OMIT_EMPTY(detail),
            OMIT_EMPTY(fix));

// The readiness checks, in the order they were made.
struct Readiness {
  base::Time checked_at;
  std::optional<std::vector<Check>> checks;
  bool operator==(const Readiness&) const = default;
};
VORN_RECORD(Readiness, ALWAYS(checked_at), ALWAYS(checks));

// Whether two readiness records show the same checks: both absent, or both
// present with equal checks position by position. checked_at is ignored, so
// a re-run that found the same things is not a change.
bool SameChecks(const std::optional<Readiness>& a, const std::optional<Readiness>& b);

// Data of "runner.readiness".
struct RunnerReadiness {
  Readiness readiness;
  bool operator==(const RunnerReadiness&) const = default;
};
VORN_RECORD(RunnerReadiness, ALWAYS(readiness));

// A local web server found in a job worktree.
struct PreviewSite {
  std::string job_id;
  int64_t port = 0;
  std::string command;  // the listening program's command line
  bool operator==(const PreviewSite&) const = default;
};
VORN_RECORD(PreviewSite, ALWAYS(job_id), ALWAYS(port), OMIT_EMPTY(command));

// Status of a session preview.
inline constexpr std::string_view kPreviewStarting = "starting";
inline constexpr std::string_view kPreviewReady = "ready";
inline constexpr std::string_view kPreviewError = "error";

// One open web preview of a job.
struct SessionPreview {
  std::string job_id;
  std::string preview_id;
  std::string status;  // kPreviewStarting, kPreviewReady or kPreviewError
  int64_t port = 0;
  std::string url;
  std::string error;
  std::optional<base::Time> expires_at;
  std::vector<PreviewSite> sites;
  bool operator==(const SessionPreview&) const = default;
};
VORN_RECORD(SessionPreview, ALWAYS(job_id), OMIT_EMPTY(preview_id), ALWAYS(status),
            OMIT_EMPTY(port), OMIT_EMPTY(url), OMIT_EMPTY(error), OMIT_EMPTY(expires_at),
            OMIT_EMPTY(sites));

// Data of "runner.previews".
struct RunnerPreviews {
  std::optional<std::vector<SessionPreview>> previews;
  std::vector<PreviewSite> sites;
  bool operator==(const RunnerPreviews&) const = default;
};
VORN_RECORD(RunnerPreviews, ALWAYS(previews), OMIT_EMPTY(sites));

// One program group of the machine's process table.
struct LoadProcess {
  std::string name;
  std::string job_id;  // the job whose worktree it runs in
  std::optional<std::vector<int64_t>> pids;
  int64_t count = 0;
  double cpu_percent = 0;
  int64_t memory = 0;  // bytes
  bool operator==(const LoadProcess&) const = default;
};
VORN_RECORD(LoadProcess, ALWAYS(name), OMIT_EMPTY(job_id), ALWAYS(pids), ALWAYS(count),
            ALWAYS(cpu_percent), ALWAYS(memory));

// The result of a request to close a program group.
struct CloseResult {
  std::string name;
  int64_t closed = 0;  // processes signalled
  std::string error;
  base::Time at;
  bool operator==(const CloseResult&) const = default;
};
VORN_RECORD(CloseResult, ALWAYS(name), ALWAYS(closed), OMIT_EMPTY(error), ALWAYS(at));

// Data of "runner.load": one sample of the machine's load.
struct RunnerLoad {
  int64_t cpus = 0;
  double cpu_percent = 0;
  int64_t memory_total = 0;
  int64_t memory_available = 0;
  int64_t cpu_limit = 0;     // percent; 0 when no limit is configured
  int64_t memory_limit = 0;  // percent; 0 when no limit is configured
  bool loaded = false;
  std::string reason;
  double vorn_cpu_percent = 0;  // this program and its children
  int64_t vorn_memory = 0;      // this program and its children, bytes
  std::vector<LoadProcess> processes;
  std::vector<LoadProcess> session_programs;  // programs that jobs left running
  std::optional<CloseResult> last_close;
  base::Time sampled_at;
  bool operator==(const RunnerLoad&) const = default;
};
VORN_RECORD(RunnerLoad, ALWAYS(cpus), ALWAYS(cpu_percent), ALWAYS(memory_total),
            ALWAYS(memory_available), OMIT_EMPTY(cpu_limit), OMIT_EMPTY(memory_limit),
            ALWAYS(loaded), OMIT_EMPTY(reason), ALWAYS(vorn_cpu_percent), ALWAYS(vorn_memory),
            OMIT_EMPTY(processes), OMIT_EMPTY(session_programs), OMIT_EMPTY(last_close),
            ALWAYS(sampled_at));

// Data of "hello", the first frame of every relay session.
struct Hello {
  std::string chat_key_id;  // empty on a machine not paired for chat encryption
  std::string version;
  std::optional<std::vector<std::string>> repos;
  std::optional<std::vector<std::string>> clis;
  std::vector<Agent> agents;
  std::optional<Readiness> readiness;
  std::vector<std::string> features;  // capability names
  bool operator==(const Hello&) const = default;
};
VORN_RECORD(Hello, OMIT_EMPTY(chat_key_id), ALWAYS(version), ALWAYS(repos), ALWAYS(clis),
            OMIT_EMPTY(agents), OMIT_EMPTY(readiness), OMIT_EMPTY(features));

}  // namespace vorn::protocol
