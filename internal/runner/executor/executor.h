// The job engine: turns the relay's job starts and commands into serial work
// per job. Every job has one actor (a task fed by an unbounded mailbox) that
// alone changes the job's state, through the pure state machine of
// machine.h; the runs the machine starts go on in tasks of their own and
// post their outcome back. Every job event is numbered under the job's
// sequence lock, stripped of the job's secrets, fitted under the relay's
// size limit and handed to the sink.
//
//   executor::Executor engine(options);
//   engine.Start(job_start);       // returns at once
//   engine.Command(command_frame); // returns at once
//
// Start and Command never block on a job and never fail; what they cause
// is reported as job events. The engine lives for the runner's life;
// destroying it cancels every run and joins every task.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/projectsecrets/secrets.h"
#include "internal/protocol/events.h"
#include "internal/protocol/job.h"
#include "internal/runner/chatfollow/follow.h"
#include "internal/runner/chatimport/chatimport.h"
#include "internal/runner/checks/checks.h"
#include "internal/runner/connection/connection.h"
#include "internal/runner/executor/bodies.h"
#include "internal/runner/executor/collaborators.h"
#include "internal/runner/executor/delivery_watch.h"
#include "internal/runner/executor/events.h"
#include "internal/runner/executor/machine.h"
#include "internal/runner/executor/merge_counts.h"
#include "internal/runner/executor/publishing.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/publish/interfaces.h"
#include "internal/runner/systemcleanup/records.h"
#include "internal/runner/workspace/interfaces.h"
#include "internal/workers/registry.h"

