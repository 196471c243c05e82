/*
 * Two table-driven tests hand literal input to an Adapter and compare what comes back. The first
 * feeds single stream lines to Parse and expects the exact list of outputs, where an empty list
 * means that the line is dropped. The second feeds failure texts to ClassifyFailure and expects a
 * failure kind. Small builders shorten the expected values, so a new line shape needs just one
 * more row.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/workers/claude/adapter.h"

namespace vorn::claude {
namespace {

using cliworker::Output;
using cliworker::OutputKind;
using workers::FailureKind;

// One row of the Parse table. The line reaches Parse unchanged, with any blanks around it and no
// newline at its end.
struct Case {
  std::string name;
  std::string line;
  // Order and length count: in the row with texts, a tool and usage, five content blocks and one
  // usage object must give exactly four outputs, as the thinking block and the empty text give
  // none.
  std::vector<Output> want;
};

// Fields not named here keep their defaults, so comparing with this value also demands that Parse
// left the id, tokens and failure kind alone.
Output Log(std::string text) { return {.kind = OutputKind::kLog, .text = std::move(text)}; }
// The default kNone stands for a failure whose error name or status maps to no kind, such as
// invalid_request or status 402; its text must still arrive. A known kind without text is a
// kFailureKind output instead, written out in its row.
Output Failure(std::string text, FailureKind kind = FailureKind::kNone) {
  return {.kind = OutputKind::kFailure, .text = std::move(text), .failure = kind};
}
// An empty id is expected too: a tool_result without a tool_use_id still yields a kToolDone, after
// its log line if it was an error.
Output Done(std::string id) { return {.kind = OutputKind::kToolDone, .id = std::move(id)}; }

// Claude Code 2.1.348, not signed in, prints this for any prompt.
const std::string kNotLoggedIn =
    R"({"type":"assistant","message":{"id":"9fb94bc4-84f7-42e7-9bf0-a17820aecd77","container":null,"model":"<synthetic>","role":"assistant","stop_reason":"stop_sequence","stop_sequence":"","type":"message","usage":{"input_tokens":0,"output_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"server_tool_use":{"web_search_requests":0,"web_fetch_requests":0},"service_tier":null},"content":[{"type":"text","text":"Not logged in \u00b7 Please run /login"}],"context_management":null},"parent_tool_use_id":null,"session_id":"64ff87a9-335c-41e3-ba51-21af25c7a12e","uuid":"49f382d2-9df6-4d34-afb3-2e1ca77ffd47","timestamp":"2026-12-16T17:24:17.863Z","error":"authentication_failed","is_api_error_message":true,"api_error":"no_credential"})";

// Token counts of an assistant message are summed: 10 + 200 + 3000 + 4 gives the 3214 of the
// context output. Of two model windows, 200000 and 1000000, one context output with 1000000
// remains. A result is judged by is_error as well as by subtype, so "success" with is_error true
// is a failure, and a failure without result text takes its subtype, here error_max_turns, as its
// text.
TEST(ParseTest, StreamLinesBecomeOutputs) {
  // Longer than a failure text may be: the row using it expects the first 200 characters and an
  // ellipsis.
  const std::string long_text(300, 'x');
  // The fallbacks differ. JSON of an unknown type, or of a known type in other case, gives no
  // output. Text that is not JSON gives one log output with its outer blanks trimmed, and an empty
  // line gives an empty log. A mistyped content or status logs the whole line. Tool input is
  // looser: a command of 7 or an array as input just leaves the tool without a detail.
  const std::vector<Case> cases = {
      {"session id", R"({"type":"system","subtype":"init","session_id":"abc","tools":["Bash"]})",
       {{.kind = OutputKind::kSession, .text = "abc"}}},
      {"api retry", R"({"type":"system","subtype":"api_retry","attempt":2})", {Log("Claude API retry")}},
      {"compaction", R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"pre_tokens":9000,"post_tokens":1200}})",
       {{.kind = OutputKind::kCompacted, .tokens = 1200, .before = 9000}}},
      {"other system line", R"({"type":"system","subtype":"hook_response"})", {}},
      {"text delta",
       R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}}})",
       {{.kind = OutputKind::kDelta, .text = "Hel"}}},
      {"empty delta", R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":""}}})", {}},
      {"other delta",
       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}}})",
       {}},
      {"texts, a tool and usage",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"One"},{"type":"tool_use","name":"Bash","input":{"command":"go test ./...","run_in_background":true}},{"type":"thinking","thinking":"hm"},{"type":"text","text":"Two"},{"type":"text","text":""}],"usage":{"input_tokens":10,"cache_creation_input_tokens":200,"cache_read_input_tokens":3000,"output_tokens":4}}})",
       {{.kind = OutputKind::kAssistant, .text = "One"},
        {.kind = OutputKind::kTool, .name = "Bash", .text = "go test ./...", .background = true},
        {.kind = OutputKind::kAssistant, .text = "Two"},
        {.kind = OutputKind::kContext, .tokens = 3214}}},
      {"a plan",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"TodoWrite","input":{"todos":[{"content":"Write tests","status":"completed"},{"content":"","status":"pending"},{"content":"Fix it","status":"in_progress"}]}}]}})",
       {{.kind = OutputKind::kPlan, .plan = {{"Write tests", "completed"}, {"Fix it", "in_progress"}}}}},
      {"a plan without todos", R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"TodoWrite","input":{}}]}})",
       {{.kind = OutputKind::kPlan}}},
      {"a to-do call that is no plan",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"TodoWrite","input":["x"]}]}})",
       {{.kind = OutputKind::kTool, .name = "TodoWrite"}}},
      {"tool details",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Grep","input":{"file_path":"","pattern":"x"}},{"type":"tool_use","name":"Odd","input":{"command":7}},{"type":"tool_use","name":"Read","input":{"file_path":"/w/a.go","run_in_background":"yes"}}]}})",
       {{.kind = OutputKind::kTool, .name = "Grep", .text = "x"},
        {.kind = OutputKind::kTool, .name = "Odd"},
        {.kind = OutputKind::kTool, .name = "Read", .text = "/w/a.go"}}},
      // Error messages are the turn's failure, never a reply.
      {"not logged in (as Claude Code 2.1 prints it)", kNotLoggedIn,
       {Failure("Not logged in \u00b7 Please run /login", FailureKind::kAuth)}},
      {"an overloaded error",
       R"({"type":"assistant","error":"overloaded","message":{"content":[{"type":"text","text":"API Error: 529"}]}})",
       {Failure("API Error: 529", FailureKind::kOverloaded)}},
      {"an error of an unknown name", R"({"type":"assistant","error":"invalid_request","message":{"content":[{"type":"text","text":"Prompt is too long"}]}})",
       {Failure("Prompt is too long")}},
      {"an error without text", R"({"type":"assistant","error":"rate_limit","message":{"content":[]}})",
       {{.kind = OutputKind::kFailureKind, .failure = FailureKind::kRateLimited}}},
      {"an unknown error without text", R"({"type":"assistant","error":"unknown","message":{"content":[]}})", {}},
      {"a reply cut at the output limit",
       R"({"type":"assistant","error":"max_output_tokens","message":{"content":[{"type":"text","text":"Half"}]}})",
       {{.kind = OutputKind::kAssistant, .text = "Half"}}},
      // Tool calls carry their ids, and every result ends its tool.
      {"a tool call with its id",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_01","name":"Bash","input":{"command":"make"}}],"usage":{"input_tokens":5}}})",
       {{.kind = OutputKind::kTool, .name = "Bash", .text = "make", .id = "toolu_01"},
        {.kind = OutputKind::kContext, .tokens = 5}}},
      {"tool results",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","is_error":true,"content":[{"type":"text","text":"exit 1\nmore"},{"type":"text","text":"b"}]},{"type":"tool_result","tool_use_id":"t2","content":"fine"},{"type":"tool_result","is_error":true,"content":"denied"},{"type":"tool_result","is_error":true,"content":{"a":1}}]}})",
       {Log("tool error: exit 1 \u2026"), Done("t1"), Done("t2"), Log("tool error: denied"), Done(""),
        Log("tool error: {\"a\":1}"), Done("")}},
      {"a suggestion", R"({"type":"prompt_suggestion","suggestion":"Ship it"})",
       {{.kind = OutputKind::kSuggestion, .text = "Ship it"}}},
      {"an empty suggestion", R"({"type":"prompt_suggestion"})", {{.kind = OutputKind::kSuggestion}}},
      {"a result with two usage windows",
       R"({"type":"result","subtype":"success","is_error":false,"result":"Done","modelUsage":{"claude-haiku":{"contextWindow":200000},"claude-opus":{"contextWindow":1000000}}})",
       {{.kind = OutputKind::kResult, .text = "Done"}, {.kind = OutputKind::kContext, .window = 1000000}}},
      {"a result without usage", R"({"type":"result","subtype":"success","result":"Done"})",
       {{.kind = OutputKind::kResult, .text = "Done"}}},
      {"an error result that says success", R"({"type":"result","subtype":"success","is_error":true,"result":"Prompt is too long"})",
       {Failure("Prompt is too long")}},
      {"a failed result named by its subtype", R"({"type":"result","subtype":"error_max_turns","is_error":true})",
       {Failure("error_max_turns")}},
      {"an overloaded status", R"({"type":"result","subtype":"error","is_error":true,"result":"Overloaded","api_error_status":529})",
       {Failure("Overloaded", FailureKind::kOverloaded)}},
      {"a status of no kind", R"({"type":"result","subtype":"error","is_error":true,"result":"Pay","api_error_status":402})",
       {Failure("Pay")}},
      {"a long failure", R"({"type":"result","subtype":"error","result":")" + long_text + R"("})",
       {Failure(std::string(200, 'x') + "\u2026")}},
      {"an unknown type", R"({"type":"rate_limit_event"})", {}},
      {"a type in other case", R"({"type":"Result","subtype":"success"})", {}},
      {"a malformed line", "{\"type\":\"assistant\",", {Log("{\"type\":\"assistant\",")}},
      {"plain text", "  Error: something broke  ", {Log("Error: something broke")}},
      {"an empty line", "", {Log("")}},
      {"a mistyped content", R"({"type":"user","message":{"content":"hello"}})",
       {Log(R"({"type":"user","message":{"content":"hello"}})")}},
      {"a mistyped status", R"({"type":"result","api_error_status":"529"})", {Log(R"({"type":"result","api_error_status":"529"})")}},
  };
  // One adapter takes all rows in turn, so the expected lists hold only while Parse carries
  // nothing over from an earlier line that changes a later one.
  Adapter adapter({});
  for (const Case& c : cases) {
    // A mismatch does not stop the loop, so one run reports every failing row by its name.
    EXPECT_EQ(adapter.Parse(c.line), c.want) << c.name;
  }
}

// Phrases match in any case and with other text around them, as the upper-case row and the limit
// message with a number behind it show. When two phrases occur, the lost session wins over the
// rate limit even though it comes later in the text, so the order of those checks matters.
TEST(ClassifyFailureTest, NamesTheKindsClaudeCodeWordingShows) {
  // The last two rows guard the other side: a bare API error and an empty text must stay kNone.
  const std::vector<std::pair<std::string, FailureKind>> cases = {
      {"No conversation found with session ID: abc", FailureKind::kSessionLost},
      {"NO CONVERSATION FOUND", FailureKind::kSessionLost},
      {"Claude AI usage limit reached|1700000000", FailureKind::kRateLimited},
      {"Credit balance is too low", FailureKind::kRateLimited},
      {"credit balance is too low; no conversation found", FailureKind::kSessionLost},
      {"API Error: 500", FailureKind::kNone},
      {"", FailureKind::kNone},
  };
  Adapter adapter({});
  for (const auto& [text, kind] : cases) EXPECT_EQ(adapter.ClassifyFailure(text), kind) << text;
}

}  // namespace
}  // namespace vorn::claude
