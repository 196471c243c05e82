// Step 2 of `vorn setup`: pick one coding agent, install its program when it
// is missing, make it the machine's default agent and sign it in. The step
// stops the wizard only when the owner leaves; each way it ends prints what
// happened and how to finish later.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/vorn/setup_prompt.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vorn::cmd {

// The whole step for agent (from --agent, matched exactly; asked when
// empty). Fails only when the owner leaves (Ctrl-C, SIGTERM, or Ctrl-C in
// the agent's own sign-in), with an error InterruptSignalOf recognises.
base::Status EnsureAgent(const base::Context& ctx, Prompter& p, std::string agent);

// The agent the owner picks from the numbered list; "" when skipped or
// without a terminal; fails when the owner leaves instead of answering.
base::Result<std::string> PickAgent(Prompter& p);

// The agent an answer names, by name or number (any case, white space
// ignored); "" for anything else.
std::string AgentChoice(std::string_view answer);

// Installs a missing agent program through `bash -lc install` once the owner
// agrees; true when program is then found on PATH. Fails when the owner
// leaves during the question or the install.
base::Result<bool> InstallAgent(const base::Context& ctx, Prompter& p, const std::string& label,
                                const std::string& program, const std::string& install, bool needs_npm);

// Whether the agent's program reports a signed-in account.
bool SignedIn(const base::Context& ctx, const std::string& agent);

// Sets runner.json's default_cli to agent when it differs; a runner.json
// that cannot be read or written is left alone.
void SetDefaultAgent(const std::string& agent);

}  // namespace vorn::cmd
