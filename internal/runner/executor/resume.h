// Resuming turns a restart cut short. At start the runner looks through the
// journals of recently active jobs: a job whose journal ends with an agent
// turn's "running" status and no final status gets a "restarted" reminder,
// a "done" status that marks the resumption, and one silent turn asking the
// agent to pick up where it left off, carrying the messages the cut turn
// answered and those still queued. A turn cut after its agent had answered
// (its answer is in the journal, even while the program was still exiting)
// never runs the agent again: the rest of the turn runs instead (the checks
// when they had not run, then the delivery), and messages sent while it
// worked get a turn of their own after it. A resumed turn cut short again is
// not resumed a second time: the job is marked failed, with a reason that
// says whether the agent or only the delivery of its finished work was cut.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/protocol/events.h"
#include "internal/runner/executor/machine.h"

namespace vorn::executor {

inline constexpr std::string_view kResumedReason =
    "vorn restarted on this machine; the agent picks up where it left off";
inline constexpr std::string_view kGaveUpReason =
    "vorn stopped on this machine twice while the agent worked on this, so it was left here. Send a message to "
    "continue";
// Giving up when what a stop cut twice was the delivery of finished work:
// the agent's part is done, and the next message's turn delivers it.
inline constexpr std::string_view kDeliveryGaveUpReason =
    "vorn stopped on this machine twice while it delivered the agent's finished work, so the delivery was cut "
    "short. Send a message and its turn delivers the work";
inline constexpr std::string_view kRestartedReminder =
    "vorn restarted on this machine while the agent was working. It picks up where it left off.";
// A turn cut while it waited for its worktree, before its agent started:
// the turn is started again, as the owner sent it.
inline constexpr std::string_view kNotStartedReminder =
    "vorn restarted on this machine before the agent started. It starts the turn now.";
inline constexpr std::string_view kStartedAgainReason =
    "vorn restarted on this machine before the agent started; the turn starts again";
// The status reason of a resumption that only finishes a cut delivery.
inline constexpr std::string_view kDeliveryResumedReason =
    "vorn restarted on this machine while it delivered the agent's work; it finishes the delivery";
inline constexpr std::string_view kTerminalReason = "terminal";
// The end of a run that was not an agent turn (a compaction) and that a
// restart cut short: it is not run again.
inline constexpr std::string_view kStoppedByRestartReason =
    "vorn restarted on this machine before this finished; send a message to continue";
// Only jobs active this recently are looked at.
inline constexpr base::Duration kResumeWindow = std::chrono::hours(24 * 30);

// What a job's journal asks of a start.
struct Interruption {
  std::optional<protocol::StatusPayload> status;  // to emit, when any
  std::string prompt;                             // the resumed turn's; empty for none
  std::vector<std::string> message_ids;           // the messages it carries again
  bool not_started = false;  // the agent had not started: the turn starts again
  // The agent had answered: only the rest of its turn runs again, and later
  // holds the messages sent while it worked, for a turn after it.
  std::optional<CutTurn> cut;
  std::vector<QueuedMessage> later;
};

// What the journal of a job with prompt asks for; none when the job needs
// nothing. answered_seq is the journal's note of the agent's last answer
// (Journal::Answered): a turn whose "running" status is numbered at most
// that had its answer. pending_seq is its note of a turn whose agent had not
// started yet (Journal::AgentPending): the first turn whose "running"
// status is numbered above it never reached its agent, so it starts again
// as sent, however often a restart cuts it before its agent.
std::optional<Interruption> Interrupted(std::string_view prompt, const std::vector<protocol::JobEvent>& events,
                                        int64_t answered_seq = 0, int64_t pending_seq = 0);

// The prompt of a resumed turn: what the cut turn was answering, then what
// was sent while it worked. Of a turn whose agent never started, the
// messages alone, in order.
std::string ContinuePrompt(const std::vector<std::string>& answering, const std::vector<std::string>& later);

}  // namespace vorn::executor
