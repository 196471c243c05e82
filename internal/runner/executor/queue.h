// Queue control and recovery: what the owner can do with messages that wait
// behind a run (edit, reorder, take back, send now), answered exactly once
// per request id; how a job's journal tells which requests were answered and
// which messages were already carried out; and how the queue of a cut turn
// is rebuilt from the journal. Everything here is pure.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/protocol/events.h"
#include "internal/runner/executor/machine.h"

namespace vorn::executor {

// "a message needs words or an image"
inline constexpr std::string_view kEmptyEditText = "a message needs words or an image";
// The reason of a cancel that keeps the queued messages.
inline constexpr std::string_view kQueueKeptText = "stopped; your scheduled messages go next";

// queue reordered by ids: the named messages first, in the order named (ids
// matching nothing, and repeats, skipped), then the rest in their old order.
std::vector<QueuedMessage> ReorderQueue(const std::vector<QueuedMessage>& queue, const std::vector<std::string>& ids);

// What the journal says of a job's queue requests and messages.
struct QueueHistory {
  // Queue request id -> the answer recorded in the journal.
  std::map<std::string, protocol::ReminderPayload> results;
  // Message ids carried out: taken by a turn that got under way, answered,
  // or taken back. A message the journal shows announced and still waiting
  // is not among them, so its stored command, handed over again after a
  // restart, still runs.
  std::set<std::string> messages;
  // Every message id that has a "user" event.
  std::set<std::string> announced;
};

QueueHistory QueueHistoryOf(const std::vector<protocol::JobEvent>& events);

// The ids of messages the journal shows announced by a "user" event and not
// yet carried out: queued messages no turn has taken, and a direct message
// whose turn never reported a status.
std::set<std::string> WaitingMessages(const std::vector<protocol::JobEvent>& events);

struct Recovered {
  std::vector<protocol::TextPayload> taken;    // taken by the run of the "running" event at the index
  std::vector<protocol::TextPayload> pending;  // still queued at the end of the journal
};

// The queued messages that the run announced by the "running" status at
// index had taken, and those still queued at the end of events.
Recovered RecoveryQueue(const std::vector<protocol::JobEvent>& events, size_t index);

}  // namespace vorn::executor
