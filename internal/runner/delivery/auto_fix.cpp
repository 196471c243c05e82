#include "internal/runner/delivery/auto_fix.h"

#include <algorithm>

#include "internal/base/json.h"
#include "internal/runner/delivery/ci_repair.h"
#include "internal/runner/delivery/conflicts.h"
#include "internal/runner/executor/executor.h"

namespace vorn::delivery {

using namespace executor;  // NOLINT: the engine this pipeline runs in

namespace {

bool Enabled(const std::vector<std::string>& fixes, std::string_view fix) {
  return std::find(fixes.begin(), fixes.end(), fix) != fixes.end();
}

bool IsRepairReminder(const protocol::JobEvent& event) {
  if (event.type != protocol::kEventReminder) return false;
  auto note = base::FromJSON<protocol::ReminderPayload>(event.payload.bytes);
  return note && (note->kind == protocol::kReminderResolving || note->kind == protocol::kReminderFixingCI ||
                  note->kind == protocol::kReminderCIFixStopped);
}

}  // namespace

bool StoppedByOwner(const std::vector<protocol::JobEvent>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (std::optional<protocol::JobStatus> status = protocol::StatusOf(*it); status && !status->text().empty()) {
      return *status == protocol::JobStatus::kCancelled;
    }
  }
  return false;
}

int AutoFixesSince(const std::vector<protocol::JobEvent>& events) {
  int count = 0;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->type == protocol::kEventUser || it->type == protocol::kEventMerged) break;
    count += IsRepairReminder(*it);
  }
  return count;
}

AutoFixDecision DecideAutoFix(const std::vector<protocol::JobEvent>& events, const std::vector<std::string>& fixes,
                              const publish::PRStatus& status) {
  if (status.state != "OPEN" || status.draft) return AutoFixDecision::kNone;
  if (StoppedByOwner(events) || AutoFixesSince(events) >= kAutoFixLimit) return AutoFixDecision::kNone;
  // Failing CI is not repaired while there are conflicts.
  if (status.conflicting) {
    return Enabled(fixes, "resolve_conflicts") ? AutoFixDecision::kResolve : AutoFixDecision::kNone;
  }
  if (status.ci == "failing" && Enabled(fixes, "fix_ci")) return AutoFixDecision::kCIFailure;
  return AutoFixDecision::kNone;
}

void AutoFix(Executor& e, const base::Context& ctx, TurnEmitter& emit, const protocol::Job& job,
             const publish::PRStatus& status) {
  const AutoFixDecision decision = DecideAutoFix(e.Events(job.id), e.Config().AutoFixesFor(job.repo), status);
  base::Status started;
  switch (decision) {
    case AutoFixDecision::kResolve: started = ResolveConflicts(e, ctx, emit, false, job); break;
    case AutoFixDecision::kCIFailure: started = FixCI(e, ctx, emit, job); break;
    case AutoFixDecision::kNone: return;
  }
  if (!started) e.log().Info("automatic fix not started", {{"job", job.id}, {"reason", started.error().Message()}});
}

}  // namespace vorn::delivery
