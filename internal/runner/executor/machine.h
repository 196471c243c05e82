// The job state machine: the pure decision of what every input to a job
// does. Given a job's machine record and one input, Transition returns the
// next record and the effects the job's actor carries out, in order. It
// reads nothing but its arguments, starts nothing and never blocks; the
// records are plain values, so a record the actor kept earlier is never
// changed behind its back.
//
// Stored commands and the machine: a command held by the machine (a message
// in Queue, a command in Waiting, a launch carrying its id) is marked done in
// the durable inbox only when the machine lets go of it: a message when the
// turn that carries it reports "running" (or ends before that), a waiting
// command when its run starts, and anything a cleanup drops at once through
// an EffectKind::kSettle. So an acknowledged message is never lost by a
// restart: until its turn is under way the inbox hands it over again.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/protocol/events.h"
#include "internal/protocol/job.h"

namespace vorn::executor {

// The machine's phase; the published copy read by Busy and JobBusy.
enum class Phase : int32_t {
  kIdle = 0,      // no run is going
  kRunning = 1,   // a run is going
  kStopping = 2,  // a run is going and was told to stop
  kRetiring = 3,  // the actor is about to retire
};

// The kind of a run.
enum class RunKind : int32_t { kNone, kTurn, kCompact, kDelivery, kSweep, kCleanup, kRewind };

// "none", "turn", "compact", "delivery", "sweep", "cleanup", "rewind": for
// the log.
std::string_view String(RunKind kind);

// A message that arrived while a run was going.
struct QueuedMessage {
  std::string text;
  std::vector<protocol::Image> images;
  std::string id;  // the message id; may be empty
  bool browser = false;
  std::string instructions;
  // The stored command that brought the message; marked done once a turn
  // carrying the message reports "running", or when the message is dropped.
  std::string command_id;
  bool operator==(const QueuedMessage&) const = default;
};

// What is left of an agent turn that a restart cut short after the agent had
// answered: never the agent's part, only what follows it.
struct CutTurn {
  bool checked = false;   // the checks had run too: only the delivery is left
  int64_t after_seq = 0;  // the cut turn's "running" status; its tool events come after it
  bool operator==(const CutTurn&) const = default;
};

// A compaction or delivery command waiting for the current run to end.
struct WaitingCommand {
  RunKind kind = RunKind::kNone;
  protocol::JobCommand command;
  std::string command_id;
  bool operator==(const WaitingCommand&) const = default;
};

// What a run hands back to the machine. The empty outcome is a run that
// ended neither stopped nor successful.
struct RunOutcome {
  bool stopped = false;
  bool succeeded = false;
  std::string follow_up;
  std::optional<protocol::JobCommand> after;
  bool follow_up_browser = false;
  bool compact = false;
  bool operator==(const RunOutcome&) const = default;
};

// The machine record of one job. The zero record is a new actor's.
struct JobMachine {
  Phase phase = Phase::kIdle;
  RunKind kind = RunKind::kNone;
  protocol::Job job;
  bool started = false;
  std::vector<QueuedMessage> queue;
  bool send_now = false;
  std::string send_now_through;
  std::map<std::string, protocol::ReminderPayload> queue_results;
  std::optional<protocol::JobCommand> after_turn;
  std::vector<WaitingCommand> waiting;
  bool deleting = false;

