#include "internal/runner/executor/auto_merge.h"

#include "internal/base/json.h"
#include "internal/runner/executor/executor.h"
#include "internal/runner/executor/pr_watch.h"

namespace vorn::executor {

std::optional<base::Time> AutoMergeSince(const std::vector<protocol::JobEvent>& events) {
  std::optional<base::Time> since;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->type != protocol::kEventPR) continue;
    auto pr = base::FromJSON<protocol::PRPayload>(it->payload.bytes);
    if (!pr || !pr->auto_merge) break;
    since = it->at;
  }
  return since;
}

AutoMergeDecision DecideAutoMerge(const publish::PRStatus& status, base::Duration since_armed) {
  if (status.state != "OPEN") return {AutoMergeAction::kDisarm, ""};
  if (status.draft) return {AutoMergeAction::kDisarm, "the pull request is a draft again"};
  if (status.conflicting) return {AutoMergeAction::kDisarm, "the pull request conflicts with its base branch"};
  if (status.ci == "failing") return {AutoMergeAction::kDisarm, "CI failed"};
  if (status.ci == "passing") return {AutoMergeAction::kMerge, ""};
  if (status.ci.empty() && !status.unrun && since_armed >= kNoChecksWait) return {AutoMergeAction::kMerge, ""};
  return {AutoMergeAction::kWait, ""};
}

std::string NotMergingText(const std::string& reason) { return "Not merging when CI passes: " + reason + "."; }

void Executor::WatchAutoMerges(const base::Context& ctx) {
  if (journal_ == nullptr) return;
  if (watch_->armed.LoadOnce()) {
    if (base::Result<std::vector<std::string>> ids = journal_->JobIDs()) {
      for (const std::string& id : *ids) {
        if (AutoMergeSince(Events(id))) watch_->armed.Add(id);
      }
    }
  }
  for (const std::string& id : watch_->armed.List()) {
    if (ctx.Done().Closed()) return;
    if (!AutoMergeSince(Events(id))) {
      watch_->armed.Remove(id);
      continue;
    }
    if (base::Result<protocol::Job> job = journal_->LoadJob(id)) SendSync(*this, *job);
  }
}

}  // namespace vorn::executor
