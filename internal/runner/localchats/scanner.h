// The local chat scanner: finds every transcript of the owner's terminal
// chats with Claude Code and Codex, keeps a summary of each in a cache that
// it reads incrementally (only what was appended since the last read, an
// unchanged file not at all), and answers which chats may be offered in the
// console, which projects were used lately, and where a chat lies.
//
// One scanner lives as long as the runner; scans may run from several tasks
// at once. Its lock guards the cache and is never held while a transcript is
// read: a reader works on its own copy of the entry and stores the finished
// one (the later of two stores of the same file wins; both hold the same).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/time.h"
#include "internal/protocol/snapshots.h"
#include "internal/runner/localchats/ownership.h"
#include "internal/runner/localchats/transcript.h"

namespace vorn::localchats {

// Whether a chat (agent name, conversation id) already belongs to a console
// job. Given with each call, so that overlapping scans never see each
// other's test.
using BoundTest = std::function<bool(std::string_view agent, std::string_view session_id)>;

// Makes a short title from a chat's first prompt; "" when nothing usable.
using PromptTitler = std::function<std::string(std::string_view prompt)>;

// The stand-in title maker: the prompt's first non-blank line, cut at a word
// to at most 60 characters with "…".
std::string FirstLineTitle(std::string_view prompt);

// The title shown for a chat: the title trimmed, else the prompt's title;
// over 80 characters cut to 80 (trimmed) with "…"; else "Untitled chat".
std::string ChatTitle(std::string_view title, std::string_view first_prompt,
                      const PromptTitler& prompt_title = FirstLineTitle);

// A transcript found on disk.
struct ChatFile {
  std::string agent;  // "claude" or "codex"
  std::string path;
  base::Time mod;  // status taken when the file was found
  int64_t size = 0;
  std::string account;  // the Claude Code account holding it; "" otherwise
};

// A chat and why it is not offered ("" when it is).
struct Found {
  protocol::LocalChat chat;
  std::string cwd;
  std::string skip;
};

// The skip reasons, first match wins.
inline constexpr std::string_view kSkipOwned = "belongs to a console worktree";
inline constexpr std::string_view kSkipNoMessages = "no messages yet";
inline constexpr std::string_view kSkipNoProject = "its folder is not in a project allowed on this machine";
inline constexpr std::string_view kSkipBound = "already a session in the console";

// "that chat is no longer on this machine"
const base::Error& ErrChatGone();

// A git checkout where a chat with messages last changed.
struct RepoUse {
  std::string root;
  base::Time updated;
};

struct Located {
  std::string path;
  Meta meta;
};

struct ChatTranscript {
  Meta meta;
  std::vector<Item> items;
  std::string path;
};

// One cache entry of chats-cache.json, keyed by transcript path.
struct CachedClaude {
  Meta meta;
  std::string ai_title;
  bool operator==(const CachedClaude&) const = default;
};
VORN_RECORD(CachedClaude, ALWAYS(meta), OMIT_EMPTY(ai_title));
struct CachedCodex {
  Meta meta;
  bool operator==(const CachedCodex&) const = default;
};
VORN_RECORD(CachedCodex, ALWAYS(meta));
struct CacheEntry {
  int64_t v = 0;  // kCacheVersion; any other is read again from the start
  base::Time mod;
  int64_t size = 0;
  int64_t offset = 0;  // bytes of complete lines read
  std::optional<CachedClaude> claude;
  std::optional<CachedCodex> codex;
  bool operator==(const CacheEntry&) const = default;
};
VORN_RECORD(CacheEntry, OMIT_EMPTY(v), ALWAYS(mod), ALWAYS(size), ALWAYS(offset), OMIT_EMPTY(claude),
            OMIT_EMPTY(codex));
inline constexpr int64_t kCacheVersion = 2;

class Scanner {
 public:
  // Settings, filled before the first use.
  std::string claude_projects;  // the default account's projects folder
  // The named accounts: name -> projects folder; may be empty.
  std::function<std::map<std::string, std::string>()> claude_accounts;
  std::string codex_home;     // "" means no Codex chats
  std::string worktree_root;  // the runner's job worktree root
  std::string cache_file;     // "" means no cache file
  PromptTitler prompt_title = FirstLineTitle;

  // The chats that may be offered, newest first.
  std::vector<protocol::LocalChat> List(const std::vector<Repo>& repos, const BoundTest& bound = nullptr);
  // Every chat with its skip reason, newest first.
  std::vector<Found> Explain(const std::vector<Repo>& repos, const BoundTest& bound = nullptr);
  // The checkouts of the chats with messages.
  std::vector<RepoUse> Uses();
  // The transcript of a chat and its cached summary; ErrChatGone when none.
  base::Result<Located> Locate(std::string_view agent, std::string_view session_id);
  // The whole chat, read afresh; ErrChatGone when none.
  base::Result<ChatTranscript> Transcript(std::string_view agent, std::string_view session_id);
  // Writes the cache file when it changed, dropping entries of transcripts
  // that are gone.
  base::Status SaveCache();

  // The Claude Code projects folder that holds path (the default one when
  // none does).
  std::string ClaudeProjectsOf(const std::string& path) const;

  // -- Exposed for tests and the catalog ----------------------------------

  // Every transcript found, Claude Code accounts in name order (the default
  // first), then Codex rollouts in name order.
  std::vector<ChatFile> AllFiles();
  // AllFiles without the runner's own Claude Code transcripts.
  std::vector<ChatFile> Files();
  // The file's summary, read on from the cached offset; none when the file
  // cannot be opened.
  std::optional<Meta> Summary(const ChatFile& file);
  // A copy of the cache entry of path.
  std::optional<CacheEntry> Cached(const std::string& path);

  // Ownership: the runner's own chats and worktrees.
  bool OwnsChat(const ChatFile& file, const Meta& meta) const;
  bool OwnsClaudeFile(const ChatFile& file) const;
  bool OwnsWorktree(const std::string& folder) const;

 private:
  std::map<std::string, std::string> ClaudeProjectFolders() const;
  std::map<std::string, std::string> CodexTitles() const;
  void LoadCache();

  std::mutex mu_;
  std::map<std::string, CacheEntry> cache_;  // guarded by mu_
  bool loaded_ = false;                      // guarded by mu_
  bool dirty_ = false;                       // guarded by mu_
};

}  // namespace vorn::localchats