  bool Busy() const { return phase == Phase::kRunning || phase == Phase::kStopping; }
  bool operator==(const JobMachine&) const = default;
};

enum class InputKind : int32_t { kStart, kCommand, kFinished, kSweep, kMirror, kIdle, kResume };

// One input, as completed by the actor before Transition sees it.
struct Input {
  InputKind kind = InputKind::kStart;
  protocol::Job job;
  int64_t next_seq = 0;
  protocol::JobCommand command;
  std::vector<protocol::Image> images;
  bool known = false;  // start: the journal already holds events of the job
  RunOutcome outcome;
  base::Time now;
  std::string machine;
  std::string command_id;
  std::string prompt;                           // resume
  std::vector<std::string> resume_message_ids;  // resume
  // resume: the agent had answered, so only the rest of the cut turn runs;
  // later holds the messages sent while it worked, for a turn after it.
  std::optional<CutTurn> cut;
  std::vector<QueuedMessage> later;
  // resume: the command to carry out once the resumed turn ends well; with
  // neither a prompt nor a cut turn, it is carried out now. A follow-up
  // turn that never began comes as outcome's follow_up and after instead.
  std::optional<protocol::JobCommand> after;
  std::optional<protocol::ReminderPayload> previous_queue_result;
  bool duplicate_message = false;
  // The message already has its "user" event in the journal (a stored
  // command handed over again after a restart): it is not announced twice.
  bool announced = false;
};

// A run to start.
struct Launch {
  RunKind kind = RunKind::kNone;
  protocol::Job job;
  bool first = false;
  bool is_new = false;
  std::string prompt;
  std::string instructions;
  std::vector<protocol::Image> images;
  std::vector<std::string> image_ids;
  std::string message_id;
  std::vector<std::string> resume_message_ids;
  // A resumed turn whose agent had answered: only what follows the agent runs.
  std::optional<CutTurn> cut;
  std::vector<QueuedMessage> queued;
  bool silent = false;
  protocol::JobCommand command;
  bool resuming = false;
  base::Time now;
  std::string command_id;  // filled by the actor
  bool announced = false;  // the message's "user" event is already in the journal
  bool operator==(const Launch&) const = default;
};

// A job event before it is numbered: its type and its payload as JSON.
struct ImportEvent {
  protocol::EventType type;
  std::string payload;
  bool operator==(const ImportEvent&) const = default;
};

enum class EffectKind : int32_t {
  kLaunch = 0,         // start a run of launch
  kCancel = 1,         // set the run's queue_kept, cancel it
  kSendNow = 2,        // the turn stops at its next interruption point
  kEmit = 3,           // emit event
  kIgnoredStart = 4,   // log that a repeated start was ignored
  kCommitMirror = 5,   // commit mirrored terminal turns
  kRetire = 6,         // retire the actor
  kWait = 7,           // the command is held by the machine; not marked done now
  kStartAnyway = 8,    // release the run's resource wait
  kForkSession = 9,    // the turn carries on in a copy of the conversation
  kSkipLater = 10,     // the run skips its later pipeline steps
  kSettle = 11,        // mark command_ids done: the machine dropped them
};

struct Effect {
  EffectKind kind = EffectKind::kLaunch;
  Launch launch;
  ImportEvent event;
  bool queue_kept = false;
  std::vector<std::string> command_ids;
  bool operator==(const Effect&) const = default;
};

struct Transitioned {
  JobMachine machine;
  std::vector<Effect> effects;
};

// The one entry point: the next record and the effects of input in m.
Transitioned Transition(JobMachine m, const Input& in);

// The branches of Transition.
Transitioned OnStart(JobMachine m, const Input& in);
Transitioned OnCommand(JobMachine m, const Input& in);
Transitioned OnFinished(JobMachine m, const RunOutcome& outcome);
// Commands that carry a queue request id (queue.cpp).
Transitioned ControlQueue(JobMachine m, const Input& in);

// Small pure helpers the branches share.
std::vector<Effect> StartRun(JobMachine& m, Launch launch);
std::vector<Effect> StartOrWait(JobMachine& m, RunKind kind, const Input& in);
bool IsBareJob(const protocol::Job& job);
// "update vorn on <machine> to use <kind>" ("this machine" when unnamed).
std::string UnknownCommandText(std::string_view machine, std::string_view kind);
void WithFollowUp(JobMachine& m, const RunOutcome& outcome);

struct QueueSplit {
  std::vector<QueuedMessage> taken;
  std::vector<QueuedMessage> rest;
};
// The messages a turn delivers now: up to the send-now target, else the
// oldest alone.
QueueSplit QueueThrough(const std::vector<QueuedMessage>& queue, bool send_now, std::string_view target);

// Effect builders.
Effect LaunchEffect(Launch launch);
Effect EmitEffect(protocol::EventType type, std::string payload);
Effect SimpleEffect(EffectKind kind);

// The JSON of a payload record; empty when it cannot be encoded.
template <class T>
std::string PayloadJSON(const T& payload) {
  auto json = base::ToJSON(payload);
  return json ? *std::move(json) : std::string();
}

// Fixed texts of the machine.
inline constexpr std::string_view kCancelledByUser = "cancelled by user";
inline constexpr std::string_view kSessionBusyText = "this session is busy; open the chat again in a moment";
inline constexpr std::string_view kRewindBusyText =
    "the agent is still working; stop it or wait for this turn to end, then rewind";

}  // namespace vorn::executor
