/*
 * Turns chat transcripts, one JSON record per line, into display items and a running summary.
 * ParseClaude and ParseCodex share ParseAll, which feeds the lines to a state object and takes its
 * summary at the end. ClaudeState::Line checks a record, updates the summary, turns the content
 * into items and counts them. ReadLastExchange reads growing pieces of a file's end through
 * ParseTail, while Window cuts an already parsed chat down to its last messages.
 */
#include "internal/runner/localchats/transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "internal/base/defer.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/runner/localchats/json_fields.h"
#include "internal/runner/localchats/line_reader.h"
#include "internal/runner/localchats/transcript_detail.h"
#include "internal/workers/cliworker/text.h"

namespace vorn::localchats {
namespace {

namespace jf = json_fields;

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A stop notice: Claude Code's marker for a turn the owner interrupted.
bool IsStopNotice(std::string_view text) {
  return StartsWith(base::TrimSpace(text), "[Request interrupted by user");
}

constexpr std::string_view kStopped = "Stopped in the terminal";

// One content block of a Claude Code message.
struct Block {
  std::string type, text, name;
  // Borrowed from the parsed record, so a Block must not outlive the JSON value it was read from.
  const base::JsonValue* input = nullptr;
};

// Returns false when the block is neither null nor an object, or a field cannot be read. A null
// block succeeds with an empty type, which matches no branch in ClaudeItems and so gives nothing.
bool ReadBlock(const base::JsonValue& v, Block& b) {
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  if (!jf::Text(v, "type", b.type) || !jf::Text(v, "text", b.text) || !jf::Text(v, "name", b.name)) return false;
  b.input = v.Find("input");
  return true;
}

// The items of one user or assistant record's content.
std::vector<Item> ClaudeItems(std::string_view type, const base::JsonValue* content) {
  const bool user = type == "user";
  if (content == nullptr) return {};
  if (content->IsString()) {
    const std::string& text = content->AsString();
    if (IsStopNotice(text)) return user ? std::vector<Item>{{Kind::kNotice, std::string(kStopped), ""}} : std::vector<Item>{};
    if (user && !HiddenText(text)) return {{Kind::kUser, text, ""}};
    return {};
  }
  if (!content->IsArray()) return {};
  std::vector<Block> blocks(content->items().size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    // One unreadable block drops the items of the whole record, not just its own.
    if (!ReadBlock(content->items()[i], blocks[i])) return {};
  }
  // User texts and pictures gather in parts and become one item, placed ahead of rest. A stop
  // notice followed by the text "go" therefore comes out as "go" and then the notice.
  std::vector<std::string> parts;
  std::vector<Item> rest;
  for (const Block& b : blocks) {
    if (user && b.type == "text") {
      if (IsStopNotice(b.text)) {
        rest.push_back({Kind::kNotice, std::string(kStopped), ""});
      } else if (!HiddenText(b.text)) {
        parts.push_back(b.text);
      }
    } else if (user && b.type == "image") {
      parts.push_back("[image]");
    } else if (!user && b.type == "text" && !base::Blank(b.text)) {
      rest.push_back({Kind::kAssistant, b.text, ""});
    } else if (!user && b.type == "tool_use") {
      rest.push_back({Kind::kTool, b.input ? ToolDetail(b.input->Raw()) : "", b.name});
    }
  }
  std::vector<Item> items;
  // A message that is just one picture gives no item, while two pictures give two [image] marks
  // with a blank line between them.
  if (!parts.empty() && !(parts.size() == 1 && parts[0] == "[image]")) {
    std::string joined;
    for (const std::string& p : parts) joined += (joined.empty() ? "" : "\n\n") + p;
    items.push_back({Kind::kUser, std::move(joined), ""});
  }
  items.insert(items.end(), rest.begin(), rest.end());
  return items;
}

template <class State>
Parsed ParseAll(std::istream& in) {
  State state;
  Parsed out;
  LineReader reader(in, kMaxTranscriptLine);
  std::string_view line;
  while (reader.Next(line)) {
    std::vector<Item> items = state.Line(line);
    out.items.insert(out.items.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  out.meta = state.Result();
  return out;
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kUser:
      return "user";
    case Kind::kAssistant:
      return "assistant";
    case Kind::kTool:
      return "tool";
    case Kind::kNotice:
      return "notice";
  }
  return "notice";
}

bool HiddenText(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  return t.empty() || StartsWith(t, "<") || StartsWith(t, "# AGENTS.md") || StartsWith(t, "Caveat:");
}

// Records need not be in time order, so both ends are compared. With 10:00, 10:01 and 09:00 in
// turn, started ends at 09:00 and updated at 10:01.
void Meta::Seen(const base::Time& t) {
  if (t.IsZero()) return;
  if (started.IsZero() || started.After(t)) started = t;
  if (t.After(updated)) updated = t;
}

bool DrivenByPerson(const Meta& meta) { return !meta.driver.empty() && !StartsWith(meta.driver, "sdk-"); }

// Counts the items into the summary.
void CountItems(Meta& meta, const std::vector<Item>& items, const base::Time& at) {
  for (const Item& item : items) {
    if (IsMessage(item.kind)) {
      ++meta.messages;
      if (item.kind == Kind::kUser && meta.first_prompt.empty()) meta.first_prompt = item.text;
    }
    if (item.kind == Kind::kUser && at.After(meta.last_user)) meta.last_user = at;
  }
}

std::vector<Item> ClaudeState::Line(std::string_view line) {
  auto parsed = base::ParseJSON(line);
  if (!parsed || !parsed->IsObject()) return {};
  const base::JsonValue& r = *parsed;
  std::string type, session_id, cwd, entrypoint, custom_title, ai;
  base::Time at;
  bool is_meta = false, sidechain = false;
  // Fields are read before the record type is looked at, so one unreadable field drops the line
  // even if its type has no use for it.
  if (!jf::Text(r, "type", type) || !jf::Text(r, "sessionId", session_id) || !jf::Text(r, "cwd", cwd) ||
      !jf::Text(r, "entrypoint", entrypoint) || !jf::Time(r, "timestamp", at) || !jf::Flag(r, "isMeta", is_meta) ||
      !jf::Flag(r, "isSidechain", sidechain) || !jf::Text(r, "customTitle", custom_title) ||
      !jf::Text(r, "aiTitle", ai)) {
    return {};
  }
  const base::JsonValue* message = r.Find("message");
  if (message != nullptr && !message->IsNull() && !message->IsObject()) return {};
  if (type == "ai-title") {
    if (!base::Blank(ai)) ai_title = ai;
    return {};
  }
  if (type == "custom-title") {
    if (!base::Blank(custom_title)) meta.title = custom_title;
    return {};
  }
  if (type != "user" && type != "assistant") return {};
  // Must come before the summary is touched: a sidechain record dated days later would otherwise
  // move updated and count as a message.
  if (sidechain || is_meta) return {};
  if (base::Blank(meta.session_id)) meta.session_id = session_id;
  if (base::Blank(meta.cwd)) meta.cwd = cwd;
  if (!base::Blank(entrypoint)) meta.driver = entrypoint;
  meta.Seen(at);
  const base::JsonValue* content = message != nullptr && message->IsObject() ? message->Find("content") : nullptr;
  std::vector<Item> items = ClaudeItems(type, content);
  CountItems(meta, items, at);
  return items;
}

// Works on a copy, leaving meta without the generated title. Stored there, it would pass for a
// custom title and hide a newer generated one.
Meta ClaudeState::Result() const {
  Meta m = meta;
  if (base::Blank(m.title)) m.title = base::Blank(ai_title) ? "" : ai_title;
  return m;
}

Parsed ParseClaude(std::istream& in) { return ParseAll<ClaudeState>(in); }
Parsed ParseCodex(std::istream& in) { return ParseAll<CodexState>(in); }

std::vector<Item> ParseTail(std::string_view agent, std::string_view bytes, bool at_line_start) {
  if (!at_line_start) {
    // The first line is dropped even if the cut fell exactly between two lines. ReadLastExchange
    // recovers from this: if that line held the last user message, no other is found and it reads
    // further back.
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) return {};
    bytes.remove_prefix(nl + 1);
  }
  std::istringstream in{std::string(bytes)};
  return agent == "claude" ? ParseClaude(in).items : ParseCodex(in).items;
}

base::Result<std::vector<Item>> ReadLastExchange(std::string_view agent, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError(errno, "open", path));
  base::Defer close_fd([fd] { ::close(fd); });
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Fail(base::ErrnoError(errno, "stat", path));
  const int64_t size = st.st_size;
  // A file of 300 KiB is first read from offset 44 KiB; the second try wants 1 MiB, is cut to 300
  // KiB and starts at 0.
  for (int64_t want = kLastExchangeTail;; want *= 4) {
    const int64_t length = std::min(want, size);
    std::string buf(static_cast<size_t>(length), '\0');
    int64_t got = 0;
    while (got < length) {
      ssize_t n = ::pread(fd, buf.data() + got, static_cast<size_t>(length - got), size - length + got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::ErrnoError(errno, "read", path));
      }
      if (n == 0) break;  // the file shrank: parse what there is
      got += n;
    }
    buf.resize(static_cast<size_t>(got));
    std::vector<Item> items = ParseTail(agent, buf, length == size);
    auto last_user = std::find_if(items.rbegin(), items.rend(), [](const Item& i) { return i.kind == Kind::kUser; });
    // The base of a reverse iterator points one past its element, so stepping back one keeps the
    // user message itself in the result.
    if (last_user != items.rend()) return std::vector<Item>(std::prev(last_user.base()), items.end());
    // The whole file holds no user message; without this return the loop would not end. An empty
    // file ends here too.
    if (length >= size) return std::vector<Item>{};
  }
}

