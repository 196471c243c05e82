// Git: the git delivery layer behind the job engine's interfaces. It keeps
// no state (every operation runs git and gh afresh), so one value serves
// every job at once; the operations of one job are run one after another by
// its caller.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/runner/publish/interfaces.h"
#include "internal/runner/publish/records.h"

namespace vorn::publish {

// The forge that serves a host; nullptr when none does.
using ForgeLookup = std::function<std::shared_ptr<const Forge>(const Host&)>;

class Git final : public PRChecker,
                  public CILogReader,
                  public Readier,
                  public Brancher,
                  public PRStateChanger,
                  public StatusPoster {
 public:
  // Empty means DefaultForges.
  ForgeLookup forges;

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

// The job's next round after branch ("agent/<job>-<r+1>"); ErrNotJobBranch
// for a branch that is not the job's own.
base::Result<std::string> NextBranch(const std::string& branch, const Request& req);
// Pushes the job branch: a lease-protected force, or with no_rewrite a plain
// fast-forward on top of what the remote already holds.
base::Status PushBranch(const base::Context& ctx, const Request& req);
// With no_rewrite: when the remote's job branch holds commits HEAD lacks
// (after a rewind), HEAD's content becomes one new commit on top of the
// remote's tip, so the next plain push is a fast-forward.
base::Status KeepPushedHistory(const base::Context& ctx, const std::string& remote, const Request& req);

}  // namespace vorn::publish
