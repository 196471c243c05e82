/*
 * Finds recently active jobs whose journal shows an open pull request and sends each a sync
 * command. One pass goes through the job ids and narrows them by activity, armed state and open
 * pull request before it loads a job.
 */
#include "internal/runner/executor/pr_watch.h"

#include "internal/base/json.h"
#include "internal/runner/executor/actor.h"
#include "internal/runner/executor/executor.h"

namespace vorn::executor {

// The last relevant event decides. A pr event that cannot be decoded, or has no URL, also resets
// the answer to false, even after an open one.
bool HasOpenPR(const std::vector<protocol::JobEvent>& events) {
  bool open = false;
  for (const protocol::JobEvent& event : events) {
    if (event.type == protocol::kEventPR) {
      auto pr = base::FromJSON<protocol::PRPayload>(event.payload.bytes);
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

void Executor::WatchPullRequests(const base::Context& ctx) {
  if (journal_ == nullptr || prs_ == nullptr) return;
  base::Result<std::vector<std::string>> ids = journal_->JobIDs();
  if (!ids) return;
  const base::Time now = clock_->Now();
  const std::vector<std::string> armed = watch_->armed.List();
  for (const std::string& id : *ids) {
    // Checked for each job, so that a cancelled context ends a long pass early.
    if (ctx.Done().Closed()) return;
    base::Result<base::Time> last = journal_->LastActivity(id);
    if (!last || now.Sub(*last) > kPRWatchWindow) continue;
    if (std::find(armed.begin(), armed.end(), id) != armed.end()) continue;
    // The journal is read inside the callback, so its events are loaded only if OpenAt asks for
    // them.
    if (!watch_->prs.OpenAt(id, *last, [&] { return HasOpenPR(Events(id)); })) continue;
    base::Result<protocol::Job> job = journal_->LoadJob(id);
    if (job) SendSync(*this, *job);
  }
}

}  // namespace vorn::executor
