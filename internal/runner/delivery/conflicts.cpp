#include "internal/runner/delivery/conflicts.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>
#include <iterator>
#include <map>

#include "internal/base/quote.h"
#include "internal/gitx/conflicts.h"
#include "internal/gitx/embedded.h"
#include "internal/gitx/gitx.h"
#include "internal/plugins/placeholders.h"
#include "internal/runner/delivery/delivery_runs.h"
#include "internal/runner/delivery/phases.h"
#include "internal/runner/delivery/publish_turn.h"
#include "internal/runner/executor/emitter.h"
#include "internal/runner/executor/events.h"
#include "internal/runner/executor/executor.h"
#include "internal/runner/executor/run.h"

namespace vorn::delivery {

using namespace executor;  // NOLINT: the engine this pipeline runs in

namespace {

// Longest line of git's listing kept: a path git prints is bounded by the
// file system's, far below this.
constexpr size_t kMaxListedLine = 64 * 1024;
// Conflicts named to the owner, each with its commands; the rest counted.
constexpr size_t kNamedLeft = 10;

void EmitResolving(Executor& e, const std::string& job_id, const std::string& note) {
  protocol::ReminderPayload reminder;
  reminder.kind = std::string(protocol::kReminderResolving);
  reminder.text = note;
  e.Emit(job_id, [&](int64_t seq) { return RecordEvent(job_id, seq, protocol::kEventReminder, reminder); });
}

// The prompt of the resolving turn: an agent that can only edit files is
// told which conflicts it cannot settle, as the merge left them in worktree.
std::string PromptFor(Executor& e, const base::Context& ctx, const std::string& worktree, const protocol::Job& job,
                      const std::string& base, const std::vector<std::string>& paths) {
  if (e.AgentRunsCommands(job)) return ConflictPrompt(base, paths);
  auto shapes = ConflictShapes(ctx, worktree, paths);
  if (!shapes) {
    e.log().Warn("could not tell how the conflicts stand", {{"job", job.id}, {"err", shapes.error().Message()}});
    shapes = std::vector<ConflictedPath>();
    for (const std::string& path : paths) shapes->push_back({.path = path});
  }
  return EditsConflictPrompt(base, *shapes);
}

// Asks for the resolving turn in the emitter's run.
void AskToResolve(Executor& e, const base::Context& ctx, TurnEmitter& emit, const std::string& worktree,
                  const protocol::Job& job, const std::string& base, const std::vector<std::string>& paths,
                  std::optional<protocol::JobCommand> back_to, bool then_merge) {
  if (Run* run = emit.run()) run->RequestTurn(PromptFor(e, ctx, worktree, job, base, paths), std::move(back_to));
  EmitResolving(e, job.id, ResolvingNote(base, paths, then_merge));
}

// The stage numbers an `ls-files -u` line holds for a path: bit n for stage
// n (1 the common ancestor, 2 this branch, 3 the base).
struct Stages {
  unsigned present = 0;
  bool binary = false;  // a side's content git takes as binary, or a link or submodule
};

// Reads a line of `ls-files -u --eol`: "<mode> <object> <stage>\t<eol
// info>\t<path>", where the eol info of content git takes as binary starts
// "i/-text".
void AddStage(std::string_view line, std::map<std::string, Stages>& out) {
  const size_t tab = line.find('\t');
  if (tab == std::string_view::npos || tab < 1) return;
  const size_t tab2 = line.find('\t', tab + 1);
  if (tab2 == std::string_view::npos) return;
  const std::string_view head = line.substr(0, tab);
  const std::string_view eol = line.substr(tab + 1, tab2 - tab - 1);
  const char stage = head.back();
  if (stage < '1' || stage > '3') return;
  Stages& s = out[gitx::UnquotePath(line.substr(tab2 + 1))];
  s.present |= 1u << (stage - '0');
  const bool plain_file = head.starts_with("100644 ") || head.starts_with("100755 ");
  if (!plain_file || eol.starts_with("i/-text")) s.binary = true;
}

// A path as an argument of a command the owner copies: plain when it is
// plainly a file name, else in single quotes; none when it holds a
// character a command line cannot show.
std::optional<std::string> ShellArg(const std::string& path) {
  bool plain = !path.empty() && path.front() != '-';
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    if (!std::isalnum(c) && std::string_view("._-/+@,:").find(static_cast<char>(c)) == std::string_view::npos) {
      plain = false;
    }
  }
  return plain ? path : plugins::ShellQuote(path);
}

// The branch the merge in progress takes in, as its remote-tracking name
// without the remote ("main"); "the base branch" when none names it.
std::string MergingBase(const base::Context& ctx, const std::string& worktree, const std::string& merging) {
  std::string name;
  (void)gitx::RunLines(ctx, worktree,
                       {"for-each-ref", "--points-at", merging, "--format=%(refname:lstrip=3)", "refs/remotes/"},
                       gitx::Lines{.on_line =
                                       [&](std::string_view line) {
                                         if (name.empty() && !line.empty() && line != "HEAD") name = line;
                                       },
                                   .max_line = kMaxListedLine});
  return name.empty() ? "the base branch" : name;
}

// The commands that settle one conflict a shell can settle, for the owner;
// other names the merge's other side.
std::string HowToSettle(const ConflictedPath& c, const std::string& other) {
  const std::optional<std::string> arg = ShellArg(c.path);
  const std::string p = arg ? *arg : "<path>";
  const std::string name = base::GoQuote(c.path);
  switch (c.shape) {
    case ConflictShape::kDeletedOnBase:
      return fmt::format(
          "{}: deleted on {}, changed on this branch. `git rm -- {}` keeps the deletion, `git add -- {}` "
          "this branch's version.",
          name, other, p, p);
    case ConflictShape::kDeletedHere:
      return fmt::format(
          "{}: deleted on this branch, changed on {}. `git rm -- {}` keeps the deletion, `git add -- {}` "
          "{}'s version.",
          name, other, p, p, other);
    case ConflictShape::kBinary:
      return fmt::format(
          "{}: a binary file (or a link) changed on both sides. `git checkout --theirs -- {}` takes {}'s "
          "version, `git checkout --ours -- {}` keeps this branch's; then `git add -- {}`.",
          name, p, other, p, p);
    case ConflictShape::kLines: break;
  }
  return "";
}

}  // namespace

