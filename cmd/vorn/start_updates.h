// The release service, the self-updater and the agent updater as services
// of `vorn start`.
#pragma once

#include "cmd/vorn/services.h"

namespace vorn::cmd {

// The loop "releases": every project's release state for the machine page,
// new settings on every reload; its list and the release command are left
// on the runtime for machine set-up.
base::Result<Service> ReleasesService(Runtime& runtime);

// The loop "agent-updates": the agent programs updated when no job is busy;
// fills the runtime's nudge_agent and update_agent and the "agent.updates"
// switch.
base::Result<Service> AgentUpdatesService(Runtime& runtime);

// The loop "autoupdate" when the running executable can be updated (not in
// a build tree): hourly checks of the console's build, "auto_update" in the
// hello, and the update of machine set-up.
base::Result<Service> SelfUpdateService(Runtime& runtime);

}  // namespace vorn::cmd
