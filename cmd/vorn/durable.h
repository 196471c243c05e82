// The runner's durable paths in and out of the job engine: the sink every
// job event leaves the engine through (executor::DurableSink: outbox first,
// then the journal), the command inbox the relay session stores commands in
// (with its fault-injection switch), and the replay of stored commands at
// start.
#pragma once

#include <functional>
#include <memory>

#include "cmd/vorn/startconfig.h"
#include "internal/base/log.h"
#include "internal/protocol/events.h"
#include "internal/runner/executor/collaborators.h"
#include "internal/runner/connection/connection.h"
#include "internal/runner/inbox/inbox.h"
#include "internal/runner/journal/journal.h"
#include "internal/runner/outbox/outbox.h"

namespace vorn::cmd {

// The engine's event sink: every event, in number order per job.
using EventSink = executor::Sink;

// The environment switch that makes the runner end right after it stored a
// new command: for tests of what a crash at that moment leaves behind.
inline constexpr std::string_view kFaultExitSwitch = "VORN_FAULT_EXIT_AFTER_COMMAND_ACCEPT";
// The exit status of that ending.
inline constexpr int kExitFaultInjected = 75;

// Wraps a command inbox: a command stored now (decision new) ends the
// process through exit, before it reaches the engine or is acknowledged.
// Any other decision or error passes through unchanged.
class ExitAfterAccept final : public connection::CommandInbox {
 public:
  ExitAfterAccept(std::unique_ptr<connection::CommandInbox> next, std::function<void()> exit)
      : next_(std::move(next)), exit_(std::move(exit)) {}
  base::Result<inbox::Decision> Accept(const protocol::JobCommandFrame& frame, base::Time now) override;

 private:
  std::unique_ptr<connection::CommandInbox> next_;
  std::function<void()> exit_;
};

// Ends the process at once with kExitFaultInjected, running no clean-up.
[[noreturn]] void ExitFaultInjected();

// The session's command inbox over the durable inbox: the inbox itself, or,
// when the switch is set (not empty), the inbox wrapped by ExitAfterAccept
// with exit, after a warning. durable must outlive the result.
std::unique_ptr<connection::CommandInbox> CommandInbox(inbox::Inbox& durable, const EnvLookup& env,
                                                       const base::Logger& log,
                                                       std::function<void()> exit = ExitFaultInjected);

// Hands every stored command, oldest first across all jobs, to the engine's
// Command. The entries stay pending: the engine marks each done once it was
// handled, so a command a second crash interrupts runs at the next start.
void ReplayInbox(const inbox::Inbox& durable, connection::Handler& engine, const base::Logger& log);

// The held writes of a start, over outbox (which must outlive the result)
// and journal: the unstored record is reserved (a warning when it cannot
// be), what the last run lost is found from it (FindLostEvents) and what
// only the journal holds is sent again (ResendJournal).
std::shared_ptr<heldwrites::HeldWrites> OpenHeldWrites(outbox::Outbox& outbox, const journal::Journal& journal,
                                                     const base::Logger& log, base::Time now);

}  // namespace vorn::cmd
