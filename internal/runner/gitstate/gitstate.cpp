/*
 * Takes a snapshot of a worktree by running git commands, and compares two such snapshots with the
 * job's events to tell what happened in between. Read fills a State, with upstreamOf, ParseCounts
 * and DirtyFiles turning git's answers into its fields. A caller reads one State before a turn and
 * one after it, then passes both to TurnCommits and Activity. The start's read_at matters beyond
 * that first read, because CommittedSince uses it as the lower bound for commit times. Payload and
 * Changed then turn a State into an event and tell whether it differs from the last one.
 */
#include "internal/runner/gitstate/gitstate.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "internal/base/strings.h"
#include "internal/gitx/gitx.h"
#include "internal/guard/guard.h"
#include "internal/runner/publish/changes.h"

namespace vorn::gitstate {
namespace {

// %H, %s, %an and %cI separated by the unit separator, as publish::ParseLog
// reads them.
constexpr std::string_view kLogFormat = "--format=%H\x1f%s\x1f%an\x1f%cI";

// The slash in the prefix keeps siblings such as ".vornish" out of the match.
bool InNotesFolder(std::string_view path) { return path == ".vorn" || path.starts_with(".vorn/"); }

// The whole field must be used up, so "4y" gives 0 although from_chars reads the 4; a number too
// large for int64_t gives 0 as well.
int64_t ParseCount(std::string_view field) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), n);
  if (ec != std::errc() || end != field.data() + field.size()) return 0;
  return n;
}

// The last element of a slash-separated path.
std::string_view BaseName(std::string_view word) {
  // For "/usr/bin/git" the last slash is at 8, so the result starts at 9: "git".
  auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool IsShellTool(std::string_view name) {
  const std::string lower = base::AsciiLower(name);
  return std::ranges::find(kShellTools, std::string_view(lower)) != kShellTools.end();
}

// Quotes are not put back, so a word holding a blank can no longer be told from two words.
std::string JoinWords(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) {
    if (!text.empty()) text += ' ';
    text += w;
  }
  return text;
}

}  // namespace

base::Result<State> Read(const base::Context& ctx, const std::string& worktree) {
  State s;
  // Taken before git runs, so a commit made while the read is under way is not older than read_at
  // and can still count for the turn.
  s.read_at = base::Now();
  // On a detached HEAD symbolic-ref fails, which leaves branch empty instead of ending the read.
  if (auto branch = gitx::Run(ctx, worktree, {"symbolic-ref", "-q", "--short", "HEAD"})) s.branch = *branch;
  auto head = gitx::Run(ctx, worktree, {"rev-parse", "-q", "--verify", "HEAD"});
  if (!head && s.branch.empty()) return base::Fail(head.error());
  if (head) s.head = *head;
  if (!s.head.empty()) {
    // Asks for the id just read, not HEAD, so subject and head describe the same commit even if
    // HEAD moves in between.
    if (auto subject = gitx::Run(ctx, worktree, {"log", "-1", "--format=%s", s.head})) s.subject = *subject;
  }
  Upstream up = upstreamOf(ctx, worktree, s.branch);
  s.upstream = std::move(up.name);
  s.upstream_head = std::move(up.head);
  if (!s.upstream.empty() && !s.head.empty()) {
    // Three dots select the commits reachable from one side only. The left count is HEAD's, so
    // "2\t1" means 2 ahead and 1 behind.
    if (auto counts = gitx::Run(ctx, worktree, {"rev-list", "--left-right", "--count", "HEAD..." + s.upstream_head})) {
      Counts c = ParseCounts(*counts);
      s.ahead = c.ahead;
      s.behind = c.behind;
    }
  }
  // The raw output is needed because a status line may begin with a blank. Without optional locks,
  // status does not take the index lock to refresh it and so stays out of the way of other git
  // commands.
  if (auto status = gitx::RunRaw(ctx, worktree, {"--no-optional-locks", "status", "--porcelain"}))
    s.dirty = DirtyFiles(*status);
  return s;
}

Upstream upstreamOf(const base::Context& ctx, const std::string& worktree, const std::string& branch) {
  if (branch.empty()) return {};
  for (const std::string& candidate : {branch + "@{upstream}", "refs/remotes/origin/" + branch}) {
    // The "^{commit}" suffix makes git resolve the name to a commit, so the id can be compared
    // directly with a State's head.
    auto id = gitx::Run(ctx, worktree, {"rev-parse", "-q", "--verify", candidate + "^{commit}"});
    if (!id || id->empty()) continue;
    Upstream up{.head = *id};
    if (auto name = gitx::Run(ctx, worktree, {"rev-parse", "--abbrev-ref", candidate}); name && !name->empty()) {
      up.name = *name;
    } else {
      // Without a short name from git, "refs/remotes/origin/x" is cut to "origin/x"; the
      // "@{upstream}" form stays as it is.
      std::string_view plain = candidate;
      if (plain.starts_with("refs/remotes/")) plain.remove_prefix(std::string_view("refs/remotes/").size());
      up.name = std::string(plain);
    }
    return up;
  }
  return {};
}

