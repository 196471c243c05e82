// Records of the relay frames that are not jobs, job events, machine
// snapshots or set-up records, and of the relay's HTTPS calls that share the
// wire vocabulary (key pairing, secret publication, machine registration).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/record.h"
#include "internal/base/time.h"
#include "internal/protocol/setup.h"
#include "internal/protocol/snapshots.h"

namespace vorn::protocol {

// Data of "job.draft": a piece of the reply while a turn runs. On a paired
// machine text is the sealed whole reply so far and offset is 0.
struct JobDraft {
  std::string job_id;
  int64_t after_seq = 0;
  int64_t offset = 0;  // byte position of text within the reply
  std::string text;
  bool operator==(const JobDraft&) const = default;
};
VORN_RECORD(JobDraft, ALWAYS(job_id), ALWAYS(after_seq), ALWAYS(offset), ALWAYS(text));

// Data of "command.ack": the command is stored.
struct CommandAck {
  std::string command_id;
  bool operator==(const CommandAck&) const = default;
};
VORN_RECORD(CommandAck, ALWAYS(command_id));

// Data of "job.rejected": sealed content that did not open, or a refused
// signed command.
struct JobRejected {
  std::string job_id;
  bool start = false;
  std::string command_id;
  bool operator==(const JobRejected&) const = default;
};
VORN_RECORD(JobRejected, ALWAYS(job_id), OMIT_EMPTY(start), OMIT_EMPTY(command_id));

inline constexpr std::string_view kLeavingStop = "stop";
inline constexpr std::string_view kLeavingToken = "token";

// Data of "runner.leaving", sent just before the runner ends a session.
struct RunnerLeaving {
  std::string reason;  // kLeavingStop or kLeavingToken
  bool operator==(const RunnerLeaving&) const = default;
};
VORN_RECORD(RunnerLeaving, ALWAYS(reason));

// Data of "event.ack". A non-empty error means the relay refused the event.
struct EventAck {
  std::string job_id;
  int64_t seq = 0;
  std::string error;
  bool operator==(const EventAck&) const = default;
};
VORN_RECORD(EventAck, ALWAYS(job_id), ALWAYS(seq), OMIT_EMPTY(error));

// Data of "agent.updates".
struct AgentUpdates {
  bool on = false;
  bool operator==(const AgentUpdates&) const = default;
};
VORN_RECORD(AgentUpdates, ALWAYS(on));

// Data of "endpoint.control": a sealed machine control for a paired machine.
struct PrivateControl {
  std::string task_id;
  std::string encrypted;
  bool operator==(const PrivateControl&) const = default;
};
VORN_RECORD(PrivateControl, ALWAYS(task_id), ALWAYS(encrypted));

// Kinds of the sealed control inside "endpoint.control".
inline constexpr std::string_view kControlRepo = "repo";                // RepoRequest
inline constexpr std::string_view kControlClose = "close";              // CloseProgram
inline constexpr std::string_view kControlInput = "input";              // SetupInput
inline constexpr std::string_view kControlSetup = "setup";              // SetupRequest
inline constexpr std::string_view kControlPublication = "publication";  // PrivateSecretPublication

// Data of "load.close" and of the control "close".
struct CloseProgram {
  std::string name;
  std::optional<std::vector<int64_t>> pids;
  bool operator==(const CloseProgram&) const = default;
};
VORN_RECORD(CloseProgram, ALWAYS(name), ALWAYS(pids));

// Data of "setup.input" and of the control "input".
struct SetupInput {
  std::string task_id;
  std::string text;
  bool cancel = false;
  bool operator==(const SetupInput&) const = default;
};
VORN_RECORD(SetupInput, ALWAYS(task_id), OMIT_EMPTY(text), OMIT_EMPTY(cancel));

// Data of "repo.request" and of the control "repo".
struct RepoRequest {
  std::string name;
  bool operator==(const RepoRequest&) const = default;
};
VORN_RECORD(RepoRequest, ALWAYS(name));

// Data of "preview.request".
struct PreviewRequest {
  std::string job_id;
  int64_t port = 0;
  bool stop = false;
  std::string preview_id;
  std::string url;
  base::Time expires_at;
  bool operator==(const PreviewRequest&) const = default;
};
VORN_RECORD(PreviewRequest, ALWAYS(job_id), OMIT_EMPTY(port), OMIT_EMPTY(stop),
            OMIT_EMPTY(preview_id), OMIT_EMPTY(url), OMIT_EMPTY(expires_at));

// Data of "preview.connect": one stream of a ready preview.
struct PreviewConnect {
  std::string preview_id;
  std::string stream_id;
  bool operator==(const PreviewConnect&) const = default;
};
VORN_RECORD(PreviewConnect, ALWAYS(preview_id), ALWAYS(stream_id));

inline constexpr std::string_view kSecretScopeRepository = "repository";
inline constexpr std::string_view kSecretScopeEnvironment = "environment";
inline constexpr std::string_view kSecretAppActions = "actions";
inline constexpr std::string_view kSecretAppDependabot = "dependabot";
inline constexpr std::string_view kSecretAppCodespaces = "codespaces";

// Where on GitHub a project secret is published.
struct GitHubSecretTarget {
  std::string repository;  // owner/name
  std::string scope;       // kSecretScope...
  std::string environment;
  std::string application;  // kSecretApp...
  std::string account;
  bool operator==(const GitHubSecretTarget&) const = default;
};
VORN_RECORD(GitHubSecretTarget, ALWAYS(repository), ALWAYS(scope), OMIT_EMPTY(environment),
            ALWAYS(application), ALWAYS(account));

// Data of "project.secret.github", and the request of the control "publication".
struct GitHubSecretPublication {
  std::string task_id;
  std::string repo;
  std::string name;
  GitHubSecretTarget target;
  bool operator==(const GitHubSecretPublication&) const = default;
};
VORN_RECORD(GitHubSecretPublication, ALWAYS(task_id), ALWAYS(repo), ALWAYS(name), ALWAYS(target));

// Data of the control "publication": the request with the secret's value,
// sealed under the project-secret binding of request.repo and request.name.
struct PrivateSecretPublication {
  GitHubSecretPublication request;
  std::string value;
  bool operator==(const PrivateSecretPublication&) const = default;
};
VORN_RECORD(PrivateSecretPublication, ALWAYS(request), ALWAYS(value));

// Answer of the relay's secret-publication endpoint.
struct GitHubSecretValue {
  GitHubSecretPublication publication;
  std::string value;
  bool operator==(const GitHubSecretValue&) const = default;
};
VORN_RECORD(GitHubSecretValue, ALWAYS(publication), ALWAYS(value));

// Body the runner puts to the relay's key-pairing endpoint.
struct MachinePairingRequest {
  std::string public_key;
  std::string code_check;
  bool operator==(const MachinePairingRequest&) const = default;
};
VORN_RECORD(MachinePairingRequest, ALWAYS(public_key), ALWAYS(code_check));

// The relay's pairing answer from the browser.
struct MachinePairingAnswer {
  std::string public_key;
  std::string browser_public_key;
  std::string sealed;
  bool operator==(const MachinePairingAnswer&) const = default;
};
VORN_RECORD(MachinePairingAnswer, ALWAYS(public_key), ALWAYS(browser_public_key), ALWAYS(sealed));

// Presence of a machine as the relay sees it.
struct RunnerPresence {
  std::string state;
  std::optional<base::Time> since;
  bool operator==(const RunnerPresence&) const = default;
};
VORN_RECORD(RunnerPresence, ALWAYS(state), OMIT_EMPTY(since));

}  // namespace vorn::protocol

