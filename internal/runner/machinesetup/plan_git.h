// The plans of the machine page's git and SSH key controls: git over HTTPS
// as an account, the commit identity, and creating, adding to GitHub,
// testing, using and deleting SSH keys.
#pragma once

#include <string>
#include <vector>

#include "internal/protocol/setup.h"
#include "internal/runner/machinesetup/plan.h"

namespace vorn::machinesetup {

Planned GitHTTPSPlan(const protocol::SetupRequest& request, const Facts& facts);
Planned GitIdentityPlan(const protocol::SetupRequest& request, const Facts& facts);
Planned SSHKeyCreatePlan(const protocol::SetupRequest& request, const Facts& facts);
Planned SSHKeyGitHubPlan(const protocol::SetupRequest& request, const Facts& facts);
Planned SSHKeyTestPlan(const protocol::SetupRequest& request, const Facts& facts);
Planned SSHKeyUsePlan(const protocol::SetupRequest& request, const Facts& facts);
// Needs no facts.
Planned SSHKeyDeletePlan(const protocol::SetupRequest& request, const Facts& facts);

// "vorn-<name without vorn_>@<hostname>".
std::string KeyComment(const std::string& name, const Facts& facts);
// The step that adds ~/.ssh/<file>.pub to account's GitHub keys.
Step AddKeyStep(const std::string& file, const std::string& account, const Facts& facts);
// The five steps that test ~/.ssh/<file> against GitHub alone.
std::vector<Step> SSHTestSteps(const std::string& file, const Facts& facts);

}  // namespace vorn::machinesetup
