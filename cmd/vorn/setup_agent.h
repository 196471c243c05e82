// Step 2 of `vorn setup`: pick one coding agent, install its program when it
// is missing, make it the machine's default agent and sign it in. The step
// never stops the wizard; each way it ends prints what happened and how to
// finish later.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/vorn/setup_prompt.h"
#include "internal/base/context.h"

namespace vorn::cmd {

// The whole step for agent (from --agent, matched exactly; asked when
// empty).
void EnsureAgent(const base::Context& ctx, Prompter& p, std::string agent);

// The agent the owner picks from the numbered list; "" when skipped or
// without a terminal.
std::string PickAgent(Prompter& p);

// The agent an answer names, by name or number (any case, white space
// ignored); "" for anything else.
std::string AgentChoice(std::string_view answer);

// Installs a missing agent program through `bash -lc install` once the owner
// agrees; true when program is then found on PATH.
bool InstallAgent(const base::Context& ctx, Prompter& p, const std::string& label, const std::string& program,
                  const std::string& install, bool needs_npm);

// Whether the agent's program reports a signed-in account.
bool SignedIn(const base::Context& ctx, const std::string& agent);

// Sets runner.json's default_cli to agent when it differs; a runner.json
// that cannot be read or written is left alone.
void SetDefaultAgent(const std::string& agent);

}  // namespace vorn::cmd
