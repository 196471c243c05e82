// What one run of an agent program has produced so far, and the outcome
// decided from it once the program has exited.
//
// Owned by the task that reads the program's standard output while the
// program runs; read by the caller only after both output readers have
// finished.
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/workers/cliworker/adapter.h"
#include "internal/workers/emitter.h"

namespace vorn::cliworker {

class TurnState {
 public:
  // Passes one output on to the emitter and remembers what the outcome
  // needs.
  void Apply(const Output& out, workers::Emitter& emitter);

  // The outcome of the run: the reported failure's text as an error; else,
  // once the turn completed, the final reply's trailer (a sign-in request
  // or a question) or a plain outcome; else "cli failed: " with the best
  // line: the last standard-error line, the last status line, the
  // process's error, or a fixed sentence.
  base::Result<workers::Outcome> Decide(const std::string& stderr_tail, const base::Status& process) const;

  bool completed() const { return completed_; }
  // The program reported its result and no failure: the outcome is settled.
  bool answered() const { return completed_ && failure_.empty(); }
  workers::FailureKind failure_kind() const { return failure_kind_; }
  const workers::ContextUsage& context() const { return context_; }
  const std::optional<workers::Compaction>& compacted() const { return compacted_; }

 private:
  void Suggest(const std::string& suggestion, workers::Emitter& emitter);

  std::string last_assistant_;  // suggestion tag removed
  std::string draft_;           // streamed since the last reply or tool
  std::string last_log_;
  std::string final_text_;  // suggestion tag removed
  bool completed_ = false;
  std::string failure_;
  workers::FailureKind failure_kind_ = workers::FailureKind::kNone;
  workers::ContextUsage context_;
  std::optional<workers::Compaction> compacted_;
  std::string suggestion_;  // the last one passed on
};

}  // namespace vorn::cliworker
