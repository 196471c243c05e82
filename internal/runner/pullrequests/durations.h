// How long checks usually take: an in-memory history learned from the
// checks the watcher sees finish and from recent successful workflow runs,
// and the estimate shown for checks still running.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/protocol/machine_page.h"

namespace vorn::pullrequests {

// Samples kept per check; run views per repository and pass; runs listed.
inline constexpr size_t kMaxSamples = 10;
inline constexpr int kMaxRunViews = 5;
inline constexpr int kRecentRuns = 20;

// One successful workflow run as `gh run list` reports it.
struct WorkflowRun {
  int64_t database_id = 0;
  std::string workflow_name;
  std::string event;
};

// The whole seconds a passing check took, cut toward zero; nullopt for a
// check that is not passing or lacks a start before its completion.
std::optional<int64_t> TookSeconds(const protocol::PullRequestCheck& check);

// The lower middle of the sorted samples; 0 without samples.
int64_t MedianSeconds(std::vector<int64_t> seconds);

// The output of `gh run list --json databaseId,workflowName,event`.
base::Result<std::vector<WorkflowRun>> ParsePullRequestRuns(std::string_view bytes);
// The successful jobs of `gh run view <id> --json jobs` as passing checks of
// the workflow.
base::Result<std::vector<protocol::PullRequestCheck>> ParseRunJobs(std::string_view bytes, const std::string& workflow);

// Thread-safe: each operation holds the lock for its whole run.
class Durations {
 public:
  // Records every pull request's check runs under its repository, then
  // estimates over the same list.
  void Learn(std::vector<protocol::PullRequestInfo>& prs);
  // Adds a sample per finished passing check; a check with a link already
  // sampled under its key is counted once.
  void Record(const std::string& repository, const std::vector<protocol::PullRequestCheck>& checks);
  // Sets expected_seconds of every running check (0 without history).
  void Estimate(std::vector<protocol::PullRequestInfo>& prs);
  // True the first time the run is asked for.
  bool FirstRead(const std::string& repository, int64_t run_id);

 private:
  struct Sample {
    std::string url;
    int64_t seconds = 0;
  };

  std::mutex mu_;
  std::map<std::string, std::vector<Sample>> seen_;  // guarded by mu_; oldest first
  std::set<std::string> runs_;                       // guarded by mu_
};

}  // namespace vorn::pullrequests
