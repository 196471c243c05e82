// Git: the git delivery layer behind the job engine's interfaces. It keeps
// no state (every operation runs git and gh afresh), so one value serves
// every job at once; the operations of one job are run one after another by
// its caller.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/gitx/conflicts.h"
#include "internal/runner/publish/interfaces.h"
#include "internal/runner/publish/records.h"

namespace vorn::publish {

// The forge that serves a host; nullptr when none does.
using ForgeLookup = std::function<std::shared_ptr<const Forge>(const Host&)>;

class Git final : public Publisher,
                  public Merger,
                  public ConflictResolver,
                  public PRChecker,
                  public CILogReader,
                  public Readier,
                  public Brancher,
                  public PRStateChanger,
                  public StatusPoster {
 public:
  // Empty means DefaultForges.
  ForgeLookup forges;

  // Commits the worktree's work, folds unpushed turns when asked, measures
  // the branch against its base and, with push, pushes it and finds or
  // opens its draft request. Outcomes that are not failures are notes. A
  // branch without changes is pushed only when the remote holds it at
  // another commit (a merge brought it level with its base): then pushed
  // is set with an empty diff, and no request is opened.
  base::Result<Result> Publish(const base::Context& ctx, const Request& req) const override;
  // Publish, filling result as it goes: after a failure it still holds what
  // was found before it (base, committed, diff, turn, commits, changes).
  base::Status PublishInto(const base::Context& ctx, const Request& req, Result& result) const;

  // Finishes the job: merges its request on the host (readying a draft
  // first), or, without origin, the branch into the owner's checkout; then
  // brings the owner's checkout of the base up to date when that is safe.
  base::Result<MergeResult> Merge(const base::Context& ctx, const Request& req) const override;
  // Merges origin's base into the job branch. The conflicted paths, with the
  // worktree left mid-merge for the agent; empty when the merge went through.
  // While an earlier merge is unfinished, no other starts: its files still
  // conflicting are the answer.
  base::Result<std::vector<std::string>> MergeBase(const base::Context& ctx, const Request& req,
                                                   const std::string& base) const override;

  // The pull request of the job branch, read in the project checkout. After
  // a merge on the host the owner's checkout of its base is fast-forwarded
  // when that is safe (local_updated, or why not in note).
  base::Result<publish::PRStatus> PRStatus(const base::Context& ctx, const Request& req) const override;
  // The logs of up to three failed workflow runs; no branch guard.
  base::Result<std::string> FailedLogs(const base::Context& ctx, const Request& req,
                                       const std::vector<FailedCheck>& failed) const override;
  base::Status MarkReady(const base::Context& ctx, const Request& req) const override;
  base::Status MarkDraft(const base::Context& ctx, const Request& req) const override;
  base::Status ClosePR(const base::Context& ctx, const Request& req) const override;
  // A commit status under the context "vorn/checks"; no branch guard.
  base::Status PostStatus(const base::Context& ctx, const Request& req, const std::string& commit,
                          const std::string& state, const std::string& description) const override;
  base::Result<std::string> PushedHead(const base::Context& ctx, const Request& req) const override;

  // Renames a never-pushed default job branch (or round) to the pipeline's
  // name; the branch in use afterwards. Never fails.
  std::string NameBranch(const base::Context& ctx, const Request& req, const std::string& wanted) const override;
  // Checks out the job's next round ("agent/<job>-<n>") from the fresh base.
  base::Result<std::string> StartNextBranch(const base::Context& ctx, const Request& req) const override;

  // The common first step of a forge operation: origin's host, its forge
  // (failing with UnsupportedHost or the forge's Usable error) and the target
  // for dir.
  base::Result<std::pair<std::shared_ptr<const Forge>, Target>> ForgeFor(const base::Context& ctx,
                                                                         const std::string& dir,
                                                                         const std::string& action,
                                                                         const Request& req) const;

 private:
  // The last step of publishing: finds or opens the request on origin's
  // forge, or leaves a note saying what the owner can do instead.
  void OpenRequest(const base::Context& ctx, const std::string& base, const std::string& origin, const Request& req,
                   Result& result) const;
  base::Result<MergeResult> MergePR(const base::Context& ctx, const std::string& base, const Request& req) const;
  base::Status ChangeRequest(const base::Context& ctx, const std::string& action,
                             const std::function<base::Status(const Forge&, const Target&)>& op,
                             const Request& req) const;
};

// The target of a forge operation in dir; the head owner is read only for a
// request naming another repository for the pull request.
Target TargetOf(const base::Context& ctx, const Host& host, const Request& req, const std::string& dir);
// The owner part of the push remote's slug; "" when it cannot be read.
std::string HeadOwner(const base::Context& ctx, const Request& req);

// Whether the owner's checkout may be moved to base: "" when it may, else
// why not ("it has <branch> checked out", "it has uncommitted changes", or
// git's error). Untracked files do not block.
std::string CheckoutBlocker(const base::Context& ctx, const std::string& dir, const std::string& base);
// Fast-forwards the owner's checkout of base to origin's; whether it moved,
// and otherwise a note saying why not and what to run.
std::pair<bool, std::string> FastForwardCheckout(const base::Context& ctx, const std::string& dir,
                                                 const std::string& base);

// What CommitAll did.
struct Committed {
  bool committed = false;             // false when nothing was staged
  std::vector<std::string> left_out;  // folders holding a repository the agent made
  bool modules_left_out = false;      // the agent's .gitmodules (gitx::LeaveModulesOut)
  // What the worktree leaves unfinished (gitx::FindUnfinished); while
  // anything is, nothing is staged or committed.
  gitx::Unfinished unfinished;
};

// Unless work in the worktree is unfinished (then nothing is staged or
// committed, and what is unfinished is reported): stages
// everything in the worktree but the notes folder .vorn, the
// never-commit patterns (which stay in the worktree), the folders holding
// a repository of their own (gitx::FindEmbedded) and a change to .gitmodules
// that goes beyond the project's own submodules (gitx::LeaveModulesOut),
// and commits it with the request's identity and message. A merge the agent
// finished is concluded by that commit, also when it stages nothing new.
base::Result<Committed> CommitAll(const base::Context& ctx, const Request& req);
// Unstages each never-commit pattern, as a git glob pathspec.
base::Status UnstageNeverCommitted(const base::Context& ctx, const Request& req);
// Folds the commits made since the branch was last pushed (or, never pushed,
// since it left base) into one commit, when there are at least two and none
// is a merge.
base::Status Squash(const base::Context& ctx, const std::string& base, const Request& req);
// Where the unpushed commits begin: the pushed tip when HEAD builds on it,
// "" when the pushed branch is not in HEAD's history, else the fork point
// from base.
base::Result<std::string> UnpushedFrom(const base::Context& ctx, const std::string& base, const Request& req);
// What the branch is measured against: "origin/<base>" (fetched first) when
// origin has it, else base.
std::string CompareRef(const base::Context& ctx, const std::string& worktree, const std::string& base);

// The branch merged into the owner's checkout of base, for a project without
// origin; refused while the checkout is not safe to move.
base::Result<MergeResult> MergeLocal(const base::Context& ctx, const std::string& base, const Request& req);
// Whether a merge failure's text tells of a conflict.
bool IsConflict(const base::Error& err);
// The non-empty trimmed lines of text.
std::vector<std::string> ConflictedFiles(std::string_view text);

// The job's next round after branch ("agent/<job>-<r+1>"); ErrNotJobBranch
// for a branch that is not the job's own.
base::Result<std::string> NextBranch(const std::string& branch, const Request& req);
// Brings the push remote's tracking ref of the job branch up to what the
// remote holds, when that is a commit HEAD builds on: a push the runner was
// stopped during may have reached the remote without the worktree hearing
// of it. Whether the ref moved; a tip HEAD lacks is never taken in.
bool LearnPushed(const base::Context& ctx, const Request& req);
// Pushes the job branch: a lease-protected force, or with no_rewrite a plain
// fast-forward on top of what the remote already holds. A refused lease is
// tried once more after LearnPushed moved the tracking ref. A refusal reads
// as git's line giving the reason ("! [rejected] ... (stale info)").
base::Status PushBranch(const base::Context& ctx, const Request& req);
// With no_rewrite: when the remote's job branch holds commits HEAD lacks
// (after a rewind), HEAD's content becomes one new commit on top of the
// remote's tip, so the next plain push is a fast-forward.
base::Status KeepPushedHistory(const base::Context& ctx, const std::string& remote, const Request& req);

}  // namespace vorn::publish
