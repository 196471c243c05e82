/*
 * Finds jobs whose pull request may have changed on the host and mails each a sync command.
 * WatchPullRequests narrows the journal's jobs by activity, armed state and HasOpenPR's replay of
 * events, then loads the job and calls SendSync.
 */
#include "internal/runner/delivery/pr_watch.h"

#include "internal/base/json.h"
#include "internal/runner/executor/actor.h"
#include "internal/runner/executor/executor.h"

namespace vorn::delivery {

using namespace executor;  // NOLINT: the engine this pipeline runs in

bool HasOpenPR(const std::vector<protocol::JobEvent>& events) {
  bool open = false;
  for (const protocol::JobEvent& event : events) {
    if (event.type == protocol::kEventPR) {
      auto pr = base::FromJSON<protocol::PRPayload>(event.payload.bytes);
      // Assigned rather than only set, so the last deciding event wins: opened, merged, opened
      // again ends as true.
      open = pr && pr->opened && !pr->url.empty();
    } else if (event.type == protocol::kEventMerged) {
      open = false;
    } else if (event.type == protocol::kEventLog) {
      auto log = base::FromJSON<protocol::TextPayload>(event.payload.bytes);
      if (log && log->text.starts_with(protocol::kClosedWithoutMergingPrefix)) open = false;
    }
  }
  return open;
}

void SendSync(Executor& e, const protocol::Job& job) {
  Envelope envelope;
  envelope.in.kind = InputKind::kCommand;
  envelope.in.job = job;
  envelope.in.command.kind = protocol::CommandKind::kSync;
  envelope.in.machine = e.machine();
  e.Send(job.id, std::move(envelope));
}

void WatchPullRequests(Executor& e, const base::Context& ctx) {
  if (e.journal() == nullptr || e.prs() == nullptr) return;
  base::Result<std::vector<std::string>> ids = e.journal()->JobIDs();
  if (!ids) return;
  const base::Time now = e.clock().Now();
  // One snapshot serves the whole round.
  const std::vector<std::string> armed = e.watch().armed.List();
  for (const std::string& id : *ids) {
    if (ctx.Done().Closed()) return;
    base::Result<base::Time> last = e.journal()->LastActivity(id);
    // A job idle for exactly 14 days is still checked; an unreadable activity time skips just that
    // job.
    if (!last || now.Sub(*last) > kPRWatchWindow) continue;
    if (std::find(armed.begin(), armed.end(), id) != armed.end()) continue;
    // The replay is passed as a callback, so the job's events are read only if OpenAt calls it.
    if (!e.watch().prs.OpenAt(id, *last, [&] { return HasOpenPR(e.Events(id)); })) continue;
    base::Result<protocol::Job> job = e.journal()->LoadJob(id);
    if (job) SendSync(e, *job);
  }
}

}  // namespace vorn::delivery
