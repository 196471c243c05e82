// The generic agent command-line runner: turns any agent program, known
// through its Adapter, into a workers::Worker.
//
// Per turn it finds or creates the job's conversation (copying it when
// asked), runs the program once as a child in the job's worktree, turns each
// output line into emitter calls, stores the conversation id the program
// reports, watches for silence, decides the outcome, classifies failures,
// and answers once in a fresh conversation when the stored one is lost. It
// also compacts and restarts conversations and forwards the program probes
// to the adapter.
//
// A Worker keeps nothing per job in memory: conversations, carried
// summaries and process records live in files, so turns of different jobs
// run at once on one Worker.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/workers/cliworker/adapter.h"
#include "internal/workers/cliworker/agent_process.h"
#include "internal/workers/cliworker/process_records.h"
#include "internal/workers/cliworker/sessions.h"
#include "internal/workers/cliworker/turn_state.h"
#include "internal/workers/worker.h"

namespace vorn::cliworker {

// The whole prompt of the turn that asks the agent for a summary before a
// compaction by summary.
extern const std::string_view kSummaryPrompt;

struct Options {
  std::shared_ptr<Adapter> adapter;        // required
  std::shared_ptr<SessionStore> sessions;  // required
  // The silence limit while no foreground tool runs: 0 means 30 minutes, a
  // negative value switches the silence watch off.
  base::Duration stall{0};
  // The silence limit while a foreground tool runs: 0 or less means 3 hours.
  base::Duration stall_tool{0};
  // Where running agent processes are recorded; absent: no records.
  std::optional<ProcessRecords> processes;
};

class Worker final : public workers::Worker,
                     public workers::CapabilityReporter,
                     public workers::Compactor,
                     public workers::ModelCatalog,
                     public workers::Titler,
                     public workers::Rewinder,
                     public workers::NewerModelReporter,
                     public workers::AccountUsageReporter,
                     public workers::AccountChecker,
                     public workers::AccountLister,
                     public workers::CLIUpdater,
                     public workers::CommandGate {
 public:
  explicit Worker(Options options);

  const std::shared_ptr<Adapter>& adapter() const { return opts_.adapter; }

  std::string Name() const override;
  // The adapter's answer; one that does not say runs commands.
  bool RunsCommands(const workers::Turn& turn) const override;
  base::Result<workers::Outcome> RunTurn(const base::Context& ctx, workers::Turn turn,
                                         workers::Emitter& emitter) override;
  // compact: native compaction or a store that forgets; titles, models,
  // usage and fork: the adapter's matching ability.
  workers::Capabilities Capabilities() override;

  // Fails with ErrNoConversation before the job stored a conversation;
  // otherwise compacts natively when the adapter can, else by summary.
  base::Result<workers::Compaction> Compact(const base::Context& ctx, workers::Turn turn,
                                            workers::Emitter& emitter) override;
  // Forgets the job's conversation; a non-blank summary is carried into the
  // next one, a blank one removes any carried summary.
  base::Status StartOver(const std::string& job_id, const std::string& worktree, const std::string& summary) override;

  // Probes, each forwarded to the adapter's ability with a fixed answer
  // when it has none.
  workers::ModelList Models(const base::Context& ctx) override;
  workers::NewerModels NewerModels(const base::Context& ctx) override;
  std::vector<protocol::AgentAccount> Accounts(const base::Context& ctx) override;
  base::Status CheckAccount(const std::string& account) override;
  bool UsageSupported() override;
  base::Result<workers::Usage> Usage(const base::Context& ctx) override;
  base::Result<workers::Usage> AccountUsage(const base::Context& ctx, const std::string& account) override;
  std::string SessionTitle(const std::string& job_id) override;
  std::string CLIVersion(const base::Context& ctx) override;
  UpdateResult UpdateCLI(const base::Context& ctx) override;

 private:
  // What one run of the program left behind.
  struct RunResult {
    TurnState state;
    std::string stderr_tail;
    base::Status status;
  };

  Session FindSession(const std::string& job_id);
  base::Result<Session> Fork(const base::Context& ctx, const workers::Turn& turn, const Session& session,
                             workers::Emitter& emitter);
  base::Result<workers::Outcome> RunOnce(const base::Context& ctx, workers::Turn turn, const Session& session,
                                         workers::Emitter& emitter);
  RunResult Run(const base::Context& ctx, const workers::Turn& turn, const std::vector<std::string>& args,
                const std::string& stdin_text, workers::Emitter& emitter);
  base::Duration StallAfter(bool tool_running, bool result_seen) const;
  workers::FailureKind Classify(const std::string& text);
  std::optional<workers::ContextUsage> StoredContext(const std::string& job_id);
  base::Result<workers::Compaction> CompactNatively(const base::Context& ctx, const workers::Turn& turn,
                                                    const Session& session, NativeCompactor& native,
                                                    workers::Emitter& emitter);
  base::Result<workers::Compaction> CompactBySummary(const base::Context& ctx, workers::Turn turn,
                                                     workers::Emitter& emitter);
  base::Error CannotStartFresh() const;

  Options opts_;
};

}  // namespace vorn::cliworker