std::string ConflictPrompt(const std::string& base, const std::vector<std::string>& paths) {
  return fmt::format(
      "Merging origin/{} into this branch stopped on conflicts in:\n- {}\n\nResolve them: keep the intent of both "
      "sides, change nothing unrelated, and remove every conflict marker. Then run the project's checks, and finish "
      "the merge with `git add` and `git commit --no-edit`. If a conflict needs a decision only I can make, stop and "
      "ask me instead of guessing.",
      base, fmt::join(paths, "\n- "));
}

std::string EditsConflictPrompt(const std::string& base, const std::vector<ConflictedPath>& paths) {
  std::vector<std::string> names;
  std::string unsettled;
  for (const ConflictedPath& c : paths) {
    names.push_back(c.path);
    switch (c.shape) {
      case ConflictShape::kLines: break;
      case ConflictShape::kDeletedOnBase:
        unsettled += fmt::format(
            "\n- {} was deleted on {} and changed on this branch: to keep it, write the version to keep; you cannot "
            "keep the deletion.",
            c.path, base);
        break;
      case ConflictShape::kDeletedHere:
        unsettled += fmt::format(
            "\n- {} was deleted on this branch and changed on {}: to keep it, write the version to keep; you cannot "
            "keep the deletion.",
            c.path, base);
        break;
      case ConflictShape::kBinary:
        unsettled +=
            fmt::format("\n- {} is a binary file (or a link) changed on both sides: you cannot settle it.", c.path);
        break;
    }
  }
  std::string prompt = fmt::format(
      "Merging origin/{} into this branch stopped on conflicts in:\n- {}\n\nResolve them by editing the files: keep "
      "the intent of both sides, change nothing unrelated, and remove every conflict marker. You cannot run git "
      "here, and need not: leave every conflicted file resolved, and the merge is committed for you when your turn "
      "ends.",
      base, fmt::join(names, "\n- "));
  if (!unsettled.empty()) {
    prompt +=
        "\n\nYou can write files, but not delete one or write a binary one, so some of these conflicts you cannot "
        "settle:" +
        unsettled +
        "\nLeave each conflict you cannot settle as it is, and say in your reply which side it should take; I "
        "settle those.";
  }
  return prompt + "\n\nIf a conflict needs a decision only I can make, stop and ask me instead of guessing.";
}

