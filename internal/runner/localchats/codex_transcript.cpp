// Codex rollouts: session records, messages and the tool calls, each shown
// the way the console names them.
#include <re2/re2.h>

#include <algorithm>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/runner/localchats/json_fields.h"
#include "internal/runner/localchats/transcript.h"
#include "internal/runner/localchats/transcript_detail.h"
#include "internal/workers/cliworker/text.h"

namespace vorn::localchats {
namespace {

namespace jf = json_fields;
using cliworker::Summarize;

// The arguments of a function call; an undecodable text leaves them empty.
struct CallArgs {
  // The command as one text; the list form is in command.
  std::string cmd;
  // Taken over without a type check, so it may be null or point at any JSON value; ShellCommand
  // sorts that out. It points into the parsed document and is valid only as long as that lives.
  const base::JsonValue* command = nullptr;
  std::string title;
  int64_t duration_ms = 0;
  std::string task_name;
  // One entry for each question, "" where it has no title, so the first entry belongs to the first
  // question.
  std::vector<std::string> question_titles;
};

// JSON null counts as no arguments. On false, a may already be partly filled, so the caller has to
// reset it.
bool ReadArgs(const base::JsonValue& v, CallArgs& a) {
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  if (!jf::Text(v, "cmd", a.cmd) || !jf::Text(v, "title", a.title) || !jf::Int(v, "duration_ms", a.duration_ms) ||
      !jf::Text(v, "task_name", a.task_name)) {
    return false;
  }
  a.command = v.Find("command");
  if (const base::JsonValue* qs = v.Find("questions"); qs != nullptr && !qs->IsNull()) {
    if (!qs->IsArray()) return false;
    for (const base::JsonValue& q : qs->items()) {
      std::string title;
      // A null question is accepted and keeps its place with an empty title; any other value that
      // is not an object rejects all the arguments.
      if (!q.IsNull() && (!q.IsObject() || !jf::Text(q, "title", title))) return false;
      a.question_titles.push_back(title);
    }
  }
  return true;
}

// A shell command given as a list: "bash -lc <script>" gives the script,
// any other list its words joined by blanks.
std::string ShellCommand(const base::JsonValue* command) {
  if (command == nullptr || !command->IsArray()) return "";
  std::vector<std::string> words;
  for (const base::JsonValue& w : command->items()) {
    // One word that is not a string discards the whole command instead of showing it with a gap.
    if (!w.IsString()) return "";
    words.push_back(w.AsString());
  }
  // The first word is not checked, so other shells work too: ["zsh", "-c", "ls -a"] gives "ls -a".
  // With only two words, ["bash", "-lc"] is joined as "bash -lc".
  if (words.size() == 3 && (words[1] == "-lc" || words[1] == "-c")) return words[2];
  std::string joined;
  for (size_t i = 0; i < words.size(); ++i) joined += (i ? " " : "") + words[i];
  return joined;
}

// A JavaScript string literal at the start of text, unescaped; an
// unterminated one gives what was read, anything else gives "".
std::string JsString(std::string_view text) {
  if (text.empty() || (text[0] != '"' && text[0] != '\'' && text[0] != '`')) return "";
  const char quote = text[0];
  std::string out;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == quote) return out;
    // Only \n and \t are translated; any other escaped character stands for itself, so \" gives a
    // quote that does not end the literal. A backslash as the very last character is kept.
    if (c == '\\' && i + 1 < text.size()) {
      char e = text[++i];
      out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      continue;
    }
    out += c;
  }
  return out;
}

// The value of key in a script's object literal.
std::string JsField(std::string_view text, std::string_view key) {
  // The key may be bare or quoted. The word boundary keeps a search for "q" from matching the end
  // of "seq", and QuoteMeta makes the key match literally.
  const RE2 re("[\"']?\\b" + RE2::QuoteMeta(key) + "[\"']?\\s*:\\s*");
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  if (!re.Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1)) return "";
  // The match points into text, so the difference of the pointers is the offset just after the
  // colon and blanks. A value that is not a string literal, such as a number, gives "".
  return JsString(text.substr(static_cast<size_t>(match.data() + match.size() - text.data())));
}

