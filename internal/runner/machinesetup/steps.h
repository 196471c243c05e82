// Step kinds whose operations live in their own files of this package (gh
// from GitHub's releases, SSH keys and their store, git over HTTPS, the SSH
// client settings). Each fills its row of the table as it is built; a row
// left empty makes its step fail with kNotBuiltYet.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/runner/machinesetup/manager.h"
#include "internal/runner/machinesetup/plan.h"

namespace vorn::machinesetup {

inline constexpr std::string_view kNotBuiltYet = "this vorn cannot do this set-up step yet (kind {})";

using StepOp = base::Result<std::string> (*)(Manager& m, const base::Context& ctx, Manager::Task& task,
                                             const std::string& previous, const Step& step);

// The operation of kind, or null when this build has none.
StepOp OperationOf(StepKind kind);

}  // namespace vorn::machinesetup