namespace vorn::executor {

class Actor;
class Run;
struct AfterTurnNote;
struct Interruption;
enum class Owed;
struct Envelope;
struct MirrorBatch;

// The engine's fixed delays; tests shorten them.
struct Timings {
  base::Duration idle_timeout = std::chrono::seconds(600);  // an idle actor retires
  base::Duration load_recheck = std::chrono::seconds(5);    // the resource wait looks again
  base::Duration draft_interval = std::chrono::milliseconds(100);
  base::Duration merge_recheck = std::chrono::seconds(5);
  base::Duration ready_check = std::chrono::seconds(3);
  base::Duration transient_retry = std::chrono::seconds(60);  // the agent call tries again
  base::Duration source_poll = std::chrono::seconds(1);       // a continued chat's folder is looked at again
  base::Duration free_wait = std::chrono::seconds(20);        // a folder's preview and programs may take to stop
  base::Duration free_poll = std::chrono::milliseconds(250);
  base::Duration follow_period = chatfollow::kPeriod;  // a pass over the followed chats
  base::Duration follow_quiet = chatfollow::kQuiet;    // an open terminal turn is closed
  // A merged job's clean-up grace in place of the project's when above zero.
  base::Duration post_merge_delay{0};
  // The longest a job waits for a lock of its git folders that a running
  // git may hold before it goes on and leaves the lock to that git.
  base::Duration git_lock_wait = std::chrono::seconds(240);
};

struct Options {
  SecretsFunc secrets;
  ArchiveFunc archive;
  std::shared_ptr<Locks> locks;
  std::shared_ptr<Journal> journal;
  std::shared_ptr<PendingSeqs> pending;
  localconfig::Config config;
  std::shared_ptr<const workspace::Workspaces> spaces;  // required
  workers::Registry workers;                            // required
  std::shared_ptr<RunBodies> bodies;                    // BasicBodies when empty
  std::shared_ptr<const Publishing> publishing;         // PlainPublishing when empty
  // The git layer of the owner's delivery commands; each may be empty, and
  // a command that needs a missing one fails with a sentence. ready is also
  // asked for the smaller PRStateChanger and StatusPoster.
  std::shared_ptr<const publish::Merger> merger;
  std::shared_ptr<const publish::ConflictResolver> conflicts;
  std::shared_ptr<const publish::CILogReader> ci;
  std::shared_ptr<const publish::Readier> ready;
  Sink sink;  // required
  // The first failure the job's events met in the sink since the last call
  // ("" when none): a turn that met one ends with an error saying so.
  std::function<std::string(const std::string& job_id)> store_trouble;
  // The events an earlier stop lost, by job, forgotten once taken: the
  // start tells each job (ResumeInterrupted).
  std::function<std::map<std::string, LostEvents>()> lost_events;
  // The job's events lost since it was last told (dropped while the disk
  // was full), forgotten once taken: the turn's end tells them.
  std::function<std::optional<LostEvents>(const std::string& job_id)> dropped_events;
  DraftFunc draft;
  std::shared_ptr<CommandInbox> inbox;
  base::Logger log;
  std::string machine;
  std::function<void()> turn_ended;
  std::function<void()> auth_failed;
  UpdateAgentFunc update_agent;
  LoadFunc load;
  std::function<bool(const std::string& job_id)> worktree_in_use;
  std::function<void(const std::string& job_id)> free_worktree;
  std::function<std::vector<protocol::SignInSpec>()> sign_ins;
  std::function<bool(const std::string& program)> has_program;  // PATH lookup when empty
  const base::Clock* clock = nullptr;                           // the system clock when null
  Timings timings;
  // The local chat catalog: importing, history and following terminal
  // chats. Empty members: this runner cannot open local chats.
  chatimport::Chats chats;
  // Where the follows of linked chats are kept (followed-chats.json); null:
  // in memory only.
  std::shared_ptr<chatfollow::FollowStore> follows;
  // The delivery layer and the check runner of the per-turn flow. Each may
  // be empty: then nothing is published, no branch is named or started, no
  // pull request is read, and checks are skipped (command steps fail).
  std::shared_ptr<const publish::Publisher> publisher;
  std::shared_ptr<const publish::Brancher> brancher;
  std::shared_ptr<const publish::PRChecker> prs;
  std::shared_ptr<checks::Runner> checks;
  // The idle sweep's probes: the free space of a project's disk, and whether
  // a worktree holds changes not on git. Empty: the disk and git are read.
  std::function<systemcleanup::DiskSnapshot(const std::string& project)> disk_snap;
  std::function<bool(const base::Context& ctx, const std::string& worktree)> has_local_work;
};

// The text of the reminder a turn waiting for machine resources shows.
std::string LoadWaitText(std::string_view reason, int64_t minutes);

// The failure of a job whose agent program the runner does not have.
std::string NotInstalledText(std::string_view cli);

// Texts the run frame reports.
inline constexpr std::string_view kCancelledBeforeStart = "cancelled before start";
inline constexpr std::string_view kNotAllowlistedText = "project is no longer allowlisted";
inline constexpr std::string_view kSecretsFailedText =
    "could not retrieve project secrets; retry after checking the console connection and encryption configuration";
inline constexpr std::string_view kInterruptedText = "interrupted for your message";

class Executor final : public connection::Handler {
 public:
  explicit Executor(Options options);
  ~Executor() override;
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // The relay's start of a job. Never blocks, never fails.
  void Start(const protocol::JobStart& start) override;
  // A command for a job, live or replayed from the inbox at start. Never
  // blocks, never fails.
  void Command(const protocol::JobCommandFrame& frame) override;
  // Whether any job's actor is running or stopping a run.
  bool Busy() const;
  // Whether the job's actor is running or stopping a run.
  bool JobBusy(const std::string& job_id) const;
  // Replaces the settings; code holding a copy goes on with it.
  void SetConfig(localconfig::Config config);

