// Importing a terminal chat into a job and loading its history: the chat is
// bound to the job, followed from its current end, and its last exchange is
// shown at once; "history" sends its recent transcript in parts that fit the
// relay. A job made from such a chat also gets a preamble before each
// resumed turn.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/protocol/events.h"
#include "internal/protocol/job.h"
#include "internal/runner/chatfollow/follow.h"

namespace vorn::chatimport {

using chatfollow::ChatItem;
using chatfollow::Event;

inline constexpr size_t kPartBudget = 256 * 1024;
inline constexpr size_t kItemTextLimit = 16384;
inline constexpr size_t kItemOverhead = 32;
inline constexpr std::string_view kTrimmed = "\n…(trimmed)";
inline constexpr int64_t kHistoryWindow = 150;
inline constexpr std::string_view kImported = "imported";
inline constexpr std::string_view kNoChats = "this runner cannot open local chats";
inline constexpr std::string_view kNotLinked = "this session is not linked to a local chat";

// Greedy split in item order; no items give one part without items.
std::vector<protocol::HistoryPayload> HistoryParts(const std::vector<ChatItem>& items, int64_t dropped,
                                                   size_t budget = kPartBudget);
// The parts of a chat's last exchange (marked latest); none without items.
std::vector<protocol::HistoryPayload> LatestParts(const std::vector<ChatItem>& items, int64_t messages);

// What the chat catalog tells of a chat.
struct ChatMeta {
  int64_t messages = 0;  // user and assistant messages
  base::Time updated;    // zero when unknown
};

// The "linked" reminder ("12 messages, last active Mar 4"), the history parts,
// then "running" and "done" with reason "imported".
std::vector<Event> LinkedEvents(const std::vector<protocol::HistoryPayload>& parts, const ChatMeta& meta);

// The preamble of a resumed turn of a job made from a terminal chat.
std::string ImportedPreamble(std::string_view worktree, std::string_view project_folder);
// ImportedPreamble for a job of origin "terminal" whose project resolved;
// "" otherwise.
std::string Preamble(const protocol::Job& job, std::string_view worktree,
                     const base::Result<std::string>& project_folder);

// ---- The job's folder on import --------------------------------------------

// What the engine knows of the job (J) and the chat it continues (S).
struct FolderFacts {
  std::string job_id;
  std::string continues_from;        // S; empty when J continues nothing
  std::string worktree_mode;         // J's explicit "reuse" or "fork", if any
  bool has_folder = false;           // J's folder is on this machine
  bool removed = false;              // J's folder record: removed, restorable
  std::string adopted_from;          // J's folder record
  std::string source_continued_to;   // S's folder record
};

enum class FolderChoice {
  kFirstTurn,       // the first-turn choice: J has no folder (or an explicit mode decides)
  kOwn,             // J's own folder, as for a later turn; S is left alone
  kFinishHandOver,  // S was already handed to J: adopt S's folder, holding S's lock
};

// An import prepares its job as a first turn would, which takes over S's
// folder; a job that already has a folder of its own keeps it, unless S's
// record shows a hand-over to this very job that has not finished.
FolderChoice ChooseFolder(const FolderFacts& facts);

// ---- Import and history ----------------------------------------------------

// The chat catalog's side. A null last_exchange means the catalog cannot
// read a chat's last exchange.
struct Chats {
  struct Located {
    ChatMeta meta;
    std::string path;  // the transcript
  };
  struct Window {
    std::vector<ChatItem> items;  // the last messages, from a user message
    int64_t earlier = 0;          // messages left out before them
  };
  std::function<base::Result<Located>(const std::string& agent, const std::string& session_id)> locate;
  std::function<base::Status(const std::string& agent, const std::string& job_id, const std::string& session_id,
                             const std::string& path, const std::string& worktree)>
      bind;
  std::function<std::optional<std::string>(const std::string& agent, const std::string& job_id)> bound_session;
  // The session's transcript, windowed to its last n messages.
  std::function<base::Result<Window>(const std::string& agent, const std::string& session_id, int64_t n)> history;
  std::function<base::Result<std::vector<ChatItem>>(const std::string& agent, const std::string& path)>
      last_exchange;
  // Reads appended transcript lines as items, for following a chat.
  chatfollow::ParseFunc parse;
};

struct Hooks {
  std::function<void(const Event&)> emit;  // through the job's numbering
  // Follows the transcript from its current end.
  std::function<void(const std::string& job_id, const std::string& agent, const std::string& path)> follow;
  base::Logger log;
};

// The import after the engine prepared the job's worktree. A chat that
// cannot be located gives a "failed" status and no error.
base::Status ImportChat(const Chats& chats, const Hooks& hooks, const protocol::Job& job,
                        const std::string& session_id, const std::string& worktree);
// "history" events of the bound chat's last 150 messages.
base::Status LoadHistory(const Chats& chats, const Hooks& hooks, const protocol::Job& job);

}  // namespace vorn::chatimport
