/*
 * Checks the stream parser and its text helpers with literal input lines and exact expected
 * results. The main test runs a table of lines through ParseEvent and compares whole output lists,
 * so a surplus, missing or reordered output fails it. The other tests call the helpers directly
 * for the edge cases that the table does not reach.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/workers/codex/events.h"

namespace vorn::codex {
namespace {

using cliworker::Output;
using cliworker::OutputKind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Output Log(std::string text) { return {.kind = OutputKind::kLog, .text = std::move(text)}; }
// The id defaults to empty because most table lines leave the item's id out, and a missing id
// decodes to an empty string.
Output Tool(std::string name, std::string detail, std::string id = "") {
  return {.kind = OutputKind::kTool, .name = std::move(name), .text = std::move(detail), .id = std::move(id)};
}
Output Done(std::string id = "") { return {.kind = OutputKind::kToolDone, .id = std::move(id)}; }
Output Plan(std::vector<workers::PlanStep> steps) { return {.kind = OutputKind::kPlan, .plan = std::move(steps)}; }

// One input line and its complete list of outputs; an empty list means that the line must produce
// nothing at all.
struct StreamCase {
  std::string line;
  std::vector<Output> want;
};

// One golden table: each stream line and the outputs it must give.
TEST(ParseEvent, GoldenStream) {
  // Longer than the limit on purpose: 9 characters of "warning: " plus 300 make 309, and the
  // expected log line keeps the first 200 and ends in an ellipsis.
  const std::string long_warning = "warning: " + std::string(300, 'w');
  // The rows are independent, since the parser keeps nothing between lines. Several differ in one
  // detail to pin a branch: the same command completes with exit 0, null and 2, and only the last
  // one logs. Type names are case-sensitive, so "Turn.Completed" gives nothing. A thread id that
  // is a number fails to decode, and the line is logged whole. The bare "null" is neither logged
  // nor shown: it decodes to an event whose empty type matches no branch.
  const std::vector<StreamCase> cases = {
      {R"({"type":"thread.started","thread_id":"0199a213-81c0-7800"})",
       {{.kind = OutputKind::kSession, .text = "0199a213-81c0-7800"}}},
      {R"({"type":"turn.started"})", {}},
      {R"({"type":"item.started","item":{"id":"i1","type":"command_execution","command":"/bin/zsh -lc 'go test ./...'","exit_code":null}})",
       {Tool("shell", "go test ./...", "i1")}},
      {R"({"type":"item.started","item":{"type":"command_execution","command":"bash -lc \"ls -la\""}})",
       {Tool("shell", "ls -la")}},
      {R"({"type":"item.started","item":{"type":"command_execution","command":"sh -c 'ls'"}})",
       {Tool("shell", "sh -c 'ls'")}},
      // A finished tool ends its tool, whatever its exit.
      {R"({"type":"item.completed","item":{"id":"i1","type":"command_execution","command":"/bin/bash -lc 'make'","exit_code":0}})",
       {Done("i1")}},
      {R"({"type":"item.completed","item":{"type":"command_execution","command":"/bin/bash -lc 'make'","exit_code":null}})",
       {Done()}},
      {R"({"type":"item.completed","item":{"type":"command_execution","command":"/bin/bash -lc 'make'","exit_code":2}})",
       {Log("command exited 2: make"), Done()}},
      {R"({"type":"item.started","item":{"type":"mcp_tool_call","server":"github","tool":"list_prs"}})",
       {Tool("github.list_prs", "")}},
      {R"({"type":"item.completed","item":{"type":"mcp_tool_call","server":"github","tool":"list_prs"}})", {Done()}},
      {R"({"type":"item.started","item":{"type":"web_search","query":"re2 syntax"}})", {Tool("web_search", "re2 syntax")}},
      {R"({"type":"item.completed","item":{"type":"web_search","query":"re2 syntax"}})", {Done()}},
      {R"({"type":"item.started","item":{"type":"todo_list","items":[{"text":"a","completed":true},{"text":"b","completed":false},{"text":"c","completed":false}]}})",
       {Plan({{"a", "completed"}, {"b", "in_progress"}, {"c", "pending"}})}},
      {R"({"type":"item.updated","item":{"type":"todo_list","items":[{"text":"a","completed":true},{"text":"b","completed":false},{"text":"c","completed":false}]}})",
       {Plan({{"a", "completed"}, {"b", "in_progress"}, {"c", "pending"}})}},
      {R"({"type":"item.completed","item":{"type":"todo_list","items":[{"text":"a","completed":true},{"text":"b","completed":true}]}})",
       {Plan({{"a", "completed"}, {"b", "completed"}})}},
      {R"({"type":"item.updated","item":{"type":"todo_list","items":[]}})", {Plan({})}},
      {R"({"type":"item.updated","item":{"type":"command_execution","command":"ls"}})", {}},
      {R"({"type":"item.completed","item":{"id":"i4","type":"file_change","changes":[{"path":"a.go","kind":"update"},{"path":"b.go","kind":"add"}]}})",
       {Tool("edit", "update a.go, add b.go", "i4"), Done("i4")}},
      {R"({"type":"item.completed","item":{"type":"file_change","changes":[]}})", {Tool("edit", ""), Done()}},
      {R"({"type":"item.completed","item":{"type":"agent_message","text":"Done.\n\nAll tests pass."}})",
       {{.kind = OutputKind::kAssistant, .text = "Done.\n\nAll tests pass."}}},
      {R"({"type":"item.started","item":{"type":"agent_message","text":"Do"}})", {}},
      {R"({"type":"item.completed","item":{"type":"reasoning","text":"thinking"}})", {}},
      {R"({"type":"item.completed","item":{"type":"error","message":"session-flags: unknown key foo Check for typos or deprecated settings."}})",
       {Log("unknown key foo The console passes it: update Codex on this machine.")}},
      {R"({"type":"item.completed","item":{"type":"error","message":"model warning\n  second line  "}})",
       {Log("model warning second line")}},
      {R"({"type":"error","message":"stream disconnected; retrying 1/5"})", {Log("stream disconnected; retrying 1/5")}},
      {R"({"type":"error","message":"{\"error\":{\"message\":\"Reconnecting\"}}"})", {Log("Reconnecting")}},
      {R"({"type":"turn.completed","usage":{"input_tokens":1}})", {{.kind = OutputKind::kResult}}},
      {R"({"type":"turn.failed","error":{"message":"{\"type\":\"error\",\"error\":{\"type\":\"usage_limit_reached\",\"message\":\"You've hit your usage limit.\"}}"}})",
       {{.kind = OutputKind::kFailure, .text = "You've hit your usage limit."}}},
      {R"({"type":"turn.failed","error":{"message":"stream error: 500"}})",
       {{.kind = OutputKind::kFailure, .text = "stream error: 500"}}},
      {R"({"type":"session.configured"})", {}},
      {R"({"type":"Turn.Completed"})", {}},
      {"Reading prompt from stdin...", {Log("Reading prompt from stdin...")}},
      {long_warning, {Log(long_warning.substr(0, 200) + "\u2026")}},
      {R"({"type":"thread.started","thread_id":7})", {Log(R"({"type":"thread.started","thread_id":7})")}},
      {R"({"type":"turn.completed"} trailing)", {Log(R"({"type":"turn.completed"} trailing)")}},
      {"null", {}},
  };
  for (const StreamCase& c : cases) {
    // The line is added to the failure message, as otherwise nothing would tell which row of the
    // table failed.
    EXPECT_EQ(ParseEvent(c.line), c.want) << c.line;
  }
}

// The raw strings carry the delimiter j because the first notice contains a closing parenthesis
// followed by a quote, which would end a raw string without one.
TEST(IsReconnecting, OnlyCodexsOwnNetworkNoticesAreIdle) {
  // As codex 0.177.3 prints them with no network.
  EXPECT_TRUE(IsReconnecting(
      R"j({"type":"error","message":"Reconnecting... waiting for network (Connection failed: error sending request)"})j"));
  // A retry counter after "Reconnecting..." makes no difference, since only the start of the
  // message is compared.
  EXPECT_TRUE(IsReconnecting(
      R"j({"type":"error","message":"Reconnecting... 2/5 (stream disconnected before completion: failed to lookup address information: Name does not resolve)"})j"));
  // Not JSON, so the phrase "error sending request" at its end is enough.
  EXPECT_TRUE(IsReconnecting("2026-12-16T17:23:35.216904Z ERROR codex_models_manager::manager: failed to refresh "
                             "available models: Connection failed: error sending request"));
  // Matches through "failed to connect to", which is split here across two literals that the
  // language joins.
  EXPECT_TRUE(IsReconnecting("2026-12-16T17:23:38.344887Z ERROR codex_api::endpoint::responses_websocket: failed to "
                             "connect to Responses WebSocket stage=Unknown"));
  // Work, and a command's output that happens to say the same, are progress.
  EXPECT_FALSE(IsReconnecting(R"j({"type":"item.started","item":{"id":"i1","type":"command_execution","command":"make"}})j"));
  // The output holds two of the phrases, but the line starts with a brace and its item is a
  // command, so the looser search for plain log lines is not used.
  EXPECT_FALSE(IsReconnecting(
      R"j({"type":"item.completed","item":{"type":"command_execution","aggregated_output":"Reconnecting... error sending request","exit_code":1}})j"));
  // An error event of the stream, yet not about reconnecting: the type alone must not count.
  EXPECT_FALSE(IsReconnecting(R"j({"type":"error","message":"stream error: 500"})j"));
  // A plain line without one of the phrases counts as progress.
  EXPECT_FALSE(IsReconnecting("Reading additional input from stdin..."));
}

TEST(StripShell, ShellPrefixesAndOtherCommands) {
  EXPECT_EQ(StripShell("/bin/zsh -lc 'npm test'"), "npm test");
  EXPECT_EQ(StripShell("/bin/bash -lc \"git status\""), "git status");
  // Both layers of quotes go, as trimming takes every quote character at either end.
  EXPECT_EQ(StripShell("zsh -lc '\"quoted\"'"), "quoted");
  // Only quotes after the shell leave an empty command.
  EXPECT_EQ(StripShell("bash -lc ''"), "");
  // A shell path that is not in the list leaves the command whole, its quotes included.
  EXPECT_EQ(StripShell("/usr/bin/bash -lc 'x'"), "/usr/bin/bash -lc 'x'");
  EXPECT_EQ(StripShell("git status"), "git status");
}

TEST(APIMessage, OnlyAnInnerMessageReplacesTheText) {
  EXPECT_EQ(APIMessage(R"({"error":{"message":"quota"}})"), "quota");
  // An empty inner message would tell the reader nothing, so the JSON text itself is kept.
  EXPECT_EQ(APIMessage(R"({"error":{"message":""}})"), R"({"error":{"message":""}})");
  // Here the error is a string and not an object, so there is no message inside it to take out.
  EXPECT_EQ(APIMessage(R"({"error":"flat"})"), R"({"error":"flat"})");
  EXPECT_EQ(APIMessage("plain text"), "plain text");
}

TEST(Notice, JoinsLinesAndExplainsConsoleSettings) {
  // The blank line and the final line break add no extra spaces to the joined text.
  EXPECT_EQ(Notice("a\n\n  b  \n"), "a b");
  // Both lines lose their prefix and the first its advice, while the explanation appears once at
  // the end.
  EXPECT_EQ(Notice("session-flags: x Check for typos or deprecated settings.\nsession-flags: y"),
            "x y The console passes it: update Codex on this machine.");
  // Empty text stays empty; no explanation is added without the prefix.
  EXPECT_EQ(Notice(""), "");
}

}  // namespace
}  // namespace vorn::codex
