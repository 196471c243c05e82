// The git state of a job's worktree, and what the agent itself did in git
// during one turn: the commits it made, whether it rewrote history or
// pushed, which branch it left and which git and gh command lines it ran.
//
// Plain functions over a worktree path and a job's event list; nothing here
// keeps state, logs or emits. Every git command runs through gitx (no
// prompting, 30 s for each subcommand used here) and every git failure but
// one is absorbed: the field it would have filled stays empty or zero. Only
// a folder that is not a usable worktree makes Read fail.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/protocol/events.h"

namespace vorn::gitstate {

// The agent's shell tools, lower-case: the only tool events whose command
// lines are looked at.
inline constexpr std::array<std::string_view, 2> kShellTools = {"bash", "shell"};

// At most this many commits of one turn are kept, of at most kLogLimit asked
// of git; at most kMaxCommands command texts.
inline constexpr size_t kMaxCommits = 50;
inline constexpr int kLogLimit = 200;
inline constexpr size_t kMaxCommands = 30;

// The git state of a worktree at one moment. A plain value.
struct State {
  std::string branch;         // checked-out branch's short name; "" when HEAD is detached
  std::string head;           // full commit id of HEAD; "" on a branch without commits
  std::string subject;        // subject line of the HEAD commit
  std::string upstream;       // the branch's upstream, e.g. "origin/agent/job_1"
  std::string upstream_head;  // the commit id the upstream points at
  int64_t ahead = 0;          // commits in HEAD and not in the upstream
  int64_t behind = 0;         // commits in the upstream and not in HEAD
  int64_t dirty = 0;          // changed paths outside the notes folder .vorn
  base::Time read_at;         // when the read began, before the first git command
  bool operator==(const State&) const = default;
};

// Reads the state of worktree. Fails only when HEAD resolves to no commit
// and no branch is checked out (the folder is not a usable worktree); an
// unborn branch reads with an empty head.
base::Result<State> Read(const base::Context& ctx, const std::string& worktree);

// A branch's upstream: its short name and the commit it points at, both
// empty when it has none.
struct Upstream {
  std::string name;
  std::string head;
  bool operator==(const Upstream&) const = default;
};

// The configured upstream of branch ("<branch>@{upstream}"), else
// "refs/remotes/origin/<branch>"; none for an empty branch or when neither
// resolves to a commit.
Upstream upstreamOf(const base::Context& ctx, const std::string& worktree, const std::string& branch);

struct Counts {
  int64_t ahead = 0;
  int64_t behind = 0;
  bool operator==(const Counts&) const = default;
};

// The output of git rev-list --left-right --count: exactly two fields, each
// 0 when it is not a decimal number; anything else is (0, 0).
Counts ParseCounts(std::string_view text);

// The changed paths in git status --porcelain output (untrimmed), the notes
// folder ".vorn" and everything below it left out; a rename counts once.
int64_t DirtyFiles(std::string_view porcelain);

struct TurnCommitList {
  std::vector<protocol::Commit> commits;  // newest first
  bool rewrote = false;                   // the start head is no longer an ancestor of the end head
};

// The commits between the start and the end of a turn whose committer time
// is not before the start's read (see CommittedSince). No commits when the
// end has no head or the head did not move; on an unborn start branch every
// commit of the end head counts. A failed ancestry test counts as a rewrite.
TurnCommitList TurnCommits(const base::Context& ctx, const std::string& worktree, const State& start, const State& end);

// The commits, in order, whose time is not before since cut down to a whole
// second (a commit in the same second as the start counts), at most
// kMaxCommits; the zero since keeps every commit.
std::vector<protocol::Commit> CommittedSince(const std::vector<protocol::Commit>& commits, base::Time since);

// The git and gh commands the agent ran in its shell tools after event
// number after: each command of a tool's command line whose program (the
// last path element of its first word) is git or gh, its words joined by
// single blanks as written; at most kMaxCommands, in event order. Events
// whose payload does not decode are skipped.
std::vector<std::string> GitCommands(const std::vector<protocol::JobEvent>& events, int64_t after);

// Whether a command may have touched the job's pull request: any gh command
// or a git push.
bool TouchesPullRequest(const std::vector<std::string>& commands);

// What the agent did in a turn, or none when it did nothing in git. from is
// the start branch when the agent left it; pushed means the upstream moved
// during the turn and the end head is where it now points.
std::optional<protocol::GitActivity> Activity(std::vector<protocol::Commit> commits, bool rewrote,
                                              std::vector<std::string> commands, const State& start, const State& end);

// The payload of a "git" event for state.
protocol::GitPayload Payload(const State& state, bool published, std::optional<protocol::GitActivity> activity);

// Whether next says something the latest "git" payload did not: always with
// no latest; otherwise when branch, head, upstream, ahead, behind, dirty or
// published differ (subject and detached follow from these, and the agent's
// activity is not part of the state).
bool Changed(const std::optional<protocol::GitPayload>& latest, const protocol::GitPayload& next);

}  // namespace vorn::gitstate