  // Hands a turn that a restart cut short to the job's actor: a silent
  // turn with prompt, carrying message_ids again (queued when the job is
  // busy). The resumption at start decides when to call it.
  // after: the command to carry out once that turn ends well; without a
  // prompt and a cut turn, it runs now.
  void Resume(const protocol::Job& job, std::string prompt, std::vector<std::string> message_ids,
              std::optional<CutTurn> cut = std::nullopt, std::vector<QueuedMessage> later = {},
              std::optional<protocol::JobCommand> after = std::nullopt);
  // Whether the job has an actor (something reached it since start).
  bool HasActor(const std::string& job_id) const;
  // At start, before the stored commands are replayed: every job active in
  // the last 30 days whose journal shows a turn cut short by the restart is
  // told so and, once, resumed with a silent turn. First, each job an
  // earlier stop lost events of is told which; a job whose lost events
  // ended its run gets that end again and is not resumed.
  void ResumeInterrupted(base::Time now);
  // Its parts: a cut turn told and resumed (after: the noted command that
  // follows it), and a noted command whose turn was not cut.
  void ResumeCut(const protocol::Job& job, Interruption cut, std::optional<protocol::JobCommand> after);
  void ResumeOwed(const protocol::Job& job, const AfterTurnNote& note, Owed owed);
  // The job's note of the command after its next turn; none when there is
  // none or it cannot be read (logged).
  std::optional<AfterTurnNote> NotedAfterTurn(const std::string& job_id) const;

  // --- The engine's own operations, for actors, runs and run bodies ------

  // A copy of the current settings.
  localconfig::Config Config() const;
  // Whether the runner is stopping: the engine is going, and what its runs
  // still do is cut short and never stored.
  bool Closing() const { return closing_.load(); }
  const Timings& timings() const { return timings_; }
  const base::Clock& clock() const { return *clock_; }
  const base::Logger& log() const { return log_; }
  const std::string& machine() const { return machine_; }

  // The one way to produce a job event: numbered by the job's counter,
  // redacted, fitted and handed to the sink.
  void Emit(const std::string& job_id, const Builder& build);
  void EmitStatus(const std::string& job_id, protocol::JobStatus status, std::string_view reason);
  void EmitText(const std::string& job_id, protocol::EventType type, std::string_view text);
  void EmitError(const std::string& job_id, std::string_view message);
  // The job's journal events, oldest first (none without a journal).
  std::vector<protocol::JobEvent> Events(const std::string& job_id) const;
  // The highest number stored for the job outside its counter.
  int64_t HighestSeq(const std::string& job_id) const;
  // The number of the job's latest event (see SeqCounter::Last).
  int64_t LastSeq(const std::string& job_id);
  // Notes in the journal that the job's agent has answered its turn: from
  // then on a restart finishes that turn without running the agent again.
  // A note that cannot be written is logged; a restart then resumes the
  // agent as for a turn cut while it worked.
  void NoteAnswered(const std::string& job_id);
  // Notes in the journal that the job's turn is about to report "running"
  // and its agent has not started; AgentStarting removes the note as the
  // agent is started. A restart tells a turn cut in between (the runner's
  // own steps before the agent) from one cut while the agent worked: the
  // first starts again as sent. Failures are logged.
  void NoteAgentPending(const std::string& job_id);
  void AgentStarting(const std::string& job_id);

  // Rejects a job: a warning "job rejected" and a "failed" status.
  void Fail(const std::string& job_id, std::string_view reason);
  // Marks a stored command done; an empty id or no inbox: nothing.
  void SettleCommand(const std::string& job_id, const std::string& command_id);
  // The job's lock file; always granted without a Locks collaborator.
  // Waits only for this runner's own short probes of the lock (or ctx).
  base::Result<joblock::Release> LockJob(const base::Context& ctx, const std::string& job_id) const;
  // Whether a program is installed.
  bool Has(const std::string& program) const;

  // Posts an envelope to the job's actor, creating it when needed.
  void Send(const std::string& job_id, Envelope envelope);
  // The job's actor, created when needed.
  std::shared_ptr<Actor> ActorFor(const std::string& job_id);

  // The job's redaction table (secret values by "NAME=value"); null when no
  // run of the job fetched secrets since the runner started.
  std::shared_ptr<const projectsecrets::Values> RedactionsOf(const std::string& job_id) const;
  const DraftFunc& draft() const { return draft_; }
  // The delivery commands' git layer; null when the engine has none.
  const publish::Merger* merger() const { return merger_.get(); }
  const publish::ConflictResolver* conflicts() const { return conflicts_.get(); }
  const publish::CILogReader* ci() const { return ci_.get(); }
  const publish::Readier* ready() const { return ready_.get(); }
  // The job's merge counters (one merge request's attempts and conflict
  // rounds); they live as long as the job's actor.
  MergeCounters& MergeCountsOf(const std::string& job_id);

