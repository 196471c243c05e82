// SIGINT and SIGTERM as the cancellation of one context.
//
// The two signals are blocked in the main thread before any other thread
// starts, so every later thread inherits the block and the signals reach only
// the one listening thread (sigwait). Child processes get their own signal
// mask from the process runner.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vorn::cmd {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts afterwards).
base::Status blockInterrupts();

class InterruptListener {
 public:
  // Starts the listening thread; the signals must already be blocked. The
  // returned context is cancelled by the first SIGINT or SIGTERM; later ones
  // are swallowed until Stop.
  static base::Result<std::unique_ptr<InterruptListener>> Start(const base::Context& parent);

  ~InterruptListener() { Stop(); }
  InterruptListener(const InterruptListener&) = delete;
  InterruptListener& operator=(const InterruptListener&) = delete;

  const base::Context& ctx() const { return ctx_; }

  // Stops listening: the thread ends, and in the calling thread the two
  // signals are unblocked, so they act as usual again.
  void Stop();

 private:
  InterruptListener(base::Context ctx, base::CancelFunc cancel) : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}
  void Listen();

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

}  // namespace vorn::cmd
