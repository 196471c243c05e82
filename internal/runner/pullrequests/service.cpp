/*
 * Reads the open pull requests of each configured project through gh and keeps the latest lists
 * for Snapshot. A pass starts from the timer or from a kick sent by SetConfig; Refresh copies the
 * settings, reads project by project and swaps in the result, calling notify_ when something
 * besides the read times changed. For each project the repositories come from its git remotes and
 * its linked ones, and each listing passes through the duration history to get estimates. Calls to
 * gh run without mu_ held, so slow network reads do not block Snapshot or SetConfig.
 */
#include "internal/runner/pullrequests/service.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/base/event.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/ghauth/bind.h"
#include "internal/ghauth/status.h"
#include "internal/ghauth/version.h"
#include "internal/gitx/repofiles.h"
#include "internal/periodic/periodic.h"
#include "internal/runner/pullrequests/checks.h"
#include "internal/runner/pullrequests/github_url.h"

namespace vorn::pullrequests {
namespace {

namespace fs = std::filesystem;

bool ContainsFold(const std::vector<std::string>& list, const std::string& s) {
  const std::string want = base::AsciiLower(s);
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return base::AsciiLower(e) == want; });
}

// The lists without their read times, for telling a real change.
std::vector<protocol::ProjectPullRequests> StripTimes(std::vector<protocol::ProjectPullRequests> lists) {
  // Each pass stamps a new checked_at; left in, it would make every pass look like a change and
  // trigger a notification.
  for (auto& p : lists) p.checked_at = {};
  return lists;
}

bool NeedsEstimate(const std::vector<protocol::PullRequestInfo>& prs) {
  for (const auto& pr : prs) {
    for (const auto& c : pr.check_runs) {
      // Zero is what Estimate writes when it has no history for the check.
      if (c.state == kRunning && c.expected_seconds == 0) return true;
    }
  }
  return false;
}

}  // namespace

base::Result<std::string> RunGH(const base::Context& ctx, const std::string& dir,
                                const std::vector<std::string>& args) {
  // An older gh does not know the fields and flags asked for below.
  VORN_RETURN_IF_ERROR(ghauth::CheckVersion(ctx));
  base::ProcessSpec spec{.argv = {"gh"}, .dir = dir};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = base::MergeEnv(base::CurrentEnviron(), ghauth::EnvForDir(ctx, dir));
  // The first two arguments name the command in error messages, for example "gh pr list: ..."; a
  // shorter call leaves the name empty.
  const std::string a1 = args.size() > 0 ? args[0] : "";
  const std::string a2 = args.size() > 1 ? args[1] : "";
  auto ran = base::RunProcess(ctx, spec);
  if (!ran) return base::Failf("gh {} {}: {}", a1, a2, ran.error().Message());
  if (ran->Success()) return std::move(ran->stdout_data);
  // gh's own first line says what went wrong; a child stopped by the limit
  // or killed says it through the context or its status.
  std::string detail;
  if (ran->exit_code > 0 && !ran->timed_out && !ran->canceled) {
    detail = std::string(base::TrimSpace(base::FirstLine(ran->stderr_data)));
  }
  // ctx.Err() tests false once the context has ended with an error, so a cancelled child reports
  // the context's reason and other cases the process status.
  if (detail.empty()) detail = ran->canceled && !ctx.Err() ? ctx.Err().error().Message() : ran->StatusText();
  return base::Failf("gh {} {}: {}", a1, a2, detail);
}

std::string GitRemote(const base::Context& ctx, const std::string& dir, const std::string& name) {
  return gitx::CachedRemoteURL(ctx, dir, name);
}

