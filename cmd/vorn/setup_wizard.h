// vorn setup: the terminal wizard that takes a machine from nothing to a
// working runner in five steps: link it to the console, set up a coding
// agent, allow projects, show what is still wrong, and keep the runner
// running as a background service.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/vorn/dispatch.h"
#include "cmd/vorn/setup_prompt.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/snapshots.h"

namespace vorn::cmd {

// The machine check of step 4: the readiness checks evaluated now, and the
// text the doctor makes of a list of them. Without `now` (tests) the step
// says only that no checks ran.
struct MachineCheck {
  std::function<std::vector<protocol::Check>(const base::Context&)> now;
  std::function<std::string(const std::vector<protocol::Check>&)> format;
};

// vorn setup --server URL [--name NAME] [--link CODE] [--agent NAME]
// Ctrl-C or SIGTERM at any step ends it at once, after it says which steps
// were done, with status 130 or 143.
CommandResult CmdSetup(const base::Context& ctx, Args args);
CommandResult RunSetup(const base::Context& ctx, Args args, const MachineCheck& check);

// Step 1: succeeds at once when credentials for console exist; asks before
// re-linking a machine linked to another console (no, or no terminal, fails
// with the way to keep both); otherwise links it, in the browser or with
// link_code.
base::Status EnsureLinked(const base::Context& ctx, Prompter& p, const std::string& console, const std::string& name,
                          const std::string& link_code);

// Step 3: lists the checkouts in the home folder that are not allowed yet
// and the GitHub repositories that could be cloned, and with a terminal
// allows the rows chosen (cloning and binding as needed), saving
// runner.json once. Without rows or a terminal runner.json is not written.
// Fails with the context's cause when the owner leaves.
base::Status ChooseRepos(const base::Context& ctx, Prompter& p);

// Step 4: the failing and warning checks in the doctor's form, or "All
// good: ...". True when no check failed: sessions can run.
bool SummarizeDoctor(const base::Context& ctx, const MachineCheck& check);

}  // namespace vorn::cmd
