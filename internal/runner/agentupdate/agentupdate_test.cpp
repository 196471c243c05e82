#include "internal/runner/agentupdate/agentupdate.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/base/fake_clock.h"

namespace vorn::agentupdate {
namespace {

using namespace std::chrono_literals;

// An agent program whose update bumps its version.
class FakeAgent final : public workers::CLIUpdater {
 public:
  std::string CLIVersion(const base::Context&) override {
    std::lock_guard lock(mu);
    return version_known ? "1." + std::to_string(version) : "";
  }
  UpdateResult UpdateCLI(const base::Context&) override {
    std::lock_guard lock(mu);
    ++updates;
    if (!fail_output.empty()) return {fail_output, base::Failf("exit status 1")};
    if (bumps) ++version;
    return {"updated", base::Ok()};
  }
  int Updates() {
    std::lock_guard lock(mu);
    return updates;
  }

  std::mutex mu;
  int version = 0;
  int updates = 0;
  bool bumps = true;
  bool version_known = true;
  std::string fail_output;
};

struct Fixture : ::testing::Test {
  Fixture() {
    agents = [this] {
      return std::vector<std::pair<std::string, std::shared_ptr<workers::CLIUpdater>>>{{"claude", claude},
                                                                                       {"codex", codex}};
    };
  }
  ~Fixture() override {
    cancel();
    loop = {};
  }

  void Start() {
    loop = std::jthread([this] { (void)updater.Run(run_ctx); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
  }
  // One tick, waiting until the loop is back waiting for the next.
  void Tick() {
    clock.Advance(kTick);
    ASSERT_TRUE(clock.WaitForSleepers(1));
  }
  std::string Logs() {
    std::lock_guard lock(log_mu);
    return logs;
  }

  std::shared_ptr<FakeAgent> claude = std::make_shared<FakeAgent>();
  std::shared_ptr<FakeAgent> codex = std::make_shared<FakeAgent>();
  Agents agents;
  std::atomic<bool> busy{false};
  std::atomic<int> changed{0};
  std::mutex log_mu;
  std::string logs;
  base::FakeClock clock;
  Updater updater{[this] { return agents(); }, [this] { return busy.load(); },
                  [this](const base::Context&) { ++changed; },
                  base::Logger(base::LogFormat::kText, base::LogLevel::kInfo,
                               [this](std::string_view r) {
                                 std::lock_guard lock(log_mu);
                                 logs += r;
                               }),
                  clock};
  std::pair<base::Context, base::CancelFunc> cc = base::WithCancel(base::Background());
  base::Context run_ctx = cc.first;
  base::CancelFunc cancel = cc.second;
  std::jthread loop;
};

TEST_F(Fixture, EveryIdleAgentIsUpdatedOnceAtThreeMinutes) {
  Start();
  Tick();
  Tick();
  EXPECT_EQ(claude->Updates(), 0);
  Tick();  // 180 s
  EXPECT_EQ(claude->Updates(), 1);
  EXPECT_EQ(codex->Updates(), 1);
  EXPECT_EQ(changed, 2);
  EXPECT_NE(Logs().find("msg=\"agent updated\" agent=claude from=1.0 to=1.1"), std::string::npos) << Logs();
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_EQ(claude->Updates(), 1);
}

TEST_F(Fixture, NothingRunsWhileBusyAndTheMarksWait) {
  busy = true;
  Start();
  for (int i = 0; i < 6; ++i) Tick();
  EXPECT_EQ(claude->Updates(), 0);
  busy = false;
  Tick();
  EXPECT_EQ(claude->Updates(), 1);
  EXPECT_EQ(codex->Updates(), 1);
}

TEST_F(Fixture, ANudgeWithinFifteenMinutesOfATryIsDropped) {
  Start();
  for (int i = 0; i < 3; ++i) Tick();  // updated at 180 s
  for (int i = 0; i < 5; ++i) Tick();
  updater.Nudge("claude");
  Tick();  // 9 minutes: due is false, the mark is gone
  EXPECT_EQ(claude->Updates(), 1);
  for (int i = 0; i < 10; ++i) Tick();  // 19 minutes, no mark left
  EXPECT_EQ(claude->Updates(), 1);
  updater.Nudge("claude");
  Tick();
  EXPECT_EQ(claude->Updates(), 2);
  EXPECT_EQ(codex->Updates(), 1);
}

TEST_F(Fixture, SwitchedOffTheLoopUpdatesNothingUntilOnAgain) {
  updater.SetOn(false);
  updater.SetOn(false);
  Start();
  for (int i = 0; i < 4; ++i) Tick();
  EXPECT_EQ(claude->Updates(), 0);
  EXPECT_FALSE(updater.UpdateNow(base::Background(), "claude"));
  updater.SetOn(true);
  Tick();
  EXPECT_EQ(claude->Updates(), 1);
  std::string logs = Logs();
  EXPECT_EQ(logs.find("msg=\"agent updates\" on=false"), logs.rfind("msg=\"agent updates\" on=false")) << logs;
  EXPECT_NE(logs.find("msg=\"agent updates\" on=true"), std::string::npos) << logs;
}

TEST_F(Fixture, UpdateNowOnlyWhenDueAndTellsWhetherTheVersionChanged) {
  auto ctx = base::Background();
  EXPECT_TRUE(updater.UpdateNow(ctx, "claude"));
  clock.Advance(10min);
  EXPECT_FALSE(updater.UpdateNow(ctx, "claude"));
  EXPECT_EQ(claude->Updates(), 1);
  EXPECT_FALSE(updater.UpdateNow(ctx, "cursor"));  // not an agent here

  codex->bumps = false;
  EXPECT_FALSE(updater.UpdateNow(ctx, "codex"));
  EXPECT_EQ(codex->Updates(), 1);
  EXPECT_EQ(Logs().find("codex"), std::string::npos) << Logs();

  clock.Advance(5min);
  claude->fail_output = "checking\nnetwork unreachable";
  EXPECT_FALSE(updater.UpdateNow(ctx, "claude"));
  EXPECT_NE(Logs().find("msg=\"agent update failed\" agent=claude version=1.1 err=\"exit status 1\" output=\"network "
                        "unreachable\""),
            std::string::npos)
      << Logs();
}

TEST(Rules, DueAndChanged) {
  base::Time t{.unix_sec = 1'000'000};
  EXPECT_TRUE(Due(std::nullopt, t));
  EXPECT_FALSE(Due(t, t.Add(14min)));
  EXPECT_TRUE(Due(t, t.Add(15min)));
  EXPECT_TRUE(Changed("1.0", "1.1"));
  EXPECT_FALSE(Changed("1.0", "1.0"));
  EXPECT_FALSE(Changed("1.0", ""));
}

}  // namespace
}  // namespace vorn::agentupdate
