// Rewinding a job: the checkpoint taken before each agent turn, and the
// rewind run that puts the files back and restarts the agent's conversation
// with a summary of what was said before the chosen message.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/protocol/events.h"

namespace vorn::checkpoint {

inline constexpr std::string_view kCheckpointWarning = "could not checkpoint the worktree for a rewind";
inline constexpr std::string_view kTooEarly =
    "that message was answered before vorn kept checkpoints, so it cannot be rewound to";
inline constexpr size_t kTranscriptLimit = 40000;

// Takes a checkpoint and appends it to the worktree's list; a failure is
// only logged as a warning (the turn runs, it just cannot be rewound to).
void CheckpointTurn(const base::Context& ctx, const base::Logger& log, const std::string& job_id,
                    const std::string& worktree, int64_t after_seq);

// The text of message seq: the job's prompt for 0, else the text of the first
// "user" event numbered seq; "" when there is none.
std::string MessageText(std::string_view prompt, const std::vector<protocol::JobEvent>& events, int64_t seq);

// The summary the agent starts over with after a rewind to message `to`, from
// the events before the checkpoint's number `before`; "" when to is 0 or
// nothing was said.
std::string RewindTranscript(std::string_view prompt, const std::vector<protocol::JobEvent>& events, int64_t to,
                             int64_t before);

struct RewindRequest {
  std::string job_id;
  std::string cli;       // the job's agent, named when it cannot rewind
  std::string worktree;  // already prepared
  std::string prompt;    // the job's own prompt (message 0)
  int64_t to = 0;        // the command's rewind_to
};

// What the rewind needs of the engine.
struct RewindHooks {
  // Drops the agent's conversation and starts the next one with summary;
  // null when the job's worker cannot rewind.
  std::function<base::Status(const std::string& summary)> start_over;
  // The job's journal events, oldest first.
  std::function<std::vector<protocol::JobEvent>()> events;
  // Emits an "error" event of the job.
  std::function<void(std::string_view message)> error;
  // Emits the "rewound" event.
  std::function<void(const protocol::RewoundPayload&)> rewound;
  base::Logger log;
};

enum class RewindResult { kSucceeded, kStopped, kRefused };

// The rewind run after the job was prepared: checkpoint chosen, files put
// back, later checkpoints dropped, conversation restarted, "rewound" sent.
// kStopped when ctx ended during the restore; kRefused after an error event.
RewindResult RunRewind(const base::Context& ctx, const RewindRequest& req, const RewindHooks& hooks);

}  // namespace vorn::checkpoint
