// Reading gh's pull-request listing: the records, the state of one check,
// the check runs shown per pull request and the roll-up of all its checks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/protocol/machine_page.h"

namespace vorn::pullrequests {

// One entry of gh's status-check roll-up: a check run (name, workflow_name,
// conclusion, details_url, started_at, completed_at) or a commit status
// (context, state, target_url). Missing texts are empty, missing times zero.
struct GhCheck {
  std::string name;
  std::string workflow_name;
  std::string status;  // read, never used
  std::string conclusion;
  std::string details_url;
  base::Time started_at;
  base::Time completed_at;
  std::string context;
  std::string state;
  std::string target_url;
};

// The states a check is shown in, and the roll-ups of a pull request.
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kFailing = "failing";
inline constexpr std::string_view kPassing = "passing";
inline constexpr std::string_view kSkipped = "skipped";
inline constexpr std::string_view kPending = "pending";

// The most check runs kept per pull request.
inline constexpr size_t kMaxCheckRuns = 30;

// "running", "failing", "passing" or "skipped", from the check's conclusion
// and state joined and upper-cased.
std::string CheckState(const GhCheck& check);

// One record per check, sorted stably running, failing, passing, skipped,
// the first kMaxCheckRuns kept. A running check has no completion time.
std::vector<protocol::PullRequestCheck> CheckRuns(const std::vector<GhCheck>& checks);

// "" without checks; "failing" as soon as one check failed (a cancelled one
// included); else "pending" when one is neither finished nor failed (a stale
// status included); else "passing".
std::string RollUp(const std::vector<GhCheck>& checks);

// The output of `gh pr list --json ...` as records, `repository` left empty.
base::Result<std::vector<protocol::PullRequestInfo>> Parse(std::string_view bytes);

}  // namespace vorn::pullrequests
