/*
 * Runs a fake agent program through RunAgentProcess and checks what comes back: the output lines,
 * the standard-error tail, the exit status and the child's environment. RunFake passes the steps
 * as the program's arguments and gathers the results in a Collected; tests that need a limit, a
 * grace period or extra callbacks hand it a prepared AgentRun. The cancel and silence tests give
 * the program a 1000-second sleep, so they finish early only when the run is really stopped.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/projectsecrets/secrets.h"
#include "internal/testutil/testutil.h"
#include "internal/workers/cliworker/agent_process.h"
#include "internal/workers/cliworker/test_fakes.h"

namespace vorn::cliworker {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeAgent;
using testing::GroupGone;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

TEST(AgentEnv, DropsTheRunnersOwnAndLetsExtrasWin) {
  // TOKEN=old goes because an extra entry names TOKEN again, and of the two extras the later one,
  // b, wins. PATH moves behind HOME for the same reason: the inherited entry is removed and the
  // extra one appended. RUNNER_NO_BROWSERX stays since the filter for that variable includes the
  // equals sign, while VORN_ and QUORVANE_ are filtered as bare prefixes.
  EXPECT_THAT(AgentEnv({"PATH=/usr/bin", "RUNNER_NO_BROWSER=1", "RUNNER_NO_BROWSERX=kept", "VORN_LOG=debug",
                        "QUORVANE_HOME=/h", "HOME=/home/me", "TOKEN=old"},
                       {"PATH=/fake/bin", "TOKEN=a", "TOKEN=b"}),
              ElementsAre("RUNNER_NO_BROWSERX=kept", "HOME=/home/me", "PATH=/fake/bin", "TOKEN=b"));
}

// Runs the fake agent with steps and collects its standard-output lines.
struct Collected {
  std::vector<std::string> lines;
  int dropped = 0;
  AgentExit exit;
};

// Overwrites program, args, on_line and on_dropped in the given run and leaves its other fields as
// the caller set them. The callbacks refer to locals of this function, so they must not be called
// after RunAgentProcess has returned.
Collected RunFake(const base::Context& ctx, std::vector<std::string> steps, AgentRun run = {}) {
  Collected c;
  std::mutex mu;
  run.program = FakeAgent();
  run.args = std::move(steps);
  run.on_line = [&](std::string_view line) {
    // Lines arrive on the task that reads the output, not necessarily on the test's own thread.
    std::lock_guard lock(mu);
    c.lines.emplace_back(line);
  };
  run.on_dropped = [&] { ++c.dropped; };
  c.exit = RunAgentProcess(ctx, run);
  return c;
}

TEST(RunAgentProcess, LinesAsTheyEnd) {
  testutil::TempDir tmp;
  // Covers four line endings: "one" loses its carriage return, the bare line feed and the lone
  // "\r\n" are empty and not passed on, and "done" is delivered although no line feed follows it.
  tmp.Write("stream", "one\r\n\n\r\ntwo\ndone");
  Collected c = RunFake(base::Background(), {"print", tmp.str() + "/stream"});
  EXPECT_THAT(c.lines, ElementsAre("one", "two", "done"));
  EXPECT_TRUE(c.exit.status.has_value());
}

TEST(RunAgentProcess, AnOverlongLineIsSkippedOnce) {
  testutil::TempDir tmp;
  // 9 MiB is over the 8 MiB of kMaxAgentLine, so the middle line goes to on_dropped, and the
  // reader has to find its way back to "after".
  tmp.Write("stream", "before\n" + std::string(9 * 1024 * 1024, 'x') + "\nafter\n");
  tmp.Write("errors", "first\n" + std::string(9 * 1024 * 1024, 'y') + "\n");
  Collected c = RunFake(base::Background(), {"print", tmp.str() + "/stream", "eprint", tmp.str() + "/errors"});
  EXPECT_THAT(c.lines, ElementsAre("before", "after"));
  EXPECT_EQ(c.dropped, 1);
  EXPECT_EQ(c.exit.stderr_tail, "first");  // standard error drops it silently
}

TEST(RunAgentProcess, StandardErrorTailIsRedacted) {
  std::vector<std::string> steps;
  for (int i = 1; i <= 25; ++i) steps.insert(steps.end(), {"err", fmt::format("  line {} s3cret ", i)});
  steps.insert(steps.end(), {"err", "   ", "exit", "3"});
  auto ctx = projectsecrets::WithValues(base::Background(), {{"API_KEY", "s3cret"}});
  Collected c = RunFake(ctx, steps);
  std::string want;
  for (int i = 6; i <= 25; ++i) want += fmt::format("{}line {} [REDACTED]", i == 6 ? "" : "\n", i);
  EXPECT_EQ(c.exit.stderr_tail, want);
  ASSERT_FALSE(c.exit.status.has_value());
  EXPECT_EQ(c.exit.status.error().Message(), "exit status 3");
}

TEST(RunAgentProcess, EnvironmentCarriesSecretsButNotTheRunnersOwn) {
  // KEEP_ME shows that ordinary variables are still inherited, so the checks below cannot pass
  // merely because the environment is empty. RELAY_URL is removed by a separate step from the
  // other three, StripRelayEnvironment.
  testutil::ScopedEnv a("RUNNER_NO_BROWSER", "1"), b("VORN_LOG", "debug"), c("QUORVANE_HOME", "/h"),
      d("RELAY_URL", "wss://relay"), e("KEEP_ME", "yes");
  auto ctx = projectsecrets::WithValues(base::Background(), {{"DB_PASSWORD", "pw"}});
  AgentRun run;
  run.env = {"EXTRA=1"};
  Collected out = RunFake(ctx, {"env"}, run);
  EXPECT_THAT(out.lines, AllOf(Contains("DB_PASSWORD=pw"), Contains("EXTRA=1"), Contains("KEEP_ME=yes")));
  for (const auto& line : out.lines) {
    EXPECT_FALSE(line.starts_with("RUNNER_NO_BROWSER=") || line.starts_with("VORN_") || line.starts_with("QUORVANE_") ||
                 line.starts_with("RELAY_"))
        << line;
  }
}

TEST(RunAgentProcess, StartFailure) {
  AgentRun run;
  bool started = false;
  run.program = "/nonexistent/agent";
  // on_start is called after a successful start, so the flag must remain false here.
  run.on_start = [&](pid_t) { started = true; };
  AgentExit exit = RunAgentProcess(base::Background(), run);
  ASSERT_FALSE(exit.status.has_value());
  EXPECT_THAT(exit.status.error().Message(), HasSubstr("/nonexistent/agent"));
  EXPECT_FALSE(started);
}

TEST(RunAgentProcess, CancelStopsAGroupThatIgnoresSigterm) {
  testutil::TempDir tmp;
  const std::string ready = tmp.str() + "/ready";
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<pid_t> pid{0};
  AgentRun run;
  run.kill_grace = std::chrono::milliseconds(300);
  run.on_start = [&](pid_t p) { pid = p; };
  // Cancels once the ready file exists. The step that makes it comes after ignore-term, so the
  // signal does not reach a program that would still die from SIGTERM; the deadline keeps a broken
  // fake from blocking the test forever.
  std::jthread canceller([&, cancel = cancel] {
    const auto deadline = std::chrono::steady_clock::now() + testutil::kDrivenWait;
    while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });
  bool exited = false;
  run.on_exit = [&] { exited = true; };
  Collected c = RunFake(ctx, {"ignore-term", "spawn", "touch", ready, "sleep", "1000"}, run);
  ASSERT_FALSE(c.exit.status.has_value());
  // The program dies from a signal, but RunAgentProcess looks at ctx before the exit status, so
  // the cancellation is what gets reported.
  EXPECT_TRUE(base::Is(c.exit.status.error(), base::Canceled()));
  EXPECT_TRUE(exited);
  ASSERT_GT(pid.load(), 0);
  // The process id is also the group id, so this covers the spawned child as well as the program
  // itself.
  EXPECT_TRUE(GroupGone(pid));
}

TEST(RunAgentProcess, SilenceStopsTheProgram) {
  AgentRun run;
  std::atomic<int> asked{0};
  // A limit of 200 ms makes the watch tick every 50 ms, a quarter of it. The count is atomic
  // because the first call comes from the thread that starts the run and later ones from the
  // watch's thread.
  run.stall_after = [&] {
    ++asked;
    return std::chrono::milliseconds(200);
  };
  Collected c = RunFake(base::Background(), {"say", "hello", "sleep", "1000"}, run);
  ASSERT_FALSE(c.exit.status.has_value());
  // The watch ends a context derived from ctx, not ctx itself, which is how silence is told apart
  // from a cancelled turn.
  EXPECT_TRUE(base::Is(c.exit.status.error(), ErrSilent()));
  EXPECT_THAT(c.lines, ElementsAre("hello"));
  EXPECT_GE(asked.load(), 2);  // once at the start, then on every tick
}

TEST(RunAgentProcess, NoWatchWhenTheLimitStartsAtZero) {
  AgentRun run;
  // Zero at the start means that no watch thread is created, so 0.3 s without output does no harm.
  run.stall_after = [] { return base::Duration::zero(); };
  Collected c = RunFake(base::Background(), {"sleep", "0.3", "say", "late"}, run);
  EXPECT_TRUE(c.exit.status.has_value());
  EXPECT_THAT(c.lines, ElementsAre("late"));
}

TEST(RunAgentProcess, StandardInputIsTheGivenText) {
  AgentRun run;
  run.stdin_text = "line one\nline two\n";
  EXPECT_THAT(RunFake(base::Background(), {"stdin"}, run).lines, ElementsAre("line one", "line two"));
  // Without text the program reads the null device and does not wait.
  EXPECT_THAT(RunFake(base::Background(), {"stdin", "say", "end"}).lines, ElementsAre("end"));
}

}  // namespace
}  // namespace vorn::cliworker
