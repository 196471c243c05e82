#include "internal/workers/claude/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "internal/testutil/build_paths.h"
#include "internal/workers/claude/adapter.h"
#include "internal/workers/claude/test_fixture.h"
#include "internal/workers/cliworker/agent_process.h"
#include "internal/workers/cliworker/test_fakes.h"
#include "internal/workers/cliworker/worker.h"
#include "internal/workers/notes.h"

namespace vorn::claude {
namespace {

using cliworker::testing::RecordingEmitter;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Args = std::vector<std::string>;

const std::string kGuard = R"('/opt/it'\''s/vorn' guard)";
const std::string kGuardJSON =
    R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"'/opt/it'\\''s/vorn' guard","timeout":10,"type":"command"}],"matcher":"Bash"}]}})";

// A turn's whole argument list: the fixed head, the middle given, and the
// guard hook.
Args TurnLine(const Args& middle) {
  Args args = {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages"};
  args.insert(args.end(), middle.begin(), middle.end());
  args.insert(args.end(), {"--settings", kGuardJSON});
  return args;
}

class ClaudeWorkerTest : public ::testing::Test {
 protected:
  std::shared_ptr<workers::Worker> Make(localconfig::WorkerOptions entry = {.suggestions = false}) {
    return NewWorker(entry, claude::Setup{.guard = kGuard, .sessions_dir = fake.sessions()});
  }
  workers::Turn TurnOf(std::string job, std::string prompt) {
    return {.job_id = std::move(job), .repo = "p", .repo_path = fake.worktree(), .prompt = std::move(prompt)};
  }
  std::optional<std::string> Stored(const std::string& job) {
    return cliworker::FileSessions(fake.sessions()).Get("claude", job);
  }

  testing::FakeClaudeHome fake;
  RecordingEmitter emitter;
};

TEST_F(ClaudeWorkerTest, FirstTurnNamesTheConversationAndTheNextResumesIt) {
  fake.Stream({
      R"({"type":"system","subtype":"init","session_id":"@SESSION@"})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Fixed "}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"it."}}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"Fixed it."}],"usage":{"input_tokens":100,"output_tokens":20}}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"TodoWrite","input":{"todos":[{"content":"Add a test","status":"pending"}]}}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"go test ./..."}}]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","is_error":true,"content":"FAIL"}]}})",
      "not json at all",
      R"({"type":"result","subtype":"success","result":"Fixed it.","modelUsage":{"a":{"contextWindow":200000},"b":{"contextWindow":1000000}}})",
  });
  auto worker = Make();
  ASSERT_NE(worker, nullptr);
  workers::Turn turn = TurnOf("job_1", "Fix the bug");
  turn.effort = "high";
  auto outcome = worker->RunTurn(base::Background(), turn, emitter);
  ASSERT_TRUE(outcome) << outcome.error().Message();
  EXPECT_EQ(outcome->context, (workers::ContextUsage{120, 1000000}));
  EXPECT_THAT(emitter.events(), ElementsAre("draft:Fixed ", "draft:Fixed it.", "assistant:Fixed it.", "plan:Add a test",
                                            "tool:Bash|go test ./...", "log:tool error: FAIL", "log:not json at all"));

  auto id = Stored("job_1");
  ASSERT_TRUE(id);
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *id;
  EXPECT_EQ(fake.Args(1),
            TurnLine({"--permission-mode", "auto", "--effort", "high", "--session-id", *id, "--model", "opus"}));
  EXPECT_EQ(fake.Stdin(1), workers::FirstTurnPrompt(turn));
  EXPECT_EQ(fake.Env(1), "CLAUDE_CODE_DISABLE_BACKGROUND_TASKS=1\n");

  workers::Turn next = TurnOf("job_1", "And the docs");
  ASSERT_TRUE(worker->RunTurn(base::Background(), next, emitter));
  EXPECT_EQ(fake.Args(2), TurnLine({"--permission-mode", "auto", "--resume", *id, "--model", "opus"}));
  next.resume = true;
  EXPECT_EQ(fake.Stdin(2), workers::FirstTurnPrompt(next));
  EXPECT_NE(fake.Stdin(2), fake.Stdin(1));
  EXPECT_EQ(Stored("job_1"), id);
}

struct ArgsCase {
  std::string name;
  localconfig::WorkerOptions entry;
  workers::Turn turn;
  Args middle;  // the arguments after the head, before the guard hook
};

