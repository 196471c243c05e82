/*
 * Runs the agent for a turn and decides from the kind of its failure whether to run it again.
 * Executor::RunAgent keeps the newest result in one variable and loops over it: it records a
 * reminder, waits in WaitForRetry, then hands a fresh copy of the turn to the worker. The model
 * update and the sign-in check come after the loop and act on whatever result it left, but a
 * cancel during the wait returns before either.
 */
#include "internal/runner/executor/retries.h"

#include <fmt/format.h>

#include <vector>

#include "internal/runner/executor/emitter.h"
#include "internal/runner/executor/executor.h"
#include "internal/runner/executor/run.h"
#include "internal/workers/prompts.h"

namespace vorn::executor {

using workers::FailureKind;

std::string RetryWaitText(FailureKind kind, int n, bool offer_copy) {
  if (kind == FailureKind::kSessionBusy) {
    std::string text = fmt::format(
        "This conversation is open in the agent elsewhere on the machine (a terminal or its app), which keeps it to "
        "itself. Close it there and Vorn carries on: it tries again every minute ({} of {}).",
        n, kSessionBusyTries);
    if (offer_copy) text += " Or carry on now in a copy of the conversation.";
    return text;
  }
  return fmt::format("The agent hit a temporary error. Trying again in a minute ({} of {}).", n, kTransientTries);
}

base::Result<bool> WaitForRetry(const base::Clock& clock, const base::Context& ctx, base::Duration delay,
                                const std::optional<base::Event>& fork) {
  // WaitUntil answers with a position in this list: 0 is the ended context, 1 the fork signal, and
  // no value means that the delay ran out first.
  std::vector<base::Event> events = {ctx.Done()};
  if (fork) events.push_back(*fork);
  const auto got = clock.WaitUntil(events, clock.Monotonic() + delay);
  if (!got) return false;
  if (*got == 0) return base::Fail(ctx.Err().error());
  return true;
}

namespace {

using AgentResult = base::Result<workers::Outcome>;

FailureKind KindOf(const AgentResult& result) {
  return result ? FailureKind::kNone : workers::FailureOf(result.error());
}

}  // namespace

base::Result<workers::Outcome> Executor::RunAgent(const base::Context& ctx, workers::Worker& worker,
                                                  TurnEmitter& emitter, const workers::Turn& turn) {
  auto run_once = [&](workers::Turn request) {
    AgentStarting(request.job_id);
    AgentResult result = worker.RunTurn(ctx, std::move(request), emitter);
    emitter.Settle();
    // A worker that does not tell its result line has answered by now.
    if (result) emitter.Answered();
    return result;
  };
  AgentResult last = run_once(turn);
  const bool can_fork = workers::CapabilitiesOf(worker).fork;
  bool copy_chosen = false;
  const std::string& job_id = turn.job_id;

  // If a temporary error persists, the agent runs four times: once above, then for n = 1, 2 and 3;
  // at n = 4 the limit ends the loop and the last failure is returned.
  for (int n = 1; !ctx.IsDone(); ++n) {
    const FailureKind kind = KindOf(last);
    if (kind != FailureKind::kTransient && kind != FailureKind::kSessionBusy) break;
    const bool busy = kind == FailureKind::kSessionBusy;
    if (n > (busy ? kSessionBusyTries : kTransientTries)) break;
    // The fork signal stays fired, so offering it again would end every later wait at once;
    // copy_chosen prevents that.
    const bool offer = busy && can_fork && !copy_chosen;

    protocol::ReminderPayload note;
    note.kind = std::string(offer ? protocol::kReminderWaitingSession : protocol::kReminderWaitingRetry);
    note.text = RetryWaitText(kind, n, offer);
    Emit(job_id, [&](int64_t seq) { return RecordEvent(job_id, seq, protocol::kEventReminder, note); });

    std::optional<base::Event> fork;
    if (offer && emitter.run()) fork = emitter.run()->ForkNow();
    auto forked = WaitForRetry(*clock_, ctx, timings_.transient_retry, fork);
    if (!forked) return base::Fail(forked.error());

    // Copying the original turn each time keeps one retry prompt from being wrapped around
    // another.
    workers::Turn next = turn;
    if (*forked) {
      next.fork_session = true;
      emitter.Log("carrying on in a copy of the conversation");
      copy_chosen = true;
    } else if (!busy) {
      emitter.Log(fmt::format("trying the turn again after a temporary error (try {} of {})", n, kTransientTries));
      next.prompt = workers::RetryPrompt(turn.prompt);
    } else {
      emitter.Log(fmt::format("trying the turn again: the conversation was open elsewhere (try {} of {})", n,
                              kSessionBusyTries));
    }
    last = run_once(std::move(next));
  }

  // This extra run is outside the loop, so a temporary error from it is returned without another
  // wait.
  if (KindOf(last) == FailureKind::kModelUnsupported && update_agent_ && !ctx.IsDone()) {
    const std::string name = worker.Name();
    emitter.Log(fmt::format("this model needs a newer {}: updating it on the machine", name));
    if (update_agent_(ctx, name)) {
      emitter.Log(fmt::format("updated {}; trying the turn again", name));
      last = run_once(turn);
    }
  }
  // Comes last so that a login failure from the run after an update counts too.
  if (KindOf(last) == FailureKind::kAuth && auth_failed_) StartSideTask(auth_failed_);
  return last;
}

}  // namespace vorn::executor
