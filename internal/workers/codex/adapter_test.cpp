#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"
#include "internal/workers/cliworker/test_fakes.h"
#include "internal/workers/cliworker/worker.h"
#include "internal/workers/codex/codex.h"
#include "internal/workers/notes.h"
#include "internal/workers/suggestion.h"

namespace vorn::codex {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Args = std::vector<std::string>;

std::string FakesDir() { return testutil::kFakesDir; }

// Records every call as "<kind>:<text>".
class Recorder : public workers::Emitter, public workers::Planner, public workers::Suggester {
 public:
  void Assistant(const std::string& text) override { Add("assistant:" + text); }
  void Log(const std::string& text) override { Add("log:" + text); }
  void Tool(const std::string& name, const std::string& detail) override { Add("tool:" + name + "|" + detail); }
  void Plan(const std::vector<workers::PlanStep>& steps) override { Add("plan:" + std::to_string(steps.size())); }
  void Suggest(const std::string& text) override { Add("suggest:" + text); }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// A runner home with a Codex home and the fake codex first on PATH.
class CodexTest : public ::testing::Test {
 protected:
  CodexTest()
      : worktree((tmp.path() / "worktrees/job_1").string()),
        codex_home(tmp.path() / "codex-home"),
        path(FakesDir()),
        home_env("CODEX_HOME", codex_home.c_str()),
        record_env("FAKE_CODEX_RECORD", (tmp.path() / "runs").c_str()),
        version_env("FAKE_CODEX_VERSION", nullptr),
        stream_env("FAKE_CODEX_STREAM", nullptr) {
    std::filesystem::create_directories(worktree);
    std::filesystem::create_directories(codex_home);
    std::filesystem::create_directories(tmp.path() / "runs");
  }

