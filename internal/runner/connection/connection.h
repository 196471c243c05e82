// The relay session: the runner's one WebSocket connection to the service's
// relay, kept open for the whole life of `vorn start` and redialled whenever
// it drops.
//
// Everything the console sends the machine arrives here (jobs, commands,
// set-up requests, preview and program controls) and everything the console
// shows about the machine leaves from here: the greeting, the machine
// snapshots (sent when they change), the numbered job events of the durable
// outbox, streamed reply drafts, acknowledgements and the leaving notice.
//
// Nothing is lost on the way: an event leaves the outbox only once the relay
// acknowledged it, and a command is acknowledged only once the durable inbox
// holds it.
//
// On a machine paired for end-to-end encryption (a chat key in Options) the
// relay learns nothing of the chat content and cannot drive the machine on
// its own: starts and commands are opened on arrival (and refused with
// "job.rejected" when they do not open), signed commands pass the replay
// guard, events, drafts and the set-up report are sealed on departure, and
// machine controls are accepted only sealed, inside "endpoint.control",
// carrying this connection's control nonce.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mailbox.h"
#include "internal/base/time.h"
#include "internal/chatcrypto/key.h"
#include "internal/nudge/nudge.h"
#include "internal/protocol/frames.h"
#include "internal/protocol/job.h"
#include "internal/protocol/setup.h"
#include "internal/protocol/snapshots.h"
#include "internal/runner/commandguard/commandguard.h"
#include "internal/runner/commandguard/plain_starts.h"
#include "internal/runner/inbox/inbox.h"
#include "internal/runner/outbox/outbox.h"
#include "internal/runner/tokens/tokens.h"

namespace vorn::connection {

// Receives jobs and commands (the job engine). Both are called on the
// reading task and must return at once: the engine only queues the input.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Start(const protocol::JobStart& start) = 0;
  virtual void Command(const protocol::JobCommandFrame& frame) = 0;
};

// What the session asks of the machine: the parts of the greeting it fills
// in and the snapshots that keep the console's picture of the machine
// current. Called from the tasks of each connection, so they may be called
// at the same time; each returns quickly (a snapshot, not a fresh check).
// Nothing (an absent optional) means there is nothing to report: the
// greeting keeps its fixed part, a mirror sends nothing, a timed sender
// skips the tick.
class Snapshots {
 public:
  virtual ~Snapshots() = default;
  // Names of the installed agent programs, for the greeting.
  virtual std::optional<std::vector<std::string>> CLIs() = 0;
  // The agent catalog: in the greeting and mirrored.
  virtual std::optional<std::vector<protocol::Agent>> Agents() = 0;
  // The latest readiness report: in the greeting and mirrored.
  virtual std::optional<protocol::Readiness> Readiness() = 0;
  // The owner's local chats, mirrored.
  virtual std::optional<std::vector<protocol::LocalChat>> Chats() = 0;
  // The projects record, mirrored.
  virtual std::optional<protocol::RunnerRepos> Repos() = 0;
  // The machine set-up report, mirrored.
  virtual std::optional<protocol::RunnerSetup> Setup() = 0;
  // The previews, sent every 2 s.
  virtual std::optional<protocol::RunnerPreviews> Previews() = 0;
  // The machine load, sent every 5 s.
  virtual std::optional<protocol::RunnerLoad> Load() = 0;
};