  // The common frame of every run (runs.cpp) and the runs' shared steps.
  RunOutcome Execute(const std::shared_ptr<Run>& run, const Launch& launch);
  RunOutcome CancelledBeforeStart(const Run& run, const std::string& job_id);
  bool WaitForResources(const Run& run, const std::string& job_id);
  // Why an agent run of the job cannot run whatever the machine's load
  // (project not allowed or its folder gone, agent unknown); empty when it
  // can. Checked before any wait, so such a job fails at once.
  std::string CannotRun(const protocol::Job& job) const;
  // Marks done the stored commands a launch carries (its own and those of
  // its queued messages), once per run.
  void SettleLaunch(Run& run, const Launch& launch);
  // After a delivery run: notes the command its outcome hands on to a
  // follow-up turn (AfterTurnNote), or, when the run was that command come
  // back, drops the note.
  void KeepAfterTurn(const Launch& launch, const RunOutcome& outcome);
  void AfterAgent(const std::string& job_id);
  // Runs fn in a task of its own, joined when the engine goes.
  void StartSideTask(std::function<void()> fn);
  // Emits an event whose payload is already JSON.
  void EmitJSON(const std::string& job_id, protocol::EventType type, const std::string& payload);

  // --- Linked terminal chats (chats.cpp) ----------------------------------

  // The "follow-chats" loop: follows the linked chats until ctx ends.
  void FollowChats(const base::Context& ctx);
  chatfollow::Follower& follower() { return *follower_; }
  // Hands appended terminal turns to the job's actor and waits for its
  // answer: true when they were committed as events.
  bool MirrorTerminalTurns(const std::string& job_id, const std::vector<chatfollow::ChatItem>& items, int64_t from,
                           int64_t to);
  // On the job's actor, while the job runs nothing: the batch's events.
  bool CommitMirror(const std::string& job_id, const MirrorBatch& batch);
  // The "import" command: binds the chat session_id to the job in the
  // job's worktree, follows it and shows its last exchange.
  base::Status ImportChat(const base::Context& ctx, const std::string& session_id, const protocol::Job& job);
  // The "history" command: the bound chat's recent transcript.
  base::Status LoadHistory(const protocol::Job& job);
  // What a resumed turn of a job made from a terminal chat is told first;
  // empty for other jobs.
  std::string Preamble(const std::string& worktree, const protocol::Job& job) const;

  // The agent turn (turn.cpp).
  RunOutcome RunTurn(const std::shared_ptr<Run>& run, const Launch& launch);
  // The "running" status of a turn, carrying its messages' ids; from then a
  // restart resumes it.
  void BeginTurn(Run& run, const Launch& launch);
  // Error events for a turn whose events the sink could not store, and for
  // the job's events dropped since it was last told.
  void ReportStoreTrouble(const std::string& job_id);
  // Tells each job what an earlier stop lost of its events: the jobs told,
  // each with whether its lost events ended its run (which is then over
  // and not resumed).
  std::map<std::string, bool> ReportLostEvents();
  // The agent call with retries (retries.cpp): the worker's result of its
  // last run.
  base::Result<workers::Outcome> RunAgent(const base::Context& ctx, workers::Worker& worker, TurnEmitter& emitter,
                                          const workers::Turn& turn);
  // The compaction run (compact.cpp).
  RunOutcome RunCompact(const std::shared_ptr<Run>& run, const Launch& launch);
  // A "context" event when the turn reported used tokens.
  void ReportContext(const std::string& job_id, const std::optional<workers::ContextUsage>& usage);
  // The project note of a turn (note.cpp); empty when nothing can be said.
  std::string ProjectNote(const base::Context& ctx, const std::string& worktree, bool first, const protocol::Job& job);
  // Turn titles (titles.cpp): a "title" event when the trimmed title is new
  // for a job the owner has not named; the best title after a turn.
  void EmitTitleIfChanged(std::string_view title, const protocol::Job& job);
  void ReportTurnTitle(const Run* run, workers::Worker& worker, const std::string& worktree, const Launch& launch);
  const Publishing& publishing() const { return *publishing_; }
  // The delivery collaborators; null when the engine has none.
  const publish::Publisher* publisher() const { return publisher_.get(); }
  const publish::Brancher* brancher() const { return brancher_.get(); }
  const publish::PRChecker* prs() const { return prs_.get(); }
  checks::Runner* checks() const { return checks_.get(); }
  // Whether the job's agent may run commands (git among them) in its next
  // turn, or may only edit files; true for an agent the engine lacks.
  bool AgentRunsCommands(const protocol::Job& job) const;
  bool has_journal() const { return journal_ != nullptr; }

