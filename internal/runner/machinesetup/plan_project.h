// Planning routines for the machine page's controls that change settings or
// hand work to a service rather than run programs: releases, project
// accounts and settings, the plugin policy, pipelines, adding a folder as a
// project, worktree actions and updating vorn. Each checks the request and
// either refuses with a sentence for the owner or returns its one step (two
// for a pipeline sent with a policy).
#pragma once

#include "internal/protocol/setup.h"
#include "internal/runner/machinesetup/plan.h"

namespace vorn::machinesetup {

Planned VornUpdatePlan(const protocol::SetupRequest& request, const Facts& facts);
Planned ReleasePlan(const protocol::SetupRequest& request, const Facts& facts);
Planned ProjectAccountPlan(const protocol::SetupRequest& request, const Facts& facts);
Planned ProjectAgentAccountPlan(const protocol::SetupRequest& request, const Facts& facts);
Planned ReviewStepsPlan(const protocol::SetupRequest& request, const Facts& facts);
Planned AutoFixesPlan(const protocol::SetupRequest& request, const Facts& facts);
Planned RepositoriesPlan(const protocol::SetupRequest& request, const Facts& facts);
Planned PluginPolicyPlan(const protocol::SetupRequest& request, const Facts& facts);
Planned AgentUsagePlan(const protocol::SetupRequest& request, const Facts& facts);
Planned AddProjectPlan(const protocol::SetupRequest& request, const Facts& facts);
// "project.pipeline": attach or detach a delivery pipeline plugin.
Planned PipelinePlan(const protocol::SetupRequest& request, const Facts& facts);
// The five "worktree.*" actions: one step the worktree manager checks.
Planned WorktreePlan(const protocol::SetupRequest& request, const Facts& facts);

}  // namespace vorn::machinesetup
