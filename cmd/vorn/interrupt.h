// SIGINT and SIGTERM as the cancellation of one context.
//
// Until the listener starts, the two signals have their usual effect: they
// end the process. Start blocks them in the calling thread and hands them to
// one listening thread (sigwait); every thread started afterwards inherits
// the block, so the signals reach only the listener. Child processes get
// their own signal mask from the process runner.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vorn::cmd {

// The error a context cancelled by SIGINT or SIGTERM ends with (its cause),
// naming the signal; a command may also end with it where a program it ran
// was stopped by the owner's Ctrl-C.
base::Error InterruptError(int sig);
// The signal an interrupt error in err's chain names; 0 for any other error.
int InterruptSignalOf(const base::Error& err);
// The exit status of a command the signal ended: 128 + sig (130 for
// SIGINT, 143 for SIGTERM).
inline int InterruptStatus(int sig) { return 128 + sig; }
// The signal whose interrupt ended ctx; 0 while ctx runs or when it ended
// for another reason.
int InterruptSignalOf(const base::Context& ctx);

class InterruptListener {
 public:
  // Blocks the two signals and starts the listening thread. Call it while
  // the calling thread is the only one running: a thread that exists already
  // keeps its own signal mask, and a signal delivered to it would still end
  // the process. The context is cancelled by the first SIGINT or SIGTERM,
  // with InterruptError as its cause; later ones are swallowed until Stop.
  static base::Result<std::unique_ptr<InterruptListener>> Start(const base::Context& parent);

  ~InterruptListener() { Stop(); }
  InterruptListener(const InterruptListener&) = delete;
  InterruptListener& operator=(const InterruptListener&) = delete;

  const base::Context& ctx() const { return ctx_; }

  // Stops listening: the thread ends, and in the calling thread the two
  // signals are unblocked, so they act as usual again.
  void Stop();

 private:
  InterruptListener(base::Context ctx, base::CancelCauseFunc cancel)
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}
  void Listen();

  base::Context ctx_;
  base::CancelCauseFunc cancel_;
  std::atomic<bool> stopping_ = false;
  std::jthread thread_;
};

}  // namespace vorn::cmd