TEST_F(ClaudeWorkerTest, PermissionModesEffortModelAndChromeReachTheProgram) {
  const std::vector<ArgsCase> cases = {
      {"plan", {}, {.permission_mode = "plan"}, {"--permission-mode", "plan"}},
      {"edits", {}, {.permission_mode = "edits"}, {"--permission-mode", "acceptEdits", "--disallowedTools", "Bash"}},
      {"auto", {}, {.permission_mode = "auto"}, {"--permission-mode", "auto"}},
      {"bypass over the machine's mode",
       {.permission_mode = "plan"},
       {.permission_mode = "bypass"},
       {"--permission-mode", "bypassPermissions"}},
      {"the machine's mode as it is", {.permission_mode = "dontAsk"}, {}, {"--permission-mode", "dontAsk"}},
      {"no mode anywhere", {}, {}, {"--permission-mode", "auto"}},
      {"Plan is no mode, the machine's is used",
       {.permission_mode = "acceptEdits"},
       {.permission_mode = "Plan"},
       {"--permission-mode", "acceptEdits"}},
      {"Plan is no mode, auto", {}, {.permission_mode = "Plan"}, {"--permission-mode", "auto"}},
      {"auto with a haiku model",
       {},
       {.model = "claude-HAIKU-4-5", .permission_mode = "auto"},
       {"--permission-mode", "acceptEdits", "--disallowedTools", "Bash"}},
      {"no mode with the machine's haiku model",
       {.model = "Haiku"},
       {},
       {"--permission-mode", "acceptEdits", "--disallowedTools", "Bash"}},
      {"effort xhigh", {}, {.effort = "xhigh"}, {"--permission-mode", "auto", "--effort", "xhigh"}},
      {"effort ultra", {}, {.effort = "ultra"}, {"--permission-mode", "auto"}},
      {"effort minimal", {}, {.effort = "minimal"}, {"--permission-mode", "auto"}},
      {"the job's model wins", {.model = "sonnet"}, {.model = "claude-opus-4-1"}, {"--permission-mode", "auto"}},
      {"the machine's model", {.model = "sonnet"}, {}, {"--permission-mode", "auto"}},
      {"chrome", {}, {.chrome = true}, {"--permission-mode", "auto", "--chrome"}},
      {"chrome switched off", {.chrome = false}, {.chrome = true}, {"--permission-mode", "auto"}},
  };
  int run = 0;
  for (ArgsCase c : cases) {
    c.entry.suggestions = false;
    auto worker = Make(c.entry);
    ASSERT_NE(worker, nullptr);
    const std::string job = "job_" + std::to_string(run);
    ASSERT_TRUE(cliworker::FileSessions(fake.sessions()).Put("claude", job, "sess-" + job));
    workers::Turn turn = c.turn;
    turn.job_id = job;
    turn.repo_path = fake.worktree();
    turn.prompt = "go";
    ASSERT_TRUE(worker->RunTurn(base::Background(), turn, emitter)) << c.name;
    ++run;
    // Without the Bash tool the agent can only edit files.
    EXPECT_EQ(workers::RunsCommands(*worker, turn), std::ranges::find(c.middle, "Bash") == c.middle.end()) << c.name;

    Args middle = c.middle;
    // The conversation goes after the effort; the model after chrome.
    auto at = middle.begin();
    while (at != middle.end() && *at != "--chrome") ++at;
    at = middle.insert(at, {"--resume", "sess-" + job});
    at += 2;
    if (at != middle.end()) ++at;  // past --chrome
    const std::string model = !c.turn.model.empty() ? c.turn.model : !c.entry.model.empty() ? c.entry.model : "opus";
    middle.insert(at, {"--model", model});
    EXPECT_EQ(fake.Args(run), TurnLine(middle)) << c.name;
  }
}

