// The records of one agent turn: the request, its result, and the small
// value types that workers report (context use, compaction, plan usage).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/time.h"

namespace vorn::workers {

// One request to an agent, passed by value.
struct Turn {
  // Names the stored conversation and the process record of the turn.
  std::string job_id;
  // The project's name in runner.json.
  std::string repo;
  // The job's worktree: the agent's working folder, and the folder whose
  // paths are shortened in shown output.
  std::string repo_path;
  std::string prompt;
  // Image files attached to the message.
  std::vector<std::string> images;
  // Continues a stored conversation. The command-line runner sets it itself
  // from its conversation store before the command line is built.
  bool resume = false;
  // Notes put ahead of a continuing turn's message.
  std::string preamble;
  // The project notes put ahead of the task.
  std::string project;
  // Extra NAME=value entries for the agent's environment.
  std::vector<std::string> env;
  // The note listing the sign-ins the owner can run.
  std::string sign_ins;
  // The prompt carries messages queued while an earlier turn ran.
  bool queued = false;
  // Empty lets the adapter choose.
  std::string model;
  // Empty uses the project's or the adapter's default.
  std::string permission_mode;
  // Requested reasoning effort (see FitEffort); empty for the default.
  std::string effort;
  // The turn may use the agent's browser tool where the adapter has one.
  bool chrome = false;
  // The named agent account to run as; empty for the default login.
  std::string account;
  // A recap of the conversation so far; asked only when a stored
  // conversation was lost. May be empty.
  std::function<std::string()> recap;
  // Continue in a copy of the stored conversation, leaving the stored one.
  bool fork_session = false;
};

// A conversation's context use; window_tokens is 0 when not reported.
struct ContextUsage {
  int64_t used_tokens = 0;
  int64_t window_tokens = 0;
  bool operator==(const ContextUsage&) const = default;
};

// The result of a turn that ended without error.
struct Outcome {
  // The agent ended by asking the owner something; the job waits for input.
  bool awaiting_input = false;
  std::string question;
  // The sign-in the agent asked for, when it asked for one.
  std::string sign_in;
  // Absent when the agent did not report it.
  std::optional<ContextUsage> context;
  bool operator==(const Outcome&) const = default;
};

// Tokens before and after compacting a conversation; 0 when not reported.
struct Compaction {
  int64_t before_tokens = 0;
  int64_t after_tokens = 0;
  bool operator==(const Compaction&) const = default;
};

// What a worker can do beyond running turns.
struct Capabilities {
  bool compact = false;  // the conversation can be compacted
  bool titles = false;   // the agent keeps its own title for the conversation
  bool models = false;   // a model list can be read
  bool usage = false;    // plan usage can be read
  bool fork = false;     // a conversation can be copied
  bool operator==(const Capabilities&) const = default;
};

// One limit window of an agent plan.
struct UsageWindow {
  std::string label;
  double used_percent = 0;
  int64_t window_minutes = 0;
  // The zero time when the vendor gives no reset time.
  base::Time resets_at;
  bool operator==(const UsageWindow&) const = default;
};

// An agent plan's usage as the vendor reports it.
struct Usage {
  std::string plan;
  std::vector<UsageWindow> windows;
  bool operator==(const Usage&) const = default;
};

// One step of the agent's own plan; status is one of the plan statuses
// "pending", "in_progress", "completed".
struct PlanStep {
  std::string text;
  std::string status;
  bool operator==(const PlanStep&) const = default;
};

}  // namespace vorn::workers
