// The stream parser: one line of Claude Code's stream-json output (with
// partial messages) into the runner's output records.
#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>

#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/base/strings.h"
#include "internal/workers/claude/adapter.h"
#include "internal/workers/cliworker/text.h"

namespace vorn::claude {
namespace {

using cliworker::Output;
using cliworker::OutputKind;
using workers::FailureKind;

struct ContentBlock {
  std::string type;
  std::string text;
  std::string id;
  std::string name;
  base::RawJSON input;
  std::string tool_use_id;
  bool is_error = false;
  base::RawJSON content;
};
VORN_RECORD(ContentBlock, ALWAYS(type), ALWAYS(text), ALWAYS(id), ALWAYS(name), ALWAYS(input), ALWAYS(tool_use_id),
            ALWAYS(is_error), ALWAYS(content));

struct TokenUsage {
  int64_t input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t output_tokens = 0;

  int64_t ContextTokens() const {
    return input_tokens + cache_creation_input_tokens + cache_read_input_tokens + output_tokens;
  }
};
VORN_RECORD(TokenUsage, ALWAYS(input_tokens), ALWAYS(cache_creation_input_tokens), ALWAYS(cache_read_input_tokens),
            ALWAYS(output_tokens));

struct Message {
  std::vector<ContentBlock> content;
  std::optional<TokenUsage> usage;
};
VORN_RECORD(Message, ALWAYS(content), ALWAYS(usage));

struct ModelInfo {
  int64_t context_window = 0;
};
VORN_RECORD(ModelInfo, ALWAYS_AS(context_window, "contextWindow"));

struct Delta {
  std::string type;
  std::string text;
};
VORN_RECORD(Delta, ALWAYS(type), ALWAYS(text));

struct StreamEvent {
  std::string type;
  Delta delta;
};
VORN_RECORD(StreamEvent, ALWAYS(type), ALWAYS(delta));

struct CompactMetadata {
  int64_t pre_tokens = 0;
  int64_t post_tokens = 0;
};
VORN_RECORD(CompactMetadata, ALWAYS(pre_tokens), ALWAYS(post_tokens));

struct StreamLine {
  std::string type;
  std::string subtype;
  std::string session_id;
  bool is_error = false;
  std::string result;
  std::string suggestion;
  std::string error;
  int64_t api_error_status = 0;
  Message message;
  std::map<std::string, ModelInfo> model_usage;
  StreamEvent event;
  CompactMetadata compact_metadata;
};
VORN_RECORD(StreamLine, ALWAYS(type), ALWAYS(subtype), ALWAYS(session_id), ALWAYS(is_error), ALWAYS(result),
            ALWAYS(suggestion), ALWAYS(error), ALWAYS(api_error_status), ALWAYS(message),
            ALWAYS_AS(model_usage, "modelUsage"), ALWAYS(event), ALWAYS(compact_metadata));

struct Todo {
  std::string content;
  std::string status;
};
VORN_RECORD(Todo, ALWAYS(content), ALWAYS(status));

struct TodoInput {
  std::vector<Todo> todos;
};
VORN_RECORD(TodoInput, ALWAYS(todos));

// The failure kind an assistant message's error name shows.
FailureKind ErrorKind(std::string_view error) {
  static const std::map<std::string, FailureKind, std::less<>> kinds = {
      {"overloaded", FailureKind::kOverloaded},
      {"server_error", FailureKind::kOverloaded},
      {"rate_limit", FailureKind::kRateLimited},
      {"billing_error", FailureKind::kRateLimited},
      {"account_on_hold", FailureKind::kAuth},
      {"authentication_failed", FailureKind::kAuth},
      {"oauth_org_not_allowed", FailureKind::kAuth},
      {"verification_required", FailureKind::kAuth},
      {"cloud_credential_error", FailureKind::kAuth},
  };
  auto it = kinds.find(error);
  return it == kinds.end() ? FailureKind::kNone : it->second;
}

// The steps of a TodoWrite call; nullopt for any other tool, or when the
// input is not a to-do list (the call then shows as an ordinary tool).
std::optional<std::vector<workers::PlanStep>> TodoPlan(const ContentBlock& block) {
  if (block.name != "TodoWrite") return std::nullopt;
  auto input = base::FromJSON<TodoInput>(block.input.bytes);
  if (!input) return std::nullopt;
  std::vector<workers::PlanStep> steps;
  for (const Todo& todo : input->todos) {
    if (!todo.content.empty()) steps.push_back({todo.content, todo.status});
  }
  return steps;
}

// The first non-empty string among the keys that name what a tool works on.
std::string ToolDetail(const base::RawJSON& input) {
  auto parsed = base::ParseJSON(input.bytes);
  if (!parsed || !parsed->IsObject()) return "";
  for (const char* key : {"command", "file_path", "path", "pattern", "url", "description", "prompt"}) {
    const base::JsonValue* v = parsed->Find(key);
    if (v != nullptr && v->IsString() && !v->AsString().empty()) return v->AsString();
  }
  return "";
}

bool RunsInBackground(const base::RawJSON& input) {
  auto parsed = base::ParseJSON(input.bytes);
  if (!parsed || !parsed->IsObject()) return false;
  const base::JsonValue* v = parsed->Find("run_in_background");
  return v != nullptr && v->AsBool();
}

// A tool result's text: the string itself, the first block's text of a list
// of blocks, else the raw JSON.
std::string ResultText(const base::RawJSON& content) {
  if (auto parsed = base::ParseJSON(content.bytes); parsed && parsed->IsString()) return parsed->AsString();
  auto blocks = base::FromJSON<std::vector<ContentBlock>>(content.bytes);
  if (blocks && !blocks->empty()) return blocks->front().text;
  return content.bytes;
}

void AssistantOutputs(const std::vector<ContentBlock>& content, std::vector<Output>& out) {
  for (const ContentBlock& block : content) {
    if (block.type == "text" && !block.text.empty()) {
      out.push_back({.kind = OutputKind::kAssistant, .text = block.text});
    } else if (block.type == "tool_use") {
      if (auto plan = TodoPlan(block)) {
        out.push_back({.kind = OutputKind::kPlan, .plan = std::move(*plan)});
      } else {
        out.push_back({.kind = OutputKind::kTool,
                       .name = block.name,
                       .text = ToolDetail(block.input),
                       .background = RunsInBackground(block.input),
                       .id = block.id});
      }
    }
  }
}

// Every tool result ends its tool; a failed one is also shown.
void ToolResults(const std::vector<ContentBlock>& content, std::vector<Output>& out) {
  for (const ContentBlock& block : content) {
    if (block.type != "tool_result") continue;
    if (block.is_error) {
      out.push_back(
          {.kind = OutputKind::kLog, .text = "tool error: " + cliworker::Summarize(ResultText(block.content))});
    }
    out.push_back({.kind = OutputKind::kToolDone, .id = block.tool_use_id});
  }
}

// An assistant message that Claude Code made up to report an error (not
// logged in, out of credit, the API failing): its text is the turn's
// failure, never a reply; without text only the error's kind is kept. A
// reply cut at the output limit is still a reply.
std::optional<Output> ErrorMessage(const StreamLine& s) {
  if (s.error.empty() || s.error == "max_output_tokens") return std::nullopt;
  std::string text;
  for (const ContentBlock& block : s.message.content) {
    if (block.type != "text" || base::Blank(block.text)) continue;
    if (!text.empty()) text += '\n';
    text += block.text;
  }
  if (text.empty()) return Output{.kind = OutputKind::kFailureKind, .failure = ErrorKind(s.error)};
  return Output{.kind = OutputKind::kFailure, .text = cliworker::Summarize(text), .failure = ErrorKind(s.error)};
}

int64_t LargestWindow(const std::map<std::string, ModelInfo>& usage) {
  int64_t largest = 0;
  for (const auto& [model, info] : usage) largest = std::max(largest, info.context_window);
  return largest;
}

std::vector<Output> SystemOutputs(const StreamLine& s) {
  if (s.subtype == "init") return {{.kind = OutputKind::kSession, .text = s.session_id}};
  if (s.subtype == "api_retry") return {{.kind = OutputKind::kLog, .text = "Claude API retry"}};
  if (s.subtype == "compact_boundary") {
    return {{.kind = OutputKind::kCompacted, .tokens = s.compact_metadata.post_tokens,
             .before = s.compact_metadata.pre_tokens}};
  }
  return {};
}

std::vector<Output> ResultOutputs(const StreamLine& s) {
  if (!s.is_error && s.subtype == "success") {
    std::vector<Output> out = {{.kind = OutputKind::kResult, .text = s.result}};
    if (int64_t window = LargestWindow(s.model_usage); window > 0) {
      out.push_back({.kind = OutputKind::kContext, .window = window});
    }
    return out;
  }
  return {{.kind = OutputKind::kFailure,
           .text = cliworker::Summarize(!s.result.empty() ? s.result : s.subtype),
           .failure = workers::FailureOfStatus(static_cast<int>(std::clamp<int64_t>(s.api_error_status, -1, 1000)))}};
}

}  // namespace

std::vector<Output> Adapter::Parse(std::string_view line) {
  auto decoded = base::FromJSON<StreamLine>(line);
  if (!decoded) return {{.kind = OutputKind::kLog, .text = cliworker::Summarize(line)}};
  const StreamLine& s = *decoded;
  if (s.type == "system") return SystemOutputs(s);
  if (s.type == "assistant") {
    if (auto failure = ErrorMessage(s)) {
      if (failure->kind == OutputKind::kFailureKind && failure->failure == FailureKind::kNone) return {};
      return {std::move(*failure)};
    }
    std::vector<Output> out;
    AssistantOutputs(s.message.content, out);
    if (s.message.usage) out.push_back({.kind = OutputKind::kContext, .tokens = s.message.usage->ContextTokens()});
    return out;
  }
  if (s.type == "user") {
    std::vector<Output> out;
    ToolResults(s.message.content, out);
    return out;
  }
  if (s.type == "stream_event") {
    if (s.event.type == "content_block_delta" && s.event.delta.type == "text_delta" && !s.event.delta.text.empty()) {
      return {{.kind = OutputKind::kDelta, .text = s.event.delta.text}};
    }
    return {};
  }
  if (s.type == "prompt_suggestion") return {{.kind = OutputKind::kSuggestion, .text = s.suggestion}};
  if (s.type == "result") return ResultOutputs(s);
  return {};
}

workers::FailureKind Adapter::ClassifyFailure(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("no conversation found") != std::string::npos) return FailureKind::kSessionLost;
  for (const char* phrase : {"claude ai usage limit reached", "usage limit reached", "credit balance is too low"}) {
    if (lower.find(phrase) != std::string::npos) return FailureKind::kRateLimited;
  }
  return FailureKind::kNone;
}

}  // namespace vorn::claude