std::vector<std::string> SuggestedRepositories(const base::Context& ctx, const Remote& remote,
                                               const std::string& folder, const std::vector<std::string>& own,
                                               const std::vector<std::string>& all) {
  std::set<std::string> owners;
  // Only the part before the slash is kept, in lower case: "Ann/tool" gives "ann", the form
  // candidates are compared in below.
  for (const std::string& r : own) owners.insert(base::AsciiLower(r.substr(0, r.find('/'))));
  if (owners.empty()) return {};
  const fs::path self = fs::path(folder).lexically_normal();
  // A trailing slash leaves an empty last component, so it is stripped first: "/w/app" and
  // "/w/app/" both give "/w".
  const fs::path parent = (self.has_filename() ? self : self.parent_path()).parent_path();
  std::error_code ec;
  std::vector<fs::path> entries;
  // Iterates with an error code instead of exceptions; if reading breaks off midway, the partial
  // list is dropped below.
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return {};
  // Directory order is unspecified; sorting keeps the choice stable when the cap cuts the list.
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> out;
  for (const fs::path& e : entries) {
    if (out.size() >= kMaxSuggestions) break;
    std::error_code e1, e2;
    if (!fs::is_directory(e, e1) || e.filename() == self.filename() || !fs::exists(e / ".git", e2)) continue;
    // A job's folder may sit here too: a ".git" file that its git folder
    // does not name back is an agent's, and nothing of it is read.
    if (!fs::is_directory(e / ".git", e2) && !gitx::LinksBack(e.string())) continue;
    const std::string repo = GitHubRepository(remote(ctx, e.string(), "origin"));
    if (repo.empty() || !owners.contains(base::AsciiLower(repo.substr(0, repo.find('/'))))) continue;
    // The check against out makes two clones of one repository a single suggestion.
    if (ContainsFold(all, repo) || ContainsFold(out, repo)) continue;
    out.push_back(repo);
  }
  return out;
}

Service::Service(GH gh, Remote remote, std::function<void()> notify, localconfig::Config config)
    : gh_(std::move(gh)), remote_(std::move(remote)), notify_(std::move(notify)), cfg_(std::move(config)) {
  // Calling an empty std::function throws, so a no-op stands in and Refresh can call it
  // unconditionally.
  if (!notify_) notify_ = [] {};
}

void Service::SetConfig(const localconfig::Config& config) {
  {
    std::lock_guard lock(mu_);
    cfg_ = config;
  }
  // Sent after the settings are stored, so the pass it wakes already sees them.
  kick_.Send();
}

base::Status Service::Run(const base::Context& ctx) {
  // The thread leaves its loop only when ctx is done, and the jthread joins at the end of Run, so
  // Run returns after a kicked pass in progress has finished.
  std::jthread kicked([this, ctx] {
    for (;;) {
      const base::Event events[] = {kick_.Ready(), ctx.Done()};
      base::WaitAny(events);
      // Tested before the kick, so no new pass starts when both events are ready.
      if (ctx.IsDone()) return;
      if (kick_.TryReceive()) Refresh(ctx);
    }
  });
  return periodic::Run(ctx, kFirstPass, kEvery, [this](const base::Context& c) { Refresh(c); });
}

void Service::Refresh(const base::Context& ctx) {
  localconfig::Config cfg;
  {
    std::lock_guard lock(mu_);
    cfg = cfg_;
  }
  std::vector<protocol::ProjectPullRequests> lists;
  for (const std::string& name : cfg.RepoNames()) {
    std::vector<std::string> linked;
    if (auto it = cfg.repo_settings.find(name); it != cfg.repo_settings.end()) linked = it->second.repositories;
    lists.push_back(ReadProject(ctx, name, cfg.repos[name], linked));
  }
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    // Compared before the move and under the same lock as the swap, so an overlapping pass cannot
    // replace lists_ in between. The new lists are stored even when only the times differ, which
    // keeps checked_at fresh for Snapshot.
    changed = StripTimes(lists_) != StripTimes(lists);
    lists_ = std::move(lists);
  }
  // Called after mu_ is released, because a callback that takes a Snapshot would otherwise
  // deadlock.
  if (changed) notify_();
}

std::vector<protocol::ProjectPullRequests> Service::Snapshot() {
  std::lock_guard lock(mu_);
  return lists_;
}

