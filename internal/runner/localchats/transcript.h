// Reading the transcripts Claude Code and Codex keep of the owner's terminal
// chats: a summary of each chat built line by line (so the scanner can cache
// it and resume it), and the chat as display items for the job engine.
//
// Transcripts are read tolerantly: lines that are not JSON, unknown record
// types and unknown blocks give nothing and never fail a read.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/time.h"

namespace vorn::localchats {

// What one display item of a chat is.
enum class Kind { kUser, kAssistant, kTool, kNotice };

// "user", "assistant", "tool" or "notice".
std::string_view KindName(Kind kind);

// Users' and assistants' items are messages; tools and notices are not.
inline bool IsMessage(Kind kind) { return kind == Kind::kUser || kind == Kind::kAssistant; }

struct Item {
  Kind kind = Kind::kNotice;
  std::string text;  // the message, the tool's detail or the notice
  std::string name;  // the tool's display name (tool items only)
  bool operator==(const Item&) const = default;
};

// The summary of one chat. Its keys are those of the scanner's cache file.
struct Meta {
  std::string session_id;    // first non-blank value wins
  std::string cwd;           // first non-blank value wins
  std::string title;         // Claude Code: newest non-blank custom title
  std::string first_prompt;  // text of the first user item
  base::Time started;        // earliest timestamp seen (zero: none)
  base::Time updated;        // latest timestamp seen
  base::Time last_user;      // latest timestamp of a record giving a user item
  int64_t messages = 0;
  std::string driver;  // Claude Code: newest non-blank "entrypoint"

  // Folds one timestamp into started and updated; a zero time is ignored.
  void Seen(const base::Time& t);
  bool operator==(const Meta&) const = default;
};
VORN_RECORD(Meta, ALWAYS_AS(session_id, "SessionID"), ALWAYS_AS(cwd, "Cwd"), ALWAYS_AS(title, "Title"),
            ALWAYS_AS(first_prompt, "FirstPrompt"), ALWAYS_AS(started, "Started"),
            ALWAYS_AS(updated, "Updated"), ALWAYS_AS(last_user, "LastUser"),
            ALWAYS_AS(messages, "Messages"), ALWAYS_AS(driver, "Driver"));

// A chat a person drove (any driver that is not an "sdk-" one). The runner's
// own agent runs are driven through the SDK entry points.
bool DrivenByPerson(const Meta& meta);

// The accumulator of a Claude Code transcript, fed one line at a time in
// file order; a line is never fed twice.
struct ClaudeState {
  Meta meta;
  std::string ai_title;  // the newest non-blank generated title

  // Applies one line (without its line feed) and returns its items.
  std::vector<Item> Line(std::string_view line);
  // The summary: the custom title, else the generated one.
  Meta Result() const;
  bool operator==(const ClaudeState&) const = default;
};

// The accumulator of a Codex rollout.
struct CodexState {
  Meta meta;

  std::vector<Item> Line(std::string_view line);
  const Meta& Result() const { return meta; }
  bool operator==(const CodexState&) const = default;
};

struct Parsed {
  std::vector<Item> items;
  Meta meta;
};

// A whole transcript, line by line. A line over 32 MiB ends the reading; the
// items so far are the result.
Parsed ParseClaude(std::istream& in);
Parsed ParseCodex(std::istream& in);

// The items of a piece of a transcript: "claude" is read as Claude Code,
// any other agent as Codex. When the bytes do not begin at a line start,
// everything up to the first line feed is dropped.
std::vector<Item> ParseTail(std::string_view agent, std::string_view bytes, bool at_line_start);

// How much of a transcript's end ReadLastExchange reads first; each later try
// reads four times as much, up to the whole file.
inline constexpr int64_t kLastExchangeTail = 256 * 1024;

// The items from the last user message to the end of the transcript. Only
// the end of the file is read, growing until a user message is in it. A
// transcript without any user message gives no items and no error.
base::Result<std::vector<Item>> ReadLastExchange(std::string_view agent, const std::string& path);

struct ChatWindow {
  std::vector<Item> items;
  int64_t earlier = 0;  // messages before the window
};

// The tail of a chat to show: the last n messages with the tools and
// notices among and after them, starting at a user message unless it is the
// whole chat.
ChatWindow Window(const std::vector<Item>& items, int64_t n);

// The tool detail shown for a tool's JSON input: the first of a fixed list
// of keys holding a text or a list of texts, summarized.
std::string ToolDetail(std::string_view input_json);

}  // namespace vorn::localchats
