// Sealing what a paired machine sends: job events and the set-up report.
//
// An event's payload is replaced by an envelope holding the sealed payload
// and the few facts the relay may read: a status, a queued flag, the title
// (itself sealed) and a short work summary of pull requests, diffs and
// merges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/chatcrypto/key.h"
#include "internal/protocol/events.h"
#include "internal/protocol/setup.h"

namespace vorn::chatcrypto {

// The payload of a job event sent from a paired machine.
struct EventEnvelope {
  std::string encrypted;  // the whole payload, sealed with the event binding
  int64_t sender_seq = 0;
  std::string status;     // "status" events
  bool queued = false;    // "user" events
  std::string title;      // "title" events, sealed with the title binding
  base::RawJSON work;     // WorkSummary, when there is one
  bool operator==(const EventEnvelope&) const = default;
};
VORN_RECORD(EventEnvelope, ALWAYS(encrypted), ALWAYS(sender_seq), OMIT_EMPTY(status), OMIT_EMPTY(queued),
            OMIT_EMPTY(title), OMIT_EMPTY(work));

// The text that starts the log line of a pull request closed without merge.
inline constexpr std::string_view kClosedUnmergedLog = "pull request closed on GitHub without merging: ";

// The part of an event that stays readable to the relay: a "pr", "diff" or
// "merged" payload with only its summary fields, or the text of a log line
// about a pull request closed without merging. nullopt for anything else.
std::optional<base::RawJSON> WorkSummary(const protocol::JobEvent& event);

// The event with its payload replaced by the compact JSON of its envelope;
// job_id, seq, type and at are kept.
base::Result<protocol::JobEvent> SealEvent(const Key& key, const protocol::JobEvent& event);

// The set-up report sealed whole (with this connection's control nonce
// inside) as the only field of a new report. An absent report gives
// "missing setup report".
base::Result<protocol::RunnerSetup> SealSetup(const Key& key, std::string_view runner_id,
                                              std::string_view control_nonce,
                                              const std::optional<protocol::RunnerSetup>& report);

}  // namespace vorn::chatcrypto
