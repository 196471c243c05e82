// The pieces of one relay connection, shared by the files of this package,
// its tests and its fuzz target. Not for use outside the package.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mailbox.h"
#include "internal/base/time.h"
#include "internal/base/wakeup.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/frames.h"
#include "internal/runner/connection/connection.h"
#include "internal/runner/connection/websocket.h"

namespace vorn::connection {

// The acknowledgement queue between the reading task and the outbox pump.
using AckQueue = base::Mailbox<protocol::EventAck>;
// The one-slot wake-up channel between the wake watcher and the session.
using WakeSlot = base::Wakeup;

// What a paired connection keeps for itself, made when it starts and
// dropped when it ends.
struct PairedState {
  // 64 lower-case hex characters of 32 random bytes. It leaves the machine
  // only inside this connection's sealed set-up reports, and every machine
  // control must carry it, so a control sealed for an earlier connection is
  // refused. Written once, then only read.
  std::string control_nonce;
  // Ids of the machine controls carried out on this connection, at most
  // kMaxControls. Touched only by the reading task.
  std::unordered_set<std::string> controls;
};

inline constexpr size_t kMaxControls = 100'000;
// The stored command id of a signed command: this prefix and its message id.
inline constexpr std::string_view kSealedCommandPrefix = "e2ee_";
// What the sealed draft pump accumulates, per reply and in all.
inline constexpr size_t kMaxSealedDraft = 128 * 1024;
inline constexpr size_t kSealedDraftJobs = 32;

// What the tasks of one connection share: the connection's own copy of the
// options, the socket, the session context and its cancellation.
struct Link {
  const Options& opts;
  Conn& conn;
  base::Context ctx;
  base::CancelCauseFunc cancel_cause;
  AckQueue& acks;
  // The clock the connection's periodic tasks (pings, token rotation,
  // mirrors, timed senders) tick on: the machine's own; tests of a single
  // task give a fake one.
  const base::Clock* tick_clock = &base::SystemClock();
  // Present exactly when opts.chat_key is.
  PairedState* paired = nullptr;

