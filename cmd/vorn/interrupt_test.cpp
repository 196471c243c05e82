// The interrupt listener, in child processes of their own.
#include "cmd/vorn/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace vorn::cmd {
namespace {

using namespace std::chrono_literals;

// Signals are process-wide, so every scenario runs in a freshly executed
// child process where no thread of the test runner could catch them instead.
// A scenario ends the child with the number of the first check that failed.
[[noreturn]] void SignalThenStop(int sig, bool signal_after_stop) {
  auto l = InterruptListener::Start(base::Background());
  if (!l) _exit(4);
  if ((*l)->ctx().IsDone()) _exit(5);
  kill(getpid(), sig);
  if (!(*l)->ctx().Done().WaitFor(testutil::kDrivenWait)) _exit(6);
  // The cause names the signal, so a command can end with 128 + its number.
  const base::Status cause = (*l)->ctx().Cause();
  if (cause || InterruptSignalOf(cause.error()) != sig) _exit(7);
  (*l)->Stop();
  (*l)->Stop();  // harmless twice
  // No longer listening: the signal acts as usual again.
  if (signal_after_stop) kill(getpid(), sig);
  _exit(0);
}

[[noreturn]] void StopWithoutSignal() {
  auto l = InterruptListener::Start(base::Background());
  if (!l) _exit(4);
  base::Context ctx = (*l)->ctx();
  l->reset();
  _exit(ctx.IsDone() ? 5 : 0);
}

class InterruptDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(InterruptDeathTest, SignalsCancelTheContextUntilStopped) {
  for (int sig : {SIGINT, SIGTERM}) {
    EXPECT_EXIT(SignalThenStop(sig, false), ::testing::ExitedWithCode(0), "") << sig;
    EXPECT_EXIT(SignalThenStop(sig, true), ::testing::KilledBySignal(sig), "") << sig;
  }
}

TEST_F(InterruptDeathTest, StoppingWithoutASignalLeavesTheContextRunning) {
  EXPECT_EXIT(StopWithoutSignal(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vorn::cmd