// The files a patch touches, joined by ", " and summarized.
std::string PatchPaths(std::string_view patch) {
  // A path ends at a line break or at a backslash, because inside a script's string literal the
  // line break is written as \n. "*** Update File: a.cc\n*** Add File: b.cc" gives "a.cc, b.cc" in
  // both spellings.
  static const RE2 re(R"(\*\*\* (?:Update|Add|Delete) File: ([^\n\\]+))");
  re2::StringPiece input(patch.data(), patch.size());
  std::string path, joined;
  while (RE2::FindAndConsume(&input, re, &path)) {
    joined += (joined.empty() ? "" : ", ") + std::string(base::TrimSpace(path));
  }
  return Summarize(joined);
}

// A code-mode script: the tools function it calls and its argument.
Item CodeModeTool(std::string_view script) {
  static const RE2 re(R"(tools\.([A-Za-z0-9_$]+)\()");
  re2::StringPiece input(script.data(), script.size());
  re2::StringPiece groups[2];
  // Only the first call in the script counts. groups[0] is the whole match with its opening
  // parenthesis, groups[1] the function name.
  if (!re.Match(input, 0, input.size(), RE2::UNANCHORED, groups, 2)) return {Kind::kTool, "", "ToolSearch"};
  const std::string fn(groups[1].data(), groups[1].size());
  // Starts right after the parenthesis: tools.exec_command({cmd: "ls"}) leaves {cmd: "ls"}), from
  // which the "cmd" field is read.
  const std::string_view rest = script.substr(static_cast<size_t>(groups[0].data() + groups[0].size() - script.data()));
  if (fn == "web__run") return {Kind::kTool, Summarize(JsField(rest, "q")), "web_search"};
  if (fn == "view_image") return {Kind::kTool, Summarize(JsField(rest, "path")), "read"};
  if (fn == "apply_patch") return {Kind::kTool, PatchPaths(rest), "edit"};
  if (fn == "write_stdin") return {Kind::kTool, "", "write_stdin"};
  if (fn == "exec_command") return {Kind::kTool, Summarize(JsField(rest, "cmd")), "shell"};
  return {Kind::kTool, "", fn};
}

// The texts of a message's content parts that are shown, joined by a blank line.
std::string CodexText(const base::JsonValue* content) {
  if (content == nullptr || !content->IsArray()) return "";
  std::string joined;
  bool first = true;
  for (const base::JsonValue& part : content->items()) {
    std::string type, text;
    // One malformed part drops the whole message, not just that part.
    if (!part.IsObject() || !jf::Text(part, "type", type) || !jf::Text(part, "text", text)) return "";
    if (type != "input_text" && type != "output_text" && type != "text") continue;
    if (HiddenText(text)) continue;
    joined += (first ? "" : "\n\n") + text;
    // Set only once a part is shown, so skipped parts at the start leave no blank line behind.
    first = false;
  }
  return joined;
}

// substr stops at the end of s, so a text shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// Whole seconds, rounded down but at least 1, and minutes only when they come out even: 400 ms
// gives "1s", 90,000 ms "90s" and 120,000 ms "2m".
std::string WaitFor(int64_t ms) {
  const int64_t secs = ms / 1000;
  if (secs < 60 || secs % 60 != 0) return std::to_string(std::max<int64_t>(secs, 1)) + "s";
  return std::to_string(secs / 60) + "m";
}

