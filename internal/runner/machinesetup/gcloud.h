// The Google Cloud CLI: the probe behind the machine page's Google Cloud
// state, and the plans of its five set-up actions (install, sign in,
// application default credentials, sign out, current project).
//
// Of the application default credentials only the file's "type" member is
// read; nothing else of it is stored, logged or sent.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/protocol/machine_page.h"
#include "internal/protocol/setup.h"
#include "internal/runner/machinesetup/plan.h"

namespace vorn::machinesetup {

// Each probe command's limit.
inline constexpr base::Duration kGCloudProbeLimit = std::chrono::seconds(20);
// Where the owner installs the CLI by hand.
inline constexpr std::string_view kGCloudInstallPage = "https://cloud.google.com/sdk/docs/install";

// The CLI's state, gcloud found on the runner's PATH with home's
// .local/bin first; the empty record when it is not installed. Never fails:
// a command that fails, times out or prints no JSON leaves its members
// empty.
protocol::GCloudSetup ProbeGCloud(const base::Context& ctx, const std::string& home);

// What the probe's answer depends on, read without running gcloud: the
// program found (and its SDK's VERSION file), and the files of its settings
// folder that hold the accounts, the configurations and the application
// default credentials. Equal stamps mean that the answer cannot have
// changed; gcloud's own logs and caches are left out.
std::string GCloudStamp(const std::string& home);

// The "type" of the application default credentials (CLOUDSDK_CONFIG, or
// home's .config/gcloud): "" when the file cannot be read, "unknown" when
// it has no usable type.
std::string ADCType(const std::string& home);

// "gcloud.install".
Planned GCloudInstallPlan(const protocol::SetupRequest& request, const Facts& facts);
// "gcloud.login", "gcloud.adc", "gcloud.logout" and "gcloud.project".
Planned GCloudPlan(const protocol::SetupRequest& request, const Facts& facts);

}  // namespace vorn::machinesetup
