// Conflict resolution and updates from the base: the base branch is merged
// from origin into the job branch in the job's worktree; a merge that stops
// on conflicts is left in place and the agent is asked, in a follow-up turn
// with a fixed prompt, to resolve it. Also how the base of a job's pull
// request is found.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/events.h"
#include "internal/protocol/job.h"
#include "internal/runner/executor/engine_fwd.h"
#include "internal/runner/publish/records.h"

namespace vorn::delivery {

// How a conflicted path stands, as far as an agent that can only edit files
// is concerned: it can rewrite a text file, never delete one or write a
// binary one.
enum class ConflictShape {
  kLines,          // a text file both sides kept: its conflict is edited
  kDeletedOnBase,  // the base deleted it, this branch changed it
  kDeletedHere,    // this branch deleted it, the base changed it
  kBinary,         // a binary file, a link or a submodule both sides changed
};

struct ConflictedPath {
  std::string path;
  ConflictShape shape = ConflictShape::kLines;
  bool operator==(const ConflictedPath&) const = default;
};

// The shape of each of paths in the merge in progress in worktree, in their
// order, from what the index holds of each side (one git run); a path it
// does not hold unmerged is kLines.
base::Result<std::vector<ConflictedPath>> ConflictShapes(const base::Context& ctx, const std::string& worktree,
                                                         const std::vector<std::string>& paths);

// The agent's prompt for conflicts in paths after merging origin/<base>.
std::string ConflictPrompt(const std::string& base, const std::vector<std::string>& paths);
// The prompt for an agent that cannot run commands (edits mode): it leaves
// the files resolved, and the runner's commit concludes the merge. It is
// told which conflicts it cannot settle (keeping a deletion, a binary
// file), to leave them and say which side each should take.
std::string EditsConflictPrompt(const std::string& base, const std::vector<ConflictedPath>& paths);

// What the owner is told of the conflicts an agent that can only edit files
// left unsettled in worktree, and how to settle them there; empty when none
// of left is of a shape only a shell settles. base names the merge's other
// side.
std::string LeftForTheOwner(const std::string& worktree, const std::string& base,
                            const std::vector<ConflictedPath>& left);
// Tells the owner, after a publish an unfinished merge held, the conflicts
// an agent that can only edit files left that only a shell settles, and how
// (LeftForTheOwner); not again while the newest error says the same.
// Nothing for an agent that runs commands, or without a merge in progress.
void TellWhatIsLeft(executor::Executor& e, const base::Context& ctx, const std::string& worktree,
                    const protocol::Job& job);

// The owner's note while the agent resolves them; then_merge: the pull
// request merges afterwards.
std::string ResolvingNote(const std::string& base, const std::vector<std::string>& paths, bool then_merge);
// The command to come back to after the resolving turn: a plain "merge"
// when then_merge, else none.
std::optional<protocol::JobCommand> MergeAfter(bool then_merge);

// The base of the newest "merged" event that decodes; empty when none.
std::string MergedBase(const std::vector<protocol::JobEvent>& events);
// The base of the job's last merge, else "main".
std::string BaseOf(executor::Executor& e, const std::string& job_id);
// The base of the job's pull request: the project's base branch setting,
// else the pull request's base as read from the host, else BaseOf.
std::string PRBase(executor::Executor& e, const base::Context& ctx, const protocol::Job& job,
                   const publish::Request& req);

// Merges the base into the job branch. Conflicts: the agent is asked to
// resolve them in the next turn (and, with then_merge, the merge is tried
// again after it). A clean merge is published, and with then_merge merged
// at once.
base::Status ResolveConflicts(executor::Executor& e, const base::Context& ctx, executor::TurnEmitter& emit,
                              bool then_merge, const protocol::Job& job);

// Brings the pull request's branch up to date with base before review.
// True when an agent turn was asked for to resolve conflicts (back_to comes
// back after it). In a resumption, conflicts abort the merge and fail.
base::Result<bool> UpdateFromBase(executor::Executor& e, const base::Context& ctx, const std::string& worktree,
                                  const std::string& base, bool resuming, const protocol::JobCommand& back_to,
                                  const protocol::Job& job, const publish::Request& req, executor::TurnEmitter& emit);

}  // namespace vorn::delivery