// The console's machine controls, handed on as they arrive. Called on the
// reading task like Handler, so each must return at once: whatever does real
// work (approving a project, closing a program) runs in a task of its own.
class Controls {
 public:
  virtual ~Controls() = default;
  // The console asks to allow a suggested project.
  virtual void OnRepoRequest(const std::string& name) = 0;
  virtual void OnSetupRequest(const protocol::SetupRequest& request) = 0;
  // Typed input or cancel for a running set-up task.
  virtual void OnSetupInput(const protocol::SetupInput& input) = 0;
  // Automatic agent program updates on or off.
  virtual void OnAgentUpdates(bool on) = 0;
  // Publish a project secret to GitHub, the value fetched from the relay.
  virtual void OnSecretPublication(const protocol::GitHubSecretPublication& publication) = 0;
  // The same on a paired machine, with the value that arrived sealed inside
  // the machine control (opened and checked). The value must never be
  // logged.
  virtual void OnPrivateSecretPublication(const protocol::GitHubSecretPublication& publication,
                                          const std::string& value) = 0;
  virtual void OnCloseProgram(const protocol::CloseProgram& close) = 0;
  virtual void OnPreviewRequest(const protocol::PreviewRequest& request) = 0;
  virtual void OnPreviewConnect(const protocol::PreviewConnect& connect) = 0;
};

// Stores a command before it is handed on and acknowledged.
class CommandInbox {
 public:
  virtual ~CommandInbox() = default;
  virtual base::Result<inbox::Decision> Accept(const protocol::JobCommandFrame& frame, base::Time now) = 0;
};

// The durable inbox as the session's CommandInbox.
class DurableInbox final : public CommandInbox {
 public:
  explicit DurableInbox(inbox::Inbox& inbox) : inbox_(inbox) {}
  base::Result<inbox::Decision> Accept(const protocol::JobCommandFrame& frame, base::Time now) override {
    return inbox_.Accept(frame, now);
  }

 private:
  inbox::Inbox& inbox_;
};

// The replay guard of signed commands.
enum class Verdict { kFresh, kSeen, kExpired, kOldPolicy };

// What the guard knows of a signed command.
struct GuardCommand {
  std::string id;  // the command's message id
  std::string kind;
  base::Time issued_at;
  int64_t policy_version = 0;
};

class CommandGuard {
 public:
  virtual ~CommandGuard() = default;
  virtual Verdict Check(const std::string& job_id, const GuardCommand& command, base::Time now) = 0;
  virtual base::Status Remember(const std::string& job_id, const GuardCommand& command, base::Time now) = 0;
};

// The durable command guard as the session's CommandGuard.
class DurableGuard final : public CommandGuard {
 public:
  explicit DurableGuard(commandguard::Guard& guard) : guard_(guard) {}
  Verdict Check(const std::string& job_id, const GuardCommand& command, base::Time now) override;
  base::Status Remember(const std::string& job_id, const GuardCommand& command, base::Time now) override;

 private:
  commandguard::Guard& guard_;
};

inline constexpr size_t kDraftQueue = 32;

// The reply-draft queue shared by the job engine and the connection. Lives
// as long as `vorn start`; drafts are never stored, so while no connection is
// up (or the queue is full) Offer refuses and the draft is lost.
class Drafts {
 public:
  explicit Drafts(size_t capacity = kDraftQueue) : queue_(capacity) {}

  // Queues draft without waiting: false when no pump runs or the queue is
  // full.
  bool Offer(const protocol::JobDraft& draft);

  // Sending side, run by each connection.
  base::Mailbox<protocol::JobDraft>& queue() { return queue_; }
  std::atomic<int32_t>& pumps() { return pumps_; }

 private:
  base::Mailbox<protocol::JobDraft> queue_;
  std::atomic<int32_t> pumps_{0};
};

std::shared_ptr<Drafts> NewDrafts(size_t capacity = kDraftQueue);

