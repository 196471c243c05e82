#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/base/event.h"
#include "internal/base/process.h"
#include "internal/runner/pullrequests/github_url.h"
#include "internal/runner/pullrequests/service.h"
#include "internal/testutil/testutil.h"

namespace vorn::pullrequests {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string Joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// gh and git remotes answered from tables; every gh call is recorded as
// "<folder>: <args>".
struct Fakes {
  std::mutex mu;
  std::map<std::string, std::string> answers;  // joined args -> output; missing: failure
  std::map<std::pair<std::string, std::string>, std::string> remotes;
  std::vector<std::string> calls;

  GH Gh() {
    return [this](const base::Context&, const std::string& dir,
                  const std::vector<std::string>& args) -> base::Result<std::string> {
      std::lock_guard lock(mu);
      calls.push_back(dir + ": " + Joined(args));
      auto it = answers.find(Joined(args));
      if (it == answers.end()) return base::Failf("gh {} {}: HTTP 404", args[0], args[1]);
      return it->second;
    };
  }
  Remote Remotes() {
    return [this](const base::Context&, const std::string& dir, const std::string& name) {
      std::lock_guard lock(mu);
      auto it = remotes.find({dir, name});
      return it == remotes.end() ? std::string() : it->second;
    };
  }
  size_t Count(std::string_view prefix) {
    std::lock_guard lock(mu);
    return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.find(prefix) != c.npos; });
  }
};

std::string ListArgs(const std::string& repo) {
  return "pr list --repo " + repo + " --state open --limit 50 --json " + std::string(kListFields);
}

constexpr const char* kOnePR = R"([{"number":1,"title":"T","url":"u","author":{"login":"ann"},
  "headRefName":"h","baseRefName":"main","isDraft":false,"reviewDecision":"","statusCheckRollup":[],
  "comments":[],"labels":[],"createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z",
  "autoMergeRequest":null}])";

class ServiceTest : public ::testing::Test {
 protected:
  localconfig::Config Config(std::map<std::string, std::string> repos) {
    localconfig::Config c;
    for (auto& [name, rel] : repos) c.repos[name] = (tmp.path() / rel).string();
    return c;
  }
  std::string Dir(const std::string& rel) { return (tmp.path() / rel).string(); }

  testutil::TempDir tmp;
  Fakes fakes;
  std::atomic<int> notified{0};
};

TEST_F(ServiceTest, SameRepositoryUnderTwoRemotesIsListedOnceInUpstreamSpelling) {
  fakes.remotes[{Dir("app"), "origin"}] = "git@github.com:Octo/App.git";
  fakes.remotes[{Dir("app"), "upstream"}] = "https://github.com/octo/app";
  fakes.answers[ListArgs("octo/app")] = kOnePR;
  fakes.answers["api user --jq .login"] = "octo\n";
  auto cfg = Config({{"app", "app"}});
  cfg.repo_settings["app"].repositories = {"OCTO/APP", "octo/lib"};
  fakes.answers[ListArgs("octo/lib")] = "[]";
  Service s(
      fakes.Gh(), fakes.Remotes(), [this] { ++notified; }, cfg);
  EXPECT_THAT(s.Snapshot(), IsEmpty());
  s.Refresh(base::Background());
  auto lists = s.Snapshot();
  ASSERT_EQ(lists.size(), 1u);
  const auto& p = lists[0];
  EXPECT_THAT(*p.repositories, ElementsAre("octo/app", "octo/lib"));
  EXPECT_THAT(p.linked, ElementsAre("OCTO/APP", "octo/lib"));
  EXPECT_EQ(fakes.Count("pr list --repo octo/app "), 1u);
  ASSERT_TRUE(p.items);
  EXPECT_EQ((*p.items)[0].repository, "octo/app");
  EXPECT_EQ(p.me, "octo");
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(notified, 1);
}

TEST_F(ServiceTest, ProjectWithoutGitHubRemoteRunsNoGh) {
  fakes.remotes[{Dir("lab"), "origin"}] = "git@gitlab.com:octo/app.git";
  Service s(fakes.Gh(), fakes.Remotes(), nullptr, Config({{"lab", "lab"}}));
  s.Refresh(base::Background());
  auto p = s.Snapshot().at(0);
  EXPECT_EQ(p.error, kNoRepository);
  EXPECT_FALSE(p.items);
  EXPECT_THAT(*p.repositories, IsEmpty());
  EXPECT_THAT(fakes.calls, IsEmpty());
}

TEST_F(ServiceTest, FailuresOfOneRepositoryJoinTheErrorAndOthersStillList) {
  fakes.remotes[{Dir("app"), "origin"}] = "https://github.com/octo/app.git";
  auto cfg = Config({{"app", "app"}});
  cfg.repo_settings["app"].repositories = {"octo/gone", "octo/bad"};
  fakes.answers[ListArgs("octo/app")] = kOnePR;
  fakes.answers[ListArgs("octo/bad")] = "not json";
  Service s(fakes.Gh(), fakes.Remotes(), nullptr, cfg);
  s.Refresh(base::Background());
  auto p = s.Snapshot().at(0);
  EXPECT_EQ(p.items->size(), 1u);
  EXPECT_THAT(p.error, ::testing::StartsWith("octo/gone: gh pr list: HTTP 404; octo/bad: "));
  EXPECT_EQ(p.me, "");
}