  // Ends the connection without a cause.
  void Cancel() const { cancel_cause(base::Canceled()); }
  const base::Logger& log() const { return opts.log; }
  const base::Clock& ticks() const { return *tick_clock; }
};

// "wss://host/runner/connect" for "https://host/".
std::string WebSocketURL(std::string_view relay_url);

// Writes bytes as one text message within limit (taken from ctx).
base::Status WriteMessage(const base::Context& ctx, Conn& conn, base::Duration limit, std::string bytes);

// Encodes value as a frame and writes it; an encoding failure writes nothing.
template <class T>
base::Status Send(const base::Context& ctx, Conn& conn, base::Duration limit, std::string_view frame, const T& value) {
  auto bytes = protocol::Encode(frame, value);
  if (!bytes) return base::Fail(bytes.error());
  return WriteMessage(ctx, conn, limit, std::move(*bytes));
}
template <class T>
base::Status Send(const Link& link, std::string_view frame, const T& value) {
  return Send(link.ctx, link.conn, link.opts.timing.write_limit, frame, value);
}

// The error of sealed content reaching a machine that cannot open it.
const base::Error& ErrCannotOpen();

// The paired rules.
//
// Whether a paired machine may use relay_url: https and wss anywhere, http
// and ws only to this machine itself ("localhost" or a loopback address).
// Fails with "invalid encrypted chat relay URL" or "encrypted chats require
// an HTTPS relay outside localhost".
base::Status ValidateEncryptedRelay(std::string_view relay_url);
// A fresh control nonce; only a failing random source makes it fail.
base::Result<std::string> NewControlNonce();
// Sends "job.rejected"; a failed send is only logged.
void RejectEncryptedFrame(const Link& link, const std::string& job_id, bool start, const std::string& command_id);
// Opens and carries out one sealed machine control of "endpoint.control".
// Does nothing on a machine that is not paired.
void DispatchPrivateControl(const Link& link, const std::string& task_id, const std::string& sealed);
// The set-up report as the setup mirror sees it: on a paired machine a copy
// carrying the private agent list; otherwise Setup() unchanged.
std::optional<protocol::RunnerSetup> PrivateSetupSnapshot(const Options& opts);
// Sends this connection's first set-up report right after the greeting,
// sealed with control_nonce on a paired machine (paired is null otherwise),
// so the console never waits for the setup mirror's first tick; returns the
// plain report sent (the setup mirror's last value), nothing when there was
// none. A sealing or sending failure ends the connection.
base::Result<std::optional<protocol::RunnerSetup>> SendFirstSetup(const base::Context& ctx, Conn& conn,
                                                                  const Options& opts, const PairedState* paired);
// The guard record of a signed command: issued_at arrives in Unix
// milliseconds.
base::Time FromUnixMilli(int64_t ms);

// Handles one message of the relay by the table of frame names. Only a
// failed acknowledgement of a command, sealed content on a machine that is
// not paired, and an end of the session while an acknowledgement waits for
// room are returned; everything else is logged or dropped and the connection
// goes on.
base::Status Dispatch(const Link& link, std::string_view message);

// Reads and dispatches messages until reading or dispatching fails.
base::Error ReadLoop(const Link& link);
// Whether a read loop's error came from the end of the session context
// rather than from the connection or the relay (a close, a network failure,
// sealed content).
bool EndedBySession(const base::Error& read_error);

// Stores, hands on and acknowledges one command (see connection.h).
base::Status ReceiveCommand(const Link& link, const std::optional<GuardCommand>& guard,
                            protocol::JobCommandFrame frame);

// Sends the outbox's events and settles them as acknowledgements arrive.
// Returns ok when the session ends.
base::Status PumpOutbox(const Link& link);

// Settles one acknowledged event: done, or a dead letter when the relay
// refused it.
base::Status Settle(outbox::Outbox& box, const outbox::Entry& entry, const std::string& error,
                    const base::Logger& log);

// The snapshot mirrors, the previews and load senders and the draft pump;
// each runs until the session ends or one of its writes fails (which
// cancels the session).
void MirrorAgents(const Link& link, std::vector<protocol::Agent> last);
void MirrorRepos(const Link& link);
// last: the plain report sent when the connection started, if any.
void MirrorSetup(const Link& link, std::optional<protocol::RunnerSetup> last);
void MirrorChats(const Link& link);
void MirrorReadiness(const Link& link, std::optional<protocol::Readiness> last);
void SendPreviews(const Link& link);
void SendLoad(const Link& link);
void PumpDrafts(const Link& link, Drafts& drafts);

// Whether two agent lists count as equal: both empty, or equal element by
// element.
bool SameAgents(const std::vector<protocol::Agent>& a, const std::vector<protocol::Agent>& b);
// Whether two chat lists count as equal: both absent, or both present and
// equal (an empty list is present).
bool SameChats(const std::optional<std::vector<protocol::LocalChat>>& a,
               const std::optional<std::vector<protocol::LocalChat>>& b);
// Whether two set-up reports show a person the same: equal but for the
// times the projects' releases, pull requests and job folders were last
// read (a report that only read them again is not sent).
bool SameSetup(const std::optional<protocol::RunnerSetup>& a, const std::optional<protocol::RunnerSetup>& b);

// Liveness: pings, token rotation and wake-ups of one connection. A ping
// left unanswered past its limit ends the connection with the silence cause;
// a ping that fails because the connection failed ends it without a cause,
// leaving the failure for the read loop to report.
void KeepAlive(const Link& link, const std::string& token, WakeSlot& wake);
// How long until the token must be rotated (ahead of expiry); nothing when
// the expiry is unknown or too close.
std::optional<base::Duration> RotateIn(base::Time expiry, base::Time now,
                                       base::Duration ahead = std::chrono::seconds(45));

// One reading of the two clocks.
struct ClockReading {
  base::Time wall;
  std::chrono::steady_clock::time_point mono;
};
ClockReading ReadClock(const base::Clock& clock);
// Whether the machine slept between two readings: the wall clock moved more
// than 10 s further than the monotonic one, or more than 15 s passed.
bool Slept(const ClockReading& previous, const ClockReading& now);
// Compares the clocks every interval until ctx ends, filling wake on a sleep.
void WatchWakes(const base::Context& ctx, WakeSlot& wake, const base::Clock& clock, base::Duration interval);

// Whether a connection that ended with err is redialled without waiting.
bool ReconnectsAtOnce(const base::Error& err);
// Tells the relay, best effort, why the connection ends.
void SayLeaving(Conn& conn, const Options& opts, const std::optional<base::Error>& cause, bool stopping);

// How a wait between connections ended.
enum class Waited { kPassed, kWoke, kEnded };
Waited WaitBetween(const base::Context& ctx, WakeSlot& wake, const base::Clock& clock, base::Duration wait);

// How far a connection got before it ended.
enum class Reached {
  kNothing,  // no relay token: the console was not reached or refused
  kToken,    // a token, but the relay did not accept the WebSocket
  kRelay,    // a connection that was up
};

// One connection from dial to close; always returns why it ended. When
// reached is given it is set to how far the connection got.
base::Error Session(const base::Context& ctx, WakeSlot& wake, const Options& opts, Reached* reached = nullptr);
// The part of Session after the dial: greets the relay on conn, runs the
// connection's tasks and the read loop, and closes conn. Returns why the
// connection ended: the read loop's own failure when it had one, else the
// keep-alive's cause when there is one, else the read loop's error.
base::Error Serve(const base::Context& ctx, WakeSlot& wake, const Options& opts, Conn& conn,
                  const std::string& token);

}  // namespace vorn::connection