base::Result<std::vector<ConflictedPath>> ConflictShapes(const base::Context& ctx, const std::string& worktree,
                                                         const std::vector<std::string>& paths) {
  std::map<std::string, Stages> stages;
  VORN_RETURN_IF_ERROR(gitx::RunLines(
      ctx, worktree, {"-c", "core.quotePath=false", "ls-files", "-u", "--eol"},
      gitx::Lines{.on_line = [&](std::string_view line) { AddStage(line, stages); }, .max_line = kMaxListedLine}));
  std::vector<ConflictedPath> out;
  for (const std::string& path : paths) {
    ConflictedPath c{.path = path};
    if (auto found = stages.find(path); found != stages.end()) {
      const unsigned here = 1u << 2, there = 1u << 3;
      if ((found->second.present & here) == 0 && (found->second.present & there) != 0) {
        c.shape = ConflictShape::kDeletedHere;
      } else if ((found->second.present & there) == 0 && (found->second.present & here) != 0) {
        c.shape = ConflictShape::kDeletedOnBase;
      } else if (found->second.binary) {
        c.shape = ConflictShape::kBinary;
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string LeftForTheOwner(const std::string& worktree, const std::string& base,
                            const std::vector<ConflictedPath>& left) {
  std::string how;
  size_t named = 0, unnamed = 0;
  for (const ConflictedPath& c : left) {
    if (c.shape == ConflictShape::kLines) continue;
    if (named == kNamedLeft) {
      ++unnamed;
      continue;
    }
    how += "\n- " + HowToSettle(c, base);
    ++named;
  }
  if (named == 0) return "";
  if (unnamed > 0) how += fmt::format("\n- and {} more like these.", unnamed);
  return fmt::format(
      "The agent can only edit files here, so these conflicts are left for you to settle in {}:{}\nOnce they are "
      "settled, the next turn or a publish delivers the merge.",
      worktree, how);
}

void TellWhatIsLeft(Executor& e, const base::Context& ctx, const std::string& worktree, const protocol::Job& job) {
  if (e.AgentRunsCommands(job)) return;
  auto merging = gitx::Run(ctx, worktree, {"rev-parse", "-q", "--verify", "MERGE_HEAD^{commit}"});
  if (!merging || merging->empty()) return;
  const std::string remote = QuietPipeline(e, job).conventions.push_remote;
  auto unfinished = gitx::FindUnfinished(ctx, worktree, remote.empty() ? "origin" : remote);
  if (!unfinished || unfinished->operation != "merge") return;
  auto shapes = ConflictShapes(ctx, worktree, unfinished->files);
  if (!shapes) return;
  const std::string text = LeftForTheOwner(worktree, MergingBase(ctx, worktree, *merging), *shapes);
  if (text.empty()) return;
  const std::vector<protocol::JobEvent> events = e.Events(job.id);
  for (size_t i = events.size(); i-- > 0;) {
    if (events[i].type != protocol::kEventError) continue;
    auto said = base::FromJSON<protocol::ErrorPayload>(events[i].payload.bytes);
    if (said && said->message == text) return;
    break;
  }
  e.EmitError(job.id, text);
}

std::string ResolvingNote(const std::string& base, const std::vector<std::string>& paths, bool then_merge) {
  return fmt::format("This branch conflicts with {} in {} {}. The agent is resolving them{}", base, paths.size(),
                     paths.size() == 1 ? "file" : "files",
                     then_merge ? "; the pull request merges when it is done." : ".");
}

std::optional<protocol::JobCommand> MergeAfter(bool then_merge) {
  if (!then_merge) return std::nullopt;
  protocol::JobCommand merge;
  merge.kind = protocol::CommandKind::kMerge;
  return merge;
}

std::string MergedBase(const std::vector<protocol::JobEvent>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->type != protocol::EventType::kMerged) continue;
    if (auto merged = base::FromJSON<protocol::MergedPayload>(it->payload.bytes)) return merged->base;
  }
  return "";
}

std::string BaseOf(Executor& e, const std::string& job_id) {
  std::string base = MergedBase(e.Events(job_id));
  return base.empty() ? "main" : base;
}

std::string PRBase(Executor& e, const base::Context& ctx, const protocol::Job& job, const publish::Request& req) {
  if (!req.base_branch.empty()) return req.base_branch;
  if (e.prs() != nullptr) {
    if (auto status = e.prs()->PRStatus(ctx, req); status && !status->base.empty()) return status->base;
  }
  return BaseOf(e, job.id);
}

base::Status ResolveConflicts(Executor& e, const base::Context& ctx, TurnEmitter& emit, bool then_merge,
                              const protocol::Job& job) {
  if (e.conflicts() == nullptr) return base::Failf("resolving conflicts is not available on this runner");
  VORN_ASSIGN_OR_RETURN(const std::string worktree, WorktreeFor(e, ctx, job));
  VORN_ASSIGN_OR_RETURN(const publish::Request req, PublishRequest(e, ctx, worktree, job));
  const std::string base = PRBase(e, ctx, job, req);
  emit.Tool("git", "merge origin/" + base);
  VORN_ASSIGN_OR_RETURN(const std::vector<std::string> paths, e.conflicts()->MergeBase(ctx, req, base));
  if (!paths.empty()) {
    AskToResolve(e, ctx, emit, worktree, job, base, paths, MergeAfter(then_merge), then_merge);
    e.MergeCountsOf(job.id).CountResolveRound();
    return base::Ok();
  }
  emit.Log(base + " merged into this branch without conflicts");
  VORN_RETURN_IF_ERROR(PublishChosen(e, ctx, worktree, emit, true, "", job));
  if (!then_merge) return base::Ok();
  e.MergeCountsOf(job.id).CountResolveRound();
  return MergeJob(e, ctx, emit, job);
}

base::Result<bool> UpdateFromBase(Executor& e, const base::Context& ctx, const std::string& worktree,
                                  const std::string& base, bool resuming, const protocol::JobCommand& back_to,
                                  const protocol::Job& job, const publish::Request& req, TurnEmitter& emit) {
  if (e.conflicts() == nullptr) {
    return base::Failf("updating the branch from its base is not available on this runner");
  }
  emit.Tool("git", "merge origin/" + base);
  VORN_ASSIGN_OR_RETURN(const std::vector<std::string> paths, e.conflicts()->MergeBase(ctx, req, base));
  if (!paths.empty() && resuming) {
    // Back to where the branch was, unless the agent has begun resolving:
    // its resolution is never thrown away, and stays for the next round.
    if (gitx::MergeLeftUntouched(ctx, worktree)) {
      (void)gitx::Run(ctx, worktree, {"merge", "--abort"});
      gitx::ForgetMergeLeft(ctx, worktree);
    }
    return base::Failf(
        "the branch still conflicts with {} ({}), so the pull request stays a draft: resolve the conflicts, then "
        "mark it ready again",
        base, fmt::join(paths, ", "));
  }
  if (!paths.empty()) {
    AskToResolve(e, ctx, emit, worktree, job, base, paths, back_to, false);
    return true;
  }
  emit.Log("the branch is up to date with " + base);
  VORN_RETURN_IF_ERROR(PublishChosen(e, ctx, worktree, emit, true, "", job));
  return false;
}

}  // namespace vorn::delivery
