// A run: one piece of a job's work (agent turn, compaction, delivery, sweep,
// cleanup, rewind) that goes on in a task of its own beside the job's actor.
// While it goes on, the actor reaches it only through this record: its
// cancellation, its atomic flags and its one-shot signals.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/event.h"
#include "internal/protocol/job.h"
#include "internal/runner/executor/machine.h"

namespace vorn::executor {

// What the owner is told when the job's lock file is held; empty means the
// run is skipped with a log line only. agent: the run calls the agent (it
// waits for resources and gets the project secrets).
struct RunSpec {
  std::string_view refusal;
  bool agent = false;
};
RunSpec RunSpecOf(RunKind kind);

class Run {
 public:
  // A fresh cancellable context from the background, signals not fired,
  // flags false.
  explicit Run(RunKind kind);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  RunKind kind() const { return kind_; }

  // The run's context. Only the run's own task reads or replaces it.
  const base::Context& ctx() const { return ctx_; }
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }
  // Cancels the run (and every context made from its own); any task.
  void Cancel() const { cancel_(); }

  void SetQueueKept(bool kept) { queue_kept_.store(kept); }
  bool QueueKept() const { return queue_kept_.load(); }
  void SetSendNow() { send_now_.store(true); }
  bool Interrupted() const { return interrupted_.load(); }
  // True exactly once after a send-now: clears it, marks the run
  // interrupted and cancels it.
  bool InterruptAtStep();
  // "stopped; your scheduled messages go next" when the queue was kept,
  // else "cancelled by user".
  std::string_view StopReason() const;

  // One-shot signals: firing twice is firing once.
  void StartAnyway() const { start_now_.Close(); }
  void ForkSession() const { fork_now_.Close(); }
  void SkipLaterSteps() const { skip_later_.Close(); }
  const base::Event& StartNow() const { return start_now_; }
  const base::Event& ForkNow() const { return fork_now_; }
  bool LaterStepsSkipped() const { return skip_later_.Closed(); }
  // A child of parent that is also cancelled when the later steps are
  // skipped. Its watcher ends with parent at the latest.
  std::pair<base::Context, base::CancelFunc> LaterStepsContext(const base::Context& parent);

  // The latest reply of the turn, kept by the turn emitter.
  void SetLastReply(std::string text);
  std::string LastReply() const;

  // Marks the stored commands of the launch done once; true the first time.
  bool TakeSettle() { return !settled_.exchange(true); }

  // Set by delivery steps on the run's task; handed back in the outcome.
  std::string follow_up;
  std::optional<protocol::JobCommand> after;
  bool follow_up_browser = false;
  // Asks for prompt as the job's next agent turn and, when that turn ends
  // well, for after as a resumed command; a later request replaces it.
  void RequestTurn(std::string prompt, std::optional<protocol::JobCommand> after_turn, bool browser = false) {
    follow_up = std::move(prompt);
    after = std::move(after_turn);
    follow_up_browser = browser;
  }

 private:
  const RunKind kind_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<bool> send_now_{false};
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> queue_kept_{false};
  std::atomic<bool> settled_{false};
  base::Event start_now_;
  base::Event fork_now_;
  base::Event skip_later_;

  mutable std::mutex mu_;
  std::string last_reply_;              // guarded by mu_
  std::vector<std::jthread> watchers_;  // guarded by mu_
};

}  // namespace vorn::executor