  // The job's folder (spaces.cpp).
  struct Prepared {
    std::shared_ptr<workers::Worker> worker;
    std::string worktree;
  };
  // The job's worker and worktree; on failure the job has been failed.
  std::optional<Prepared> Prepare(const base::Context& ctx, bool is_new, const protocol::Job& job);
  // A resumed turn whose agent had answered before the restart: the rest of
  // it (FinishCut of the bodies) between a "running" and a final status; the
  // agent is called again only for a fix turn its checks ask for.
  RunOutcome RunCutTurn(const std::shared_ptr<Run>& run, const Launch& launch, const Prepared& prepared);
  // What every agent turn ends with: its title, its context use and its
  // final status, and the outcome handed to the job's machine.
  RunOutcome EndTurn(const std::shared_ptr<Run>& run, const Launch& launch, const Prepared& prepared,
                     const std::vector<protocol::SignInSpec>& specs, base::Result<workers::Outcome> result);
  // The job's worktree; fails nothing itself.
  base::Result<std::string> Worktree(const base::Context& ctx, bool is_new, const protocol::Job& job);
  // Waits for the folder of a continued chat; an error only when ctx ended.
  base::Status WaitForSource(const base::Context& ctx, const protocol::Job& job);
  // Whether the job's folder is free of previews and programs (asking them
  // to stop and waiting a while when it is not); false at once when ctx
  // ends, so that a stop of the runner is not held by the wait.
  bool FreeFolder(const base::Context& ctx, const std::string& job_id);
  // The cleanup run's treatment of a deleted job's folder.
  void RemoveWorktree(const protocol::Job& job);

  RunBodies& bodies() { return *bodies_; }

  // --- What the delivery pipeline keeps with the engine ------------------

  DeliveryWatch& watch() { return *watch_; }
  const Journal* journal() const { return journal_.get(); }
  const workspace::Workspaces& spaces() const { return *spaces_; }
  // Whether a program or a preview uses the job's folder; false without
  // the hook.
  bool WorktreeInUse(const std::string& job_id) const { return worktree_in_use_ && worktree_in_use_(job_id); }
  const std::function<systemcleanup::DiskSnapshot(const std::string&)>& disk_snap() const { return disk_snap_; }
  const std::function<bool(const base::Context&, const std::string&)>& has_local_work() const {
    return has_local_work_;
  }

 private:
  friend class Actor;
  friend struct ExecutorPeer;  // tests

