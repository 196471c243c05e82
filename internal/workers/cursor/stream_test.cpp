/*
 * Feeds literal lines to Parse and compares the complete list of outputs, so an extra, missing or
 * reordered output fails a case. The first table covers the line types and the ways a line can be
 * malformed; the second sends tool calls built by Call through the same entry point, which
 * exercises ParseToolCall and DescribeTool without calling them directly. SnakeCase is also tested
 * by itself.
 */
#include "internal/workers/cursor/stream.h"

#include <gtest/gtest.h>

namespace vorn::cursor {
namespace {

using cliworker::Output;
using cliworker::OutputKind;

// A tool of the call "c1" (see Call).
Output Tool(std::string name, std::string detail) {
  // The id has to equal the call_id that Call writes, or the comparisons in the tool table would
  // fail.
  return {.kind = OutputKind::kTool, .name = name, .text = detail, .id = "c1"};
}
Output Log(std::string text) { return {.kind = OutputKind::kLog, .text = std::move(text)}; }

// A tool_call/started line for one call of kind with the given args.
std::string Call(std::string_view kind, std::string_view args) {
  // The args text is spliced in unquoted, so it must itself be valid JSON; this also lets a case
  // pass a bare string instead of an object. Call("ls", "{}") ends in
  // "tool_call":{"lsToolCall":{"args":{}}}}, where the last three braces close the kind, the
  // tool_call and the line.
  return R"({"type":"tool_call","subtype":"started","call_id":"c1","tool_call":{")" + std::string(kind) +
         R"(ToolCall":{"args":)" + std::string(args) + "}}}";
}

struct StreamCase {
  std::string name;
  std::string line;
  // Order matters here: where a log entry and a real output come from one line, the log entry is
  // listed first.
  std::vector<Output> want;
};

TEST(CursorParse, GoldenLines) {
  // In the numeric case, 42 is not a string, so the failure text falls back to the subtype. In the
  // mistyped result line, is_error is the string "false": it is logged and left at its default of
  // false, so the success still counts. The log names session_id before is_error although the line
  // has them the other way round, because the keys are checked in a fixed order. duration_ms is
  // not a field that is read, so its type goes unreported.
  const std::vector<StreamCase> cases = {
      {"session", R"({"type":"system","subtype":"init","session_id":"s-1","model":"x"})",
       {{.kind = OutputKind::kSession, .text = "s-1"}}},
      {"init without id", R"({"type":"system","subtype":"init"})", {}},
      {"result", R"({"type":"result","subtype":"success","is_error":false,"result":"All done."})",
       {{.kind = OutputKind::kResult, .text = "All done."}}},
      {"error marked success", R"({"type":"result","subtype":"success","is_error":true,"result":"boom"})",
       {{.kind = OutputKind::kFailure, .text = "boom"}}},
      {"numeric result", R"({"type":"result","subtype":"error_max_turns","is_error":true,"result":42})",
       {{.kind = OutputKind::kFailure, .text = "error_max_turns"}}},
      {"failure summarised", R"({"type":"result","subtype":"error","result":"  first\nsecond"})",
       {{.kind = OutputKind::kFailure, .text = "first …"}}},
      {"replies", R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"  \n"},)"
                  R"({"type":"image"},{"type":"text","text":"Hello\nthere "}]}})",
       {{.kind = OutputKind::kAssistant, .text = "Hello\nthere "}}},
      {"assistant without content", R"({"type":"assistant","message":"odd"})", {}},
      {"tool completed",
       R"({"type":"tool_call","subtype":"completed","call_id":"c1","tool_call":{"readToolCall":{}}})",
       {{.kind = OutputKind::kToolDone, .id = "c1"}}},
      {"tool without kind", R"({"type":"tool_call","subtype":"started","tool_call":{"ToolCall":{}}})", {}},
      {"other type", R"({"type":"thinking","subtype":"delta","text":"hm"})", {}},
      {"array", R"([1,2])", {}},
      // A field of the wrong type is logged and the rest is read.
      {"wrong type of field",
       R"({"type":7})",
       {Log("read a cursor-agent line without its fields of an unexpected type: type")}},
      {"mistyped result line",
       R"({"type":"result","subtype":"success","is_error":"false","result":"All done.","session_id":12,"duration_ms":"9"})",
       {Log("read a cursor-agent line without its fields of an unexpected type: session_id, is_error"),
        {.kind = OutputKind::kResult, .text = "All done."}}},
      {"mistyped call id",
       R"({"type":"tool_call","subtype":"started","call_id":5,"tool_call":{"readToolCall":{"args":{"path":"a"}}}})",
       {Log("read a cursor-agent line without its fields of an unexpected type: call_id"),
        {.kind = OutputKind::kTool, .name = "read", .text = "a"}}},
      {"not json", "Warning: something odd", {{.kind = OutputKind::kLog, .text = "Warning: something odd"}}},
      {"trailing text", R"({"type":"result"} tail)", {{.kind = OutputKind::kLog, .text = R"({"type":"result"} tail)"}}},
  };
  for (const auto& c : cases) {
    // The case name is printed on failure, since the loop reports the same source position for all
    // cases.
    EXPECT_EQ(Parse(c.line), c.want) << c.name;
  }
}

