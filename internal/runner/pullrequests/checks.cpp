/*
 * Reads a JSON list of pull requests into protocol records and reduces the checks of each to
 * states. The raw checks of a pull request are gathered once and used twice, for one overall state
 * and for a sorted, limited list. The list itself must be well formed, but a missing field or one
 * of the wrong type falls back to an empty or default value. Both reductions look at the same
 * upper-case text of a check, so letter case in the input does not matter.
 */
#include "internal/base/strings.h"
#include "internal/runner/pullrequests/checks.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <span>

#include <nlohmann/json.hpp>

namespace vorn::pullrequests {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 6> kFailed = {"ERROR",     "FAILURE",         "CANCELLED",
                                                     "TIMED_OUT", "ACTION_REQUIRED", "STARTUP_FAILURE"};

bool OneOf(std::string_view s, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A check run reports a conclusion and a commit status a state, so joining them gives whichever is
// set. Both empty, as for a run still going, gives "", which CheckState reads as running.
std::string Joined(const GhCheck& c) { return Upper(c.conclusion + c.state); }

int Rank(std::string_view state) {
  if (state == kRunning) return 0;
  if (state == kFailing) return 1;
  if (state == kPassing) return 2;
  return 3;
}

std::string Text(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A time gh wrote; a missing, empty or unreadable one is the zero time.
base::Time TimeOf(const json& obj, const char* key) {
  std::string text = Text(obj, key);
  if (text.empty()) return {};
  auto t = base::ParseRFC3339(text);
  return t ? *t : base::Time{};
}

GhCheck CheckOf(const json& j) {
  return GhCheck{.name = Text(j, "name"),
                 .workflow_name = Text(j, "workflowName"),
                 .status = Text(j, "status"),
                 .conclusion = Text(j, "conclusion"),
                 .details_url = Text(j, "detailsUrl"),
                 .started_at = TimeOf(j, "startedAt"),
                 .completed_at = TimeOf(j, "completedAt"),
                 .context = Text(j, "context"),
                 .state = Text(j, "state"),
                 .target_url = Text(j, "targetUrl")};
}

protocol::PullRequestInfo InfoOf(const json& j) {
  protocol::PullRequestInfo pr;
  if (auto n = j.find("number"); n != j.end() && n->is_number_integer()) pr.number = n->get<int64_t>();
  pr.title = Text(j, "title");
  pr.url = Text(j, "url");
  if (auto a = j.find("author"); a != j.end() && a->is_object()) pr.author = Text(*a, "login");
  pr.head = Text(j, "headRefName");
  pr.base = Text(j, "baseRefName");
  if (auto d = j.find("isDraft"); d != j.end() && d->is_boolean()) pr.draft = d->get<bool>();
  pr.review = base::AsciiLower(Text(j, "reviewDecision"));
  std::vector<GhCheck> checks;
  if (auto r = j.find("statusCheckRollup"); r != j.end() && r->is_array()) {
    for (const json& c : *r) {
      if (c.is_object()) checks.push_back(CheckOf(c));
    }
  }
  // Gets the complete list, so a failure counts here even when CheckRuns cuts that check off.
  pr.checks = RollUp(checks);
  pr.check_runs = CheckRuns(checks);
  if (auto c = j.find("comments"); c != j.end() && c->is_array()) pr.comments = static_cast<int64_t>(c->size());
  if (auto l = j.find("labels"); l != j.end() && l->is_array()) {
    for (const json& label : *l) {
      if (label.is_object()) pr.labels.push_back(Text(label, "name"));
    }
  }
  pr.created_at = TimeOf(j, "createdAt");
  pr.updated_at = TimeOf(j, "updatedAt");
  // Just the presence of a non-null value counts; its content is not read.
  if (auto m = j.find("autoMergeRequest"); m != j.end() && !m->is_null()) pr.auto_merge = true;
  return pr;
}

}  // namespace

std::string CheckState(const GhCheck& check) {
  const std::string s = Joined(check);
  if (OneOf(s, kFailed)) return std::string(kFailing);
  if (s == "STALE" || s == "SKIPPED") return std::string(kSkipped);
  if (s == "SUCCESS" || s == "NEUTRAL") return std::string(kPassing);
  // Whatever is not listed above, an empty or unknown value included, reads as running.
  return std::string(kRunning);
}

std::vector<protocol::PullRequestCheck> CheckRuns(const std::vector<GhCheck>& checks) {
  std::vector<protocol::PullRequestCheck> runs;
  for (const GhCheck& c : checks) {
    protocol::PullRequestCheck run;
    // A commit status has no name; its label and link come from context and target_url instead.
    const bool status_context = c.name.empty();
    run.name = status_context ? c.context : c.name;
    run.workflow = c.workflow_name;
    run.state = CheckState(c);
    run.url = status_context ? c.target_url : c.details_url;
    run.started_at = c.started_at;
    if (run.state != kRunning) run.completed_at = c.completed_at;
    runs.push_back(std::move(run));
  }
  // Equal states keep their input order. Sorting comes before the cut, so running and failing
  // checks go first and skipped ones are the first to be dropped.
  std::stable_sort(runs.begin(), runs.end(),
                   [](const auto& a, const auto& b) { return Rank(a.state) < Rank(b.state); });
  if (runs.size() > kMaxCheckRuns) runs.resize(kMaxCheckRuns);
  return runs;
}

std::string RollUp(const std::vector<GhCheck>& checks) {
  // No checks at all gives "", which callers can tell from passing.
  if (checks.empty()) return "";
  bool pending = false;
  for (const GhCheck& c : checks) {
    const std::string s = Joined(c);
    // A failure returns at once and so wins over a pending check seen earlier: PENDING then
    // FAILURE is failing.
    if (OneOf(s, kFailed)) return std::string(kFailing);
    if (s != "SUCCESS" && s != "SKIPPED" && s != "NEUTRAL") pending = true;
  }
  return std::string(pending ? kPending : kPassing);
}

base::Result<std::vector<protocol::PullRequestInfo>> Parse(std::string_view bytes) {
  // With exceptions off, a syntax error yields a discarded value, which is tested for before the
  // type.
  json doc = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Failf("invalid JSON in the pull-request listing");
  if (!doc.is_array()) return base::Failf("the pull-request listing is not a JSON list");
  std::vector<protocol::PullRequestInfo> out;
  for (const json& j : doc) {
    // One element of the wrong type fails the whole call, and the records read so far are dropped;
    // an empty list succeeds with no records.
    if (!j.is_object()) return base::Failf("a pull request of the listing is not a JSON object");
    out.push_back(InfoOf(j));
  }
  return out;
}

}  // namespace vorn::pullrequests