TEST_F(ClaudeWorkerTest, SuggestionsAndAccountsReachTheProgram) {
  std::filesystem::create_directories(fake.home() + "/.claude-work");
  auto worker = Make({});  // suggestions on, and the fake lists them
  ASSERT_NE(worker, nullptr);
  workers::Turn turn = TurnOf("job_1", "go");
  turn.account = "work";
  ASSERT_TRUE(worker->RunTurn(base::Background(), turn, emitter));
  const Args args = fake.Args(1);
  ASSERT_GE(args.size(), 4u);
  EXPECT_THAT(Args(args.end() - 4, args.end()), ElementsAre("--prompt-suggestions", "true", "--settings", kGuardJSON));
  EXPECT_EQ(fake.Env(1),
            "CLAUDE_CODE_DISABLE_BACKGROUND_TASKS=1\nCLAUDE_CODE_ENABLE_PROMPT_SUGGESTION=1\n"
            "CLAUDE_CONFIG_DIR=" +
                fake.home() + "/.claude-work\n");
}

TEST_F(ClaudeWorkerTest, NativeCompactionResumesWithoutTheHook) {
  fake.Stream(
      {R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"pre_tokens":90000,"post_tokens":4000}})",
       R"({"type":"result","subtype":"success","result":""})"});
  auto worker = Make();
  ASSERT_TRUE(cliworker::FileSessions(fake.sessions()).Put("claude", "job_1", "sess-1"));
  workers::Turn turn = TurnOf("job_1", "");
  turn.permission_mode = "plan";
  turn.effort = "high";
  turn.chrome = true;
  auto compaction = workers::CompactorOf(*worker)->Compact(base::Background(), turn, emitter);
  ASSERT_TRUE(compaction) << compaction.error().Message();
  EXPECT_EQ(*compaction, (workers::Compaction{90000, 4000}));
  EXPECT_EQ(fake.Args(1), (Args{"-p", std::string(kCompactInstruction), "--output-format", "stream-json", "--verbose",
                                "--permission-mode", "plan", "--resume", "sess-1", "--model", "opus"}));
}

TEST_F(ClaudeWorkerTest, AFailedTurnKeepsItsKind) {
  fake.Stream(
      {R"({"type":"assistant","error":"overloaded","message":{"content":[{"type":"text","text":"API Error"}]}})",
       R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":"Repeated 529 Overloaded errors"})"});
  auto outcome = Make()->RunTurn(base::Background(), TurnOf("job_1", "go"), emitter);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(workers::FailureOf(outcome.error()), workers::FailureKind::kOverloaded);
}

TEST_F(ClaudeWorkerTest, NotLoggedInIsASignInFailureAndNoReply) {
  // Claude Code 2.1.348, not signed in (the lines shortened).
  fake.Stream({
      R"({"type":"system","subtype":"init","cwd":"/tmp","session_id":"@SESSION@","tools":["Bash"],"apiKeySource":"none","claude_code_version":"2.1.348"})",
      R"({"type":"system","subtype":"status","status":"requesting","session_id":"@SESSION@"})",
      R"({"type":"assistant","message":{"id":"9fb94bc4","model":"<synthetic>","role":"assistant","stop_reason":"stop_sequence","type":"message","usage":{"input_tokens":0,"output_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0},"content":[{"type":"text","text":"Not logged in \u00b7 Please run /login"}]},"parent_tool_use_id":null,"session_id":"@SESSION@","error":"authentication_failed","is_api_error_message":true,"api_error":"no_credential"})",
      R"({"type":"result","subtype":"success","is_error":true,"api_error_status":null,"api_error":"no_credential","result":"Not logged in \u00b7 Please run /login","session_id":"@SESSION@","modelUsage":{},"terminal_reason":"api_error"})",
  });
  testutil::ScopedEnv failing("FAKE_CLAUDE_EXIT", "1");
  auto outcome = Make()->RunTurn(base::Background(), TurnOf("job_1", "go"), emitter);
  ASSERT_FALSE(outcome);
  // In the runner's words, with the command the readiness checks give,
  // not the agent's interactive one.
  EXPECT_EQ(outcome.error().Message(),
            "Claude Code is not signed in on this machine: run `claude auth login` there, then send a message");
  EXPECT_EQ(workers::FailureOf(outcome.error()), workers::FailureKind::kAuth);
  EXPECT_THAT(emitter.events(), IsEmpty());
}

