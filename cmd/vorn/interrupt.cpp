// The interrupt listener: SIGINT and SIGTERM taken by sigwait on one thread.
#include "cmd/vorn/interrupt.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <system_error>

namespace vorn::cmd {
namespace {

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void Unblock() {
  const sigset_t set = InterruptSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// The detail an interrupt error carries.
struct Interrupt {
  int sig = 0;
};

}  // namespace

base::Error InterruptError(int sig) {
  return base::Error::WithDetail(sig == SIGTERM ? "terminated" : "interrupted", Interrupt{sig});
}

int InterruptSignalOf(const base::Error& err) {
  const Interrupt* i = base::As<Interrupt>(err);
  return i != nullptr ? i->sig : 0;
}

int InterruptSignalOf(const base::Context& ctx) {
  if (!ctx.IsDone()) return 0;
  const base::Status cause = ctx.Cause();
  return cause ? 0 : InterruptSignalOf(cause.error());
}

base::Result<std::unique_ptr<InterruptListener>> InterruptListener::Start(const base::Context& parent) {
  const sigset_t set = InterruptSet();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return base::Failf("block interrupt signals: {}", std::strerror(rc));
  }
  auto [ctx, cancel] = base::WithCancelCause(parent);
  std::unique_ptr<InterruptListener> l(new InterruptListener(ctx, cancel));
  try {
    l->thread_ = std::jthread([raw = l.get()] { raw->Listen(); });
  } catch (const std::system_error& e) {
    Unblock();
    return base::Failf("listen for interrupt signals: {}", e.what());
  }
  return l;
}

void InterruptListener::Listen() {
  const sigset_t set = InterruptSet();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (stopping_.load()) return;
    cancel_(InterruptError(sig));
  }
}

void InterruptListener::Stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  // Wakes the listener's sigwait; a signal aimed at that thread cannot reach
  // any other one.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
  Unblock();
}

}  // namespace vorn::cmd
