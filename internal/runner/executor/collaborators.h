// What the job engine is built with: the small interfaces it asks of the
// durable stores and of the runner around it, and adapters from the stores
// this program has (journal, job locks, outbox, inbox).
//
// Every collaborator but the sink and the logger may be left empty; the
// engine then does without (no journal: nothing is saved and the history
// reads as empty; no inbox: nothing is marked done; no locks: every lock is
// granted; and so on).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/projectsecrets/secrets.h"
#include "internal/protocol/events.h"
#include "internal/protocol/frames.h"
#include "internal/protocol/job.h"
#include "internal/protocol/plugin_records.h"
#include "internal/protocol/snapshots.h"
#include "internal/runner/heldwrites/held_writes.h"
#include "internal/runner/joblock/joblock.h"
#include "internal/runner/journal/journal.h"

namespace vorn::inbox {
class Inbox;
}
namespace vorn::outbox {
class Outbox;
}

namespace vorn::executor {

// The held writes are the engine's sink and its record of lost events.
using heldwrites::HeldWrites;
using heldwrites::LostEvents;

// The per-job journal.
class Journal {
 public:
  virtual ~Journal() = default;
  // Appends the job's readable events to out, in file order; on a failure
  // out keeps those read before it.
  virtual base::Status Events(const std::string& job_id, std::vector<protocol::JobEvent>& out) const = 0;
  // The highest number the job's journal gives, the numbers of torn lines
  // included (journal::Journal::LastSeq).
  virtual base::Result<int64_t> LastSeq(const std::string& job_id) const = 0;
  virtual base::Result<std::vector<std::string>> JobIDs() const = 0;
  virtual base::Result<base::Time> LastActivity(const std::string& job_id) const = 0;
  virtual base::Result<protocol::Job> LoadJob(const std::string& job_id) const = 0;
  virtual base::Status SaveJob(const protocol::Job& job) const = 0;
  // Notes that the job's agent reported its turn's result when the job's
  // events were numbered up to seq (journal::Journal::NoteAnswered); a
  // journal without the note keeps nothing.
  virtual base::Status NoteAnswered(const std::string& job_id, int64_t seq) const {
    (void)job_id;
    (void)seq;
    return {};
  }
  // The number last noted; 0 for none.
  virtual int64_t Answered(const std::string& job_id) const {
    (void)job_id;
    return 0;
  }
  // The note of a turn whose agent has not started yet, above the job's
  // event seq (journal::Journal::NoteAgentPending); 0 for none.
  virtual base::Status NoteAgentPending(const std::string& job_id, int64_t seq) const {
    (void)job_id;
    (void)seq;
    return {};
  }
  virtual int64_t AgentPending(const std::string& job_id) const {
    (void)job_id;
    return 0;
  }
  virtual base::Status ClearAgentPending(const std::string& job_id) const {
    (void)job_id;
    return {};
  }
  // The note of the command to carry out after the job's next turn
  // (journal::Journal::NoteAfterTurn); empty for none.
  virtual base::Status NoteAfterTurn(const std::string& job_id, const std::string& note) const {
    (void)job_id;
    (void)note;
    return {};
  }
  virtual std::string AfterTurn(const std::string& job_id) const {
    (void)job_id;
    return "";
  }
  virtual base::Status ClearAfterTurn(const std::string& job_id) const {
    (void)job_id;
    return {};
  }
};

// The per-job lock files. Lock does not wait for another holder; it only
// waits out this runner's own short probes of the lock (the folder catalog
// looks at every job's lock on each refresh), or until ctx ends.
class Locks {
 public:
  virtual ~Locks() = default;
  virtual base::Result<joblock::Release> Lock(const base::Context& ctx, const std::string& job_id) const = 0;
};

// The highest number of the job still waiting in the durable outbox; 0 when
// none.
class PendingSeqs {
 public:
  virtual ~PendingSeqs() = default;
  virtual int64_t MaxPendingSeq(const std::string& job_id) const = 0;
};

// Marks a stored command carried out.
class CommandInbox {
 public:
  virtual ~CommandInbox() = default;
  virtual base::Status Done(const std::string& job_id, const std::string& command_id) = 0;
};

// Where every numbered job event goes; it logs its own failures.
using Sink = std::function<void(const protocol::JobEvent&)>;
// Offers a reply draft without waiting; true when taken.
using DraftFunc = std::function<bool(const protocol::JobDraft&)>;
// The project secrets of a job, name -> value.
using SecretsFunc =
    std::function<base::Result<projectsecrets::Values>(const base::Context& ctx, const std::string& job_id)>;
// The ZIP bytes of an archive attached to a job's message.
using ArchiveFunc = std::function<base::Result<std::string>(const base::Context& ctx, const std::string& job_id,
                                                            const std::string& archive_id)>;
// The latest machine load sample, or nothing. Called from many tasks.
using LoadFunc = std::function<std::optional<protocol::RunnerLoad>()>;
// Updates an agent program now; true when it was updated.
using UpdateAgentFunc = std::function<bool(const base::Context& ctx, const std::string& agent)>;

// Adapters from the stores of this program. With held writes, a job record
// is saved through them and one waiting there is what LoadJob reads, and the
// events they hold count as pending.
std::shared_ptr<Journal> JournalOf(journal::Journal journal, std::shared_ptr<HeldWrites> held = nullptr);
std::shared_ptr<Locks> LocksOf(joblock::Locks locks);
// The outbox and inbox must outlive the adapters.
std::shared_ptr<PendingSeqs> PendingOf(const outbox::Outbox& outbox, std::shared_ptr<const HeldWrites> held = nullptr);
std::shared_ptr<CommandInbox> InboxOf(inbox::Inbox& inbox);

// The runner's sink: Write of the held writes, which store the event in the
// outbox and in the job's journal, and hold what either refuses until it
// can be written.
Sink DurableSink(std::shared_ptr<HeldWrites> held);

// At start, before the engine and the relay session: a stop between the
// sink's two writes leaves an event in the outbox that its job's journal
// lacks. Appends to each job's journal, in outbox order, the events the
// outbox holds above the highest number the journal can read, so the
// journal holds every event the relay is sent. Failures are logged; the
// job's remaining events are then left alone.
void RestoreJournal(const outbox::Outbox& outbox, const journal::Journal& journal, const base::Logger& log);

// At start, after RestoreJournal: a stop can leave events in a job's
// journal that the outbox never took (it refused them, and the runner
// ended before it took them). Hands every event of a recently active job's
// journal numbered above the outbox's last for that job to held's Resend,
// so the relay is sent what the journal holds, then saves the outbox's
// record. An outbox without a record yet takes the journals' numbers as
// sent.
void ResendJournal(outbox::Outbox& outbox, const journal::Journal& journal, HeldWrites& held, const base::Logger& log,
                   base::Time now);

// At start, before ResendJournal: the numbers the last run's unstored
// record (recorded, loaded before held rewrites it) and the journal's notes
// name, less those the journal or the outbox holds after all, are the
// jobs' lost events: logged, and handed to held's Lose.
void FindLostEvents(const outbox::Outbox& outbox, const journal::Journal& journal,
                    const std::vector<journal::Unstored>& recorded, HeldWrites& held, const base::Logger& log);

}  // namespace vorn::executor
