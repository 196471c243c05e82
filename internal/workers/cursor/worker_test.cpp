// The Cursor worker as the runner uses it: the generic runner driving the
// fake cursor-agent program through whole turns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/fake_clock.h"
#include "internal/workers/cliworker/sessions.h"
#include "internal/workers/cliworker/test_fakes.h"
#include "internal/workers/cursor/adapter.h"
#include "internal/workers/cursor/test_fakes.h"

namespace vorn::cursor {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeCursor;

class CursorWorkerTest : public ::testing::Test {
 protected:
  CursorWorkerTest() : worktree((tmp.path() / "worktrees/job_1").string()) {
    std::filesystem::create_directories(worktree);
    sessions = std::make_shared<cliworker::FileSessions>((tmp.path() / "sessions").string());
  }

  std::shared_ptr<cliworker::Worker> Make(Options opts = {}) {
    opts.binary = fake.Program();
    if (!opts.models_cache) opts.models_cache = std::make_shared<ModelCache>(clock);
    return NewWorker(std::move(opts), {.sessions = sessions, .stall = std::chrono::nanoseconds(-1)});
  }
  workers::Turn TurnOf(std::string prompt) {
    return {.job_id = "job_1", .repo = "p", .repo_path = worktree, .prompt = std::move(prompt)};
  }
  // The stream of one turn, one JSON object a line, ending in its result.
  std::string Stream(const std::string& result_line) {
    return R"({"type":"system","subtype":"init","session_id":"chat-7","model":"Auto","cwd":")" + worktree + "\"}\n" +
           R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"fix it"}]}})" "\n" +
           R"({"type":"tool_call","subtype":"started","call_id":"1","tool_call":{"readToolCall":{"args":{"path":")" +
           worktree + R"(/src/main.go"}}}})" "\n" +
           R"({"type":"tool_call","subtype":"completed","call_id":"1","tool_call":{"readToolCall":{"result":{}}}})" "\n" +
           "some text the program printed\n" +
           R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Fixed it.\n<next-prompt>Now add a test</next-prompt>"}]}})" "\n" +
           result_line + "\n";
  }

  testutil::TempDir tmp;
  std::string worktree;
  std::shared_ptr<cliworker::FileSessions> sessions;
  base::FakeClock clock;
  FakeCursor fake;
  cliworker::testing::RecordingEmitter emitter;
};

TEST_F(CursorWorkerTest, ATurnRunsAndTheNextResumesItsConversation) {
  fake.Answer("stream.jsonl",
              Stream(R"({"type":"result","subtype":"success","is_error":false,"result":"Fixed it.\n<next-prompt>Now add a test</next-prompt>"})"));
  auto worker = Make({.model = "gpt-5"});
  EXPECT_EQ(worker->Name(), "cursor");

  auto outcome = worker->RunTurn(base::Background(), TurnOf("fix it"), emitter);
  ASSERT_TRUE(outcome) << outcome.error().Message();
  EXPECT_EQ(*outcome, workers::Outcome{});
  EXPECT_THAT(emitter.events(), ElementsAre("tool:read|src/main.go", "log:some text the program printed",
                                            "assistant:Fixed it.", "suggest:Now add a test"));
  EXPECT_EQ(sessions->Get("cursor", "job_1"), "chat-7");
  EXPECT_EQ(fake.ArgsOf(1), (std::vector<std::string>{"-p", "--output-format", "stream-json", "--trust",
                                                      "--workspace", worktree, "--sandbox", "enabled", "--model",
                                                      "gpt-5"}));
  EXPECT_THAT(fake.StdinOf(1), HasSubstr("Task:\nfix it"));
  EXPECT_THAT(fake.StdinOf(1), HasSubstr("<next-prompt>"));

  workers::Turn next = TurnOf("and the docs");
  next.permission_mode = "bypass";
  ASSERT_TRUE(worker->RunTurn(base::Background(), next, emitter));
  EXPECT_EQ(fake.ArgsOf(2), (std::vector<std::string>{"-p", "--output-format", "stream-json", "--trust",
                                                      "--workspace", worktree, "--force", "--sandbox", "disabled",
                                                      "--resume", "chat-7", "--model", "gpt-5"}));
  EXPECT_THAT(fake.StdinOf(2), Not(HasSubstr("Task:")));
}

TEST_F(CursorWorkerTest, AFailedResultIsTheTurnsClassifiedError) {
  fake.Answer("stream.jsonl", Stream(R"({"type":"result","subtype":"error","is_error":true,)"
                                     R"("result":"API Error: 429 Too Many Requests"})"));
  fake.Answer("turn.exit", "1");
  auto outcome = Make()->RunTurn(base::Background(), TurnOf("fix it"), emitter);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(workers::FailureOf(outcome.error()), workers::FailureKind::kRateLimited);
  EXPECT_THAT(outcome.error().Message(), HasSubstr("API Error: 429 Too Many Requests"));
}

