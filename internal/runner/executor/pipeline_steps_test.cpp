/*
 * Checks how a pipeline step becomes a shell command, how a failed step is reported and when the
 * plugin policy lets a command run. Steps, values and policies are built in place, and the
 * assertions look at the returned command or error and at the recorded log lines.
 */
#include "internal/runner/executor/pipeline_steps.h"

#include <gtest/gtest.h>

namespace vorn::executor {
namespace {

struct RecordingEmitter : workers::Emitter {
  void Assistant(const std::string&) override {}
  void Log(const std::string& text) override { logs.push_back(text); }
  void Tool(const std::string& name, const std::string& detail) override { tools.push_back(name + "|" + detail); }
  std::vector<std::string> logs, tools;
};

// With dir "web", api/b.go is left out and the other paths lose their "web/" prefix, because the
// command changes into that folder first. The unset {ticket} becomes '' and so still takes up an
// argument.
TEST(StepCommandTest, QuotesValuesAndLimitsChangedFilesToTheStepFolder) {
  PlaceholderValues vars{.title = "O'Brien", .changed_files = {"web/a.ts", "api/b.go", "web/sub/c.ts"}};
  protocol::PipelineStep step{.id = "lint", .run = "lint {changed_files} -t {title} {ticket}", .dir = "web"};
  auto cmd = StepCommand(step, vars);
  EXPECT_FALSE(cmd.skip);
  EXPECT_EQ(cmd.command, "cd 'web' && lint 'a.ts' 'sub/c.ts' -t 'O'\\''Brien' ''");

  // No changed file lies under docs, so the step is skipped instead of running lint without files.
  step.dir = "docs/";
  EXPECT_TRUE(StepCommand(step, vars).skip);
}

TEST(StepFailureTest, PutsTheMessageFirstAndWarnsInsteadOfFailing) {
  RecordingEmitter emit;
  protocol::PipelineStep step{.id = "x", .fail = "warn", .message = "Run make fmt first."};
  // With fail set to "warn" the result is a success, and the log line is the only trace of the
  // failure.
  EXPECT_TRUE(StepFailure(base::Error("step x failed"), emit, step));
  ASSERT_EQ(emit.logs.size(), 1u);
  EXPECT_EQ(emit.logs[0], "warning: Run make fmt first. step x failed");
  step.fail = "";
  auto st = StepFailure(base::Error("step x failed"), emit, step);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Run make fmt first. step x failed");
}

TEST(AllowCommandTest, RefusesWithThePolicysSentence) {
  protocol::PipelineStep step{.id = "deploy"};
  protocol::PluginPolicy policy;
  // A default policy allows no commands, and the error names the step by its id.
  EXPECT_EQ(AllowCommand("true", step, policy).error().Message(), "step deploy: your plugin policy allows no commands");
  policy.allow_commands = true;
  EXPECT_TRUE(AllowCommand("true", step, policy));
}

}  // namespace
}  // namespace vorn::executor