TEST_F(ServiceTest, APassThatChangesOnlyTheTimeDoesNotNotify) {
  fakes.remotes[{Dir("app"), "origin"}] = "https://github.com/octo/app";
  fakes.answers[ListArgs("octo/app")] = kOnePR;
  Service s(
      fakes.Gh(), fakes.Remotes(), [this] { ++notified; }, Config({{"app", "app"}}));
  s.Refresh(base::Background());
  const base::Time first = s.Snapshot()[0].checked_at;
  s.Refresh(base::Background());
  EXPECT_EQ(notified, 1);
  EXPECT_FALSE(s.Snapshot()[0].checked_at.Before(first));
  fakes.answers[ListArgs("octo/app")] = "[]";
  s.Refresh(base::Background());
  EXPECT_EQ(notified, 2);
}

TEST_F(ServiceTest, TheLoginIsAskedOncePerAccountUntilGhsSignInsChange) {
  testutil::ScopedEnv home("HOME", tmp.str().c_str()), config_dir("GH_CONFIG_DIR", nullptr),
      xdg("XDG_CONFIG_HOME", nullptr);
  for (const char* name : {"app", "lib"}) {
    fakes.remotes[{Dir(name), "origin"}] = std::string("https://github.com/octo/") + name;
    fakes.answers[ListArgs(std::string("octo/") + name)] = "[]";
  }
  Service s(fakes.Gh(), fakes.Remotes(), nullptr, Config({{"app", "app"}, {"lib", "lib"}}));
  // A failed answer is not kept.
  s.Refresh(base::Background());
  EXPECT_EQ(s.Snapshot()[0].me, "");
  fakes.answers["api user --jq .login"] = "octo\n";
  s.Refresh(base::Background());
  s.Refresh(base::Background());
  EXPECT_EQ(s.Snapshot()[0].me, "octo");
  EXPECT_EQ(s.Snapshot()[1].me, "octo");
  EXPECT_EQ(fakes.Count("api user"), 3u);  // both failed, then one answer for both projects
  fakes.answers["api user --jq .login"] = "hub\n";
  tmp.Write(".config/gh/hosts.yml", "github.com:\n    user: hub\n");
  s.Refresh(base::Background());
  EXPECT_EQ(s.Snapshot()[1].me, "hub");
  EXPECT_EQ(fakes.Count("api user"), 4u);
}

TEST_F(ServiceTest, RunningCheckWithoutHistoryViewsAtMostFiveRunsPerPass) {
  fakes.remotes[{Dir("app"), "origin"}] = "https://github.com/octo/app";
  fakes.answers[ListArgs("octo/app")] = R"([{"number":1,"statusCheckRollup":[
      {"name":"build","workflowName":"CI","status":"IN_PROGRESS","conclusion":"","startedAt":"2024-01-01T00:00:00Z"}]}])";
  std::string runs = R"([{"databaseId":99,"workflowName":"CI","event":"push"})";
  for (int id = 1; id <= 8; ++id) {
    runs += fmt::format(R"(,{{"databaseId":{},"workflowName":"CI","event":"{}"}})", id,
                        id % 2 ? "pull_request" : "pull_request_target");
    fakes.answers[fmt::format("run view {} --repo octo/app --json jobs", id)] =
        R"({"jobs":[{"name":"build","conclusion":"success","url":"u)" + std::to_string(id) +
        R"(","startedAt":"2024-01-01T00:00:00Z","completedAt":"2024-01-01T00:01:00Z"}]})";
  }
  fakes.answers["run list --repo octo/app --status success --limit 20 --json databaseId,workflowName,event"] =
      runs + "]";
  Service s(fakes.Gh(), fakes.Remotes(), nullptr, Config({{"app", "app"}}));
  s.Refresh(base::Background());
  EXPECT_EQ(fakes.Count("run view "), 5u);
  EXPECT_EQ(fakes.Count("run view 99 "), 0u);
  EXPECT_EQ(s.Snapshot()[0].items->at(0).check_runs[0].expected_seconds, 60);
  // The history now answers, so the next pass lists no runs.
  s.Refresh(base::Background());
  EXPECT_EQ(fakes.Count("run list "), 1u);
}