TEST(CursorParse, EveryToolKind) {
  // Several cases pin the choice between arguments: a blank globPattern gives way to pattern, a
  // numeric pattern gives way to query, and searchTerm beats query even though query is written
  // first. The last case passes a string as args, which keeps the tool's name but leaves its
  // detail empty.
  const std::vector<StreamCase> cases = {
      {"ls", Call("ls", R"({"path":"/w/src"})"), {Tool("ls", "/w/src")}},
      {"read", Call("read", R"({"path":" a.go ","limit":10})"), {Tool("read", "a.go")}},
      {"edit", Call("edit", R"({"path":"a.go"})"), {Tool("edit", "a.go")}},
      {"write", Call("write", R"({"path":"b.go","fileText":"x"})"), {Tool("edit", "b.go")}},
      {"delete", Call("delete", R"({"path":"c.go"})"), {Tool("edit", "c.go")}},
      {"glob", Call("glob", R"({"globPattern":"  ","pattern":"*.go"})"), {Tool("glob", "*.go")}},
      {"grep", Call("grep", R"({"pattern":7,"query":"TODO"})"), {Tool("grep", "TODO")}},
      {"shell", Call("shell", R"({"command":"go test ./..."})"), {Tool("shell", "go test ./...")}},
      {"shell stdin", Call("writeShellStdin", R"({"command":"y"})"), {Tool("shell", "y")}},
      {"fetch", Call("fetch", R"({"url":"https://a.example"})"), {Tool("web_fetch", "https://a.example")}},
      {"web fetch", Call("webFetch", R"({"url":"https://b.example"})"), {Tool("web_fetch", "https://b.example")}},
      {"web search", Call("webSearch", R"({"query":"q2","searchTerm":"q1"})"), {Tool("web_search", "q1")}},
      {"task", Call("task", R"({"prompt":"p","description":"d"})"), {Tool("task", "d")}},
      {"ask", Call("askQuestion", R"({"title":"T"})"), {Tool("request_user_input", "T")}},
      {"mcp tools", Call("getMcpTools", R"({"server":"S"})"), {Tool("ToolSearch", "S")}},
      {"no todos", Call("updateTodos", R"({"todos":[]})"), {Tool("todo_write", "")}},
      {"one todo", Call("updateTodos", R"({"todos":[{}]})"), {Tool("todo_write", "1 todo")}},
      {"three todos", Call("updateTodos", R"({"todos":[{},{},{}]})"), {Tool("todo_write", "3 todos")}},
      {"mcp named", Call("mcp", R"({"providerIdentifier":"P","name":"T"})"), {Tool("mcp__P__T", "")}},
      {"mcp provider only", Call("mcp", R"({"providerIdentifier":"P"})"), {Tool("mcp", "P")}},
      {"mcp tool only", Call("mcp", R"({"toolName":"T"})"), {Tool("mcp", "T")}},
      {"unknown kind", Call("someTool", R"({"path":"x/y"})"), {Tool("some_tool", "x/y")}},
      {"unknown kind order", Call("fooBar", R"({"url":"u","command":"c"})"), {Tool("foo_bar", "c")}},
      {"args not an object", Call("read", R"("a.go")"), {Tool("read", "")}},
  };
  for (const auto& c : cases) {
    // Going through Parse also checks that the call's id reaches the output, which DescribeTool
    // alone could not show.
    EXPECT_EQ(Parse(c.line), c.want) << c.name;
  }
}

TEST(CursorSnakeCase, UpperCaseLettersAfterTheFirst) {
  EXPECT_EQ(SnakeCase("someTool"), "some_tool");
  // The capital at the start is lowered without an underscore before it, so the name does not
  // become "_read_lints".
  EXPECT_EQ(SnakeCase("ReadLints"), "read_lints");
  // Digits and hyphens pass through unchanged and cause no underscore; just the B does.
  EXPECT_EQ(SnakeCase("a1B-c"), "a1_b-c");
}

}  // namespace
}  // namespace vorn::cursor