  // The arguments and standard input of the n-th run of the fake.
  Args RecordedArgs(int run) {
    const std::string text = testutil::ReadFile(tmp.path() / ("runs/run-" + std::to_string(run)) / "args");
    Args out;
    for (size_t at = 0; at < text.size();) {
      const size_t nl = text.find('\n', at);
      out.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }
  std::string RecordedStdin(int run) {
    return testutil::ReadFile(tmp.path() / ("runs/run-" + std::to_string(run)) / "stdin");
  }
  int Runs() {
    int n = 0;
    while (std::filesystem::exists(tmp.path() / ("runs/run-" + std::to_string(n + 1)))) ++n;
    return n;
  }
  void WriteCache(const std::string& version, const std::string& models) {
    std::ofstream(codex_home / "models_cache.json")
        << R"({"client_version":")" + version + R"(","models":[)" + models + "]}";
  }
  workers::Turn TurnOf(std::string prompt) {
    return {.job_id = "job_1", .repo = "p", .repo_path = worktree, .prompt = std::move(prompt)};
  }
  // The error of a turn whose run prints stream and exits 1.
  base::Error FailedTurn(const std::string& stream, Recorder& emitter) {
    const std::string file = tmp.Write("failed.jsonl", stream).string();
    testutil::ScopedEnv stream_file("FAKE_CODEX_STREAM", file.c_str());
    testutil::ScopedEnv exit_code("FAKE_CODEX_EXIT", "1");
    auto worker = NewWorker({}, std::make_shared<cliworker::FileSessions>((tmp.path() / "sessions").string()), {});
    auto outcome = worker->RunTurn(base::Background(), TurnOf("go"), emitter);
    EXPECT_FALSE(outcome);
    return outcome ? base::Error("the turn succeeded") : outcome.error();
  }

  testutil::TempDir tmp;
  std::string worktree;
  std::filesystem::path codex_home;
  testutil::PathPrepend path;
  testutil::ScopedEnv home_env;
  testutil::ScopedEnv record_env;
  testutil::ScopedEnv version_env;
  testutil::ScopedEnv stream_env;
};

TEST_F(CodexTest, FirstAndResumedTurnsThroughTheRunner) {
  const std::string stream = tmp.Write("stream.jsonl",
                                       "{\"type\":\"thread.started\",\"thread_id\":\"0199a213-81c0\"}\n"
                                       "{\"type\":\"turn.started\"}\n"
                                       "{\"type\":\"item.started\",\"item\":{\"type\":\"command_execution\","
                                       "\"command\":\"/bin/zsh -lc 'cat " +
                                           worktree +
                                           "/a.txt'\"}}\n"
                                           "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\","
                                           "\"text\":\"Done.\\n<next-prompt>Ship it</next-prompt>\"}}\n"
                                           "{\"type\":\"turn.completed\"}\n")
                                 .string();
  testutil::ScopedEnv stream_file("FAKE_CODEX_STREAM", stream.c_str());
  auto sessions = std::make_shared<cliworker::FileSessions>((tmp.path() / "sessions").string());
  auto worker = NewWorker({}, sessions, cliworker::ProcessRecords((tmp.path() / "agent-processes").string()));
  ASSERT_EQ(worker->Name(), "codex");

  Recorder emitter;
  workers::Turn first = TurnOf("Fix the bug");
  first.permission_mode = "edits";
  EXPECT_FALSE(workers::RunsCommands(*worker, first));  // no shell tool
  EXPECT_TRUE(workers::RunsCommands(*worker, TurnOf("Fix the bug")));
  auto outcome = worker->RunTurn(base::Background(), first, emitter);
  ASSERT_TRUE(outcome) << outcome.error().Message();
  EXPECT_EQ(sessions->Get("codex", "job_1"), "0199a213-81c0");
  EXPECT_THAT(emitter.events(), ElementsAre("tool:shell|cat a.txt", "assistant:Done.", "suggest:Ship it"));
  EXPECT_THAT(RecordedArgs(1), ElementsAre("exec", "-C", worktree, "--json", "-c", "sandbox_mode=\"workspace-write\"",
                                           "-c", "approval_policy=\"never\"", "-c", "features.shell_tool=false", "-c",
                                           "features.unified_exec=false", "-"));
  EXPECT_EQ(RecordedStdin(1), workers::AskForSuggestion(workers::FirstTurnPrompt(first)));

  // The second message resumes the stored thread.
  workers::Turn second = TurnOf("And the tests");
  second.preamble = "[Earlier: fixed]\n";
  ASSERT_TRUE(worker->RunTurn(base::Background(), second, emitter));
  EXPECT_THAT(RecordedArgs(2), ElementsAre("exec", "-C", worktree, "resume", "--json", "-c",
                                           "sandbox_mode=\"workspace-write\"", "-c", "approval_policy=\"on-request\"",
                                           "-c", "approvals_reviewer=\"auto_review\"", "0199a213-81c0", "-"));
  second.resume = true;
  EXPECT_EQ(RecordedStdin(2), workers::AskForSuggestion(workers::FirstTurnPrompt(second)));
  EXPECT_EQ(Runs(), 2);  // no models cache: no version probe
}

// Lines as codex 0.177.3 prints them with no network: on its standard output
// and, from its log, on standard error.
const std::string kReconnecting =
    R"j({"type":"error","message":"Reconnecting... waiting for network (Connection failed: error sending request)"})j";
const std::string kFailedConnect =
    "2026-12-16T17:23:41.435951Z ERROR codex_api::endpoint::responses_websocket: failed to connect to Responses "
    "WebSocket stage=Unknown";

// A turn of a stand-in codex that carries out steps, with the silence
// limits at 300 ms without a tool and 30 s with one.
base::Result<workers::Outcome> RunStandIn(const testutil::TempDir& tmp, const std::string& worktree,
                                          std::vector<std::string> steps) {
  const auto program = tmp.Write("bin/codex", cliworker::testing::AgentScript(steps, "codex-cli 0.177.3"), 0755);
  cliworker::Worker worker({.adapter = std::make_shared<Adapter>(Options{.binary = program.string()}),
                            .sessions = std::make_shared<cliworker::FileSessions>((tmp.path() / "sessions").string()),
                            .stall = std::chrono::milliseconds(300),
                            .stall_tool = std::chrono::seconds(30)});
  Recorder recorder;
  return worker.RunTurn(base::Background(), {.job_id = "job_1", .repo = "p", .repo_path = worktree, .prompt = "x"},
                        recorder);
}

bool Stalled(const base::Result<workers::Outcome>& r) {
  return !r.has_value() && workers::FailureOf(r.error()) == workers::FailureKind::kStalled;
}

TEST_F(CodexTest, ReconnectNoticesAreNoProgress) {
  std::vector<std::string> steps = {"say", R"({"type":"thread.started","thread_id":"0199"})", "say",
                                    R"({"type":"turn.started"})"};
  for (int i = 0; i < 30; ++i) {
    steps.insert(steps.end(), {"say", kReconnecting, "err", kFailedConnect, "sleep", "0.1"});
  }
  steps.insert(steps.end(), {"exit", "1"});
  EXPECT_TRUE(Stalled(RunStandIn(tmp, worktree, steps)));
}

TEST_F(CodexTest, ACommandRunsUntilItCompletes) {
  const std::string started =
      R"({"type":"item.started","item":{"id":"item_1","type":"command_execution","command":"/bin/bash -lc 'make'","aggregated_output":"","exit_code":null,"status":"in_progress"}})";
  const std::string completed =
      R"({"type":"item.completed","item":{"id":"item_1","type":"command_execution","command":"/bin/bash -lc 'make'","aggregated_output":"ok\n","exit_code":0,"status":"completed"}})";
  const std::string reply =
      R"({"type":"item.completed","item":{"id":"item_2","type":"agent_message","text":"Built."}})";
  const std::string done = R"({"type":"turn.completed","usage":{"input_tokens":10,"output_tokens":2}})";
  // Silent while the command runs: the tool limit applies.
  auto r = RunStandIn(tmp, worktree, {"say", started, "sleep", "1", "say", completed, "say", reply, "say", done});
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  // Silent after it completed: the limit without a tool applies (the agent
  // is stopped then, long before its sleep ends).
  EXPECT_TRUE(Stalled(RunStandIn(tmp, worktree, {"say", started, "say", completed, "sleep", "5", "say", done})));
}

TEST_F(CodexTest, AFailedTurnCarriesTheVendorMessage) {
  Recorder emitter;
  const base::Error err = FailedTurn(
      "{\"type\":\"thread.started\",\"thread_id\":\"abc\"}\n"
      "{\"type\":\"error\",\"message\":\"stream disconnected\"}\n"
      "{\"type\":\"turn.failed\",\"error\":{\"message\":\"{\\\"error\\\":{\\\"message\\\":\\\"You've "
      "hit your usage limit.\\\"}}\"}}\n",
      emitter);
  EXPECT_EQ(workers::FailureOf(err), workers::FailureKind::kRateLimited);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("You've hit your usage limit."));
  EXPECT_THAT(emitter.events(), ElementsAre("log:stream disconnected"));
}

TEST_F(CodexTest, ATurnRefusedForWantOfASignInNamesTheSignInCommand) {
  Recorder emitter;
  const base::Error err = FailedTurn("{\"type\":\"error\",\"message\":\"Not logged in\"}\n", emitter);
  EXPECT_EQ(workers::FailureOf(err), workers::FailureKind::kAuth);
  EXPECT_EQ(err.Message(),
            "Codex is not signed in on this machine: run `codex login --device-auth` there, then send a message");
}

struct ArgsCase {
  std::string name;
  workers::Turn turn;
  cliworker::Session session;
  Options opts;
  Args want;  // between "--json" and the optional session id and "-"
};

TEST_F(CodexTest, PermissionModelAndEffortArguments) {
  WriteCache(
      "0.50.0",
      R"({"slug":"sol-1","visibility":"list","priority":1,"supported_reasoning_levels":[{"effort":"low"},{"effort":"medium"},{"effort":"high"},{"effort":"xhigh"}]},)"
      R"({"slug":"sol-2","visibility":"list","priority":2,"supported_reasoning_levels":[{"effort":"low"},{"effort":"medium"}]})");
  std::ofstream(codex_home / "config.toml") << "model = \"sol-2\"\n";
  const cliworker::Session fresh{"", false};
  const std::vector<ArgsCase> cases = {
      {"plan, resumed, model and supported effort",
       {.repo_path = worktree, .model = "M", .permission_mode = "plan", .effort = "high"},
       {"0199", true},
       {},
       {"-c", "sandbox_mode=\"read-only\"", "-c", "approval_policy=\"never\"", "--model", "M", "-c",
        "model_reasoning_effort=\"high\""}},
      {"bypass",
       {.repo_path = worktree, .model = "M", .permission_mode = "bypass"},
       fresh,
       {},
       {"--dangerously-bypass-approvals-and-sandbox", "--model", "M"}},
      {"unknown mode with a sandbox option",
       {.repo_path = worktree, .model = "M", .permission_mode = "ask"},
       fresh,
       {.sandbox = "danger-full-access"},
       {"-c", "sandbox_mode=\"danger-full-access\"", "--model", "M"}},
      {"a known mode wins over the sandbox option",
       {.repo_path = worktree, .model = "M", .permission_mode = "plan"},
       fresh,
       {.sandbox = "danger-full-access"},
       {"-c", "sandbox_mode=\"read-only\"", "-c", "approval_policy=\"never\"", "--model", "M"}},
      {"no mode and no sandbox: auto",
       {.repo_path = worktree, .model = "M"},
       fresh,
       {},
       {"-c", "sandbox_mode=\"workspace-write\"", "-c", "approval_policy=\"on-request\"", "-c",
        "approvals_reviewer=\"auto_review\"", "--model", "M"}},
      {"minimal asks for no effort",
       {.repo_path = worktree, .model = "sol-1", .permission_mode = "bypass", .effort = "minimal"},
       fresh,
       {},
       {"--dangerously-bypass-approvals-and-sandbox", "--model", "sol-1"}},
      {"max fits to xhigh",
       {.repo_path = worktree, .model = "sol-1", .permission_mode = "bypass", .effort = "max"},
       fresh,
       {},
       {"--dangerously-bypass-approvals-and-sandbox", "--model", "sol-1", "-c", "model_reasoning_effort=\"xhigh\""}},
      {"a model missing from the cache keeps high",
       {.repo_path = worktree, .model = "other", .permission_mode = "bypass", .effort = "high"},
       fresh,
       {},
       {"--dangerously-bypass-approvals-and-sandbox", "--model", "other", "-c", "model_reasoning_effort=\"high\""}},
      {"no model: the catalog's newest sol, its levels",
       {.repo_path = worktree, .permission_mode = "bypass", .effort = "high"},
       fresh,
       {},
       {"--dangerously-bypass-approvals-and-sandbox", "--model", "sol-2", "-c", "model_reasoning_effort=\"medium\""}},
      {"the owner's model",
       {.repo_path = worktree, .permission_mode = "bypass"},
       fresh,
       {.model = "mine"},
       {"--dangerously-bypass-approvals-and-sandbox", "--model", "mine"}},
  };
  for (const ArgsCase& c : cases) {
    Adapter adapter(c.opts);
    Args want = {"exec", "-C", worktree};
    if (c.session.existing) want.push_back("resume");
    want.push_back("--json");
    want.insert(want.end(), c.want.begin(), c.want.end());
    if (c.session.existing) want.push_back(c.session.id);
    want.push_back("-");
    EXPECT_EQ(adapter.Args(c.turn, c.session), want) << c.name;
  }
}

TEST_F(CodexTest, NoCacheAndNoModelGivesNoModelArgumentAndConfigLevels) {
  std::ofstream(codex_home / "config.toml") << "model = \"sol-9\"\n";
  Adapter adapter({});
  EXPECT_EQ(adapter.Args({.repo_path = worktree, .permission_mode = "bypass", .effort = "max"}, {"", false}),
            (Args{"exec", "-C", worktree, "--json", "--dangerously-bypass-approvals-and-sandbox", "-c",
                  "model_reasoning_effort=\"xhigh\"", "-"}));
  EXPECT_EQ(adapter.Models(base::Background()), (workers::ModelList{.models = {}, .default_model = "sol-9"}));
  EXPECT_EQ(adapter.NewerModels(base::Background()), workers::NewerModels{});
}

TEST_F(CodexTest, ModelsOfANewerClientAreSplitOnceTheInstalledListIsKnown) {
  testutil::ScopedEnv version("FAKE_CODEX_VERSION", "0.61.0");  // a version no other test uses
  std::ofstream(codex_home / "config.toml") << "model = \"from-config\"\n";
  const std::string old_models = R"({"slug":"sol-1","visibility":"list","priority":1})";
  const std::string new_models = old_models + R"(,{"slug":"sol-2","visibility":"list","priority":2})";
  Adapter adapter({});

  // Newer cache first: everything offered, nothing known to be newer, the
  // default from config.toml, and no model argument for a turn.
  WriteCache("0.62.0", new_models);
  EXPECT_EQ(adapter.Models(base::Background()),
            (workers::ModelList{.models = {"sol-1", "sol-2"}, .default_model = "from-config"}));
  EXPECT_EQ(adapter.NewerModels(base::Background()), (workers::NewerModels{.version = "0.62.0"}));
  EXPECT_EQ(adapter.ChooseModel(base::Background(), {}), "");

  // The installed version's own cache teaches its list.
  WriteCache("0.61.0", old_models);
  EXPECT_EQ(adapter.Models(base::Background()), (workers::ModelList{.models = {"sol-1"}, .default_model = "sol-1"}));

  WriteCache("0.62.0", new_models);
  EXPECT_EQ(adapter.Models(base::Background()), (workers::ModelList{.models = {"sol-1"}, .default_model = "sol-1"}));
  EXPECT_EQ(adapter.NewerModels(base::Background()), (workers::NewerModels{.version = "0.62.0", .models = {"sol-2"}}));
}

TEST_F(CodexTest, PromptWithAndWithoutSuggestions) {
  workers::Turn turn = TurnOf("Fix it");
  const std::string plain = workers::FirstTurnPrompt(turn);
  EXPECT_EQ(Adapter({}).StdinPrompt(turn),
            plain +
                "\n\n(For the console: end your final message with one line <next-prompt>\u2026</next-prompt> "
                "holding the message the user is most likely to send you next, in their voice, under 15 words. "
                "Put nothing after it.)");
  EXPECT_EQ(Adapter({.no_suggestions = true}).StdinPrompt(turn), plain);
}

TEST_F(CodexTest, InteractiveArgsAndLoginStatus) {
  Adapter adapter({});
  EXPECT_THAT(adapter.InteractiveArgs(""), IsEmpty());
  EXPECT_THAT(adapter.InteractiveArgs("0199"), ElementsAre("resume", "0199"));
  // An id that looks like an option can only be read as the id.
  EXPECT_THAT(adapter.InteractiveArgs("--dangerously-bypass-approvals-and-sandbox"),
              ElementsAre("resume", "--", "--dangerously-bypass-approvals-and-sandbox"));
  EXPECT_EQ(adapter.Args({.repo_path = "/w", .model = "M", .permission_mode = "plan"}, {"-c", true}),
            (Args{"exec", "-C", "/w", "resume", "--json", "-c", "sandbox_mode=\"read-only\"", "-c",
                  "approval_policy=\"never\"", "--model", "M", "--", "-c", "-"}));

  EXPECT_EQ(adapter.Login(base::Background()).value(), (cliworker::Login{true, "ChatGPT"}));
  EXPECT_THAT(RecordedArgs(1), ElementsAre("login", "status"));
  {
    testutil::ScopedEnv failing("FAKE_CODEX_LOGIN_EXIT", "1");
    EXPECT_EQ(adapter.Login(base::Background()).value(), (cliworker::Login{false, "ChatGPT"}));
  }
  testutil::ScopedEnv output("FAKE_CODEX_LOGIN", "Not logged in");
  EXPECT_EQ(adapter.Login(base::Background()).value(), cliworker::Login{});
  EXPECT_EQ(Adapter({.binary = (tmp.path() / "missing").string()}).Login(base::Background()).value(),
            cliworker::Login{});

  EXPECT_EQ(ParseLoginStatus("warning\nLogged in using an API key - sk-...\n", true),
            (cliworker::Login{true, "an API key - sk-..."}));
  EXPECT_EQ(ParseLoginStatus(" Logged in using ChatGPT", true), cliworker::Login{});
  // codex 0.177.3 signed in with a key, its warning merged in.
  EXPECT_EQ(ParseLoginStatus("WARNING: proceeding, even though we could not create PATH aliases\n"
                             "API key configured - sk-test-***lmnop\n"
                             "Authentication is checked when you send a request.",
                             true),
            (cliworker::Login{true, "API key"}));
}

TEST_F(CodexTest, TitlesAndContextUseFromTheCodexHome) {
  std::ofstream(codex_home / "session_index.jsonl") << "{\"id\":\"0199\",\"thread_name\":\"Fix login\"}\n";
  std::filesystem::create_directories(codex_home / "sessions/2025/01/02");
  std::ofstream(codex_home / "sessions/2025/01/02/rollout-2025-01-02T10-00-00-0199.jsonl")
      << R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"total_tokens":42},"model_context_window":1000}}})"
      << "\n";
  auto sessions = std::make_shared<cliworker::FileSessions>((tmp.path() / "sessions").string());
  ASSERT_TRUE(sessions->Put("codex", "job_1", "0199"));
  auto worker = NewWorker({}, sessions, {});
  auto* titler = workers::TitlerOf(*worker);
  ASSERT_NE(titler, nullptr);
  EXPECT_EQ(titler->SessionTitle("job_1"), "Fix login");
  EXPECT_EQ(workers::CapabilitiesOf(*worker),
            (workers::Capabilities{.compact = true, .titles = true, .models = true, .usage = true, .fork = true}));
  EXPECT_EQ(Adapter({}).ContextUsage("0199"), (workers::ContextUsage{42, 1000}));
}

}  // namespace
}  // namespace vorn::codex
