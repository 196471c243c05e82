// Reading the Cursor agent's stream-json output: one JSON object per line,
// turned into the generic runner's outputs, with a name and a one-line
// detail for every kind of tool call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/workers/cliworker/adapter.h"

namespace vorn::cursor {

// The outputs of one line of the stream:
//   result/success (not an error)  the final result, its text the reply
//   any other result               a failure: the result text, else the
//                                  subtype, summarised to one line
//   system/init with a session id  the conversation's id
//   assistant                      one reply per non-blank text block
//   tool_call/started              the tool, when the call names one
// Valid JSON that is not such a line gives nothing; a line that is not JSON
// at all is shown as a log line.
std::vector<cliworker::Output> Parse(std::string_view line);

struct ToolUse {
  std::string name;
  std::string detail;
  bool operator==(const ToolUse&) const = default;
};

// The tool of a tool_call value: its member whose key is "<kind>ToolCall",
// described from the kind and the member's "args" object. False when the
// value names no tool.
bool ParseToolCall(const base::JsonValue& tool_call, ToolUse& out);

// The name the console shows for a tool kind, and a one-line detail taken
// from its arguments (only string arguments count).
ToolUse DescribeTool(std::string_view kind, const base::JsonValue& args);

// "someTool" -> "some_tool": an underscore before every upper-case letter
// after the first character, and every upper-case letter lowered.
std::string SnakeCase(std::string_view text);

}  // namespace vorn::cursor
