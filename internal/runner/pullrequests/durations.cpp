/*
 * Turns finished checks into duration samples and samples into an estimate for checks still
 * running. Samples come from pull requests' own check runs and from the jobs of past workflow
 * runs, which ParseRunJobs shapes into the same check type so that Record treats both alike.
 * History is kept per repository, workflow and check name, and Estimate looks it up under the same
 * key. The history and the set of runs already read share one mutex, while the parsers and the
 * arithmetic touch no shared state.
 */
#include "internal/runner/pullrequests/durations.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/runner/pullrequests/checks.h"

namespace vorn::pullrequests {
namespace {

using nlohmann::json;

// The NUL bytes keep the parts apart: workflow "a" with name "bc" and workflow "ab" with name "c"
// would otherwise share one history.
std::string CheckKey(const std::string& repository, const protocol::PullRequestCheck& check) {
  std::string key = repository;
  key += '\0';
  key += check.workflow;
  key += '\0';
  key += check.name;
  return key;
}

// A missing key, a null and a value of another type give "", so an odd field does not fail the
// whole listing.
std::string Text(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool IsSuccess(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "success";
}

}  // namespace

std::optional<int64_t> TookSeconds(const protocol::PullRequestCheck& check) {
  // Requiring completion strictly after start also rules out a zero completion time and equal
  // times.
  if (check.state != kPassing || check.started_at.IsZero() || !check.completed_at.After(check.started_at)) {
    return std::nullopt;
  }
  return std::chrono::duration_cast<std::chrono::seconds>(check.completed_at.Sub(check.started_at)).count();
}

int64_t MedianSeconds(std::vector<int64_t> seconds) {
  if (seconds.empty()) return 0;
  std::sort(seconds.begin(), seconds.end());
  // Four samples give index (4 - 1) / 2 = 1, the second smallest; three also give index 1, the
  // true middle.
  return seconds[(seconds.size() - 1) / 2];
}

base::Result<std::vector<WorkflowRun>> ParsePullRequestRuns(std::string_view bytes) {
  // With exceptions turned off, malformed input comes back as a discarded value, which the next
  // line turns into an error.
  json doc = json::parse(bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return base::Failf("invalid JSON in the run listing");
  std::vector<WorkflowRun> runs;
  for (const json& j : doc) {
    if (!j.is_object()) return base::Failf("a run of the listing is not a JSON object");
    WorkflowRun run{.workflow_name = Text(j, "workflowName"), .event = Text(j, "event")};
    if (auto id = j.find("databaseId"); id != j.end() && id->is_number_integer()) run.database_id = id->get<int64_t>();
    runs.push_back(std::move(run));
  }
  return runs;
}

base::Result<std::vector<protocol::PullRequestCheck>> ParseRunJobs(std::string_view bytes,
                                                                   const std::string& workflow) {
  json doc = json::parse(bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::Failf("invalid JSON in the run's jobs");
  std::vector<protocol::PullRequestCheck> checks;
  auto jobs = doc.find("jobs");
  // A run without a job list is no error; it just teaches nothing.
  if (jobs == doc.end() || !jobs->is_array()) return checks;
  for (const json& j : *jobs) {
    if (!j.is_object() || !IsSuccess(Text(j, "conclusion"))) continue;
    protocol::PullRequestCheck check{
        .name = Text(j, "name"), .workflow = workflow, .state = std::string(kPassing), .url = Text(j, "url")};
    // A time that does not parse stays zero, and TookSeconds later refuses a sample for such a
    // job.
    if (auto t = base::ParseRFC3339(Text(j, "startedAt"))) check.started_at = *t;
    if (auto t = base::ParseRFC3339(Text(j, "completedAt"))) check.completed_at = *t;
    checks.push_back(std::move(check));
  }
  return checks;
}

// Must not hold mu_ itself: Record and Estimate each lock it, and std::mutex is not recursive.
void Durations::Learn(std::vector<protocol::PullRequestInfo>& prs) {
  for (const auto& pr : prs) Record(pr.repository, pr.check_runs);
  Estimate(prs);
}

void Durations::Record(const std::string& repository, const std::vector<protocol::PullRequestCheck>& checks) {
  std::lock_guard lock(mu_);
  for (const auto& check : checks) {
    const std::optional<int64_t> took = TookSeconds(check);
    if (!took) continue;
    std::vector<Sample>& list = seen_[CheckKey(repository, check)];
    // Checks without a link cannot be told apart, so each one counts as a new sample.
    if (!check.url.empty() &&
        std::any_of(list.begin(), list.end(), [&](const Sample& s) { return s.url == check.url; })) {
      continue;
    }
    std::vector<Sample> next = list;
    next.push_back({check.url, *took});
    // Samples are appended, so the front is the oldest: with eleven, one is erased there.
    if (next.size() > kMaxSamples) next.erase(next.begin(), next.end() - kMaxSamples);
    list = std::move(next);
  }
}

void Durations::Estimate(std::vector<protocol::PullRequestInfo>& prs) {
  std::lock_guard lock(mu_);
  for (auto& pr : prs) {
    for (auto& check : pr.check_runs) {
      if (check.state != kRunning) continue;
      std::vector<int64_t> seconds;
      // Uses find rather than operator[], so asking about an unknown check adds no empty history.
      if (auto it = seen_.find(CheckKey(pr.repository, check)); it != seen_.end()) {
        for (const Sample& s : it->second) seconds.push_back(s.seconds);
      }
      check.expected_seconds = MedianSeconds(std::move(seconds));
    }
  }
}

bool Durations::FirstRead(const std::string& repository, int64_t run_id) {
  std::lock_guard lock(mu_);
  // insert reports whether the key was new, so testing and marking happen in one step under the
  // lock.
  return runs_.insert(fmt::format("{}#{}", repository, run_id)).second;
}

}  // namespace vorn::pullrequests