TEST_F(CursorWorkerTest, AMistypedResultLineIsLoggedAndStillEndsTheTurn) {
  fake.Answer("stream.jsonl", Stream(R"({"type":"result","subtype":"success","is_error":"false","result":"Fixed it.",)"
                                     R"("session_id":7,"duration_ms":"1200"})"));
  auto outcome = Make()->RunTurn(base::Background(), TurnOf("fix it"), emitter);
  ASSERT_TRUE(outcome) << outcome.error().Message();
  EXPECT_THAT(emitter.events(),
              Contains("log:read a cursor-agent line without its fields of an unexpected type: session_id, is_error"));
}

TEST_F(CursorWorkerTest, AToolRunsUntilItCompletes) {
  const std::string started =
      R"({"type":"tool_call","subtype":"started","call_id":"call_1","tool_call":{"shellToolCall":{"args":{"command":"make"}}},"session_id":"chat-7"})";
  const std::string completed =
      R"({"type":"tool_call","subtype":"completed","call_id":"call_1","tool_call":{"shellToolCall":{"args":{"command":"make"},"result":{"success":{"exitCode":0}}}},"session_id":"chat-7"})";
  const std::string done = R"({"type":"result","subtype":"success","is_error":false,"result":"Built.","session_id":"chat-7"})";
  // Silent limits: 300 ms without a tool, 30 s with one.
  auto run = [&](std::vector<std::string> steps) {
    const auto program = tmp.Write("bin/cursor-agent", cliworker::testing::AgentScript(steps), 0755);
    auto worker = NewWorker({.binary = program.string(), .model = "gpt-5"},
                            {.sessions = sessions,
                             .stall = std::chrono::milliseconds(300),
                             .stall_tool = std::chrono::seconds(30)});
    return worker->RunTurn(base::Background(), TurnOf("build"), emitter);
  };
  auto r = run({"say", started, "sleep", "1", "say", completed, "say", done});
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  r = run({"say", started, "say", completed, "sleep", "5", "say", done});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(workers::FailureOf(r.error()), workers::FailureKind::kStalled);
}

TEST_F(CursorWorkerTest, EffortTurnsListTheModelsOnceInTenMinutes) {
  fake.Answer("stream.jsonl", Stream(R"({"type":"result","subtype":"success","result":"ok"})"));
  fake.Answer("models.out", "auto - Auto (current)\ngpt-5 - GPT-5\ngpt-5-high - GPT-5 High\n");
  auto worker = Make({.model = "gpt-5"});
  workers::Turn turn = TurnOf("go");
  turn.effort = "high";
  ASSERT_TRUE(worker->RunTurn(base::Background(), turn, emitter));
  ASSERT_TRUE(worker->RunTurn(base::Background(), turn, emitter));
  // Runs: models, turn, turn.
  ASSERT_EQ(fake.Runs(), 3);
  EXPECT_EQ(fake.ArgsOf(1), std::vector<std::string>{"models"});
  const std::vector<std::string> args = fake.ArgsOf(3);
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()), (std::vector<std::string>{"--model", "gpt-5-high"}));
}

TEST_F(CursorWorkerTest, ProbesThroughTheWorker) {
  fake.Answer("models.out", "auto - Auto (current)\ngrok-4 - Grok 4\ngpt-5 - GPT-5\n");
  auto worker = Make();
  EXPECT_EQ(worker->Models(base::Background()), (workers::ModelList{{"auto", "grok-4", "gpt-5"}, "grok-4"}));
  EXPECT_EQ(Make({.model = "gpt-5"})->Models(base::Background()).default_model, "gpt-5");
  fake.Answer("models.out", "auto - Auto (current)\n");
  EXPECT_EQ(worker->Models(base::Background()).default_model, "auto");  // fetched afresh every time

  EXPECT_TRUE(worker->UsageSupported());
  EXPECT_TRUE(worker->Capabilities().models);
  EXPECT_TRUE(worker->Capabilities().usage);
  EXPECT_FALSE(worker->Capabilities().fork);

  auto& adapter = dynamic_cast<Adapter&>(*worker->adapter());
  fake.Answer("status.out", "Logged in as someone@example.com\n");
  EXPECT_EQ(adapter.Login(base::Background()).value(), (cliworker::Login{true, "Cursor"}));
  fake.Answer("status.exit", "1");
  EXPECT_EQ(adapter.Login(base::Background()).value(), cliworker::Login{});
}

}  // namespace
}  // namespace vorn::cursor
