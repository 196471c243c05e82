// One set-up task's record inside the engine. Every field is guarded by the
// manager's mu_.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/protocol/setup.h"
#include "internal/runner/machinesetup/manager.h"
#include "internal/runner/machinesetup/plan.h"

namespace vorn::machinesetup {

// The raw output kept per task, and the lines shown of it.
inline constexpr size_t kRawLimit = 65536;
inline constexpr size_t kShownLines = 40;

struct Manager::Task {
  protocol::SetupTask view;
  std::string dedupe;
  bool sign_in = false;
  std::string raw;  // the last kRawLimit bytes of output
  // Masked in the shown output and the error: the owner's typed texts and
  // the GitHub tokens the task's commands received.
  std::vector<std::string> secrets;
  // The terminal of the step that runs now, when it takes input.
  std::shared_ptr<base::Process> input;
  InputMode input_mode = InputNone;
  bool input_secret = false;
  std::string input_prompt;
  base::Context ctx;
  base::CancelFunc cancel;
  bool canceled = false;
};

}  // namespace vorn::machinesetup
