// Following the transcript of a terminal chat linked to a job: what was
// appended since the last pass becomes job events ("running", the user's
// message, replies and tool steps, "interrupted", "done"), committed by the
// job's actor only while the job runs nothing of its own. Read positions
// survive restarts in followed-chats.json.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/time.h"
#include "internal/protocol/events.h"
#include "internal/protocol/job.h"
#include "internal/runner/chatfollow/mapfile.h"

namespace vorn::chatfollow {

inline constexpr base::Duration kPeriod = std::chrono::seconds(3);
inline constexpr base::Duration kQuiet = std::chrono::seconds(20);
inline constexpr int64_t kMaxRead = 4 * 1024 * 1024;
inline constexpr std::string_view kTerminal = "terminal";

// One display item of a transcript: kind "user", "assistant", "tool" or
// "notice" (the local chat reader's kinds by name).
struct ChatItem {
  std::string kind;
  std::string text;
  std::string name;
  bool operator==(const ChatItem&) const = default;
};

// A job event before it is numbered.
struct Event {
  protocol::EventType type;
  std::string payload;  // the payload record as JSON
  bool operator==(const Event&) const = default;
};

// One followed chat.
struct Follow {
  std::string agent;   // "claude" or another agent read as Codex
  std::string path;    // the transcript
  int64_t offset = 0;  // mirrored or skipped up to here; always a line start
  bool open = false;   // a terminal turn shows as running
  int64_t active_at = 0;  // Unix seconds of the last move
  bool operator==(const Follow&) const = default;
};
VORN_RECORD(Follow, ALWAYS(agent), ALWAYS(path), ALWAYS(offset), OMIT_EMPTY(open), OMIT_EMPTY(active_at));

using FollowMap = std::map<std::string, Follow>;

// Where the follows are kept.
class FollowStore {
 public:
  virtual ~FollowStore() = default;
  virtual base::Result<FollowMap> Load() = 0;
  virtual base::Status Save(const FollowMap& follows) = 0;
};

// followed-chats.json.
class FileStore : public FollowStore {
 public:
  explicit FileStore(std::string path) : file_{std::move(path)} {}
  base::Result<FollowMap> Load() override { return file_.Load(); }
  base::Status Save(const FollowMap& follows) override { return file_.Save(follows); }

 private:
  MapFile<Follow> file_;
};

// The items of a piece of transcript made of whole lines, read as the agent
// writes them.
using ParseFunc = std::function<std::vector<ChatItem>(const std::string& agent, std::string_view lines)>;

// The events of terminal items, given whether a terminal turn shows as
// running; returns the events and whether one does afterwards.
std::pair<std::vector<Event>, bool> TerminalTurns(const std::vector<ChatItem>& items, bool open);

// The chunk up to and including its last line feed ("" when it has none).
std::string_view CompleteLines(std::string_view chunk);

struct NewLines {
  std::vector<ChatItem> items;
  int64_t next = 0;
};
// What was appended to the follow's transcript since its offset: items of
// complete lines (at most 4 MiB a pass) and the offset after them. A file
// shorter than the offset restarts at its size. A single line longer than
// 4 MiB is skipped once its end is written. Errors keep errno (IsNotExist).
base::Result<NewLines> ReadNewLines(const Follow& follow, const ParseFunc& parse);

// How the follower finds terminal-origin jobs already bound to a chat at
// start. Every member may be null (then nothing is found).
struct LinkedChats {
  std::function<base::Result<std::vector<std::string>>()> job_ids;
  std::function<base::Result<protocol::Job>(const std::string& job_id)> load_job;
  std::function<std::optional<std::string>(const std::string& agent, const std::string& job_id)> bound_session;
  // The transcript path of a session.
  std::function<base::Result<std::string>(const std::string& agent, const std::string& session_id)> locate;
};

class Follower {
 public:
  // Hands a batch to the job's actor and waits for its yes or no: the actor
  // calls CommitMirror when the job is idle and answers false otherwise.
  using MirrorFunc = std::function<bool(const std::string& job_id, const std::vector<ChatItem>& items,
                                        int64_t from, int64_t to)>;

  struct Options {
    std::shared_ptr<FollowStore> store;  // may be null: nothing loaded or saved
    const base::Clock* clock = nullptr;  // the system clock when null
    base::Duration period = kPeriod;
    base::Duration quiet = kQuiet;
    ParseFunc parse;
    MirrorFunc mirror;
    LinkedChats linked;
  };

  // Loads the store; a load error starts with no follows.
  explicit Follower(Options options);

  // The "follow-chats" loop: follows linked chats once, then one pass every
  // period until ctx ends.
  void Run(const base::Context& ctx);
  void FollowLinkedChats();
  void FollowOnce();

  // Follows a chat from its transcript's current end; nothing when the file
  // cannot be examined. Replaces an earlier follow of the job.
  void Start(const std::string& job_id, const std::string& agent, const std::string& path);
  // After a run of the runner's own agent in the job: closes an open turn
  // without "done"; for agents other than "claude" also moves to the
  // transcript's end, so the runner's own turn is not mirrored again.
  void SkipOwnTurn(const std::string& job_id);
  // On the job's actor: when the follow is still at from, emits the events
  // of items in order and moves to to. Holds the follow lock throughout, so
  // the lock order is this lock, then the job's sequence lock.
  bool CommitMirror(const std::string& job_id, const std::vector<ChatItem>& items, int64_t from, int64_t to,
                    const std::function<void(const Event&)>& emit);

  std::optional<Follow> Get(const std::string& job_id) const;
  void Set(const std::string& job_id, Follow follow);

 private:
  bool AdvanceLocked(const std::string& job_id, int64_t from, int64_t to);
  bool Advance(const std::string& job_id, int64_t from, int64_t to);
  void SaveLocked();
  bool Followed(const std::string& job_id) const;
  int64_t NowUnix() const;

  const Options options_;
  const base::Clock& clock_;
  mutable std::mutex mu_;
  FollowMap follows_;  // guarded by mu_; every change is saved under mu_
};

}  // namespace vorn::chatfollow
