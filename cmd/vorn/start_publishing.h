// The engine's publishing helpers in `vorn start`: the trunk's state from the
// git delivery layer, the job's publish target, and titles, commit subjects
// and note summaries by the delivery layer's text rules.
#pragma once

#include "internal/runner/executor/publishing.h"

namespace vorn::cmd {

class GitPublishing final : public executor::Publishing {
 public:
  base::Result<workers::ProjectState> BaseStatus(const base::Context& ctx, const std::string& checkout,
                                                 const std::string& worktree,
                                                 const std::string& base_branch) const override;
  base::Result<executor::PublishTarget> Target(const localconfig::Config& cfg, const std::string& worktree,
                                               const protocol::Job& job,
                                               const std::vector<protocol::JobEvent>& events) const override;
  std::string PromptTitle(std::string_view prompt) const override;
  std::string CommitSubject(std::string_view reply) const override;
  executor::NoteText Summary(std::string_view note) const override;
};

}  // namespace vorn::cmd
