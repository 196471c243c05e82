// Handing a job folder to a continuing job: adoption (the folder moves) and
// forking (a new folder from the source's commit).
#include <filesystem>
#include <sstream>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/notesfolder/notesfolder.h"
#include "internal/runner/workspace/branches.h"
#include "internal/runner/workspace/folders.h"
#include "internal/runner/workspace/git.h"
#include "internal/runner/workspace/notes.h"
#include "internal/runner/workspace/worktrees.h"

namespace vorn::workspace {
namespace {

namespace fs = std::filesystem;

// Takes the source's checkpoints and drafts out of the adopted folder's
// notes: the checkpoints are kept in the state folder, the drafts deleted.
// Nothing is followed: a link in the notes folder is moved or removed as a
// link, and a notes folder that is itself a link (the repository's, never
// ours) is left alone.
base::Status TakeOutSourceNotes(const std::string& state_dir, const std::string& source_id, const std::string& folder) {
  auto notes = notesfolder::Open(folder);
  if (!notes) {
    const base::Error& err = notes.error();
    return base::IsNotExist(err) || base::Is(err, notesfolder::ErrNotAFolder()) ? base::Ok() : base::Fail(err);
  }
  if (auto st = base::MkdirAll(state_dir, 0700); !st) return st;
  VORN_ASSIGN_OR_RETURN(archives::Root state, archives::Root::Open(state_dir));
  const std::string kept = source_id + std::string(kCheckpointsSuffix);
  if (auto st = notes->Rename("checkpoints.json", state, kept); !st && !base::IsNotExist(st.error())) return st;
  for (std::string_view draft : {"PR.md", "COMMIT.md"}) {
    if (auto st = notes->Remove(draft); !st && !base::IsNotExist(st.error())) return st;
  }
  return base::Ok();
}

// The commit a fork starts from when no base was given: the source folder's
// HEAD, or else the tip of the source's newest local branch.
base::Result<std::string> SourceCommit(const GitWorktrees& store, const std::string& repo,
                                       const std::string& source_id) {
  ExistingFolder source = store.Existing(source_id);
  if (base::Exists(source.path)) {
    if (auto st = CheckWorktree(base::Background(), repo, source.path); !st) return base::Fail(st.error());
    return Git(source.path, {"rev-parse", "HEAD"});
  }
  std::vector<std::string> branches;
  if (auto out = Git(repo, {"for-each-ref", "--format=%(refname:short)", "refs/heads/agent/*"})) {
    std::istringstream in(*out);
    for (std::string line; std::getline(in, line);) {
      if (!base::Blank(line)) branches.emplace_back(base::TrimSpace(line));
    }
  }
  std::string branch = LatestBranch(source_id, branches);
  if (branch.empty()) return base::Failf("source branch is missing; restore or publish it first");
  return Git(repo, {"rev-parse", "refs/heads/" + branch});
}

}  // namespace

const base::Error& ErrNoWorktree() {
  static const base::Error err = base::Error::Sentinel("no worktree on this machine");
  return err;
}

ExistingFolder GitWorktrees::Existing(const std::string& job_id) const {
  if (!ValidJobID(job_id)) return {};
  std::string folder = FolderOf(job_id);
  bool present = base::Exists(fs::path(folder) / ".git");
  return {std::move(folder), present};
}

base::Result<std::string> GitWorktrees::Adopt(const std::string& repo, const std::string& source_id,
                                              const std::string& job_id) const {
  if (!ValidJobID(source_id) || !ValidJobID(job_id) || source_id == job_id) {
    return base::Failf("invalid handoff ids");
  }
  auto source = Record(source_id);
  if (!source) return base::Fail(source.error());
  if (!source->continued_to.empty() && source->continued_to != job_id) {
    return base::Failf("source already continued in {}", source->continued_to);
  }
  const base::Context bg = base::Background();
  const std::string folder = FolderOf(job_id);

  if (Existing(job_id).present) {
    // A hand-over that was interrupted, or is already complete.
    auto own = Record(job_id);
    if (!own) return base::Fail(own.error());
    if (auto st = CheckWorktree(bg, repo, folder); !st) return base::Fail(st.error());
    if (own->adopted_from == source_id) return folder;
    auto branch = CurrentBranch(folder);
    if (!branch) return base::Fail(branch.error());
    if (!IsJobBranch(job_id, *branch)) {
      if (source->continued_to != job_id) return base::Failf("destination folder belongs to another branch");
      if (auto out = Git(folder, {"checkout", "-q", "-b", BranchFor(job_id)}); !out) return base::Fail(out.error());
    }
    source->continued_to = job_id;
    if (auto st = SaveRecord(source_id, *source); !st) return base::Fail(st.error());
  } else {
    const std::string source_folder = FolderOf(source_id);
    if (!Existing(source_id).present) return base::Fail(ErrNoWorktree());
    if (auto st = CheckWorktree(bg, repo, source_folder); !st) return base::Fail(st.error());
    if (auto st = CheckUnused(bg, source_folder); !st) return base::Fail(st.error());
    // git moves a folder into an existing destination folder instead of onto
    // it, which would strand the source's work below the new job's folder.
    if (auto st = Lstat(folder); st || !base::IsNotExist(st.error())) {
      return base::Failf("destination folder already exists; review it locally");
    }
    if (auto st = ForgetMissingWorktree(bg, repo, folder); !st) return base::Fail(st.error());
    auto branch = CurrentBranch(source_folder);
    if (!branch) return base::Fail(branch.error());
    auto head = Git(source_folder, {"rev-parse", "HEAD"});
    if (!head) return base::Fail(head.error());
    source->branch = *branch;
    source->head = *head;
    // Marked before the move, so that an interrupted hand-over is finished by
    // the next call instead of leaving the folder without an owner.
    source->continued_to = job_id;
    if (auto st = SaveRecord(source_id, *source); !st) return base::Fail(st.error());
    if (auto moved = Git(repo, {"worktree", "move", source_folder, folder}); !moved) {
      source->continued_to.clear();
      (void)SaveRecord(source_id, *source);  // the move's error is the one that matters
      return base::Fail(moved.error());
    }
    if (auto out = Git(folder, {"checkout", "-q", "-b", BranchFor(job_id)}); !out) return base::Fail(out.error());
  }
  if (auto st = FinishHandoff(source_id, job_id, folder, *source); !st) return base::Fail(st.error());
  return folder;
}

// The new owner's side of a hand-over: notes merged, the source's
// checkpoints and drafts taken out of the folder, the adoption recorded.
base::Status GitWorktrees::FinishHandoff(const std::string& source_id, const std::string& job_id,
                                         const std::string& folder, const FolderRecord& source) const {
  // Legacy notes that could not be merged stay for the owner's review; that
  // is no reason to leave the hand-over unfinished.
  if (auto st = MoveLegacyNotes(folder); !st && !base::Is(st.error(), ErrLegacyNotesLeft())) return st;
  if (auto st = TakeOutSourceNotes(StateDir(), source_id, folder); !st) return st;
  FolderRecord own;
  own.adopted_from = source_id;
  own.repo = source.repo;
  own.repo_path = source.repo_path;
  own.branch = source.branch;
  own.head = source.head;
  own.kept = source.kept;
  return SaveRecord(job_id, own);
}

base::Result<std::string> GitWorktrees::Fork(const std::string& repo, const std::string& source_id,
                                             const std::string& job_id, const std::string& base_commit) const {
  if (!ValidJobID(source_id) || !ValidJobID(job_id)) return base::Failf("invalid continuation id");
  const std::string folder = FolderOf(job_id);
  if (auto st = MarkRoot(); !st) return base::Fail(st.error());
  if (Existing(job_id).present) {
    if (auto st = CheckWorktree(base::Background(), repo, folder); !st) return base::Fail(st.error());
    return folder;
  }
  std::string commit = base_commit;
  if (commit.empty()) {
    auto source = SourceCommit(*this, repo, source_id);
    if (!source) return base::Fail(source.error());
    commit = *source;
  }
  if (!ValidCommit(commit)) return base::Failf("invalid source commit");
  if (!Git(repo, {"cat-file", "-e", commit + "^{commit}"}) && !Git(repo, {"fetch", "origin", commit})) {
    return base::Failf("the source commit is not available on this machine or origin; publish it first");
  }
  if (auto st = ForgetMissingWorktree(base::Background(), repo, folder); !st) return base::Fail(st.error());

  const std::string branch = BranchFor(job_id);
  base::Result<std::string> added;
  auto existing = Git(repo, {"rev-parse", "--verify", "refs/heads/" + branch});
  if (!existing) {
    added = Git(repo, {"worktree", "add", "-b", branch, folder, commit});
  } else if (*existing == commit) {
    added = Git(repo, {"worktree", "add", folder, branch});
  } else {
    return base::Failf("destination branch already contains different work; inspect it locally");
  }
  if (!added) return base::Fail(added.error());
  return folder;
}

}  // namespace vorn::workspace
