// Planning routines for the agent programs, the gh tool and the described
// sign-ins: each checks the request against the machine's facts and either
// refuses with a sentence for the owner or returns the steps to run. Nothing
// here runs a program.
#pragma once

#include "internal/protocol/plugin_records.h"
#include "internal/protocol/setup.h"
#include "internal/runner/machinesetup/plan.h"

namespace vorn::machinesetup {

// Where the owner gets gh, and Node.js (for the agents installed with npm).
inline constexpr std::string_view kGHDownloadPage = "https://cli.github.com";
inline constexpr std::string_view kNodeJSSite = "https://nodejs.org";

// The folder of a named Claude Code account: <home>/.claude-<account>.
std::string ClaudeAccountDir(const std::string& home, const std::string& account);

// The step that puts gh on a machine that lacks it, or why it cannot.
base::Result<Step> InstallGHStep(const Facts& facts);

Planned GitHubLoginPlan(const protocol::SetupRequest& request, const Facts& facts);
Planned GHUpdatePlan(const protocol::SetupRequest& request, const Facts& facts);
Planned AgentInstallPlan(const protocol::SetupRequest& request, const Facts& facts);
// "agent.login": the program's own sign-in, or a named Claude Code account's.
Planned AgentLoginPlan(const protocol::SetupRequest& request, const Facts& facts);
Planned AgentLogoutPlan(const protocol::SetupRequest& request, const Facts& facts);

// The step that runs a described sign-in's login on a pseudo-terminal.
Step SignInStep(const protocol::SignInSpec& spec);

Planned SignInPlan(const protocol::SetupRequest& request, const Facts& facts);
Planned SignInInstallPlan(const protocol::SetupRequest& request, const Facts& facts);
Planned SignInAttachPlan(const protocol::SetupRequest& request, const Facts& facts);

}  // namespace vorn::machinesetup
