/*
 * Translates one line of agent output at a time into runner outputs, keeping no state between
 * lines. Parse first requires the whole line to be JSON, then decodes it into a StreamLine,
 * falling back to a field-by-field reading when the strict decode fails. Outputs picks the handler
 * by type and subtype, and a started tool call goes on through ParseToolCall to DescribeTool for
 * its name and detail. Input that is not understood yields a log output or nothing rather than an
 * error, so one odd line does not stop the stream.
 */
#include "internal/workers/cursor/stream.h"

#include <cctype>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/record.h"
#include "internal/base/strings.h"
#include "internal/workers/cliworker/text.h"

namespace vorn::cursor {
namespace {

using cliworker::Output;
using cliworker::OutputKind;

// One line of the stream; other keys are ignored.
struct StreamLine {
  std::string type;
  std::string subtype;
  std::string session_id;
  bool is_error = false;
  // Held as raw JSON so that an unexpected value, such as the number 42, does not count as a
  // mistyped field; StringOf later reads it as empty.
  base::RawJSON result;
  base::RawJSON message;
  std::string call_id;
  base::RawJSON tool_call;
};
VORN_RECORD(StreamLine, ALWAYS(type), ALWAYS(subtype), ALWAYS(session_id), ALWAYS(is_error), ALWAYS(result),
            ALWAYS(message), ALWAYS(call_id), ALWAYS(tool_call));

struct ContentBlock {
  std::string type;
  std::string text;
};
VORN_RECORD(ContentBlock, ALWAYS(type), ALWAYS(text));

struct AssistantMessage {
  std::vector<ContentBlock> content;
};
VORN_RECORD(AssistantMessage, ALWAYS(content));

constexpr std::string_view kToolCallSuffix = "ToolCall";

// The whole line is one JSON value (blanks around it allowed).
std::optional<base::JsonValue> ParseWhole(std::string_view line) {
  auto parsed = base::json_detail::ParseBorrowed(line);
  if (!parsed) return std::nullopt;
  const std::string_view raw = parsed->Raw();
  // This subtraction is valid only because raw points into line itself. For {"type":"result"}
  // followed by " tail", end is 17 and the rest is not blank, so the line is refused as JSON and
  // Parse logs it.
  const size_t end = static_cast<size_t>(raw.data() - line.data()) + raw.size();
  if (!base::Blank(line.substr(end))) return std::nullopt;
  return std::move(*parsed);
}

// A raw member read as a JSON string; any other value counts as empty.
std::string StringOf(const base::RawJSON& raw) {
  if (raw.bytes.empty()) return "";
  auto v = base::ParseJSON(raw.bytes);
  return v && v->IsString() ? v->AsString() : "";
}

std::vector<Output> Result(const StreamLine& l) {
  const std::string text = StringOf(l.result);
  // Both signs must agree: a line with subtype "success" but is_error set is still a failure.
  if (!l.is_error && l.subtype == "success") return {{.kind = OutputKind::kResult, .text = text}};
  return {{.kind = OutputKind::kFailure, .text = cliworker::Summarize(text.empty() ? l.subtype : text)}};
}

std::vector<Output> Replies(const base::RawJSON& message) {
  if (message.bytes.empty()) return {};
  auto msg = base::FromJSON<AssistantMessage>(message.bytes);
  if (!msg) return {};
  std::vector<Output> out;
  for (const ContentBlock& block : msg->content) {
    // Blankness only decides whether a block is dropped; a kept block passes on its text
    // untrimmed, line breaks included.
    if (block.type == "text" && !base::Blank(block.text)) {
      out.push_back({.kind = OutputKind::kAssistant, .text = block.text});
    }
  }
  return out;
}

std::vector<Output> Tool(const base::RawJSON& tool_call, const std::string& call_id) {
  if (tool_call.bytes.empty()) return {};
  auto value = base::ParseJSON(tool_call.bytes);
  ToolUse tool;
  if (!value || !ParseToolCall(*value, tool)) return {};
  return {{.kind = OutputKind::kTool, .name = tool.name, .text = tool.detail, .id = call_id}};
}

// The first of keys whose argument is a string that is not blank, trimmed.
std::string First(const base::JsonValue& args, std::initializer_list<std::string_view> keys) {
  // The order of keys sets the preference, not the order of members in the JSON. A blank or
  // non-string value does not end the search, so the next key can still supply the detail.
  for (std::string_view key : keys) {
    const base::JsonValue* v = args.Find(key);
    if (v == nullptr || !v->IsString()) continue;
    std::string_view text = base::TrimSpace(v->AsString());
    if (!text.empty()) return std::string(text);
  }
  return "";
}

ToolUse Mcp(const base::JsonValue& args) {
  const std::string provider = First(args, {"providerIdentifier"});
  const std::string tool = First(args, {"toolName", "name"});
  // Provider "P" and tool "T" give the name "mcp__P__T" with no detail. With just one of them
  // known, the name stays "mcp" and that one becomes the detail.
  if (!provider.empty() && !tool.empty()) return {fmt::format("mcp__{}__{}", provider, tool), ""};
  return {"mcp", provider.empty() ? tool : provider};
}

ToolUse Todos(const base::JsonValue& args) {
  const base::JsonValue* todos = args.Find("todos");
  const size_t n = todos != nullptr && todos->IsArray() ? todos->items().size() : 0;
  if (n == 0) return {"todo_write", ""};
  if (n == 1) return {"todo_write", "1 todo"};
  return {"todo_write", fmt::format("{} todos", n)};
}

// The fields of an object that did not decode as a whole, one by one: a
// field of the wrong type is left out and its key added to mistyped. The
// raw members take any value.
StreamLine Leniently(const base::JsonValue& object, std::vector<std::string>& mistyped) {
  StreamLine l;
  // An absent or null field keeps its default and is not reported; only a value of another type
  // counts as mistyped.
  const auto text = [&](std::string_view key, std::string& into) {
    const base::JsonValue* v = object.Find(key);
    if (v == nullptr || v->IsNull()) return;
    if (v->IsString()) {
      into = v->AsString();
    } else {
      mistyped.emplace_back(key);
    }
  };
  text("type", l.type);
  text("subtype", l.subtype);
  text("session_id", l.session_id);
  text("call_id", l.call_id);
  if (const base::JsonValue* v = object.Find("is_error"); v != nullptr && !v->IsNull()) {
    if (v->IsBool()) {
      l.is_error = v->AsBool();
    } else {
      mistyped.emplace_back("is_error");
    }
  }
  const auto raw = [&](std::string_view key, base::RawJSON& into) {
    if (const base::JsonValue* v = object.Find(key)) into.bytes = std::string(v->Raw());
  };
  raw("result", l.result);
  raw("message", l.message);
  raw("tool_call", l.tool_call);
  return l;
}

std::vector<Output> Outputs(const StreamLine& l) {
  if (l.type == "result") return Result(l);
  if (l.type == "system" && l.subtype == "init" && !l.session_id.empty()) {
    return {{.kind = OutputKind::kSession, .text = l.session_id}};
  }
  if (l.type == "assistant") return Replies(l.message);
  if (l.type == "tool_call" && l.subtype == "started") return Tool(l.tool_call, l.call_id);
  // Carries just the id, which matches the one Tool put on the started output, so the two can be
  // paired.
  if (l.type == "tool_call" && l.subtype == "completed") return {{.kind = OutputKind::kToolDone, .id = l.call_id}};
  return {};
}

}  // namespace

std::vector<Output> Parse(std::string_view line) {
  std::optional<base::JsonValue> value = ParseWhole(line);
  if (!value) return {{.kind = OutputKind::kLog, .text = cliworker::Summarize(line)}};
  StreamLine l;
  if (base::DecodeValue(*value, l)) return Outputs(l);
  if (!value->IsObject()) return {};
  // A field of an unexpected type costs that field, not the line: a result
  // line read this way still ends the turn as it says.
  std::vector<std::string> mistyped;
  // Assigning a whole new StreamLine drops whatever the failed decode may have left in l.
  l = Leniently(*value, mistyped);
  std::vector<Output> out;
  if (!mistyped.empty()) {
    out.push_back({.kind = OutputKind::kLog,
                   .text = fmt::format("read a cursor-agent line without its fields of an unexpected type: {}",
                                       fmt::join(mistyped, ", "))});
  }
  // The log entry is already in out, so it comes before the outputs of the line it describes.
  for (Output& o : Outputs(l)) out.push_back(std::move(o));
  return out;
}

bool ParseToolCall(const base::JsonValue& tool_call, ToolUse& out) {
  for (const base::JsonMember& m : tool_call.members()) {
    // The "<=" also skips a key that is exactly "ToolCall", which would leave an empty kind. The
    // first key that passes decides; if none does, out is left untouched.
    if (m.key.size() <= kToolCallSuffix.size() || !m.key.ends_with(kToolCallSuffix)) continue;
    // "readToolCall" has 12 characters and the suffix 8, so the first 4 remain: "read".
    const std::string_view kind = std::string_view(m.key).substr(0, m.key.size() - kToolCallSuffix.size());
    // Stands in for args that are missing or not an object, so the tool is still shown by name,
    // with an empty detail.
    static const base::JsonValue kNoArgs;
    const base::JsonValue* args = m.value.Find("args");
    out = DescribeTool(kind, args != nullptr && args->IsObject() ? *args : kNoArgs);
    return true;
  }
  return false;
}

ToolUse DescribeTool(std::string_view kind, const base::JsonValue& args) {
  if (kind == "ls" || kind == "read" || kind == "glob" || kind == "grep") {
    if (kind == "glob") return {"glob", First(args, {"globPattern", "pattern"})};
    if (kind == "grep") return {"grep", First(args, {"pattern", "query"})};
    return {std::string(kind), First(args, {"path"})};
  }
  // Several kinds share one shown name: a write or delete appears as "edit", told apart by nothing
  // but its path.
  if (kind == "edit" || kind == "write" || kind == "delete") return {"edit", First(args, {"path"})};
  if (kind == "shell" || kind == "writeShellStdin") return {"shell", First(args, {"command"})};
  if (kind == "fetch" || kind == "webFetch") return {"web_fetch", First(args, {"url"})};
  if (kind == "webSearch") return {"web_search", First(args, {"searchTerm", "query"})};
  if (kind == "task") return {"task", First(args, {"description", "prompt"})};
  if (kind == "askQuestion") return {"request_user_input", First(args, {"question", "title"})};
  if (kind == "getMcpTools") return {"ToolSearch", First(args, {"pattern", "server", "toolName"})};
  if (kind == "updateTodos") return Todos(args);
  if (kind == "mcp") return Mcp(args);
  // A kind not listed above still gets a readable name and the first usable argument of this list,
  // so "fooBar" with both url and command shows "foo_bar" and the command.
  return {SnakeCase(kind), First(args, {"command", "path", "pattern", "globPattern", "query", "url", "description"})};
}

std::string SnakeCase(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast matters: passing a negative char, as bytes above 127 can be, to isupper or tolower
    // is undefined behaviour.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isupper(c)) {
      // Capitals are treated one by one, so a run of them is split up: "getURL" becomes
      // "get_u_r_l".
      if (i > 0) out += '_';
      out += static_cast<char>(std::tolower(c));
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace vorn::cursor
