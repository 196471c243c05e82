// The GitHub forge and the pull-request operations of Git against the fake
// gh, in a real checkout whose origin is git@github.com:owner/repo.git.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/time.h"
#include "internal/runner/publish/git.h"
#include "internal/runner/publish/github.h"
#include "internal/runner/publish/testenv_test.h"

namespace vorn::publish {
namespace {

using testenv::Commit;
using testenv::Env;
using testenv::Err;
using testenv::MustGit;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Args = std::vector<std::string>;

// The expected value of --json. The tests compare it as one string, so a change in the order of
// the fields fails them as well as a change in the set.
const char* kViewFields = "url,state,baseRefName,isDraft,mergeable,mergeStateStatus,statusCheckRollup";

// Holds what the tests work with: the environment with the fake gh, the Git under test and a
// background context. GoogleTest builds a new fixture for every test, so calls are counted from
// zero.
class ForgeTest : public ::testing::Test {
 protected:
  Env env;
  Git git;
  base::Context ctx = base::Background();
};

TEST_F(ForgeTest, PlainProjectNamesTheBranch) {
  env.AddPR(7, "OPEN", true);
  Request req = env.Req();
  ASSERT_TRUE(git.PRStatus(ctx, req));
  ASSERT_TRUE(git.MarkReady(ctx, req));
  ASSERT_TRUE(git.MarkDraft(ctx, req));
  ASSERT_TRUE(git.ClosePR(ctx, req));
  // In a plain project the branch alone names the request, with neither an owner prefix nor
  // --repo. Turning a request back into a draft is "ready" with --undo.
  EXPECT_THAT(env.Args(),
              ElementsAre(Args{"pr", "view", Env::kBranch, "--json", kViewFields}, Args{"pr", "ready", Env::kBranch},
                          Args{"pr", "ready", Env::kBranch, "--undo"}, Args{"pr", "close", Env::kBranch}));
  // The state, view and ready run in the checkout; changes in the worktree.
  auto calls = env.Calls();
  // The first element of a recorded call is the folder it ran in.
  EXPECT_EQ(calls[0][0], env.project);
  EXPECT_EQ(calls[1][0], env.worktree);
}

TEST_F(ForgeTest, ForkNamesTheOwnerAndTheUpstream) {
  // The branch is pushed to the fork "me/repo"; the request goes to owner/repo.
  MustGit(env.worktree, {"remote", "add", "fork", "git@github.com:me/repo.git"});
  // Both requests have the same branch name and differ only in the owner. The status must be that
  // of number 4, owned by "me", and not of number 3.
  env.AddPR(3, "OPEN", false, Env::kBranch, "someone-else");
  env.AddPR(4, "OPEN", false, Env::kBranch, "me");
  Request req = env.Req();
  req.remote = "fork";
  req.pr_repo = "owner/repo";
  auto status = git.PRStatus(ctx, req);
  ASSERT_TRUE(status) << Err(status);
  EXPECT_EQ(status->url, "https://github.com/owner/repo/pull/4");
  ASSERT_TRUE(git.MarkReady(ctx, req));
  ASSERT_TRUE(git.ClosePR(ctx, req));

  GitHub gh;
  // Resolves the checkout and the request to a target that can be handed to the forge directly;
  // its head owner comes from the fork's remote address.
  auto ft = git.ForgeFor(ctx, env.worktree, "merging from the console", req);
  ASSERT_TRUE(ft) << Err(ft);
  EXPECT_EQ(ft->second.head_owner, "me");
  ASSERT_TRUE(gh.Merge(ctx, ft->second, "rebase"));
  // Opening again finds the fork's open request by its owner.
  env.AddPR(5, "OPEN", true, "agent/job_new", "someone-else");
  ft->second.branch = "agent/job_new";
  auto opened = gh.OpenRequest(ctx, ft->second, "main", "Title", "Body");
  ASSERT_TRUE(opened) << Err(opened);
  EXPECT_TRUE(opened->created);

  // gh's owner:branch form, which tells the fork's branch from one of the same name elsewhere.
  std::string sel = std::string("me:") + Env::kBranch;
  auto args = env.Args();
  // View, ready, close, merge, list and create make six; ForgeFor itself calls gh not once.
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0], (Args{"pr", "view", sel, "--json", kViewFields, "--repo", "owner/repo"}));
  EXPECT_EQ(args[1], (Args{"pr", "ready", sel, "--repo", "owner/repo"}));
  EXPECT_EQ(args[2], (Args{"pr", "close", sel, "--repo", "owner/repo"}));
  EXPECT_EQ(args[3], (Args{"pr", "merge", sel, "--rebase", "--repo", "owner/repo"}));
  // The list takes the bare branch name and leaves the choice of owner to the jq filter, whereas
  // create below names the head as "me:agent/job_new".
  EXPECT_EQ(
      args[4],
      (Args{"pr", "list", "--head", "agent/job_new", "--state", "open", "--json", "url,isDraft,headRepositoryOwner",
            "--jq", R"([.[] | select(.headRepositoryOwner.login == "me")][0] | .url + " " + (.isDraft|tostring))",
            "--repo", "owner/repo"}));
  EXPECT_EQ(args[5], (Args{"pr", "create", "--draft", "--head", "me:agent/job_new", "--base", "main", "--title",
                           "Title", "--body", "Body", "--repo", "owner/repo"}));
}