// The special cases need a usable argument; without one the call falls through to the last line,
// which takes its detail from the raw argument text.
Item CodexFunctionTool(const std::string& name, const std::string& arguments) {
  // parsed outlives args, whose command points into it.
  auto parsed = base::ParseJSON(arguments);
  CallArgs args;
  // Clears what ReadArgs had stored before it met the bad field, so no half-read arguments are
  // shown.
  if (parsed && !ReadArgs(*parsed, args)) args = CallArgs{};
  if (name == "exec_command" || name == "shell") {
    std::string detail = Summarize(args.cmd);
    // Each source is tried only when the one before gave nothing visible: the text, then the list,
    // then the raw arguments.
    if (base::Blank(detail)) detail = Summarize(ShellCommand(args.command));
    if (base::Blank(detail)) detail = ToolDetail(arguments);
    if (base::Blank(detail)) detail.clear();
    return {Kind::kTool, detail, "shell"};
  }
  if (name == "js" && !args.title.empty()) return {Kind::kTool, Summarize(args.title), "js"};
  if (name == "sleep" && args.duration_ms > 0) return {Kind::kTool, WaitFor(args.duration_ms), "sleep"};
  if (name == "spawn_agent" && !args.task_name.empty()) {
    std::string task = args.task_name;
    // Task names are shown as words: "fix_login_test" becomes "fix login test".
    std::replace(task.begin(), task.end(), '_', ' ');
    return {Kind::kTool, task, "spawn_agent"};
  }
  // Compares only the start, so longer names with this prefix are included; the item keeps the
  // full name.
  if (StartsWith(name, "request_user_input") && !args.question_titles.empty()) {
    return {Kind::kTool, Summarize(args.question_titles.front()), name};
  }
  // These are shown by name alone, without the detail that the fallback below would add.
  if (name == "send_message" || name == "followup_task" || name == "wait") return {Kind::kTool, "", name};
  return {Kind::kTool, ToolDetail(arguments), name};
}

Item CodexCustomTool(const std::string& name, const std::string& input) {
  if (name == "exec") return CodeModeTool(input);
  if (name == "apply_patch") return {Kind::kTool, PatchPaths(input), "edit"};
  return {Kind::kTool, Summarize(input), name};
}

std::vector<Item> CodexState::Line(std::string_view line) {
  auto parsed = base::ParseJSON(line);
  if (!parsed || !parsed->IsObject()) return {};
  std::string type;
  base::Time at;
  if (!jf::Text(*parsed, "type", type) || !jf::Time(*parsed, "timestamp", at)) return {};
  // Comes before the payload is looked at, so a record with an unusable payload still passes on
  // its time.
  meta.Seen(at);
  const base::JsonValue* payload = parsed->Find("payload");
  if (payload == nullptr || !payload->IsObject()) return {};
  std::string id, cwd, ptype, role, name, arguments, input;
  const base::JsonValue& p = *payload;
  // All fields are read whatever the record type, so a wrong type in any of them drops the line,
  // even if that field would not have been used.
  if (!jf::Text(p, "id", id) || !jf::Text(p, "cwd", cwd) || !jf::Text(p, "type", ptype) || !jf::Text(p, "role", role) ||
      !jf::Text(p, "name", name) || !jf::Text(p, "arguments", arguments) || !jf::Text(p, "input", input)) {
    return {};
  }
  if (type == "session_meta") {
    // The first value that is not blank wins; id and directory are filled independently, so a
    // later record can still supply the one that was lacking.
    if (base::Blank(meta.session_id)) meta.session_id = id;
    if (base::Blank(meta.cwd)) meta.cwd = cwd;
    return {};
  }
  if (type != "response_item") return {};
  std::vector<Item> items;
  if (ptype == "message" && (role == "user" || role == "assistant")) {
    std::string text = CodexText(p.Find("content"));
    // Leaves before CountItems, so a message with nothing to show is not counted.
    if (text.empty()) return {};
    items.push_back({role == "user" ? Kind::kUser : Kind::kAssistant, std::move(text), ""});
  } else if (ptype == "function_call") {
    items.push_back(CodexFunctionTool(name, arguments));
  } else if (ptype == "custom_tool_call") {
    items.push_back(CodexCustomTool(name, input));
  }
  // Also reached with an empty list, when the payload is of a type or role that gives no item.
  CountItems(meta, items, at);
  return items;
}

}  // namespace vorn::localchats
