/*
 * Adapts the git delivery code to the publishing interface the engine calls. Each method passes
 * its arguments on to a function of the publish or delivery namespace and, where the result types
 * differ, copies the fields into the engine's own type. The class keeps no state, so the methods
 * can be called in any order.
 */
#include "cmd/vorn/start_publishing.h"

#include "internal/runner/delivery/job_branch.h"
#include "internal/runner/publish/base_status.h"
#include "internal/runner/publish/titles.h"

namespace vorn::cmd {

base::Result<workers::ProjectState> GitPublishing::BaseStatus(const base::Context& ctx, const std::string& checkout,
                                                              const std::string& worktree,
                                                              const std::string& base_branch) const {
  // A failed read returns here with its error, so a project state is built only from a complete
  // status.
  VORN_ASSIGN_OR_RETURN(publish::BaseStatus s, publish::ReadBaseStatus(ctx, checkout, worktree, base_branch));
  // The field names differ between the two types: the status calls the checked-out branch, commit,
  // subject and time plainly, while the state marks the last three as the trunk's. A swapped pair
  // of the same type would still compile.
  return workers::ProjectState{.current_branch = s.branch,
                               .trunk = s.trunk,
                               .trunk_ref = s.trunk_ref,
                               .trunk_commit = s.commit,
                               .trunk_subject = s.subject,
                               .trunk_time = s.at,
                               .behind = s.behind,
                               .ahead = s.ahead,
                               .fetched = s.fetched};
}

base::Result<executor::PublishTarget> GitPublishing::Target(const localconfig::Config& cfg, const std::string& worktree,
                                                            const protocol::Job& job,
                                                            const std::vector<protocol::JobEvent>& events) const {
  return delivery::PublishTargetOf(cfg, worktree, job, events);
}

std::string GitPublishing::PromptTitle(std::string_view prompt) const { return publish::PromptTitle(prompt); }

std::string GitPublishing::CommitSubject(std::string_view reply) const { return publish::CommitSubject(reply); }

executor::NoteText GitPublishing::Summary(std::string_view note) const {
  // The summary is a local value, so its two strings can be moved into the engine's type instead
  // of copied.
  publish::NoteSummary s = publish::Summary(note);
  return executor::NoteText{std::move(s.subject), std::move(s.body)};
}

}  // namespace vorn::cmd