// Walks back to message n + 1 from the end and starts right after it, then moves forward to the
// next user message. The window can thus hold fewer than n messages, or none at all.
ChatWindow Window(const std::vector<Item>& items, int64_t n) {
  size_t start = 0;
  int64_t seen = 0;
  for (size_t i = items.size(); i-- > 0;) {
    if (!IsMessage(items[i].kind)) continue;
    if (++seen == n + 1) {
      start = i + 1;
      break;
    }
  }
  if (start > 0) {
    while (start < items.size() && items[start].kind != Kind::kUser) ++start;
  }
  ChatWindow w;
  w.items.assign(items.begin() + static_cast<std::ptrdiff_t>(start), items.end());
  for (size_t i = 0; i < start; ++i) w.earlier += IsMessage(items[i].kind) ? 1 : 0;
  return w;
}

std::string ToolDetail(std::string_view input_json) {
  auto parsed = base::ParseJSON(input_json);
  if (!parsed) return "";
  if (parsed->IsString()) return cliworker::Summarize(parsed->AsString());
  if (!parsed->IsObject()) return "";
  // The order sets the priority, and the first key holding a text or a list decides even when that
  // is empty: {"command":"","description":"list"} gives an empty detail, not "list". A number or
  // an object is passed over for the next key.
  for (std::string_view key : {"command", "cmd", "file_path", "path", "pattern", "url", "query", "description", "prompt"}) {
    const base::JsonValue* v = parsed->Find(key);
    if (v == nullptr) continue;
    if (v->IsString()) return cliworker::Summarize(v->AsString());
    if (v->IsArray()) {
      std::string joined;
      bool first = true;
      for (const base::JsonValue& e : v->items()) {
        if (!e.IsString()) continue;
        joined += (first ? "" : " ") + e.AsString();
        first = false;
      }
      return cliworker::Summarize(joined);
    }
  }
  return "";
}

}  // namespace vorn::localchats