TEST_F(ForgeTest, AnOpenRequestIsNotCreatedAgain) {
  GitHub gh;
  Target t{env.worktree, Host{kGitHub, "github.com", "owner/repo"}, Env::kBranch, "", ""};
  // OpenRequest lists the open requests first and creates one only if none is found. The first
  // call therefore runs list and create, the second only list, which gives the three calls counted
  // below.
  auto first = gh.OpenRequest(ctx, t, "main", "Title", "Body");
  ASSERT_TRUE(first) << Err(first);
  EXPECT_EQ(first->url, "https://github.com/owner/repo/pull/1");
  EXPECT_TRUE(first->created);
  EXPECT_TRUE(first->draft);
  auto second = gh.OpenRequest(ctx, t, "main", "Title", "Body");
  ASSERT_TRUE(second) << Err(second);
  EXPECT_EQ(second->url, first->url);
  EXPECT_FALSE(second->created);

  auto args = env.Args();
  ASSERT_EQ(args.size(), 3u);
  // Without a head owner the filter takes the first open request. On an empty list this jq
  // expression prints " null" rather than nothing, so output alone does not mean that a request
  // exists.
  EXPECT_EQ(args[0], (Args{"pr", "list", "--head", Env::kBranch, "--state", "open", "--json",
                           "url,isDraft,headRepositoryOwner", "--jq", R"(.[0] | .url + " " + (.isDraft|tostring))"}));
  EXPECT_EQ(args[1], (Args{"pr", "create", "--draft", "--head", Env::kBranch, "--base", "main", "--title", "Title",
                           "--body", "Body"}));
  EXPECT_EQ(args[2][1], "list");
}

TEST_F(ForgeTest, AnAnswerThatIsNoAddressOnTheHostIsNoRequest) {
  // gh succeeds with an error page instead of the new request's address.
  env.SetMode("html");
  // Gives the branch a commit of its own to push.
  Commit(env.worktree, "a.txt", "1\n", "one");
  Request req = env.Req();
  req.push = true;
  req.title = "Title";
  auto published = git.Publish(ctx, req);
  // A request that could not be opened does not make Publish fail: the push has gone through, so
  // the result reports it and explains the rest in its note.
  ASSERT_TRUE(published) << Err(published);
  EXPECT_TRUE(published->pushed);
  EXPECT_FALSE(published->opened);
  EXPECT_FALSE(published->created);
  // The page for opening it by hand, never the page gh printed.
  EXPECT_EQ(published->url, "https://github.com/owner/repo/compare/main...agent/job_abc?expand=1");
  EXPECT_EQ(published->note, "pushed agent/job_abc, but no pull request was opened: gh pr create: <html>");

  const Host github{kGitHub, "github.com", "owner/repo"};
  struct Case {
    std::string text;
    bool address;
  };
  // Scheme and host compare without regard to case, but the scheme must be https and the host must
  // match in full, so a longer name that merely starts with github.com is refused. A path is
  // needed after the host, and text after a space rules the answer out.
  for (const Case& c : std::vector<Case>{
           {"https://github.com/owner/repo/pull/3", true},
           {"HTTPS://GitHub.com/owner/repo/pull/3", true},
           {"http://github.com/owner/repo/pull/3", false},
           {"https://github.com.evil.example/owner/repo/pull/3", false},
           {"https://gitlab.com/owner/repo/pull/3", false},
           {"https://github.com/", false},
           {"https://github.com", false},
           {"https://github.com/owner/repo/pull/3 <html>", false},
           {"<html><body>502 Bad Gateway</body></html>", false},
           {"", false},
       }) {
    EXPECT_EQ(IsRequestURL(c.text, github), c.address) << c.text;
  }
}