// Every interval and limit of the session. The defaults are the relay's;
// tests shorten them.
struct Timing {
  base::Duration backoff_first = std::chrono::seconds(1);
  base::Duration backoff_max = std::chrono::seconds(10);
  // A connection longer than this (from the start of the dial) resets the
  // back-off.
  base::Duration long_connection = std::chrono::seconds(10);
  base::Duration write_limit = std::chrono::seconds(10);
  base::Duration ack_wait = std::chrono::seconds(15);
  base::Duration mirror_tick = std::chrono::seconds(30);
  base::Duration previews_tick = std::chrono::seconds(2);
  base::Duration load_tick = std::chrono::seconds(5);
  base::Duration ping_interval = std::chrono::seconds(15);
  base::Duration ping_limit = std::chrono::seconds(10);
  base::Duration rotate_ahead = std::chrono::seconds(45);
  // 0 turns the wake watcher off.
  base::Duration wake_check = std::chrono::seconds(5);
  base::Duration leaving_limit = std::chrono::seconds(1);
  base::Duration handshake_limit = std::chrono::seconds(30);
  // Redials that skip the back-off (a close with status 4001, a token
  // rotation, a wake from sleep) are at least this far apart, so that an
  // ending that recurs at once cannot spin.
  base::Duration redial_spacing = std::chrono::seconds(1);
};

inline constexpr int64_t kReadLimit = 33 * 1024 * 1024;
inline constexpr int64_t kMaxEventFrame = 1024 * 1024;
inline constexpr size_t kMaxInFlight = 64;
inline constexpr size_t kRefillAt = 32;
inline constexpr size_t kAckQueue = 64;

// Everything Run needs. Pointers are not owned and must outlive Run; the
// optional ones turn their feature off when absent.
struct Options {
  std::string relay_url;  // http, https, ws or wss base address
  // The console the tokens come from, named where the owner is told to sign
  // in again; "" when unknown.
  std::string console_url;
  std::string runner_id;
  std::shared_ptr<tokens::Source> tokens;  // required
  // The fixed part of the greeting; clis, agents and readiness are filled
  // from snapshots when it is given.
  protocol::Hello hello;
  // Raised when the list of agent programs changed: the session reconnects
  // so that a new greeting goes out.
  nudge::Signal reconnect;
  // The greeting's parts and the mirrored snapshots; absent: the greeting as
  // given and no mirrors or timed senders.
  Snapshots* snapshots = nullptr;
  // The runner's main change signal: the snapshot mirrors look again when it
  // is raised.
  nudge::Signal changed;
  // Where machine controls go; absent: they are dropped without a word.
  Controls* controls = nullptr;
  Handler* handler = nullptr;          // required
  outbox::Outbox* outbox = nullptr;    // required
  std::shared_ptr<Drafts> drafts;
  CommandInbox* inbox = nullptr;
  CommandGuard* guard = nullptr;
  // The chat key of a paired machine; null when the machine is not paired.
  // Its presence switches the session to the paired rules, which need inbox,
  // guard and a relay reached over HTTPS (or on this machine).
  chatcrypto::KeyRef chat_key;
  // The jobs started from a plain prompt. A machine that is not paired
  // records every start it receives here; a paired one accepts an unsigned
  // stop only for a job recorded here. Absent: nothing is recorded and a
  // paired machine requires every stop to be signed.
  commandguard::PlainStarts* plain_starts = nullptr;
  base::Logger log;

  Timing timing;
  // Waits between connections, measures them and watches for sleep.
  const base::Clock* clock = &base::SystemClock();
  // Further certificate authorities trusted for a wss relay (PEM file).
  std::string ca_file;
};

// The causes a connection's keep-alive ends it with; recognised by identity
// wherever they are wrapped.
const base::Error& RotationCause();  // "token about to expire; reconnecting with a fresh one"
const base::Error& WakeCause();      // "the machine woke from sleep; reconnecting"
const base::Error& SilenceCause();   // "the relay stopped answering pings"
// "reconnecting to announce changed agents": the reconnect signal was raised.
const base::Error& ChangedAgentsCause();

// Keeps the relay session up until ctx ends (returns ok), the machine's login
// was revoked (returns tokens::ErrLoginRevoked, possibly wrapped) or the
// options are unusable. Any other failure is retried: at once after a close
// with status 4001, a token rotation, a wake from sleep or a raise of the
// reconnect signal (but never twice within a second); otherwise after 1 s,
// doubling up to 10 s while connections keep failing within 10 s.
base::Status Run(const base::Context& ctx, const Options& options);

}  // namespace vorn::connection