protocol::ProjectPullRequests Service::ReadProject(const base::Context& parent, const std::string& name,
                                                   const std::string& folder, const std::vector<std::string>& linked) {
  auto [ctx, cancel] = base::WithTimeout(parent, kProjectLimit);
  protocol::ProjectPullRequests p{.repo = name, .linked = linked, .checked_at = base::Now().UTC()};
  std::vector<std::string> own;
  // upstream comes first, so a fork's parent repository is listed ahead of the fork; if both
  // remotes name one repository, it is kept once.
  for (const char* remote : {"upstream", "origin"}) {
    const std::string repo = GitHubRepository(remote_(ctx, folder, remote));
    if (!repo.empty() && !ContainsFold(own, repo)) own.push_back(repo);
  }
  // own stays separate from the full list because suggestions follow the owners of the project's
  // remotes, not those of linked repositories.
  std::vector<std::string> repositories = own;
  for (const std::string& r : linked) {
    if (!ContainsFold(repositories, r)) repositories.push_back(r);
  }
  p.suggested = SuggestedRepositories(ctx, remote_, folder, own, repositories);
  p.repositories = repositories;
  if (repositories.empty()) {
    p.error = std::string(kNoRepository);
    cancel();
    return p;
  }
  std::vector<std::string> errors;
  std::vector<protocol::PullRequestInfo> items;
  for (const std::string& repo : repositories) {
    std::string error;
    auto listed = ListRepository(ctx, folder, repo, error);
    if (!error.empty()) {
      // A repository that fails adds its message and the rest are still read, so a project can
      // show items and an error together, such as "a/x: message; b/y: message".
      errors.push_back(repo + ": " + error);
      continue;
    }
    items.insert(items.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
  }
  if (!items.empty()) p.items = std::move(items);
  for (size_t i = 0; i < errors.size(); ++i) p.error += (i > 0 ? "; " : "") + errors[i];
  // Asked last, so the listings get the shared time limit first.
  p.me = Me(ctx, folder);
  cancel();
  return p;
}

std::string Service::Me(const base::Context& ctx, const std::string& folder) {
  const std::string stamp = ghauth::SignInStamp(), bound = ghauth::RepoAccount(ctx, folder);
  {
    std::lock_guard lock(mu_);
    // Logins cached under another sign-in stamp may be out of date, so the whole map is dropped
    // before the lookup.
    if (stamp != logins_stamp_) logins_.clear(), logins_stamp_ = stamp;
    if (auto it = logins_.find(bound); it != logins_.end()) return it->second;
  }
  // Runs without the lock; two overlapping passes may both ask, and each then writes under the
  // same key.
  auto me = gh_(ctx, folder, {"api", "user", "--jq", ".login"});
  if (!me) return "";
  std::string login(base::TrimSpace(*me));
  std::lock_guard lock(mu_);
  // If another pass saw a newer stamp meanwhile, this answer is returned but not cached. Failures
  // and empty logins are not cached either, so the next pass asks again.
  if (stamp == logins_stamp_ && !login.empty()) logins_[bound] = login;
  return login;
}

std::vector<protocol::PullRequestInfo> Service::ListRepository(const base::Context& ctx, const std::string& folder,
                                                               const std::string& repository, std::string& error) {
  auto out =
      gh_(ctx, folder,
          {"pr", "list", "--repo", repository, "--state", "open", "--limit", "50", "--json", std::string(kListFields)});
  if (!out) {
    error = out.error().Message();
    return {};
  }
  auto prs = Parse(*out);
  if (!prs) {
    error = prs.error().Message();
    return {};
  }
  // Must come before Learn, since the repository is part of the history key and Parse leaves it
  // empty.
  for (auto& pr : *prs) pr.repository = repository;
  durations_.Learn(*prs);
  // The additional gh calls are made only when a running check still has no estimate; the history
  // has then grown, so the estimates are computed a second time.
  if (NeedsEstimate(*prs)) {
    LearnRecentRuns(ctx, folder, repository);
    durations_.Estimate(*prs);
  }
  return std::move(*prs);
}

// Failures here are dropped silently: they cost an estimate, not the pull-request list.
void Service::LearnRecentRuns(const base::Context& ctx, const std::string& folder, const std::string& repository) {
  auto out = gh_(ctx, folder,
                 {"run", "list", "--repo", repository, "--status", "success", "--limit", std::to_string(kRecentRuns),
                  "--json", "databaseId,workflowName,event"});
  if (!out) return;
  auto runs = ParsePullRequestRuns(*out);
  if (!runs) return;
  int viewed = 0;
  for (const WorkflowRun& run : *runs) {
    // Stops before FirstRead marks another run. With eight new pull-request runs, one call views
    // five and leaves three unmarked for a later call.
    if (viewed >= kMaxRunViews) break;
    if (run.event != "pull_request" && run.event != "pull_request_target") continue;
    if (!durations_.FirstRead(repository, run.database_id)) continue;
    ++viewed;
    auto jobs_out =
        gh_(ctx, folder, {"run", "view", std::to_string(run.database_id), "--repo", repository, "--json", "jobs"});
    if (!jobs_out) continue;
    // The workflow name comes from the run listing and must equal the one on the pull request's
    // checks, or the samples land under another key.
    if (auto checks = ParseRunJobs(*jobs_out, run.workflow_name)) durations_.Record(repository, *checks);
  }
}

}  // namespace vorn::pullrequests
