// Before-review steps: the project pipeline's before_review phase, carried
// out before a pull request is marked ready. Prompt steps cannot run inside
// a delivery run, so they are asked for as a follow-up agent turn after which
// the ready command comes back by itself, skipping them; the branch update,
// the command steps and the checks on the machine happen on that return (or
// at once when there are no prompt steps).
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/job.h"
#include "internal/runner/executor/engine_fwd.h"
#include "internal/runner/publish/records.h"
#include "internal/workers/emitter.h"

namespace vorn::delivery {

struct BeforeReviewAnswer {
  bool go_on = false;
  bool machine_checks = false;  // run the checks on the machine
};

// Carries out the before_review phase for the ready command. go_on false
// without an error: an agent turn was asked for and the command comes back
// after it.
base::Result<BeforeReviewAnswer> BeforeReview(executor::Executor& e, const base::Context& ctx, bool resuming,
                                              const std::string& worktree, executor::TurnEmitter& emit,
                                              const protocol::Job& job, const protocol::JobCommand& command,
                                              const publish::Request& req);

// Whether the branch lacks more than allowed commits of origin/<base> (after
// a fetch whose failure is ignored); never when allowed is 0 or less or
// there is no base.
bool TooFarBehind(const base::Context& ctx, const std::string& worktree, const std::string& base, int64_t allowed,
                  workers::Emitter& emit);

}  // namespace vorn::delivery