TEST_F(ForgeTest, FailedLogsReadsEachRunOnceAndAtMostThree) {
  env.tmp.Write("gh/run-11.log", "step one failed\n");
  env.tmp.Write("gh/run-12.log", "x");
  env.tmp.Write("gh/run-13.log", "y");
  env.tmp.Write("gh/run-14.log", "z");
  Request req = env.Req();
  // Run 11 is read once for its two checks, and the check without a run id is skipped. Run 99
  // fails but still takes one of the three places, run 12 takes the last, and run 13 is not read.
  auto text = git.FailedLogs(ctx, req,
                             {{"CI / test", "u", "11"},
                              {"CI / lint", "u", "11"},
                              {"deploy", "u", ""},
                              {"CI / a", "u", "99"},
                              {"CI / b", "u", "12"},
                              {"CI / c", "u", "13"}});
  ASSERT_TRUE(text) << Err(text);
  // A run shared by several checks is headed by the first of them.
  EXPECT_THAT(*text, ::testing::StartsWith("## CI / test (run 11)\n```\nstep one failed\n```\n"));
  // A log that cannot be read leaves a sentence in its place, and the call as a whole still
  // succeeds.
  EXPECT_THAT(*text, HasSubstr("## CI / a (run 99)\nCould not read its log: gh run view: failed to get run: HTTP 404"));
  EXPECT_THAT(*text, HasSubstr("## CI / b (run 12)"));
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("run 13")));
  EXPECT_EQ(env.Args().size(), 3u);
}

TEST_F(ForgeTest, PostStatusNamesTheSlugAndFitsTheDescription) {
  Request req = env.Req();
  // The line breaks in the text must come out as a single space in the description.
  ASSERT_TRUE(git.PostStatus(ctx, req, "abc123", "failure", "2 checks\n\nfailed"));
  EXPECT_THAT(env.Args(),
              ElementsAre(Args{"api", "-X", "POST", "repos/owner/repo/statuses/abc123", "-f", "state=failure", "-f",
                               "context=vorn/checks", "-f", "description=2 checks failed"}));
}

TEST_F(ForgeTest, NoRequestIsRecognisedAndOtherFailuresAreNot) {
  // No request has been added, so the fake has none to find for this branch.
  Request req = env.Req();
  auto none = git.PRStatus(ctx, req);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoPullRequest()));
  auto ready = git.MarkReady(ctx, req);
  ASSERT_FALSE(ready);
  EXPECT_TRUE(base::Is(ready.error(), ErrNoPullRequest()));

  env.SetMode("signed-out");
  auto status = git.PRStatus(ctx, req);
  ASSERT_FALSE(status);
  // Being signed out says nothing about whether a request exists. If it matched ErrNoPullRequest,
  // a caller would take an existing request for a missing one.
  EXPECT_FALSE(base::Is(status.error(), ErrNoPullRequest()));
  EXPECT_EQ(status.error().Message(), "the GitHub CLI is not logged in on this machine; run gh auth login there");
  auto closed = git.ClosePR(ctx, req);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "the GitHub CLI is not logged in on this machine; run gh auth login there");
}

TEST_F(ForgeTest, AGhThatNeverAnswersIsStoppedAtItsLimit) {
  env.SetMode("hang");
  const std::filesystem::path pid_file = env.tmp.path() / "gh" / "pid";
  // The fake writes its pid once it hangs. A busy machine may reach the
  // limit before the fake got that far; the limit then grows until it has.
  for (base::Duration limit : {base::Duration(std::chrono::milliseconds(300)), base::Duration(std::chrono::seconds(3)),
                               base::Duration(std::chrono::seconds(30))}) {
    auto started = std::chrono::steady_clock::now();
    auto out = GH(ctx, env.project, {"pr", "view", Env::kBranch}, limit);
    ASSERT_FALSE(out);
    // The timeout must be recognisable both by its message, which names the command and the limit,
    // and by the DeadlineExceeded kind.
    EXPECT_EQ(out.error().Message(), "gh pr view: timed out after " + base::FormatDuration(limit));
    EXPECT_TRUE(base::Is(out.error(), base::DeadlineExceeded()));
    // The 30 seconds on top are slack for a slow machine: with the 300 ms limit the call may take
    // up to 30.3 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, limit + std::chrono::seconds(30));
    // The pid file shows that the fake did hang, so the longer limits need not be waited for.
    if (std::filesystem::exists(pid_file)) break;
  }
  ASSERT_TRUE(std::filesystem::exists(pid_file)) << "the fake gh never began to hang";
  pid_t pid = std::stoi(env.GHState("pid"));
  // Signal 0 delivers nothing and only asks whether the process exists. A process that has ended
  // but was not waited for still exists, so gh must be both stopped and reaped by now.
  EXPECT_NE(kill(pid, 0), 0) << "the stalled gh is still running";
  // The default limit is checked as a value, since the test passes its own limits instead of
  // waiting two minutes.
  EXPECT_EQ(kGHLimit, std::chrono::minutes(2));
}

