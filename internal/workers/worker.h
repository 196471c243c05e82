// The one contract through which the runner reaches an agent, and the
// smaller capabilities a worker may have beyond running turns.
//
// Workers are shared by every job: RunTurn and the optional operations are
// called from many tasks at once, with at most one turn per job at a time
// (the job engine guarantees that). A worker keeps nothing per job in
// memory, so it can be replaced between turns.
//
// The capabilities are separate interfaces; callers ask for one at run time
// with dynamic_cast (or the helpers below). Where an operation has the name
// of a record (Usage, NewerModels, Capabilities), the record is written
// workers::Usage inside the classes.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/snapshots.h"
#include "internal/workers/emitter.h"
#include "internal/workers/failure.h"
#include "internal/workers/turn.h"

namespace vorn::workers {

class Worker {
 public:
  virtual ~Worker() = default;
  // The agent's name ("claude", "codex", "cursor", "echo"): the key in the
  // Registry and the name the console uses.
  virtual std::string Name() const = 0;
  // Runs one turn, streaming the agent's output to emitter, and returns
  // when the turn has ended. Cancelling ctx stops the agent; the error is
  // then ctx's own. Failures the caller should react to carry a TurnError.
  virtual base::Result<Outcome> RunTurn(const base::Context& ctx, Turn turn, Emitter& emitter) = 0;
};

// Whether a turn's agent may run commands (git among them) or may only edit
// files, as it is started for that turn.
class CommandGate {
 public:
  virtual ~CommandGate() = default;
  virtual bool RunsCommands(const Turn& turn) const = 0;
};

// Whether the worker can run as a named account.
class AccountChecker {
 public:
  virtual ~AccountChecker() = default;
  virtual base::Status CheckAccount(const std::string& account) = 0;
};

// The worker's own answer to CapabilitiesOf.
class CapabilityReporter {
 public:
  virtual ~CapabilityReporter() = default;
  virtual workers::Capabilities Capabilities() = 0;
};

// The owner's compact command.
class Compactor {
 public:
  virtual ~Compactor() = default;
  virtual base::Result<Compaction> Compact(const base::Context& ctx, Turn turn, Emitter& emitter) = 0;
};

// The models an agent offers, and the one it prefers.
struct ModelList {
  std::vector<std::string> models;
  std::string default_model;
  bool operator==(const ModelList&) const = default;
};

class ModelCatalog {
 public:
  virtual ~ModelCatalog() = default;
  virtual ModelList Models(const base::Context& ctx) = 0;
};

// The agent's own title of a job's conversation; "" when none.
class Titler {
 public:
  virtual ~Titler() = default;
  virtual std::string SessionTitle(const std::string& job_id) = 0;
};

// Drops a job's conversation and carries a summary into the next one.
class Rewinder {
 public:
  virtual ~Rewinder() = default;
  virtual base::Status StartOver(const std::string& job_id, const std::string& worktree,
                                 const std::string& summary) = 0;
};

// A newer program version and the models only that version offers.
struct NewerModels {
  std::string version;
  std::vector<std::string> models;
  bool operator==(const NewerModels&) const = default;
};

class NewerModelReporter {
 public:
  virtual ~NewerModelReporter() = default;
  virtual workers::NewerModels NewerModels(const base::Context& ctx) = 0;
};

// Plan usage of the default login.
class UsageReporter {
 public:
  virtual ~UsageReporter() = default;
  virtual base::Result<workers::Usage> Usage(const base::Context& ctx) = 0;
  virtual bool UsageSupported() = 0;
};

// Plan usage per named account ("" is the default login).
class AccountUsageReporter : public UsageReporter {
 public:
  virtual base::Result<workers::Usage> AccountUsage(const base::Context& ctx, const std::string& account) = 0;
};

// The signed-in accounts of the agent program.
class AccountLister {
 public:
  virtual ~AccountLister() = default;
  virtual std::vector<protocol::AgentAccount> Accounts(const base::Context& ctx) = 0;
};

// The installed program's version and its self-update.
class CLIUpdater {
 public:
  virtual ~CLIUpdater() = default;
  // The version number; "" when it cannot be read.
  virtual std::string CLIVersion(const base::Context& ctx) = 0;
  // The program's combined output, trimmed, with the update's error.
  struct UpdateResult {
    std::string output;
    base::Status status;
  };
  virtual UpdateResult UpdateCLI(const base::Context& ctx) = 0;
};

// An adapter's own classification of failure texts (asked of an agent
// command-line adapter, not of a worker); it goes before ClassifyFailure.
class FailureClassifier {
 public:
  virtual ~FailureClassifier() = default;
  virtual FailureKind ClassifyFailure(std::string_view text) = 0;
};

// The worker's own answer when it is a CapabilityReporter; otherwise derived
// from the interfaces it has, with fork false.
Capabilities CapabilitiesOf(Worker& worker);

// The Compactor (Titler) when the worker has one and CapabilitiesOf reports
// compact (titles); nullptr otherwise.
Compactor* CompactorOf(Worker& worker);
Titler* TitlerOf(Worker& worker);

// Whether the worker can run as account: "" always passes; an AccountChecker
// decides; any other worker fails with "<name> has only one account on this
// machine, so it cannot run as <account>".
base::Status CheckAccount(Worker& worker, const std::string& account);
// Whether the worker's agent may run commands in turn; a worker that does
// not say is taken to.
bool RunsCommands(const Worker& worker, const Turn& turn);

// The sentence of a worker without named accounts.
std::string OnlyOneAccount(const std::string& name, const std::string& account);

}  // namespace vorn::workers