TEST_F(ClaudeWorkerTest, ABuildRunsUnderTheToolLimitUntilItsResult) {
  // Claude Code reports each block of a message on a line of its own, each
  // with the message's usage; the tool's result comes a build later.
  const std::string call =
      R"({"type":"assistant","message":{"id":"msg_1","role":"assistant","content":[{"type":"tool_use","id":"toolu_01","name":"Bash","input":{"command":"make","description":"Build"}}],"usage":{"input_tokens":3,"cache_read_input_tokens":9000,"output_tokens":40}},"session_id":"s"})";
  const std::string result =
      R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_01","type":"tool_result","content":"built","is_error":false}]},"session_id":"s"})";
  const std::string done =
      R"({"type":"result","subtype":"success","is_error":false,"result":"Built.","session_id":"s"})";
  const auto program = fake.tmp().Write("bin/claude", cliworker::testing::AgentScript({}), 0755);
  auto run = [&](std::vector<std::string> steps) {
    fake.tmp().Write("bin/claude", cliworker::testing::AgentScript(steps), 0755);
    cliworker::Worker worker({.adapter = std::make_shared<Adapter>(Options{.binary = program.string()}),
                              .sessions = std::make_shared<cliworker::FileSessions>(fake.sessions()),
                              .stall = std::chrono::milliseconds(300),
                              .stall_tool = std::chrono::seconds(30)});
    RecordingEmitter quiet;
    return worker.RunTurn(base::Background(), TurnOf("job_1", "build it"), quiet);
  };
  auto r = run({"say", call, "sleep", "1", "say", result, "say", done});
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  r = run({"say", call, "say", result, "sleep", "5", "say", done});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(workers::FailureOf(r.error()), workers::FailureKind::kStalled);
}

TEST_F(ClaudeWorkerTest, ALongToDoListOfShortItemsIsShownUpToTheLineLimit) {
  // A TodoWrite call of n items as Claude Code writes it, padded with
  // blanks to at least size bytes.
  auto todo_line = [](size_t n, size_t size = 0) {
    std::string items;
    for (size_t i = 0; i < n; ++i) {
      items += fmt::format(R"({}{{"content":"Step {}","status":"pending","activeForm":"Doing step {}"}})",
                           i == 0 ? "" : ",", i + 1, i + 1);
    }
    std::string line =
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_1","name":"TodoWrite","input":{"todos":[)" +
        items + "]}}]}}";
    if (line.size() < size) line.insert(line.size() - 1, size - line.size(), ' ');
    return line;
  };
  struct Case {
    std::string name;
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"2,500 items", todo_line(2500), "plan:Step 1 (of 2500)"},
      {"as many as fit the line limit", todo_line(100000, cliworker::kMaxAgentLine), "plan:Step 1 (of 100000)"},
      {"a line over the line limit", todo_line(10, cliworker::kMaxAgentLine + 1),
       "error:skipped a claude output line over 8 MB"},
  };
  for (const Case& c : cases) {
    fake.Stream({c.line, R"({"type":"result","subtype":"success","result":"Planned."})"});
    RecordingEmitter seen;
    auto outcome = Make()->RunTurn(base::Background(), TurnOf("job_1", "plan it"), seen);
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().Message();
    EXPECT_THAT(seen.events(), ::testing::Contains(c.want)) << c.name;
  }
}

TEST_F(ClaudeWorkerTest, NoWorkerWhenDisabledOrNotInstalled) {
  EXPECT_EQ(Make({.disabled = true}), nullptr);
  EXPECT_EQ(Make({.binary = "claude-not-installed"}), nullptr);
  auto worker = Make({.binary = std::string(testutil::kFakesDir) + "/claude", .suggestions = false});
  ASSERT_NE(worker, nullptr);
  EXPECT_EQ(worker->Name(), "claude");
  EXPECT_EQ(workers::CapabilitiesOf(*worker),
            (workers::Capabilities{.compact = true, .titles = true, .models = true, .usage = true}));
}

TEST(AdapterTest, SmallAnswers) {
  Adapter adapter({});
  EXPECT_EQ(adapter.Binary(), "claude");
  EXPECT_EQ(Adapter({.binary = "/opt/claude"}).Binary(), "/opt/claude");
  EXPECT_THAT(adapter.InteractiveArgs(""), ElementsAre());
  EXPECT_THAT(adapter.InteractiveArgs("abc"), ElementsAre("--resume", "abc"));
  EXPECT_THAT(GuardSettings(""), ElementsAre());
  EXPECT_THAT(adapter.Args({}, {}),
              ElementsAre("-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
                          "--permission-mode", "auto", "--model", "opus"));
  EXPECT_NE(adapter.NewSessionID(), adapter.NewSessionID());
}

}  // namespace
}  // namespace vorn::claude
