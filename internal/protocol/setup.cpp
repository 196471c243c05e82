/*
 * Exact, case-sensitive membership tests for the action and status strings of set-up records; an
 * empty or unknown string yields false.
 */
#include "internal/protocol/setup.h"

#include <algorithm>

namespace vorn::protocol {

bool ValidSetupAction(std::string_view action) {
  return std::ranges::find(kSetupActions, action) != kSetupActions.end();
}

// The names are listed one by one, not matched by prefix, so a new gcloud action must join both
// this list and kSetupActions.
bool IsGCloudSetupAction(std::string_view action) {
  return action == kSetupGCloudInstall || action == kSetupGCloudLogin ||
         action == kSetupGCloudADC || action == kSetupGCloudProject ||
         action == kSetupGCloudLogout;
}

bool IsAgentAccountSetupAction(std::string_view action) {
  return action == kSetupAgentLogout || action == kSetupProjectAgentAccount;
}

bool ValidSetupTaskStatus(std::string_view status) {
  return status == kSetupTaskRunning || status == kSetupTaskDone ||
         status == kSetupTaskFailed || status == kSetupTaskCanceled;
}

}  // namespace vorn::protocol