TEST_F(ServiceTest, SuggestsSiblingCheckoutsOfTheSameOwner) {
  tmp.Write("app/.git/HEAD", "");
  // A worktree whose git folder names it back, and one whose .git an agent
  // pointed at a git folder of its own.
  tmp.Write("wt/.git", "gitdir: " + Dir("main") + "/.git/worktrees/wt\n");
  tmp.Write("main/.git/worktrees/wt/gitdir", Dir("wt") + "/.git\n");
  tmp.Write("forged/.git", "gitdir: elsewhere\n");
  tmp.Write("other/.git/HEAD", "");  // another owner
  tmp.Write("plain/readme", "");     // no checkout
  tmp.Write("file.git", "");
  fakes.remotes[{Dir("app"), "origin"}] = "https://github.com/octo/app";
  fakes.remotes[{Dir("wt"), "origin"}] = "git@github.com:OCTO/tool.git";
  fakes.remotes[{Dir("other"), "origin"}] = "https://github.com/else/x";
  fakes.remotes[{Dir("forged"), "origin"}] = "https://github.com/octo/agents-own";
  auto got = SuggestedRepositories(base::Background(), fakes.Remotes(), Dir("app"), {"octo/app"}, {"octo/app"});
  EXPECT_THAT(got, ElementsAre("OCTO/tool"));
  EXPECT_THAT(SuggestedRepositories(base::Background(), fakes.Remotes(), Dir("app"), {"octo/app"}, {"octo/tool"}),
              IsEmpty());
}

TEST_F(ServiceTest, NewSettingsAskForAPassAtOnce) {
  fakes.remotes[{Dir("app"), "origin"}] = "https://github.com/octo/app";
  fakes.answers[ListArgs("octo/app")] = kOnePR;
  base::Event passed;
  Service s(
      fakes.Gh(), fakes.Remotes(), [&] { passed.Close(); }, localconfig::Config{});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread loop([&, c = ctx] { (void)s.Run(c); });
  s.SetConfig(Config({{"app", "app"}}));
  const base::Event events[] = {passed};
  EXPECT_TRUE(base::WaitAny(events, std::chrono::steady_clock::now() + std::chrono::seconds(9)).has_value());
  cancel();
}

// The production runner: gh with the bound account's token, and its first
// line of complaint in the error.
TEST(RunGH, UsesTheBoundAccountAndReportsGhsComplaint) {
  testutil::TempDir tmp;
  tmp.Write("gitconfig", "");
  testutil::ScopedEnv home("HOME", tmp.str().c_str()), global("GIT_CONFIG_GLOBAL", (tmp.path() / "gitconfig").c_str()),
      nosys("GIT_CONFIG_NOSYSTEM", "1"), token("GH_TOKEN", "runner-token");
  tmp.Write("bin/gh", R"sh(#!/bin/sh
case "$*" in
  "auth token --hostname github.com --user octo") echo tok-octo ;;
  "pr list") echo "token=$GH_TOKEN" ;;
  *) printf 'HTTP 403: no\nmore\n' >&2; exit 1 ;;
esac
)sh",
            0755);
  testutil::PathPrepend path(tmp.path() / "bin");
  const std::string repo = (tmp.path() / "repo").string();
  ASSERT_TRUE(base::RunProcess(base::Background(), {.argv = {"git", "init", "-q", repo}}));
  ASSERT_TRUE(
      base::RunProcess(base::Background(), {.argv = {"git", "-C", repo, "config", "quorvane.account", "octo"}}));
  ASSERT_TRUE(base::RunProcess(base::Background(),
                               {.argv = {"git", "-C", repo, "remote", "add", "origin", "git@github.com:o/r.git"}}));
  EXPECT_EQ(RunGH(base::Background(), repo, {"pr", "list"}).value_or("?"), "token=tok-octo\n");
  EXPECT_EQ(RunGH(base::Background(), repo, {"api", "user", "--jq", ".login"}).error().Message(),
            "gh api user: HTTP 403: no");
  EXPECT_EQ(GitRemote(base::Background(), repo, "origin"), "git@github.com:o/r.git");
  EXPECT_EQ(GitRemote(base::Background(), repo, "upstream"), "");
}

TEST(RunGH, AnOutdatedGhIsNamedAndNeverAskedForPullRequests) {
  testutil::TempDir tmp;
  tmp.Write("bin/gh", R"sh(#!/bin/sh
[ "$*" = --version ] && { echo "gh version 2.23.0 (2023-02-27 Debian 2.23.0+dfsg1-1)"; exit 0; }
echo "$*" >> "$(dirname "$0")/calls"
echo 'Unknown JSON field: "autoMergeRequest"' >&2; exit 1
)sh",
            0755);
  testutil::PathPrepend path(tmp.path() / "bin");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"pr", "list", "--json", std::string(kListFields)},
        std::vector<std::string>{"run", "list", "--json", "databaseId,workflowName,event"}}) {
    EXPECT_EQ(RunGH(base::Background(), tmp.str(), args).error().Message(),
              "gh 2.23.0 is older than 2.40.0, which Vorn needs; update gh on this machine's page in the console");
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "bin/calls"));
}

TEST(GitHubRepository, Forms) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://github.com/o/r.git", "o/r"},
      {" https://user:pw@github.com/o/r/ ", "o/r"},
      {"http://github.example.com/o/r", "o/r"},
      {"ssh://git@github.com/o/r.git", "o/r"},
      {"git@github.com:o/r", "o/r"},
      {"https://GITHUB.com/o/r", ""},
      {"https://github.com/o/r/pulls", ""},
      {"git@gitlab.com:o/r.git", ""},
      {"ssh://me@github.com/o/r", ""},
      {"/local/folder", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GitHubRepository(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace vorn::pullrequests
