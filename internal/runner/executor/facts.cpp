/*
 * Derives delivery facts from a job's event list and reads the agent's note. The journal readers
 * walk from the end backwards, so the first event of the wanted type is the newest. DeliveryOf
 * combines the other three journal readers into one state, while AgentNote passes the text it read
 * to Publishing to be split.
 */
#include "internal/runner/executor/facts.h"

#include "internal/base/regex.h"
#include "internal/notesfolder/notesfolder.h"

namespace vorn::executor {

workers::DeliveryState DeliveryOf(const std::string& branch, const std::string& current,
                                  const std::vector<protocol::JobEvent>& events) {
  workers::DeliveryState facts;
  facts.branch = branch;
  facts.current = current;
  facts.held = PublishHeld(events);
  auto [pr, read] = LatestPR(events);
  // Without an opened pull request for this very branch, the pull request and merge fields keep
  // their defaults; branch, current and held are already set.
  if (!read || !pr.opened || pr.branch != branch) return facts;
  facts.pr_url = pr.url;
  facts.draft = pr.draft;
  facts.merged = MergedBranch(events) == branch;
  static const base::Regex kPullNumber = base::Regex::MustCompile(R"(/pull/(\d+))");
  // Group 1 holds the digits: a url ending in "/pull/42" gives "42". A url without that part
  // leaves the number unset.
  if (auto match = kPullNumber.FindFirst(pr.url)) facts.pr_number = (*match)[1];
  return facts;
}

bool PublishHeld(const std::vector<protocol::JobEvent>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    // A newer pull request or merge outdates any earlier held line, so the search ends here.
    if (it->type == protocol::EventType::kPR || it->type == protocol::EventType::kMerged) return false;
    if (it->type != protocol::EventType::kLog) continue;
    auto text = base::FromJSON<protocol::TextPayload>(it->payload.bytes);
    if (text && text->text.starts_with(kHeldLogPrefix)) return true;
  }
  return false;
}

std::pair<protocol::PRPayload, bool> LatestPR(const std::vector<protocol::JobEvent>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->type != protocol::EventType::kPR) continue;
    auto pr = base::FromJSON<protocol::PRPayload>(it->payload.bytes);
    // Stops at the newest event even when it does not decode, so an older pull request is not
    // passed off as the current one.
    if (!pr) return {protocol::PRPayload{}, false};
    return {*std::move(pr), true};
  }
  return {protocol::PRPayload{}, false};
}

std::string MergedBranch(const std::vector<protocol::JobEvent>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->type != protocol::EventType::kMerged) continue;
    auto merged = base::FromJSON<protocol::MergedPayload>(it->payload.bytes);
    return merged ? merged->branch : std::string();
  }
  return "";
}

NoteText AgentNote(const Publishing& publishing, const std::string& worktree, std::string_view name) {
  if (worktree.empty()) return {};
  // The agent writes the note: far more than any title or description is
  // never read.
  auto text = notesfolder::Read(worktree, name, kMaxAgentNoteBytes);
  if (!text) return {};
  return publishing.Summary(*text);
}

}  // namespace vorn::executor