// A presence counts as empty only when it is the zero value (no state and no
// since), so that Runner leaves it out then and writes it otherwise.
template <>
struct vorn::base::JsonCodec<vorn::protocol::RunnerPresence> {
  using T = vorn::protocol::RunnerPresence;
  static void Write(JsonWriter& w, const T& v) {
    record_detail::WriteRecord(w, &v, record_detail::Fields<T>());
  }
  static Status Read(const JsonValue& j, T& v) {
    return record_detail::ReadRecord(j, &v, record_detail::Fields<T>());
  }
  static bool Empty(const T& v) { return v == T{}; }
};

namespace vorn::protocol {

// One connect or disconnect of a machine.
struct ConnectionChange {
  base::Time at;
  bool connected = false;
  std::string reason;
  bool operator==(const ConnectionChange&) const = default;
};
VORN_RECORD(ConnectionChange, ALWAYS(at), ALWAYS(connected), OMIT_EMPTY(reason));

// The relay's record of a machine: the answer of registration and rename.
// The runner reads only id and name.
struct Runner {
  std::string chat_key_id;
  std::string id;
  std::string name;
  std::string icon;
  bool online = false;
  RunnerPresence presence;
  std::vector<ConnectionChange> connections;
  std::optional<std::vector<std::string>> repos;
  std::map<std::string, std::string> logos;
  std::optional<std::vector<std::string>> clis;
  std::optional<std::vector<Agent>> agents;
  std::vector<std::string> features;
  std::optional<Readiness> readiness;
  std::optional<std::vector<RepoSuggestion>> suggested;
  std::string project_approval;
  std::optional<base::Time> last_seen_at;
  std::optional<std::string> team_id;
  std::string team_min_role;
  bool is_owner = false;
  std::optional<RunnerSetup> setup;
  bool outdated = false;
  std::optional<RunnerLoad> load;
  bool operator==(const Runner&) const = default;
};
VORN_RECORD(Runner, OMIT_EMPTY(chat_key_id), ALWAYS(id), ALWAYS(name), OMIT_EMPTY(icon),
            ALWAYS(online), OMIT_EMPTY(presence), OMIT_EMPTY(connections), ALWAYS(repos),
            OMIT_EMPTY(logos), ALWAYS(clis), ALWAYS(agents), OMIT_EMPTY(features),
            ALWAYS(readiness), ALWAYS(suggested), OMIT_EMPTY(project_approval),
            ALWAYS(last_seen_at), ALWAYS(team_id), ALWAYS(team_min_role), ALWAYS(is_owner),
            OMIT_EMPTY(setup), OMIT_EMPTY(outdated), OMIT_EMPTY(load));

}  // namespace vorn::protocol
