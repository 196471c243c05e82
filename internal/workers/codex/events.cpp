/*
 * Turns one line of the stream into runner outputs by decoding it into a flat record and branching
 * on its type strings. ParseEvent passes a decoded event to OutputsOf, which answers thread, turn
 * and error events itself and hands items on to StartedItem or CompletedItem. A line that fails to
 * decode becomes a shortened log line, so plain warnings still show up. The text helpers at the
 * end clean up commands and error messages for those steps. IsReconnecting stands apart: it
 * searches the raw text and decodes nothing.
 */
#include "internal/workers/codex/events.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "internal/base/record.h"
#include "internal/base/strings.h"
#include "internal/workers/cliworker/text.h"

namespace vorn::codex {
namespace {

using cliworker::Output;
using cliworker::OutputKind;

struct EventError {
  std::string message;
};
VORN_RECORD(EventError, ALWAYS(message));

struct TodoEntry {
  std::string text;
  bool completed = false;
};
VORN_RECORD(TodoEntry, ALWAYS(text), ALWAYS(completed));

struct FileChange {
  std::string path;
  std::string kind;
};
VORN_RECORD(FileChange, ALWAYS(path), ALWAYS(kind));

// One flat record serves every item type. The type string decides which of the other fields are
// read, and a field the JSON leaves out keeps its default, so an item without an id has an empty
// one.
struct Item {
  std::string id;
  std::string type;
  std::string text;
  std::string message;
  std::string command;
  std::optional<int64_t> exit_code;  // absent while unknown
  std::string server;
  std::string tool;
  std::string query;
  std::vector<TodoEntry> items;
  std::vector<FileChange> changes;
};
VORN_RECORD(Item, ALWAYS(id), ALWAYS(type), ALWAYS(text), ALWAYS(message), ALWAYS(command), ALWAYS(exit_code),
            ALWAYS(server), ALWAYS(tool), ALWAYS(query), ALWAYS(items), ALWAYS(changes));

struct Event {
  std::string type;
  std::string thread_id;
  std::string message;
  EventError error;
  Item item;
};
VORN_RECORD(Event, ALWAYS(type), ALWAYS(thread_id), ALWAYS(message), ALWAYS(error), ALWAYS(item));

// The line as an event; nullopt for anything but one JSON value of the
// event's shape (trailing text after the value counts as not JSON).
std::optional<Event> DecodeEvent(std::string_view line) {
  auto value = base::ParseJSON(line);
  if (!value || value->Raw() != base::TrimSpace(line)) return std::nullopt;
  Event event;
  if (!base::DecodeValue(*value, event)) return std::nullopt;
  return event;
}

Output LogLine(std::string text) { return {.kind = OutputKind::kLog, .text = std::move(text)}; }
// The item's id travels with the output, so that the ToolDone built later from the same item can
// be matched to it.
Output ToolUse(const Item& item, std::string name, std::string detail) {
  return {.kind = OutputKind::kTool, .name = std::move(name), .text = std::move(detail), .id = item.id};
}
Output ToolDone(const Item& item) { return {.kind = OutputKind::kToolDone, .id = item.id}; }

// The items that run as tools: shown when they start, ended when they
// complete.
bool IsTool(const Item& item) {
  return item.type == "command_execution" || item.type == "mcp_tool_call" || item.type == "web_search";
}

// Entries only say whether they are completed, so the current step is derived: the first open
// entry counts as in progress and later open ones as pending. One done entry followed by two open
// ones gives completed, in_progress, pending.
std::vector<workers::PlanStep> TodoPlan(const std::vector<TodoEntry>& entries) {
  std::vector<workers::PlanStep> steps;
  bool current_seen = false;
  for (const TodoEntry& entry : entries) {
    std::string status = "completed";
    if (!entry.completed) {
      status = current_seen ? "pending" : "in_progress";
      current_seen = true;
    }
    steps.push_back({entry.text, std::move(status)});
  }
  return steps;
}

// An update of a.go and an add of b.go read "update a.go, add b.go"; no changes give an empty
// text.
std::string ChangesDetail(const std::vector<FileChange>& changes) {
  std::string out;
  for (const FileChange& change : changes) {
    if (!out.empty()) out += ", ";
    out += change.kind + " " + change.path;
  }
  return out;
}

// Types without a branch here, such as agent_message and file_change, give nothing at their start;
// CompletedItem reports them.
std::vector<Output> StartedItem(const Item& item) {
  if (item.type == "command_execution") return {ToolUse(item, "shell", StripShell(item.command))};
  if (item.type == "mcp_tool_call") return {ToolUse(item, item.server + "." + item.tool, "")};
  if (item.type == "web_search") return {ToolUse(item, "web_search", item.query)};
  return {};
}

std::vector<Output> CompletedItem(const Item& item) {
  if (item.type == "agent_message") return {Output{.kind = OutputKind::kAssistant, .text = item.text}};
  // A file change is reported once it is done.
  if (item.type == "file_change") return {ToolUse(item, "edit", ChangesDetail(item.changes)), ToolDone(item)};
  if (item.type == "error") return {LogLine(Notice(item.message))};
  std::vector<Output> out;
  // The exit code may still be unknown on a completed command, so it is tested for presence before
  // its value. Exit 2 of make gives the log line "command exited 2: make" and then the tool's end;
  // exit 0 or an unknown code gives the end alone.
  if (item.type == "command_execution" && item.exit_code && *item.exit_code != 0) {
    out.push_back(LogLine(fmt::format("command exited {}: {}", *item.exit_code, StripShell(item.command))));
  }
  if (IsTool(item)) out.push_back(ToolDone(item));
  return out;
}

std::vector<Output> OutputsOf(const Event& event) {
  const std::string& type = event.type;
  if (type == "thread.started") return {Output{.kind = OutputKind::kSession, .text = event.thread_id}};
  if (type == "turn.completed") return {Output{.kind = OutputKind::kResult}};
  if (type == "turn.failed") {
    // The inner message is taken out before the text is shortened: JSON cut in the middle would no
    // longer parse, and APIMessage would hand back the raw text.
    return {Output{.kind = OutputKind::kFailure, .text = cliworker::Summarize(APIMessage(event.error.message))}};
  }
  if (type == "error") return {LogLine(cliworker::Summarize(APIMessage(event.message)))};
  const bool started = type == "item.started";
  const bool completed = type == "item.completed";
  if (!started && !completed && type != "item.updated") return {};
  // Tested before the phase, because a started, updated or completed list gives its whole plan
  // anew. For other items an update gives nothing.
  if (event.item.type == "todo_list") return {Output{.kind = OutputKind::kPlan, .plan = TodoPlan(event.item.items)}};
  if (started) return StartedItem(event.item);
  if (completed) return CompletedItem(event.item);
  return {};
}

}  // namespace

std::vector<Output> ParseEvent(std::string_view line) {
  std::optional<Event> event = DecodeEvent(line);
  if (!event) return {LogLine(cliworker::Summarize(line))};
  return OutputsOf(*event);
}

bool IsReconnecting(std::string_view line) {
  const auto has = [&](std::string_view part) { return line.find(part) != std::string_view::npos; };
  if (base::TrimSpace(line).starts_with('{')) {
    // Only the stream's own notice: an item's text (a command's output)
    // may say anything.
    return has(R"("type":"error")") && has(R"("message":"Reconnecting...)");
  }
  // Plain log lines have no fields to tell apart, so one of these phrases anywhere in the line is
  // enough.
  return has("Reconnecting...") || has("stream disconnected") || has("error sending request") ||
         has("failed to connect to");
}

std::string StripShell(std::string_view command) {
  static constexpr std::array<std::string_view, 4> kShells = {"/bin/zsh -lc ", "/bin/bash -lc ", "bash -lc ",
                                                              "zsh -lc "};
  for (std::string_view shell : kShells) {
    if (!command.starts_with(shell)) continue;
    std::string_view rest = command.substr(shell.size());
    // Whole runs of either quote character go, not one matching pair: a text in double quotes
    // inside single quotes loses both. If nothing but quotes follows the shell, there is no first
    // character to keep and the command is empty. Past that check the search from the end must
    // find something too.
    const size_t first = rest.find_first_not_of("'\"");
    if (first == std::string_view::npos) return "";
    rest = rest.substr(first, rest.find_last_not_of("'\"") - first + 1);
    return std::string(rest);
  }
  return std::string(command);
}

// The text comes back as it was at every step that fails: not JSON, text after the object, no
// error object, or a message that is missing, empty or not a string. A caller therefore never
// loses the original to an empty message.
std::string APIMessage(std::string_view text) {
  auto value = base::ParseJSON(text);
  if (!value || !value->IsObject() || value->Raw() != base::TrimSpace(text)) return std::string(text);
  const base::JsonValue* error = value->Find("error");
  if (error == nullptr || !error->IsObject()) return std::string(text);
  const base::JsonValue* message = error->Find("message");
  if (message == nullptr || !message->IsString() || message->AsString().empty()) return std::string(text);
  return message->AsString();
}

std::string Notice(std::string_view text) {
  // The leading space belongs to the phrase, so that cutting it from the middle of a line leaves
  // one space and not two.
  constexpr std::string_view kTypos = " Check for typos or deprecated settings.";
  constexpr std::string_view kFlags = "session-flags: ";
  std::string out;
  bool from_console = false;
  // The bound includes text.size() so that an empty text, or the empty piece after a final line
  // break, still gets its pass; the break below ends the loop once no further line break is found.
  for (size_t at = 0; at <= text.size();) {
    const size_t nl = text.find('\n', at);
    std::string line(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (size_t typos = line.find(kTypos); typos != std::string::npos) line.erase(typos, kTypos.size());
    std::string_view trimmed = base::TrimSpace(line);
    // The prefix is looked for after trimming, so an indented line counts as well. It ends in a
    // space, which a trimmed line cannot, so some text always remains once it is removed.
    if (trimmed.starts_with(kFlags)) {
      trimmed.remove_prefix(kFlags.size());
      from_console = true;
    }
    if (!trimmed.empty()) {
      if (!out.empty()) out += ' ';
      out += trimmed;
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  // Added once after all lines, however many carried the prefix.
  if (from_console) out += " The console passes it: update Codex on this machine.";
  return out;
}

}  // namespace vorn::codex
