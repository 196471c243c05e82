// The turn emitter (drafts, interruption points), the run record's flags and
// signals, and the sequence counter.
#include "internal/runner/executor/emitter.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/runner/executor/harness_test.h"
#include "internal/runner/executor/run.h"

namespace vorn::executor {
namespace {

using namespace std::chrono_literals;

struct DraftHarness {
  base::FakeClock clock;
  std::atomic<bool> accept{true};
  Harness h;
  DraftHarness() {
    h.clock = &clock;
    h.draft = [this](const protocol::JobDraft&) { return accept.load(); };
    h.Build();
  }
};

TEST(Drafts, ThrottledAndCarryingOnlyTheNewTail) {
  DraftHarness d;
  Harness& h = d.h;
  h.engine().EmitText("job_d", protocol::kEventLog, "before");  // event 1
  TurnEmitter em(h.engine(), "job_d", nullptr, "");

  em.Draft("hello");
  d.clock.Advance(50ms);
  em.Draft("hello wor");  // too soon: dropped, not kept
  d.clock.Advance(100ms);
  em.Draft("hello world");
  d.clock.Advance(150ms);
  em.Draft("hello world");  // nothing new
  em.Tool("Read", "a.go");  // event 2
  d.clock.Advance(150ms);
  em.Draft("hello world!");
  d.accept = false;
  d.clock.Advance(150ms);
  em.Draft("hello world!!");  // refused: the stream starts over
  d.accept = true;
  d.clock.Advance(150ms);
  em.Draft("hello world!!!");

  const std::vector<protocol::JobDraft> want = {
      {"job_d", 1, 0, "hello"},
      {"job_d", 1, 5, " world"},
      {"job_d", 2, 0, "hello world!"},
      {"job_d", 2, 0, "hello world!!!"},
  };
  EXPECT_EQ(h.Drafts(), want);
  EXPECT_TRUE(h.Events("job_d").size() == 2);
}

TEST(Drafts, NoneOnceTheJobsSecretsWereFetched) {
  base::FakeClock clock;
  Harness h;
  h.clock = &clock;
  h.draft = [](const protocol::JobDraft&) { return true; };
  h.secrets = [](const base::Context&, const std::string&) -> base::Result<projectsecrets::Values> {
    return projectsecrets::Values{};  // even a project without secrets
  };
  h.Build();
  h.StartJob(h.Job("job_s", "echo"));
  ASSERT_TRUE(h.WaitStatus("job_s", "done"));
  TurnEmitter em(h.engine(), "job_s", nullptr, "");
  em.Draft("secret-ish reply");
  TurnEmitter other(h.engine(), "job_o", nullptr, "");
  other.Draft("fine");
  ASSERT_EQ(h.Drafts().size(), 1u);
  EXPECT_EQ(h.Drafts()[0].job_id, "job_o");
}

TEST(Emitter, SendNowInterruptsAtTheNextReplyOrTool) {
  Harness h;
  h.Build();
  auto run = std::make_shared<executor::Run>(RunKind::kTurn);
  TurnEmitter em(h.engine(), "job_i", run, "");
  em.Assistant("first");
  run->SetSendNow();
  em.Log("a log line still shows");
  em.Tool("Bash", "make");  // interrupts: not shown
  EXPECT_TRUE(run->Interrupted());
  EXPECT_TRUE(run->ctx().IsDone());
  em.Assistant("late reply shows");
  em.Plan({{"step", "in_progress"}});
  em.Plan({});
  em.Suggest("next?");
  EXPECT_EQ(Types(h.Events("job_i")),
            (std::vector<std::string>{"assistant", "log", "assistant", "plan", "plan", "suggestion"}));
  EXPECT_EQ(h.Events("job_i")[4].payload.bytes, R"({"items":[]})");
  EXPECT_EQ(run->LastReply(), "late reply shows");
  // Drafts stop once the run was interrupted.
  EXPECT_TRUE(h.Drafts().empty());
}

TEST(RunRecord, FlagsAndOneShotSignals) {
  executor::Run run(RunKind::kTurn);
  EXPECT_FALSE(run.InterruptAtStep());
  run.SetSendNow();
  EXPECT_TRUE(run.InterruptAtStep());
  EXPECT_FALSE(run.InterruptAtStep());
  EXPECT_EQ(run.StopReason(), "cancelled by user");
  run.SetQueueKept(true);
  EXPECT_EQ(run.StopReason(), "stopped; your scheduled messages go next");

  executor::Run delivery(RunKind::kDelivery);
  auto [later, cancel_later] = delivery.LaterStepsContext(delivery.ctx());
  EXPECT_FALSE(later.IsDone());
  delivery.SkipLaterSteps();
  delivery.SkipLaterSteps();
  EXPECT_TRUE(later.Done().WaitFor(30s));
  EXPECT_TRUE(delivery.LaterStepsSkipped());
  EXPECT_FALSE(delivery.ctx().IsDone());

  run.StartAnyway();
  run.StartAnyway();
  EXPECT_TRUE(run.StartNow().Closed());
  EXPECT_FALSE(run.ForkNow().Closed());
  EXPECT_TRUE(run.TakeSettle());
  EXPECT_FALSE(run.TakeSettle());
}

TEST(SeqCounter, LoadsOnceRaisesAndNumbersInOrder) {
  int loads = 0;
  SeqCounter fresh([&] {
    ++loads;
    return 0;
  });
  EXPECT_EQ(fresh.Last(), 0);

  SeqCounter counter([&] {
    ++loads;
    return 40;
  });
  counter.Raise(35);
  std::vector<int64_t> written;
  auto write = [&](const protocol::JobEvent& e) { written.push_back(e.seq); };
  counter.Emit([](int64_t seq) { return TextEvent("job_a", seq, protocol::kEventLog, "x"); }, write);
  counter.Raise(50);
  counter.Emit([](int64_t seq) { return TextEvent("job_a", seq, protocol::kEventLog, "x"); }, write);
  counter.Emit([](int64_t seq) { return TextEvent("job_a", seq, protocol::kEventLog, "x"); }, write);
  EXPECT_EQ(written, (std::vector<int64_t>{41, 50, 51}));
  EXPECT_EQ(counter.Last(), 51);
  EXPECT_EQ(loads, 2);
}

}  // namespace
}  // namespace vorn::executor
