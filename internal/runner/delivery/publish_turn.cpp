#include "internal/runner/delivery/publish_turn.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/quote.h"
#include "internal/ghauth/bind.h"
#include "internal/gitx/worktree.h"
#include "internal/notesfolder/notesfolder.h"
#include "internal/plugins/placeholders.h"
#include "internal/runner/delivery/job_branch.h"
#include "internal/runner/delivery/left_running.h"
#include "internal/runner/delivery/phases.h"
#include "internal/runner/delivery/pr_state.h"
#include "internal/runner/executor/emitter.h"
#include "internal/runner/executor/events.h"
#include "internal/runner/executor/executor.h"
#include "internal/runner/executor/facts.h"
#include "internal/runner/publish/titles.h"
#include "internal/runner/workspace/branches.h"
#include "internal/runner/workspace/interfaces.h"
#include "internal/runner/workspace/notes.h"

namespace vorn::delivery {

using namespace executor;  // NOLINT: the engine this pipeline runs in

namespace {

bool IsEvent(const protocol::JobEvent& event, std::string_view type) { return event.type == type; }

// The conventions' title rule applied to a title or a commit subject.
std::string Titled(const protocol::PipelineConventions& c, const std::string& ticket, const std::string& title) {
  return plugins::TitleOf(c.title, ticket, title, static_cast<int>(c.title_max));
}

// The commit author: the pipeline's when it names both parts; else the
// machine's identity, unless the project acts as a bound GitHub account
// (whose own identity the binding configured in the checkout).
void FillAuthor(const localconfig::Config& cfg, const protocol::PipelineConventions& c, const std::string& project,
                publish::Request& req) {
  if (!c.author_name.empty() && !c.author_email.empty()) {
    req.author_name = c.author_name;
    req.author_email = c.author_email;
  } else if (cfg.git_identity && ghauth::RepoAccount(base::Background(), project).empty()) {
    req.author_name = cfg.git_identity->name;
    req.author_email = cfg.git_identity->email;
  }
}

// When this runner started: no git of its own started before then.
const base::Time kRunnerStarted = base::Now();

// No git the runner starts lives longer than its limit, and between turns
// nothing but the runner runs git in a job's worktree.
constexpr base::Duration kLockAge = 2 * gitx::kLongLimit;

// How often a lock a running git may hold is looked at again.
constexpr base::Duration kLockPoll = std::chrono::seconds(1);

// When the wait for each worktree's held locks ends: one wait however many
// requests meet the same locks, until they are gone.
std::mutex waits_mu;
std::map<std::string, std::chrono::steady_clock::time_point> waits;  // guarded by waits_mu

std::chrono::steady_clock::time_point WaitEnds(const std::string& tree, base::Duration bound) {
  std::lock_guard lock(waits_mu);
  return waits.try_emplace(tree, std::chrono::steady_clock::now() + bound).first->second;
}

void WaitOver(const std::string& tree) {
  std::lock_guard lock(waits_mu);
  waits.erase(tree);
}

// A wait ended by a stop or a cancel: later requests meeting the same locks
// (the reads that follow a cut turn) do not wait again.
void WaitCut(const std::string& tree) {
  std::lock_guard lock(waits_mu);
  waits[tree] = std::chrono::steady_clock::now();
}

void SayRemoved(Executor& e, const protocol::Job& job, const base::Result<std::vector<std::string>>& removed) {
  for (const std::string& path : removed ? *removed : std::vector<std::string>{}) {
    e.log().Warn("removed a stale git lock", {{"job", job.id}, {"path", path}});
  }
}

// Tells the job what it waits for, once: not again while its newest
// reminder already says so.
void SayWaiting(Executor& e, const protocol::Job& job, const std::string& lock) {
  protocol::ReminderPayload note;
  note.kind = std::string(protocol::kReminderWaitingWorktree);
  note.text = fmt::format("Waiting for a git still running in this job's folder to finish: it holds {}.", lock);
  const std::vector<protocol::JobEvent> events = e.Events(job.id);
  for (size_t i = events.size(); i-- > 0;) {
    if (!IsEvent(events[i], protocol::kEventReminder)) continue;
    auto said = base::FromJSON<protocol::ReminderPayload>(events[i].payload.bytes);
    if (said && said->kind == note.kind && said->text == note.text) return;
    break;
  }
  e.log().Info("waiting for a git lock that a running git may hold", {{"job", job.id}, {"path", lock}});
  e.Emit(job.id, [&](int64_t seq) { return RecordEvent(job.id, seq, protocol::kEventReminder, note); });
}

// The folders where a git holding one of locks would work: the job's
// worktree and its own git folder, and for a lock of the common folder
// (refs, packed-refs, config) the repository's common folder and its main
// checkout too, where the owner's git takes those.
std::vector<std::string> HoldersFolders(const std::string& tree, const gitx::GitFolders& git,
                                        const std::vector<std::string>& locks) {
  std::vector<std::string> folders = {tree, git.own};
  const bool common =
      std::ranges::any_of(locks, [&](const std::string& lock) { return !lock.starts_with(git.own + "/"); });
  if (!common) return folders;
  folders.push_back(git.common);
  const std::filesystem::path dot_git(git.common);
  if (dot_git.filename() == ".git") folders.push_back(dot_git.parent_path().string());
  return folders;
}

// Removes the locks of the job's git folders that a killed git left: a
// lock of the job's own files older than this runner (the last one's crash
// left it), or any of them older than the runner's longest git. Such a lock
// goes only while no git this runner did not start works where its holder
// would (the gits the last runner left were ended at start): a lock a
// running git holds is never taken, since two gits would then write the
// same file. It is waited for instead, told to the job once, until it goes,
// the wait's bound passes (the lock then stays, and the git that comes next
// says so) or ctx ends. Left there, every later commit of the job fails.
base::Status RemoveStaleLocks(Executor& e, const base::Context& ctx, const std::string& worktree,
                              const std::string& branch, const protocol::Job& job) {
  // A worktree git cannot read is reported by the git that comes next.
  auto git = gitx::WorktreeGitFolders(worktree);
  std::error_code ec;
  const std::string tree = std::filesystem::canonical(worktree, ec).string();
  if (!git || ec) return base::Ok();
  // The lock this call told the job it waits for; its end is told too, so
  // that the reminder stays the job's newest event only while it waits (a
  // restart then knows the turn had gone no further).
  std::string told;
  const auto over = [&](std::string_view how) {
    WaitOver(tree);
    if (!told.empty()) e.EmitText(job.id, protocol::EventType::kLog, how);
  };
  for (;;) {
    const base::Time now = base::Now();
    const base::Time old = now.Add(-kLockAge);
    const gitx::StaleBefore stale{.owned = kRunnerStarted.After(old) ? kRunnerStarted : old, .shared = old};
    // A lock written since this runner started (the owner's git begun
    // after a restart) is waited for too while a git not the runner's
    // works there; without one, it is no one's to remove.
    const base::Time later = now.Add(std::chrono::seconds(1));
    auto stale_locks = gitx::StaleLocks(*git, {branch}, stale);
    auto held = gitx::StaleLocks(*git, {branch}, gitx::StaleBefore{.owned = later, .shared = later});
    const bool any_stale = stale_locks && !stale_locks->empty();
    auto waiting = held && !held->empty() ? std::move(held) : std::move(stale_locks);
    if (!waiting || waiting->empty()) {
      over(fmt::format("the git that held {} has ended; going on", told));
      return base::Ok();
    }
    auto gits = GitsWorkingIn(HoldersFolders(tree, *git, *waiting));
    if ((gits && gits->empty()) || (!gits && !any_stale)) {
      SayRemoved(e, job, gitx::RemoveStaleLocks(*git, {branch}, stale));
      over(fmt::format("the git that held {} has ended; going on", told));
      return base::Ok();
    }
    if (std::chrono::steady_clock::now() >= WaitEnds(tree, e.timings().git_lock_wait)) {
      if (!told.empty()) {
        e.EmitText(job.id, protocol::EventType::kLog,
                   fmt::format("a git still holds {} after {}; going on without it", told,
                               base::FormatDuration(e.timings().git_lock_wait)));
      }
      return base::Ok();
    }
    // A stop ends the wait, also of a caller that reads git on after the
    // stop of its run (with a context of its own).
    if (e.Closing()) {
      WaitCut(tree);
      return base::Fail(base::Wrap(base::Canceled(), "vorn is stopping"));
    }
    told = waiting->front();
    SayWaiting(e, job, told);
    if (!base::SystemClock().Sleep(ctx, kLockPoll)) {
      WaitCut(tree);
      return ctx.Err();
    }
  }
}

// The folders named in the message about left-out repositories; the rest
// are counted.
constexpr size_t kFoldersNamed = 5;

std::string LeftOutMessage(const std::vector<std::string>& folders, bool modules) {
  constexpr std::string_view kFolderWhy = "a folder holding a git repository of its own is never committed";
  constexpr std::string_view kModulesWhy =
      "a change to .gitmodules is committed only when it keeps to the project's own submodules and leaves each "
      "one fetchable, in status and in updates";
  std::string names;
  for (size_t i = 0; i < folders.size() && i < kFoldersNamed; i++) {
    names += (i == 0 ? "" : ", ") + base::GoQuote(folders[i]);
  }
  if (folders.size() > kFoldersNamed) names += fmt::format(" and {} more", folders.size() - kFoldersNamed);
  if (!modules) return fmt::format("left {} out of the commit: {}", names, kFolderWhy);
  if (folders.empty()) return fmt::format("left the change to .gitmodules out of the commit: {}", kModulesWhy);
  return fmt::format("left {}{} the change to .gitmodules out of the commit: {}, and {}", names,
                     folders.size() > kFoldersNamed ? ", and" : " and", kFolderWhy, kModulesWhy);
}

// Says what publishing left out, once: not again while the job's journal
// already holds the same message.
void SayLeftOut(Executor& e, const protocol::Job& job, const publish::Result& result) {
  if (result.left_out.empty() && !result.modules_left_out) return;
  const std::string message = LeftOutMessage(result.left_out, result.modules_left_out);
  for (const protocol::JobEvent& ev : e.Events(job.id)) {
    if (!IsEvent(ev, protocol::kEventError)) continue;
    auto said = base::FromJSON<protocol::ErrorPayload>(ev.payload.bytes);
    if (said && said->message == message) return;
  }
  e.EmitError(job.id, message);
}

// Records the open pull request of req's branch as the host reads it now,
// when that changed (a push that settled its conflicts).
void RereadPR(Executor& e, const base::Context& ctx, const protocol::Job& job, const publish::Request& req) {
  if (e.prs() == nullptr) return;
  if (auto status = e.prs()->PRStatus(ctx, req)) RecordOpenPR(e, job.id, req.branch, *status);
}

}  // namespace

base::Status CheckJobWorktree(Executor& e, const base::Context& ctx, const std::string& project,
                              const std::string& worktree) {
  const auto* links = dynamic_cast<const workspace::LinkChecks*>(&e.spaces());
  return links == nullptr ? base::Ok() : links->CheckLink(ctx, project, worktree);
}

base::Result<publish::Request> PublishRequest(Executor& e, const base::Context& ctx, const std::string& worktree,
                                              const protocol::Job& job) {
  const localconfig::Config cfg = e.Config();
  const localconfig::RepoSettings settings = cfg.SettingsFor(job.repo);
  VORN_ASSIGN_OR_RETURN(std::string project, cfg.ResolveRepo(job.repo));
  VORN_RETURN_IF_ERROR(CheckJobWorktree(e, ctx, project, worktree));
  if (base::Status moved = workspace::MoveLegacyNotes(worktree); !moved) {
    e.log().Warn("could not move the old notes folder", {{"job", job.id}, {"err", moved.error().Message()}});
  }
  const NoteText pr = AgentNote(e.publishing(), worktree, kPRNote);
  const std::string note_title = !pr.subject.empty() ? pr.subject : publish::Title(job.prompt);
  const protocol::PipelineConventions c = cfg.PipelineFor(job.repo).spec.conventions;
  const std::vector<protocol::JobEvent> events = e.Events(job.id);
  const NoteText commit = AgentNote(e.publishing(), worktree, kCommitNote);
  std::string commit_title = commit.subject;
  std::string commit_body = commit.body;
  if (commit_title.empty()) {
    commit_title = publish::CommitSubject(LastReply(events));
    commit_body.clear();
  }

  VORN_ASSIGN_OR_RETURN(const PublishTarget target, PublishTargetOf(cfg, worktree, job, events));
  VORN_RETURN_IF_ERROR(RemoveStaleLocks(e, ctx, worktree, target.branch, job));
  publish::Request req;
  req.job_id = job.id;
  req.repo_path = project;
  req.worktree_dir = worktree;
  req.branch = target.branch;
  req.base_branch = settings.base_branch;
  req.body = !pr.body.empty() ? pr.body : "## Task\n\n" + job.prompt;
  // Projects publishing on request or when done push only to an open
  // pull request of the branch.
  req.push = target.push;
  req.remote = c.push_remote;
  req.pr_repo = c.pr_repo;
  req.never_commit = c.never_commit;
  req.no_rewrite = c.no_rewrite_after_push;
  req.agent_branch = target.agent_branch;
  req.named_by_pipeline = !c.branch.empty();
  req.merge_style = c.merge_method;
  if (c.base_ahead == "include") req.base_ahead = "include";
  req.squash_turns = c.publish_on == "request" || c.publish_on == "done";
  const std::array<std::string, 4> texts = {note_title, pr.body, job.prompt, req.branch};
  const std::string ticket = plugins::TicketOf(c.ticket, texts);
  req.title = Titled(c, ticket, note_title);
  req.commit_title = commit_title.empty() ? commit_title : Titled(c, ticket, commit_title);
  req.commit_body = commit_body;
  FillAuthor(cfg, c, project, req);
  return req;
}

base::Result<publish::Request> PRRequest(Executor& e, const base::Context& ctx, const std::string& worktree,
                                         const protocol::Job& job) {
  VORN_ASSIGN_OR_RETURN(publish::Request req, PublishRequest(e, ctx, worktree, job));
  const std::string card = CardPRBranch(job.id, e.Events(job.id));
  if (!card.empty()) {
    req.branch = card;
    req.agent_branch = !OwnBranch(job.id, card);
  }
  return req;
}

std::string CardPRBranch(const std::string& job_id, const std::vector<protocol::JobEvent>& events) {
  for (size_t i = events.size(); i-- > 0;) {
    const protocol::JobEvent& ev = events[i];
    if (IsEvent(ev, protocol::kEventPR)) {
      auto pr = base::FromJSON<protocol::PRPayload>(ev.payload.bytes);
      if (!pr || !pr->opened) return "";
      if (workspace::IsJobBranch(job_id, pr->branch)) return pr->branch;
      const std::vector<std::string> agent = AgentBranches(events);
      return std::find(agent.begin(), agent.end(), pr->branch) != agent.end() ? pr->branch : "";
    }
    if (IsEvent(ev, protocol::kEventDiff)) {
      auto diff = base::FromJSON<protocol::DiffPayload>(ev.payload.bytes);
      if (!diff || diff->branch.empty()) continue;
      const std::vector<protocol::JobEvent> earlier(events.begin(), events.begin() + static_cast<ptrdiff_t>(i));
      auto [pr, ok] = LatestPR(earlier);
      if (!ok || pr.branch != diff->branch) return "";
      continue;
    }
    if (IsEvent(ev, protocol::kEventMerged)) return "";
  }
  return "";
}

std::vector<std::string> AgentBranches(const std::vector<protocol::JobEvent>& events) {
  std::vector<std::string> out;
  for (const protocol::JobEvent& ev : events) {
    if (!IsEvent(ev, protocol::kEventGit)) continue;
    auto git = base::FromJSON<protocol::GitPayload>(ev.payload.bytes);
    if (!git || !git->published || git->branch.empty()) continue;
    if (std::find(out.begin(), out.end(), git->branch) == out.end()) out.push_back(git->branch);
  }
  return out;
}

bool OwnBranch(const std::string& job_id, const std::string& branch) {
  return workspace::IsJobBranch(job_id, branch) || workspace::PipelineBranchRound(job_id, branch).ok;
}

std::string BranchName(Executor& e, const std::string& title, const std::string& body, const protocol::Job& job) {
  const protocol::PipelineConventions c = e.Config().PipelineFor(job.repo).spec.conventions;
  if (!c.branch.empty()) {
    const std::array<std::string, 4> texts = {title, body, job.prompt, ""};
    const std::string ticket = plugins::TicketOf(c.ticket, texts);
    std::string name = plugins::BranchName(c.branch, ticket, workspace::Slug(title), workspace::BranchTag(job.id));
    if (!name.empty()) return name;
  }
  return workspace::NamedBranch(job.id, title);
}

void ForgetCommitMessage(const std::string& worktree, const base::Logger& log) {
  base::Status removed = notesfolder::Remove(worktree, kCommitNote);
  if (!removed) {
    log.Warn("could not remove the commit message", {{"err", removed.error().Message()}});
  }
}

std::string LastReply(const std::vector<protocol::JobEvent>& events) {
  for (size_t i = events.size(); i-- > 0;) {
    if (!IsEvent(events[i], protocol::kEventAssistant)) continue;
    auto text = base::FromJSON<protocol::TextPayload>(events[i].payload.bytes);
    return text ? text->text : "";
  }
  return "";
}

base::Status PublishChosen(Executor& e, const base::Context& ctx, const std::string& worktree, TurnEmitter& emitter,
                           bool push, const std::string& base_ahead, const protocol::Job& job) {
  const publish::Publisher* publisher = e.publisher();
  if (publisher == nullptr) return base::Ok();
  VORN_ASSIGN_OR_RETURN(publish::Request req, PublishRequest(e, ctx, worktree, job));
  const NoteText pr = AgentNote(e.publishing(), worktree, kPRNote);
  if (!pr.subject.empty() && e.brancher() != nullptr) {
    req.branch = e.brancher()->NameBranch(ctx, req, BranchName(e, pr.subject, pr.body, job));
  }
  if (push) req.push = true;
  if (!base_ahead.empty()) req.base_ahead = base_ahead;

  auto published = publisher->Publish(ctx, req);
  if (!published) {
    if (!base::Is(published.error(), base::Canceled())) {
      e.log().Warn("could not publish the work", {{"job", job.id}, {"branch", req.branch}, {"err", published.error()}});
    }
    return std::unexpected(base::Wrap(published.error(), "publish"));
  }
  const publish::Result& result = *published;
  SayLeftOut(e, job, result);
  if (result.committed) ForgetCommitMessage(worktree, e.log());
  // An emptied branch was pushed: the card's diff and pull request are told
  // so, as every push tells them.
  if (result.diff.files == 0 && !result.pushed) return base::Ok();

  protocol::DiffPayload diff;
  diff.files = result.diff.files;
  diff.insertions = result.diff.insertions;
  diff.deletions = result.diff.deletions;
  diff.branch = req.branch;
  diff.base = result.base;
  diff.commits = result.commits;
  diff.changes = result.changes;
  diff.turn = result.turn;
  e.Emit(job.id, [&](int64_t seq) { return RecordEvent(job.id, seq, protocol::kEventDiff, diff); });
  if (!result.url.empty()) {
    protocol::PRPayload pr_event;
    pr_event.url = result.url;
    pr_event.branch = req.branch;
    pr_event.opened = result.opened;
    pr_event.draft = result.draft;
    e.Emit(job.id, [&](int64_t seq) { return RecordEvent(job.id, seq, protocol::kEventPR, pr_event); });
  }
  if (result.diff.files == 0) RereadPR(e, ctx, job, req);
  if (!result.note.empty()) emitter.Log(result.note);
  if (result.created) AfterOpen(e, ctx, worktree, result.url, emitter, job, req);
  return base::Ok();
}

}  // namespace vorn::delivery
