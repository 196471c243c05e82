// The local chat catalog: what the console shows of the owner's terminal
// chats and of the machine's projects ("runner.chats" and "runner.repos"),
// recomputed on every refresh from runner.json, the agent session store and
// the agents' transcript folders; and the job engine's way to import, follow
// and bind those chats.
//
// Refreshes run from the catalog's loop (at once, then 2 minutes after each
// ends), from the settings watcher and after each Bind; they may overlap.
// Each computes its result on its own and publishes it whole under the
// write lock (the last to publish wins); published records are never
// changed, so readers may keep them.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/event.h"
#include "internal/protocol/snapshots.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/localchats/scanner.h"
#include "internal/runner/localchats/suggest.h"
#include "internal/runner/localchats/transcript.h"

namespace vorn::chatsync {

// The agent session store as the catalog uses it.
class Sessions {
 public:
  virtual ~Sessions() = default;
  // The session id stored for the job, if any.
  virtual std::optional<std::string> Get(const std::string& agent, const std::string& job_id) = 0;
  // Every session id stored for the agent over all jobs; empty on errors.
  virtual std::set<std::string> IDs(const std::string& agent) = 0;
  virtual base::Status Put(const std::string& agent, const std::string& job_id, const std::string& id) = 0;
};

// The file-based store over the runner's sessions folder.
std::shared_ptr<Sessions> FileSessions(const std::string& dir);

// Each extra Claude Code account of home with its projects folder, read
// afresh on every call.
std::map<std::string, std::string> ClaudeAccountProjects(const std::string& home);

// The GitHub repositories of the owner's accounts (the 10-minute cache).
using Remotes = std::function<std::vector<localchats::Remote>()>;

// How often the loop refreshes, counted from the end of each refresh.
inline constexpr std::chrono::minutes kRefreshEvery{2};

struct ExplainResult {
  std::vector<localchats::Found> chats;
  // The folders searched: the default Claude Code projects folder, each
  // extra account's, then Codex's sessions folder.
  std::vector<std::string> searched;
};

// Where the catalog reads and keeps things; New fills these from the
// environment, tests set their own.
struct Settings {
  std::string worktree_root;
  std::string config_file;  // runner.json
  std::string cache_file;   // chats-cache.json in the runner's home
  std::string claude_dir;   // $CLAUDE_CONFIG_DIR, else ~/.claude
  std::string codex_home;   // $CODEX_HOME, else ~/.codex
  std::string home;         // the user's home folder, read once
  // The home folder as each refresh reads it again; absent: home.
  std::function<std::string()> read_home;
  // The named Claude Code accounts' projects folders; absent: those of home.
  std::function<std::map<std::string, std::string>()> claude_accounts;
  // Checkouts in the home folder; absent: the usual folders' checkouts.
  std::function<std::vector<std::string>(const std::string& home)> find_checkouts;
};

class Catalog {
 public:
  // A catalog over the machine's folders; reads nothing and starts no loop.
  static std::unique_ptr<Catalog> New(const std::string& worktree_root, std::shared_ptr<Sessions> sessions,
                                      Remotes remotes);
  Catalog(Settings settings, std::shared_ptr<Sessions> sessions, Remotes remotes);
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Rescans and republishes. A runner.json that cannot be read leaves the
  // previous records as they are. Never fails.
  void Refresh();
  // The loop of the "chats" task: refresh at once, then kRefreshEvery after
  // each refresh ends, until ctx ends. Returns at once when ctx ends, even
  // during a refresh (which finishes in the background).
  base::Status Run(const base::Context& ctx);

  // "runner.chats": the latest list; nullopt before the first refresh.
  std::optional<std::vector<protocol::LocalChat>> Get() const;
  // "runner.repos": nullopt before the first refresh.
  std::optional<protocol::RunnerRepos> Repos() const;
  // The suggestion of that name from the last refresh.
  std::optional<localchats::Suggestion> Suggestion(const std::string& name) const;

  // Every chat with why it is not listed, for `vorn chats`; fails when
  // runner.json cannot be read.
  base::Result<ExplainResult> Explain();

  // The default Claude Code projects folder.
  std::string ClaudeProjects() const;
  // The skills folders of Claude Code and of Codex, in that order.
  std::vector<std::string> AgentSkillDirs() const;

  // -- The job engine's chat importer ------------------------------------

  base::Result<localchats::ChatTranscript> Transcript(const std::string& agent, const std::string& session_id);
  base::Result<std::vector<localchats::Item>> LastExchange(const std::string& agent, const std::string& path);
  base::Result<localchats::Located> Locate(const std::string& agent, const std::string& session_id);
  std::optional<std::string> BoundSession(const std::string& agent, const std::string& job_id);
  // Makes the chat the job's agent conversation: stores the session id for
  // the job and, for Claude Code, copies the transcript into the projects
  // folder of the job's worktree (within the account that holds it), then
  // refreshes in the background. A copy failure keeps the stored id.
  base::Status Bind(const std::string& agent, const std::string& job_id, const std::string& session_id,
                    const std::string& transcript_path, const std::string& worktree_path);

  // Asks the background task for a refresh; the event closes when a refresh
  // that started after the request has ended.
  base::Event RefreshSoon();

  localchats::Scanner& scanner() { return scanner_; }

 private:
  std::vector<localchats::Repo> AllowedRepos(const localconfig::Config& config) const;
  localchats::BoundTest BoundTest() const;
  void Background(std::stop_token stop);

  Settings settings_;
  std::shared_ptr<Sessions> sessions_;
  Remotes remotes_;
  localchats::Scanner scanner_;

  mutable std::shared_mutex mu_;
  std::optional<std::vector<protocol::LocalChat>> latest_;        // guarded by mu_
  std::optional<protocol::RunnerRepos> repos_;                    // guarded by mu_
  std::map<std::string, localchats::Suggestion> suggested_;      // guarded by mu_

  std::mutex bg_mu_;
  std::condition_variable_any bg_cv_;
  bool bg_pending_ = false;  // guarded by bg_mu_
  base::Event bg_next_;      // guarded by bg_mu_; closed when the pending refresh ends
  std::jthread bg_;          // last: stopped and joined first
};

}  // namespace vorn::chatsync
