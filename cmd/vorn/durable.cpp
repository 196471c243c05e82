/*
 * Connects the stores on disk with the job engine, for commands coming in and events going out.
 * CommandInbox builds what new commands are accepted through, ReplayInbox gives the engine those
 * still pending from an earlier run, and OpenHeldWrites sets up the writing of events from the
 * unstored record, the outbox and the journal.
 */
#include "cmd/vorn/durable.h"

#include <unistd.h>

namespace vorn::cmd {

base::Result<inbox::Decision> ExitAfterAccept::Accept(const protocol::JobCommandFrame& frame, base::Time now) {
  base::Result<inbox::Decision> decision = next_->Accept(frame, now);
  // The wrapped inbox has answered by now, so the command is stored before exit_ runs. An exit_
  // that returns, as a test's may, still lets the decision through.
  if (decision && *decision == inbox::Decision::kNew) exit_();
  return decision;
}

// _exit skips atexit handlers, static destructors and the flushing of stdio buffers, so the end
// resembles a crash.
void ExitFaultInjected() { ::_exit(kExitFaultInjected); }

std::unique_ptr<connection::CommandInbox> CommandInbox(inbox::Inbox& durable, const EnvLookup& env,
                                                       const base::Logger& log, std::function<void()> exit) {
  auto inbox = std::make_unique<connection::DurableInbox>(durable);
  if (!env || env(kFaultExitSwitch).value_or("").empty()) return inbox;
  log.Warn("fault injection on: vorn exits after storing the next command", {{"switch", kFaultExitSwitch}});
  return std::make_unique<ExitAfterAccept>(std::move(inbox), std::move(exit));
}

void ReplayInbox(const inbox::Inbox& durable, connection::Handler& engine, const base::Logger& log) {
  const std::vector<inbox::Entry> pending = durable.Pending();
  if (pending.empty()) return;
  log.Info("carrying out commands received before the restart", {{"count", pending.size()}});
  for (const inbox::Entry& entry : pending) engine.Command(entry.frame);
}

std::shared_ptr<heldwrites::HeldWrites> OpenHeldWrites(outbox::Outbox& outbox, const journal::Journal& journal,
                                                     const base::Logger& log, base::Time now) {
  std::vector<journal::Unstored> recorded;
  auto record = journal::UnstoredRecord::Reserve(journal.dir);
  if (!record) {
    log.Warn("could not reserve the record of events no store holds; a full disk can lose events untold",
             {{"err", record.error()}});
  } else if (auto loaded = record->Load(); loaded) {
    recorded = *std::move(loaded);
  }
  // The record is moved from here, so its entries had to be loaded above; without a record the
  // start still goes on.
  auto held = heldwrites::HeldWrites::Of(outbox, journal, log,
                                       record ? std::optional(*std::move(record)) : std::nullopt);
  executor::FindLostEvents(outbox, journal, recorded, *held, log);
  executor::ResendJournal(outbox, journal, *held, log, now);
  return held;
}

}  // namespace vorn::cmd