TEST_F(ForgeTest, RefusedRequestsStartNothing) {
  // A branch outside agent/* in a folder that is no repository: the refusal
  // comes before any git or gh command.
  Request req = env.Req();
  req.branch = "main";
  // Both paths lead nowhere, so a git command run before the branch check would fail with a
  // different error than the one expected below.
  req.repo_path = req.worktree_dir = (env.tmp.path() / "missing").string();
  // The three calls all run while the list is built, before the first status is looked at.
  for (auto st : {git.MarkReady(ctx, req), git.MarkDraft(ctx, req), git.ClosePR(ctx, req)}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrNotJobBranch()));
  }
  auto status = git.PRStatus(ctx, req);
  ASSERT_FALSE(status);
  // Reading the status is refused with the same sentence, although it pushes nothing.
  EXPECT_EQ(status.error().Message(), "refusing to push a branch outside agent/*");
  auto head = git.PushedHead(ctx, req);
  ASSERT_FALSE(head);
  EXPECT_TRUE(base::Is(head.error(), ErrNotJobBranch()));
  EXPECT_THAT(env.Calls(), IsEmpty());
}

TEST_F(ForgeTest, AMissingGhGivesTheSentenceAndStartsNothing) {
  // PATH keeps git and the ssh stand-in, and loses gh.
  std::filesystem::remove(env.tmp.path() / "bin" / "gh");
  std::filesystem::create_directories(env.tmp.path() / "gitonly");
  // Only git is linked, because putting /usr/bin itself on PATH could bring in a gh installed
  // there.
  std::filesystem::create_symlink("/usr/bin/git", env.tmp.path() / "gitonly" / "git");
  testutil::ScopedEnv path("PATH",
                           ((env.tmp.path() / "bin").string() + ":" + (env.tmp.path() / "gitonly").string()).c_str());
  const std::string sentence =
      "the GitHub CLI (gh) is not installed on this machine; install it from "
      "https://github.com/cli/cli/releases/latest and run gh auth login";
  auto ready = git.MarkReady(ctx, env.Req());
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().Message(), sentence);
  auto status = git.PRStatus(ctx, env.Req());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), sentence);
  // The fake's record stays empty, so the sentence comes from gh not being found and not from an
  // answer it gave.
  EXPECT_THAT(env.Calls(), IsEmpty());
}

TEST_F(ForgeTest, AnAllDigitBranchIsNeverSentAsARequestNumber) {
  env.AddPR(1234, "OPEN", false, "feature");
  Request req = env.Req();
  // The branch has the same digits as request 1234, which belongs to the branch "feature". Passed
  // to gh as a bare name it would select that request and close it.
  req.branch = "1234";
  req.agent_branch = true;
  auto closed = git.ClosePR(ctx, req);
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().Message(), HasSubstr("gh would read that name as a pull request number"));
  EXPECT_THAT(env.Calls(), IsEmpty());
  // The other branch's request is still open in the fake's table.
  EXPECT_THAT(env.GHState("prs"), HasSubstr("\tOPEN\t"));
}

TEST_F(ForgeTest, OtherHostsGetTheSentence) {
  MustGit(env.project, {"remote", "set-url", "origin", "https://github.example.com/owner/repo.git"});
  // The list of checks is empty, and the call still fails, so the host is judged even when there
  // is no log to read.
  auto logs = git.FailedLogs(ctx, env.Req(), {});
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error().Message(),
            "reading failed checks is not available for github.example.com yet; use github.example.com for this pull "
            "request");
  // With no origin there is no host to name, and the sentence falls back to "your git host". This
  // step comes last because set-url above needs the remote to exist.
  MustGit(env.project, {"remote", "remove", "origin"});
  auto ready = git.MarkReady(ctx, env.Req());
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().Message(),
            "marking a pull request ready is not available for your git host yet; use your git host for this pull "
            "request");
}

}  // namespace
}  // namespace vorn::publish
