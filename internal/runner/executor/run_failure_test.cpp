// A run whose body throws: the exception ends that run as a failure, the
// job's lock and stored command are let go, and the engine goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/runner/executor/harness_test.h"
#include "internal/runner/executor/script_worker_test.h"

namespace vorn::executor {
namespace {

TEST(RunFailure, AnExceptionFailsTheRunAndTheJobTakesItsNextMessage) {
  struct Case {
    std::string name;
    std::function<void()> raise;
    std::string reason;
  };
  const Case cases[] = {
      {"standard exception", [] { throw std::out_of_range("basic_string_view::substr"); },
       "unexpected error in the runner: basic_string_view::substr"},
      {"anything else", [] { throw 42; }, "unexpected error in the runner: unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto w = std::make_shared<ScriptWorker>();
    w->on_turn = [&](const base::Context&, const workers::Turn&, workers::Emitter& emitter,
                     int n) -> base::Result<workers::Outcome> {
      if (n == 2) c.raise();
      emitter.Assistant("ok " + std::to_string(n));
      return workers::Outcome{};
    };
    h.workers = {w};
    h.Build();
    protocol::Job job = h.Job("job_a", "script");
    h.StartJob(job);
    ASSERT_TRUE(h.WaitStatus("job_a", "done"));

    h.Send(job, Harness::Message("this one throws", "m1"), "c1");
    ASSERT_TRUE(h.WaitStatus("job_a", "failed", c.reason));
    ASSERT_TRUE(h.WaitLog("run failed on an unexpected error"));
    EXPECT_THAT(h.Logs(),
                testing::Contains(testing::AllOf(testing::HasSubstr("job=job_a"), testing::HasSubstr("run=turn"),
                                                 testing::HasSubstr("run failed on an unexpected error"))));

    // The lock was let go and the command settled: the next message runs.
    h.Send(job, Harness::Message("and again", "m2"), "c2");
    ASSERT_TRUE(h.WaitFor("job_a", [](const auto& events) { return Count(events, "status:done") == 2; }));
    EXPECT_EQ(Count(h.Events("job_a"), "assistant:ok 3"), 1u);
    EXPECT_TRUE(h.PendingCommands().empty());
  }
}

}  // namespace
}  // namespace vorn::executor