Counts ParseCounts(std::string_view text) {
  const auto fields = base::Fields(text);
  if (fields.size() != 2) return {};
  return {.ahead = ParseCount(fields[0]), .behind = ParseCount(fields[1])};
}

int64_t DirtyFiles(std::string_view porcelain) {
  int64_t count = 0;
  while (!porcelain.empty()) {
    auto nl = porcelain.find('\n');
    std::string_view line = porcelain.substr(0, nl);
    porcelain = nl == std::string_view::npos ? std::string_view() : porcelain.substr(nl + 1);
    // Two status columns and a blank come before the path, so a line needs at least four bytes to
    // hold one.
    if (line.size() < 4) continue;
    std::string_view path = line.substr(3);
    while (!path.empty() && path.front() == '"') path.remove_prefix(1);
    while (!path.empty() && path.back() == '"') path.remove_suffix(1);
    if (!InNotesFolder(path)) ++count;
  }
  return count;
}

TurnCommitList TurnCommits(const base::Context& ctx, const std::string& worktree, const State& start,
                           const State& end) {
  TurnCommitList out;
  if (end.head.empty() || end.head == start.head) return out;
  std::string range = end.head;
  if (!start.head.empty()) {
    range = start.head + ".." + end.head;
    // merge-base answers through its exit status, so a failed run is the "no" answer here. The
    // flag is set before the log is read and survives a failing log.
    out.rewrote = !gitx::Run(ctx, worktree, {"merge-base", "--is-ancestor", start.head, end.head});
  }
  auto log = gitx::Run(ctx, worktree, {"log", "-n", std::to_string(kLogLimit), std::string(kLogFormat), range});
  if (!log) return out;
  out.commits = CommittedSince(publish::ParseLog(*log), start.read_at);
  return out;
}

std::vector<protocol::Commit> CommittedSince(const std::vector<protocol::Commit>& commits, base::Time since) {
  base::Time cut = since;
  // Git reports commit times in whole seconds. With a start at 1000.7, a commit made at 1000.9
  // reads as 1000 and would be dropped without this cut.
  cut.nsec = 0;
  std::vector<protocol::Commit> kept;
  for (const auto& c : commits) {
    if (kept.size() >= kMaxCommits) break;
    if (since.IsZero() || !c.at.Before(cut)) kept.push_back(c);
  }
  return kept;
}

std::vector<std::string> GitCommands(const std::vector<protocol::JobEvent>& events, int64_t after) {
  std::vector<std::string> texts;
  for (const auto& ev : events) {
    if (ev.seq <= after || ev.type != protocol::EventType::kTool) continue;
    auto tool = base::FromJSON<protocol::ToolPayload>(ev.payload.bytes);
    if (!tool || !IsShellTool(tool->name)) continue;
    for (const auto& words : guard::Commands(tool->detail)) {
      if (words.empty()) continue;
      // Comparing the whole base name keeps "/usr/bin/git" and rejects "legit".
      const std::string_view program = BaseName(words.front());
      if (program != "git" && program != "gh") continue;
      texts.push_back(JoinWords(words));
      if (texts.size() >= kMaxCommands) return texts;
    }
  }
  return texts;
}

bool TouchesPullRequest(const std::vector<std::string>& commands) {
  return std::ranges::any_of(commands,
                             [](const std::string& c) { return c.starts_with("gh ") || c.starts_with("git push"); });
}

std::optional<protocol::GitActivity> Activity(std::vector<protocol::Commit> commits, bool rewrote,
                                              std::vector<std::string> commands, const State& start, const State& end) {
  protocol::GitActivity a;
  if (!start.branch.empty() && start.branch != end.branch) a.from = start.branch;
  a.commits = std::move(commits);
  a.rewrote = rewrote;
  a.commands = std::move(commands);
  // A change of either name or commit counts as a move, so a first push that creates the upstream
  // is seen too.
  const bool upstream_moved = start.upstream_head != end.upstream_head || start.upstream != end.upstream;
  a.pushed = !end.upstream_head.empty() && end.upstream_head == end.head && upstream_moved;
  if (a.from.empty() && a.commits.empty() && a.commands.empty() && !a.rewrote && !a.pushed) return std::nullopt;
  return a;
}

protocol::GitPayload Payload(const State& state, bool published, std::optional<protocol::GitActivity> activity) {
  return protocol::GitPayload{
      .branch = state.branch,
      .detached = state.branch.empty(),
      .head = state.head,
      .subject = state.subject,
      .upstream = state.upstream,
      .ahead = state.ahead,
      .behind = state.behind,
      .dirty = state.dirty,
      .published = published,
      .agent = std::move(activity),
  };
}

bool Changed(const std::optional<protocol::GitPayload>& latest, const protocol::GitPayload& next) {
  if (!latest) return true;
  const auto& l = *latest;
  return l.branch != next.branch || l.head != next.head || l.upstream != next.upstream || l.ahead != next.ahead ||
         l.behind != next.behind || l.dirty != next.dirty || l.published != next.published;
}

}  // namespace vorn::gitstate
