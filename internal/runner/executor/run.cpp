/*
 * Holds the state of one run that other tasks may touch, and passes its signals on as
 * cancellation. The constructor makes the context together with its cancel function, which the
 * destructor and a send-now both call; skipping later steps cancels a child context through a
 * watcher thread instead.
 */
#include "internal/runner/executor/run.h"

#include "internal/runner/executor/queue.h"

namespace vorn::executor {

RunSpec RunSpecOf(RunKind kind) {
  switch (kind) {
    case RunKind::kTurn:
      return {"this job is open in a terminal on the runner (`vorn open`); close it, then send your message again",
              true};
    case RunKind::kCompact:
      return {"this job is open in a terminal on the runner (`vorn open`); close it, then compact again", true};
    case RunKind::kDelivery:
      return {"this job is open in a terminal on the runner (`vorn open`); close it, then try again", false};
    case RunKind::kRewind:
      return {"this job is open in a terminal on the runner (`vorn open`); close it, then rewind again", false};
    default:
      return {};
  }
}

Run::Run(RunKind kind) : kind_(kind) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

// The jthreads in watchers_ are joined after this body, when the members are destroyed. A watcher
// whose parent context comes from this run wakes on the cancel; without it the join could block
// forever.
Run::~Run() {
  // Watchers end with the run's context; make sure they can.
  cancel_();
}

bool Run::InterruptAtStep() {
  bool expected = true;
  if (!send_now_.compare_exchange_strong(expected, false)) return false;
  // Set before the cancel, so that a task woken by it already reads Interrupted() as true.
  interrupted_.store(true);
  cancel_();
  return true;
}

std::string_view Run::StopReason() const { return QueueKept() ? kQueueKeptText : kCancelledByUser; }

std::pair<base::Context, base::CancelFunc> Run::LaterStepsContext(const base::Context& parent) {
  auto [child, cancel] = base::WithCancel(parent);
  std::lock_guard lock(mu_);
  watchers_.emplace_back([skip = skip_later_, parent_done = parent.Done(), child_done = child.Done(), cancel] {
    const base::Event events[] = {skip, parent_done, child_done};
    // Only the skip signal, at index 0, calls for a cancel; the other two just let the thread end.
    if (base::WaitAny(events) == 0) cancel();
  });
  return {std::move(child), std::move(cancel)};
}

void Run::SetLastReply(std::string text) {
  std::lock_guard lock(mu_);
  last_reply_ = std::move(text);
}

std::string Run::LastReply() const {
  std::lock_guard lock(mu_);
  return last_reply_;
}

}  // namespace vorn::executor
