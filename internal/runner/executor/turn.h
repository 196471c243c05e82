// The pure parts of an agent turn and of compaction: the prompt of queued
// messages, the recap of a conversation handed to a worker that lost its
// stored one, the turn's final status and the events that end a
// compaction.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/protocol/events.h"
#include "internal/protocol/plugin_records.h"
#include "internal/runner/executor/machine.h"
#include "internal/workers/turn.h"

namespace vorn::executor {

inline constexpr std::string_view kCompactedText = "compacted";
inline constexpr size_t kRecapLimit = 12000;

// The combined prompt of queued message texts: one alone as it is, several
// under a heading, numbered.
std::string QueuedPrompt(const std::vector<std::string>& texts);

// The conversation so far, newest kept first within limit bytes: the job's
// prompt, then the "user" and "assistant" texts, without what a rewind took
// back.
std::string Recap(std::string_view prompt, const std::vector<protocol::JobEvent>& events, size_t limit);

// The final status of a turn: "cancelled" with stop_text for a
// cancellation, "failed" with the error's text, "awaiting_input" with the
// question, else "done".
protocol::StatusPayload FinalStatus(const base::Result<workers::Outcome>& result, std::string_view stop_text);

// The "awaiting_input" status of a turn that asks the owner to sign in to
// name; machine empty reads "the machine".
protocol::StatusPayload SignInStatus(const std::string& name, const std::vector<protocol::SignInSpec>& specs,
                                     const std::function<bool(const std::string&)>& installed,
                                     std::string_view machine);

// The events that report a compaction's end.
std::vector<ImportEvent> CompactEvents(const base::Result<workers::Compaction>& result);

}  // namespace vorn::executor
