// The git delivery layer's records: what a job asks of it, what it reports,
// the state of a pull request, and the error values callers recognise
// through any wrapping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/gitx/gitx.h"
#include "internal/protocol/events.h"
#include "internal/runner/publish/diff_stat.h"

namespace vorn::publish {

// Which family a git host belongs to: "github", "gitlab", "bitbucket" or
// "other"; empty for an address that could not be read.
struct HostKind {
  std::string value;
  bool operator==(const HostKind&) const = default;
};
inline const HostKind kGitHub{"github"};
inline const HostKind kGitLab{"gitlab"};
inline const HostKind kBitbucket{"bitbucket"};
inline const HostKind kOtherHost{"other"};

// A git host as read from a remote address.
struct Host {
  HostKind kind;
  std::string domain;  // lower case, no port
  std::string slug;    // "owner/name" (every group kept), no ".git"

  // "GitHub", "GitLab", "Bitbucket"; the domain for any other host, or
  // "your git host" when there is none.
  std::string Name() const;
  // "merge request" on GitLab, "pull request" everywhere else.
  std::string RequestNoun() const;
};

// Where one forge operation acts.
struct Target {
  std::string dir;         // the folder the forge's commands run in
  Host host;               // the host of the project's origin
  std::string branch;      // the job branch
  std::string repo;        // "owner/name" receiving the pull request when it is not origin's
  std::string head_owner;  // owner of the push remote's slug; only with repo

  // How gh names the branch's pull request: "<head owner>:<branch>" in a
  // fork set-up, else the branch.
  std::string Selector() const;
  // {"--repo", repo} when repo is set.
  gitx::Args RepoArgs() const;
};

// What a job asks of the delivery layer; built afresh for every call.
struct Request {
  std::string job_id;
  std::string repo_path;     // the project's own checkout
  std::string worktree_dir;  // the job's worktree
  std::string branch;        // the job branch
  std::string base_branch;   // empty: the branch checked out in repo_path
  std::string title;
  std::string body;
  std::string commit_title;
  std::string commit_body;
  std::string author_name;  // used only together with author_email
  std::string author_email;
  bool push = false;
  std::string remote;   // empty: "origin"
  std::string pr_repo;  // "owner/name" receiving the pull request from a fork
  std::vector<std::string> never_commit;
  bool no_rewrite = false;    // pushed history is never rewritten
  bool agent_branch = false;  // a branch of the agent's own choosing
  bool named_by_pipeline = false;
  std::string merge_style;  // "squash", "merge" or "rebase"
  bool squash_turns = false;
  std::string base_ahead;  // "", "ask", "include" or "push"

  std::string PushRemote() const { return remote.empty() ? "origin" : remote; }
};

// What publishing reports.
struct Result {
  std::string base;
  bool committed = false;
  DiffStat diff;
  std::vector<protocol::Commit> commits;  // newest first, at most 50
  std::vector<protocol::FileChange> changes;
  std::optional<protocol::TurnDiff> turn;
  bool pushed = false;
  std::string url;
  bool opened = false;
  bool draft = false;
  bool created = false;
  std::string note;  // an outcome that is not a failure
  // Folders holding a repository of their own, left out of the commit.
  std::vector<std::string> left_out;
  // The agent's change to .gitmodules, left out of the commit.
  bool modules_left_out = false;
};

// What a forge reports after opening a request.
struct OpenedRequest {
  std::string url;
  bool draft = false;
  bool created = false;  // false: an open request of the branch existed
};

struct FailedCheck {
  std::string name;    // "<workflow> / <check>" when the workflow differs
  std::string url;     // the check's page
  std::string run_id;  // the Actions run number, "" when not an Actions run
  bool operator==(const FailedCheck&) const = default;
};

// The job branch's pull request as the host reports it.
struct PRStatus {
  std::string state;  // "OPEN", "MERGED" or "CLOSED"
  std::string url;
  std::string base;
  bool local_updated = false;  // after a merge: the owner's base was fast-forwarded
  std::string note;            // after a merge: why it was not
  bool conflicting = false;
  bool draft = false;
  std::string mergeable;
  std::string merge_state;
  std::string ci;  // "failing", "pending", "passing" or ""
  std::vector<FailedCheck> failed;
  bool unrun = false;  // checks exist but none decided the roll-up
};

struct MergeResult {
  std::string method;  // "pr" or "local"
  std::string url;
  std::string base;
  bool local_updated = false;
  std::string note;
};

// Why a merge did not happen: "conflict", "pending", "none", "blocked",
// "behind" or "other".
using MergeBlocker = std::string;

// The first matching rule: not open "other"; conflicting "conflict"; unknown
// "pending"; clean, unstable or with hooks "none"; draft or blocked
// "blocked"; behind "behind"; else "other".
MergeBlocker MergeBlockerOf(const PRStatus& status);

// "refusing to push a branch outside agent/*"
const base::Error& ErrNotJobBranch();
// "the job branch has no pull request"
const base::Error& ErrNoPullRequest();
// "this repo has a remote: open a pull request first, then merge it"
const base::Error& ErrMergeNeedsPR();
// "unexpected gh pr view output"
const base::Error& ErrBadPRView();

// The beginning of a note of publishing held for the owner's choice about
// local base commits; the delivery pipeline finds held publishing by it.
inline constexpr std::string_view kHeldPrefix = "not published: your local ";

// Whether the request's branch may be committed, pushed and acted on: an
// agent-chosen branch other than the base, a branch under "agent/", or the
// job's pipeline-named branch or one of its rounds.
bool SafeBranch(const Request& req);
// ErrNotJobBranch unless SafeBranch.
base::Status GuardBranch(const Request& req);

// {"-c", "user.name=<n>", "-c", "user.email=<e>"} when both are set, else
// nothing; goes in front of the subcommand of every commit and merge.
gitx::Args IdentityArgs(const Request& req);
// {"commit", "-q", "-m", subject[, "-m", body]}: the commit title and body,
// or the request's title and body when there is no commit title.
gitx::Args CommitMessage(const Request& req);

}  // namespace vorn::publish
