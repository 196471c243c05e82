// What the engine reads of the git publishing helpers: the worktree's state
// against the project's trunk, the branch publishing uses for a job, and the
// short texts made from what the owner and the agent wrote (titles, commit
// subjects, the agent's note files). The delivery side supplies them through
// Options::publishing; without it the engine uses PlainPublishing.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/events.h"
#include "internal/protocol/job.h"
#include "internal/runner/localconfig/config.h"
#include "internal/workers/notes.h"

namespace vorn::executor {

// The branch publishing uses for a job, whether it pushes after every turn,
// and whether the branch is one the agent chose itself.
struct PublishTarget {
  std::string branch;
  bool push = false;
  bool agent_branch = false;
};

// A note file split into its subject line and the rest.
struct NoteText {
  std::string subject;
  std::string body;
  bool operator==(const NoteText&) const = default;
};

class Publishing {
 public:
  virtual ~Publishing() = default;
  // The worktree's state against the project's trunk (may fetch origin for
  // a few seconds); an error when no trunk can be found.
  virtual base::Result<workers::ProjectState> BaseStatus(const base::Context& ctx, const std::string& checkout,
                                                         const std::string& worktree,
                                                         const std::string& base_branch) const = 0;
  // The job's publish target under cfg, given its journal events; an error
  // when the job cannot be published.
  virtual base::Result<PublishTarget> Target(const localconfig::Config& cfg, const std::string& worktree,
                                             const protocol::Job& job,
                                             const std::vector<protocol::JobEvent>& events) const = 0;
  // A short title made from a prompt (at most about 60 characters); empty
  // when nothing usable remains.
  virtual std::string PromptTitle(std::string_view prompt) const = 0;
  // A commit subject made from an agent's reply: its first sentence.
  virtual std::string CommitSubject(std::string_view reply) const = 0;
  // A note file's subject line and body.
  virtual NoteText Summary(std::string_view note) const = 0;
};

// The stand-in used until the publishing helpers are given: the base status
// of the function it is built with (none without one), no publish target,
// and plain text rules for titles, subjects and note files.
class PlainPublishing final : public Publishing {
 public:
  using BaseStatusFunc =
      std::function<base::Result<workers::ProjectState>(const base::Context& ctx, const std::string& checkout,
                                                        const std::string& worktree, const std::string& base_branch)>;

  PlainPublishing() = default;
  explicit PlainPublishing(BaseStatusFunc base_status) : base_status_(std::move(base_status)) {}

  base::Result<workers::ProjectState> BaseStatus(const base::Context& ctx, const std::string& checkout,
                                                 const std::string& worktree,
                                                 const std::string& base_branch) const override;
  base::Result<PublishTarget> Target(const localconfig::Config& cfg, const std::string& worktree,
                                     const protocol::Job& job,
                                     const std::vector<protocol::JobEvent>& events) const override;
  // The first line that is not blank, cut at a word to 60 characters.
  std::string PromptTitle(std::string_view prompt) const override;
  // The first line not starting with "#", up to its first sentence end,
  // without trailing ".", ":" and ";", cut at a word to 72 characters.
  std::string CommitSubject(std::string_view reply) const override;
  // The first line that is not blank once leading "#" marks are removed,
  // one final "." dropped, cut to 71 characters and "…" when longer than
  // 72; the body is the rest, trimmed.
  NoteText Summary(std::string_view note) const override;

 private:
  BaseStatusFunc base_status_;
};

// text cut to at most max characters (code points) at a word boundary,
// followed by "…" when it was cut.
std::string CutAtWord(std::string_view text, size_t max);

}  // namespace vorn::executor
