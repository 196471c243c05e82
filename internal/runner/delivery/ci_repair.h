// CI repair ("fix_ci"): when the checks of a job's pull request fail on
// GitHub, the failed checks and the output of their failed steps are read,
// the project's own on_ci_failure steps run, and the agent is asked, as the
// job's next turn, to find and fix the cause on the job branch. Its push
// runs CI again.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/job.h"
#include "internal/runner/executor/engine_fwd.h"
#include "internal/runner/publish/records.h"

namespace vorn::delivery {

inline constexpr std::string_view kPhaseOnCIFailure = "on_ci_failure";

// The names of the failed checks, in order.
std::vector<std::string> FailedCheckNames(const std::vector<publish::FailedCheck>& failed);
// The fix turn's message: the failed checks, their logs (or where to find
// them), the ask, and the project's own instructions when there are any.
std::string CIFixPrompt(const std::vector<publish::FailedCheck>& failed, const std::string& logs,
                        const std::string& instructions);
// The reminders of a queued fix turn and of a repair the project's steps
// stopped.
std::string FixingCINote(const std::vector<publish::FailedCheck>& failed);
std::string CIFixStoppedNote(const std::vector<publish::FailedCheck>& failed, const base::Error& reason);

// The fix_ci action, inside a delivery run whose emitter carries the run.
// A stopped repair is reported as a reminder, not an error.
base::Status FixCI(executor::Executor& e, const base::Context& ctx, executor::TurnEmitter& emit,
                   const protocol::Job& job);

}  // namespace vorn::delivery
