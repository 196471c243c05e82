// The engine over a temporary home, for the package's tests: real journal,
// lock, inbox and outbox folders, a sink that stores like the runner's,
// frames fed as the relay session feeds them, and the journal read back.
// Crash drops the engine as a killed process would leave things (nothing it
// does afterwards reaches the disk); Restart builds a new one over the same
// folders and replays the inbox.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/event.h"
#include "internal/base/fake_clock.h"
#include "internal/protocol/events.h"
#include "internal/runner/executor/bodies.h"
#include "internal/runner/executor/executor.h"
#include "internal/runner/inbox/inbox.h"
#include "internal/runner/journal/journal.h"
#include "internal/runner/outbox/outbox.h"
#include "internal/testutil/testutil.h"

namespace vorn::executor {

// Tests reach the engine's insides through this.
struct ExecutorPeer {
  static size_t ActorCount(const Executor& e) {
    std::lock_guard lock(e.mu_);
    return e.actors_.size();
  }
};

// A worker whose turns wait until the test lets them finish: each turn
// records its prompt, logs "working", waits for a permit (or its context),
// reports a tool step and answers "answer: <prompt>".
class GateWorker final : public workers::Worker {
 public:
  std::string Name() const override { return "gate"; }
  base::Result<workers::Outcome> RunTurn(const base::Context& ctx, workers::Turn turn,
                                         workers::Emitter& emitter) override;
  // Lets one waiting (or the next) turn finish.
  void Release();
  // Waits until n turns have started.
  bool WaitTurns(size_t n);
  std::vector<std::string> Prompts();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int permits_ = 0;
  std::vector<std::string> prompts_;
};

// Run bodies whose delivery, sweep and rewind runs wait for their context
// (or Release), announcing that they started.
class HoldingBodies final : public BasicBodies {
 public:
  RunOutcome Delivery(Executor& e, const std::shared_ptr<Run>& run, const Launch& launch) override;
  void Sweep(Executor& e, const base::Context& ctx, base::Time now, const protocol::Job& job) override;
  RunOutcome Rewind(Executor& e, const std::shared_ptr<Run>& run, const Launch& launch) override;
  void Release() { release_.Close(); }
  bool WaitStarted(size_t n);
  std::vector<std::string> Started();

 private:
  void Hold(const base::Context& ctx, std::string what);
  base::Event release_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_;
};

// The bodies a Harness builds its engine with when the test sets none;
// empty, the engine's own. A test executable whose package supplies run
// bodies (the delivery pipeline) sets it once, before its tests run.
std::function<std::shared_ptr<RunBodies>()>& DefaultBodies();

class Harness {
 public:
  Harness();
  ~Harness();

  // Knobs read by Build.
  std::function<std::optional<protocol::RunnerLoad>()> load;
  SecretsFunc secrets;
  DraftFunc draft;
  std::shared_ptr<RunBodies> bodies;
  base::FakeClock* clock = nullptr;
  Timings timings;
  // Workers besides echo and gate; a store in place of the plain folders.
  std::vector<std::shared_ptr<workers::Worker>> workers;
  std::shared_ptr<const workspace::Workspaces> spaces;
  std::shared_ptr<const Publishing> publishing;
  UpdateAgentFunc update_agent;
  std::function<void()> auth_failed;
  std::function<std::vector<protocol::SignInSpec>()> sign_ins;
  std::function<bool(const std::string&)> has_program;
  std::function<bool(const std::string&)> worktree_in_use;
  std::function<void(const std::string&)> free_worktree;
  chatimport::Chats chats;
  std::shared_ptr<chatfollow::FollowStore> follows;
  // Changes the settings after the project "app" was allowlisted.
  std::function<void(localconfig::Config&)> configure;
  std::shared_ptr<const publish::Publisher> publisher;
  std::shared_ptr<const publish::Brancher> brancher;
  std::shared_ptr<const publish::PRChecker> prs;
  std::shared_ptr<checks::Runner> checks;
  // Last word on the options before the engine is built.
  std::function<void(Options&)> with_options;

  void Build();
  void Crash();
  // An orderly stop: the engine is destroyed while the stores stay up.
  void Stop() { engine_.reset(); }
  // Crash, reopen the stores, build, add to the journal what only the
  // outbox holds, run before_replay (the resumption's place at start),
  // replay the pending stored commands.
  void Restart(const std::function<void(Executor&)>& before_replay = nullptr);

  Executor& engine() { return *engine_; }
  GateWorker& gate() { return *gate_; }
  inbox::Inbox& inbox() { return *inbox_; }
  outbox::Outbox& outbox() { return *outbox_; }
  const journal::Journal& journal() const { return journal_; }
  std::string home() const { return home_.str(); }
  std::string locks_dir() const;
  std::string spaces_dir() const { return home_.str() + "/spaces"; }
  std::string repo_dir() const { return repo_dir_; }
  int saves() const { return saves_->load(); }
  // From now on the engine's reads of the journal fail after n events (a
  // negative n: they succeed again).
  void FailJournalReadsAfter(int n) { read_limit_->store(n); }

  // The job record every test job uses: project "app", the given agent.
  protocol::Job Job(const std::string& id, const std::string& cli = "gate", const std::string& prompt = "do it");
  void StartJob(const protocol::Job& job, int64_t next_seq = 1);
  // Stores the command in the inbox (as the relay session does) and hands
  // it to the engine when it is new.
  void Send(const protocol::Job& job, protocol::JobCommand command, const std::string& command_id,
            int64_t next_seq = 0);
  static protocol::JobCommand Message(const std::string& text, const std::string& message_id);
  static protocol::JobCommand QueueRequest(protocol::CommandKind kind, const std::string& request,
                                           const std::string& target, const std::string& text = "");

  std::vector<protocol::JobEvent> Events(const std::string& job_id) const;
  // Waits (up to 30 s) until pred holds for the job's journal.
  bool WaitFor(const std::string& job_id, const std::function<bool(const std::vector<protocol::JobEvent>&)>& pred);
  // Waits until the job's journal holds a "status" event with status (and
  // reason, when given) at or after from events.
  bool WaitStatus(const std::string& job_id, std::string_view status, std::string_view reason = {});
  // Waits until the log holds a record containing text.
  bool WaitLog(std::string_view text);
  std::vector<std::string> Logs();
  std::vector<protocol::JobDraft> Drafts();
  std::vector<std::string> PendingCommands() const;

 private:
  void OpenStores();

  testutil::TempDir home_;
  std::string repo_dir_;
  journal::Journal journal_;
  std::unique_ptr<inbox::Inbox> inbox_;
  std::unique_ptr<outbox::Outbox> outbox_;
  std::shared_ptr<GateWorker> gate_;
  std::shared_ptr<std::atomic<int>> saves_;
  std::shared_ptr<std::atomic<int>> read_limit_;

  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<std::condition_variable> cv_;
  std::shared_ptr<bool> dead_;
  std::shared_ptr<std::vector<std::string>> logs_;
  std::shared_ptr<std::vector<protocol::JobDraft>> drafts_;

  std::unique_ptr<Executor> engine_;
};

// Helpers on event lists.
std::vector<int64_t> Seqs(const std::vector<protocol::JobEvent>& events);
std::vector<std::string> Types(const std::vector<protocol::JobEvent>& events);
// "status:<status>[:<reason>]", "user:<text>[ queued]", "assistant:<text>",
// "reminder:<kind>:<outcome or text>", "<type>" otherwise.
std::vector<std::string> Lines(const std::vector<protocol::JobEvent>& events);
size_t Count(const std::vector<protocol::JobEvent>& events, std::string_view line);

}  // namespace vorn::executor