  std::shared_ptr<Actor> ActorLocked(const std::string& job_id);
  // Writes the turn's pictures and unpacks the archives its prompt links
  // into the worktree; an archive failure is the turn's failure.
  base::Status Attach(const base::Context& ctx, const Launch& l, const std::string& worktree, workers::Turn& turn);
  // Sends the agent's slash commands and skills when they changed since the
  // job's last "commands" event.
  void ReportCommands(const std::string& job_id, const std::string& agent, const std::string& worktree);
  workers::Turn BuildTurn(const base::Context& ctx, const Launch& l, const std::string& worktree,
                          const std::vector<protocol::SignInSpec>& specs);
  base::Result<std::string> PrepareSpace(const base::Context& ctx, const std::string& checkout, bool is_new,
                                         const protocol::Job& job);
  // The continued chat's folder when it could be taken over; never fails.
  std::optional<std::string> AdoptSpace(const base::Context& ctx, const std::string& checkout,
                                        const protocol::Job& job);
  chatfollow::Follower::Options FollowerOptions(std::shared_ptr<chatfollow::FollowStore> store);
  // The folder an imported chat continues in.
  base::Result<std::string> ImportSpace(const base::Context& ctx, const protocol::Job& job);
  // The explicit "reuse" and "fork" continuations.
  base::Result<std::string> ContinueSpace(const base::Context& ctx, const std::string& checkout,
                                          const protocol::Job& job);
  void ReapLocked();
  void Write(protocol::JobEvent event);
  void RecordSecrets(const std::string& job_id, const projectsecrets::Values& secrets);
  // Stops the job's post-merge clean-up timer.
  void CancelPostMergeTimer(const std::string& job_id);

  const SecretsFunc secrets_;
  const ArchiveFunc archive_;
  const std::shared_ptr<Locks> locks_;
  const std::shared_ptr<Journal> journal_;
  const std::shared_ptr<PendingSeqs> pending_;
  const std::shared_ptr<const workspace::Workspaces> spaces_;
  const workers::Registry workers_;
  const std::shared_ptr<RunBodies> bodies_;
  const std::shared_ptr<const Publishing> publishing_;
  const std::shared_ptr<const publish::Merger> merger_;
  const std::shared_ptr<const publish::ConflictResolver> conflicts_;
  const std::shared_ptr<const publish::CILogReader> ci_;
  const std::shared_ptr<const publish::Readier> ready_;
  const Sink sink_;
  const std::function<std::string(const std::string&)> store_trouble_;
  const std::function<std::map<std::string, LostEvents>()> lost_events_;
  const std::function<std::optional<LostEvents>(const std::string&)> dropped_events_;
  const DraftFunc draft_;
  const std::shared_ptr<CommandInbox> inbox_;
  const base::Logger log_;
  const std::string machine_;
  const std::function<void()> turn_ended_;
  const std::function<void()> auth_failed_;
  const UpdateAgentFunc update_agent_;
  const LoadFunc load_;
  const std::function<bool(const std::string&)> worktree_in_use_;
  const std::function<void(const std::string&)> free_worktree_;
  const std::function<std::vector<protocol::SignInSpec>()> sign_ins_;
  const std::function<bool(const std::string&)> has_program_;
  const base::Clock* const clock_;
  const Timings timings_;
  const chatimport::Chats chats_;
  const std::shared_ptr<const publish::Publisher> publisher_;
  const std::shared_ptr<const publish::Brancher> brancher_;
  const std::shared_ptr<const publish::PRChecker> prs_;
  const std::shared_ptr<checks::Runner> checks_;
  const std::function<systemcleanup::DiskSnapshot(const std::string&)> disk_snap_;
  const std::function<bool(const base::Context&, const std::string&)> has_local_work_;
  const std::unique_ptr<DeliveryWatch> watch_;

  mutable std::shared_mutex cfg_mu_;
  localconfig::Config cfg_;  // guarded by cfg_mu_

  // Turn-ended callbacks, each in a task of its own.
  struct SideTask {
    std::jthread task;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex side_mu_;
  std::vector<SideTask> side_tasks_;  // guarded by side_mu_

  mutable std::mutex redactions_mu_;
  std::map<std::string, std::shared_ptr<const projectsecrets::Values>> redactions_;  // guarded by redactions_mu_

  // The engine lock: taken before any mailbox lock.
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Actor>> actors_;  // guarded by mu_
  std::vector<std::shared_ptr<Actor>> retired_;           // guarded by mu_; tasks not yet joined

  std::unique_ptr<chatfollow::Follower> follower_;  // never null
  // Set when the engine starts going: nothing more reaches the sink or the
  // inbox.
  std::atomic<bool> closing_{false};
};

}  // namespace vorn::executor
