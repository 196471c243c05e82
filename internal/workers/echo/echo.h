// The built-in worker that plays the part of an agent: it runs no program
// and answers every turn with a short, predictable exchange. Every runner
// registers it, first, and it is the default agent of a new machine.
#pragma once

#include <chrono>

#include "internal/base/time.h"
#include "internal/workers/worker.h"

namespace vorn::echo {

class Worker final : public workers::Worker {
 public:
  // delay: the pause before each step of a turn; zero means 400 ms.
  explicit Worker(base::Duration delay = base::Duration::zero()) : delay_(delay) {}

  // "echo".
  std::string Name() const override;
  // A log line, two replies and either "Done." or, for a prompt ending with
  // "?", a question for the owner; the context's error when it ends during
  // a pause. Reads only the turn's prompt, path and project name.
  base::Result<workers::Outcome> RunTurn(const base::Context& ctx, workers::Turn turn,
                                         workers::Emitter& emitter) override;

 private:
  base::Duration delay_;
};

}  // namespace vorn::echo
