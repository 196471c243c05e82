// Branch rounds, pushes, local base commits, the base status and the
// owner's checkout after a merge, with real git and a GitHub-addressed bare
// repository.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/runner/publish/base_status.h"
#include "internal/runner/publish/git.h"
#include "internal/runner/publish/testenv_test.h"

namespace vorn::publish {
namespace {

using testenv::Commit;
using testenv::Env;
using testenv::Err;
using testenv::MustGit;
using testenv::WriteFile;
using ::testing::HasSubstr;

class GitTest : public ::testing::Test {
 protected:
  // Reads the branch in the bare repository itself, not through a tracking ref, so the tests see
  // what a push really left there; a missing branch gives "".
  std::string RemoteHead(const std::string& branch) {
    auto out = gitx::Run(ctx, env.bare, {"rev-parse", "-q", "--verify", "refs/heads/" + branch});
    return out ? *out : "";
  }

  Env env;
  Git git;
  base::Context ctx = base::Background();
};

TEST_F(GitTest, AMergedRequestFastForwardsACleanCheckout) {
  // The request was merged on the host: origin's main holds the job's commit.
  Commit(env.worktree, "feature.txt", "x\n", "feature");
  // The push moves origin's main only; the project checkout still stands at the older commit,
  // which leaves PRStatus something to fast-forward.
  MustGit(env.worktree, {"push", "-q", "origin", "HEAD:refs/heads/main"});
  env.AddPR(1, "MERGED", false);
  auto status = git.PRStatus(ctx, env.Req());
  ASSERT_TRUE(status) << Err(status);
  EXPECT_EQ(status->state, "MERGED");
  EXPECT_TRUE(status->local_updated);
  EXPECT_EQ(status->note, "");
  EXPECT_EQ(MustGit(env.project, {"rev-parse", "HEAD"}), RemoteHead("main"));
}

TEST_F(GitTest, AMergedRequestLeavesAnUnsafeCheckoutWithANote) {
  Commit(env.worktree, "feature.txt", "x\n", "feature");
  MustGit(env.worktree, {"push", "-q", "origin", "HEAD:refs/heads/main"});
  env.AddPR(1, "MERGED", false);
  std::string before = MustGit(env.project, {"rev-parse", "HEAD"});

  WriteFile(env.project, "README.md", "edited\n");
  auto dirty = git.PRStatus(ctx, env.Req());
  ASSERT_TRUE(dirty) << Err(dirty);
  EXPECT_FALSE(dirty->local_updated);
  EXPECT_EQ(dirty->note, "your local main was not updated (it has uncommitted changes); run git pull there");
  EXPECT_EQ(MustGit(env.project, {"rev-parse", "HEAD"}), before);

  // Undoing the edit leaves the branch name as the sole obstacle: other starts at the same commit
  // as main, yet the checkout must not be moved.
  MustGit(env.project, {"checkout", "-q", "--", "README.md"});
  MustGit(env.project, {"checkout", "-q", "-b", "other"});
  auto elsewhere = git.PRStatus(ctx, env.Req());
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->note, "your local main was not updated (it has other checked out); run git pull there");

  // Untracked files do not block.
  MustGit(env.project, {"checkout", "-q", "main"});
  WriteFile(env.project, "scratch.txt", "untracked\n");
  auto clean = git.PRStatus(ctx, env.Req());
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->local_updated) << clean->note;
}

TEST_F(GitTest, RoundsCountUpFromTheJobId) {
  Request req = env.Req();
  // StartNextBranch takes the request as const, so the test itself puts each new name into
  // req.branch. The number is counted from there: 2 after the plain name, 3 after -2.
  auto second = git.StartNextBranch(ctx, req);
  ASSERT_TRUE(second) << Err(second);
  EXPECT_EQ(*second, "agent/job_abc-2");
  EXPECT_EQ(MustGit(env.worktree, {"rev-parse", "--abbrev-ref", "HEAD"}), "agent/job_abc-2");
  req.branch = *second;
  auto third = git.StartNextBranch(ctx, req);
  ASSERT_TRUE(third) << Err(third);
  EXPECT_EQ(*third, "agent/job_abc-3");

  // A new round starts from origin's fresh base.
  std::string other = env.OtherClone("other");
  // Another clone moves origin's main without the worktree knowing, so the equality below holds
  // only if the new round fetched first.
  Commit(other, "news.txt", "n\n", "news");
  MustGit(other, {"push", "-q", "origin", "main"});
  req.branch = *third;
  auto fourth = git.StartNextBranch(ctx, req);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(MustGit(env.worktree, {"rev-parse", "HEAD"}), RemoteHead("main"));

  // A pipeline-named branch also continues under the job id.
  req.branch = "feat/login-abc-2";
  // The trailing 2 is read as the round, giving 3, and the name returns to the job id. That
  // agent/job_abc-3 was already started above does not matter, as NextBranch only computes a name.
  req.named_by_pipeline = true;
  auto named = NextBranch(req.branch, req);
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, "agent/job_abc-3");

  Request outside = env.Req();
  outside.branch = "feature/x";
  auto refused = git.StartNextBranch(ctx, outside);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrNotJobBranch()));
}

TEST_F(GitTest, AnAgentBranchTakesTheFirstUnusedRound) {
  // Round 2 is taken beforehand. fix-login carries no round number to count from, so the existing
  // branches decide, and with -2 in use the answer is -3.
  MustGit(env.worktree, {"branch", "agent/job_abc-2"});
  MustGit(env.worktree, {"checkout", "-q", "-b", "fix-login"});
  Request req = env.Req();
  req.branch = "fix-login";
  req.agent_branch = true;
  auto next = git.StartNextBranch(ctx, req);
  ASSERT_TRUE(next) << Err(next);
  EXPECT_EQ(*next, "agent/job_abc-3");
}

TEST_F(GitTest, NameBranchRenamesOnlyANeverPushedDefaultBranch) {
  Request req = env.Req();
  req.named_by_pipeline = true;
  MustGit(env.worktree, {"checkout", "-q", "-b", "agent/job_abc-3"});
  req.branch = "agent/job_abc-3";
  // Of the two wanted names, the one ending in abc, like the job id, is accepted; the other leaves
  // the branch as it is. The round survives the rename: agent/job_abc-3 becomes feat/login-abc-3.
  EXPECT_EQ(git.NameBranch(ctx, req, "feat/x-nosuffix"), "agent/job_abc-3");
  EXPECT_EQ(git.NameBranch(ctx, req, "feat/login-abc"), "feat/login-abc-3");
  EXPECT_EQ(MustGit(env.worktree, {"rev-parse", "--abbrev-ref", "HEAD"}), "feat/login-abc-3");

  // Once the remote has it, it keeps its name.
  req.branch = Env::kBranch;
  MustGit(env.worktree, {"checkout", "-q", Env::kBranch});
  MustGit(env.worktree, {"push", "-q", "origin", Env::kBranch});
  EXPECT_EQ(git.NameBranch(ctx, req, "feat/login-abc"), Env::kBranch);
}

TEST_F(GitTest, ARewoundPushedCommitIsRestoredByANewCommit) {
  Request req = env.Req();
  req.no_rewrite = true;
  Commit(env.worktree, "a.txt", "turn 1\n", "turn 1");
  ASSERT_TRUE(PushBranch(ctx, req));  // a plain first push
  std::string turn1 = RemoteHead(Env::kBranch);
  Commit(env.worktree, "a.txt", "turn 2\n", "turn 2");
  ASSERT_TRUE(PushBranch(ctx, req));
  std::string turn2 = RemoteHead(Env::kBranch);

  // The job is rewound to turn 1; the next push must not drop turn 2.
  MustGit(env.worktree, {"reset", "-q", "--hard", turn1});
  // HEAD now lacks the remote's tip, so pushing it as it stands would be refused or, if forced,
  // would drop turn 2. PushBranch instead puts turn 1's files into a new commit whose parent is
  // turn 2.
  auto st = PushBranch(ctx, req);
  ASSERT_TRUE(st) << Err(st);
  std::string tip = RemoteHead(Env::kBranch);
  EXPECT_EQ(MustGit(env.bare, {"rev-parse", tip + "^"}), turn2);
  EXPECT_EQ(MustGit(env.bare, {"log", "-1", "--format=%s", tip}), "Restore the files of an earlier turn");
  EXPECT_EQ(MustGit(env.bare, {"show", tip + ":a.txt"}), "turn 1");
  EXPECT_EQ(MustGit(env.worktree, {"rev-parse", "HEAD"}), tip);
}

TEST_F(GitTest, WithoutNoRewriteAStaleLeaseRefusesThePush) {
  Request req = env.Req();
  Commit(env.worktree, "a.txt", "1\n", "one");
  ASSERT_TRUE(PushBranch(ctx, req));
  // Amending replaces the pushed commit, but the tracking ref still matches the remote, so the
  // lease holds.
  MustGit(env.worktree, {"commit", "-q", "--amend", "-m", "one, reworded"});
  ASSERT_TRUE(PushBranch(ctx, req));  // a rewritten branch goes with the lease
  // Someone else moves the remote branch.
  std::string other = env.OtherClone("other");
  MustGit(other, {"fetch", "-q", "origin", Env::kBranch});
  MustGit(other, {"checkout", "-q", "-b", "theirs", "FETCH_HEAD"});
  Commit(other, "b.txt", "b\n", "theirs");
  // The worktree does not fetch this commit, so its tracking ref keeps the old value and the lease
  // no longer matches.
  MustGit(other, {"push", "-q", "origin", std::string("HEAD:refs/heads/") + Env::kBranch});
  MustGit(env.worktree, {"commit", "-q", "--amend", "-m", "one, again"});
  auto st = PushBranch(ctx, req);
  ASSERT_FALSE(st);
  EXPECT_THAT(gitx::OutputOf(st.error()), HasSubstr("stale info"));
  // The error names the refusal, not git's first line ("To <remote>").
  EXPECT_THAT(
      st.error().Message(),
      ::testing::StartsWith("git push --force-with-lease -u origin HEAD:refs/heads/agent/job_abc: ! [rejected]"));
  EXPECT_THAT(st.error().Message(), ::testing::EndsWith("agent/job_abc (stale info)"));
  EXPECT_EQ(MustGit(env.bare, {"log", "-1", "--format=%s", Env::kBranch}), "theirs");
  // Learning what the remote holds never takes in commits HEAD lacks.
  EXPECT_FALSE(LearnPushed(ctx, req));
  // With the tracking ref unmoved, trying again changes nothing: a retry must not turn into an
  // overwrite of the other clone's commit.
  ASSERT_FALSE(PushBranch(ctx, req));
}

TEST_F(GitTest, APushTheWorktreeNeverHeardOfIsLearnedAndBuiltOn) {
  Request req = env.Req();
  const std::string tracking = std::string("refs/remotes/origin/") + Env::kBranch;
  Commit(env.worktree, "a.txt", "0\n", "zero");
  ASSERT_TRUE(PushBranch(ctx, req));
  const std::string older = MustGit(env.worktree, {"rev-parse", "HEAD"});
  // The push reached origin, but the tracking ref is absent (a first push)
  // or still at the push before.
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "first push" : "later push");
    Commit(env.worktree, "a.txt", first ? "1\n" : "2\n", "landed");
    MustGit(env.worktree, {"push", "-q", "origin", std::string("HEAD:refs/heads/") + Env::kBranch});
    // The push just above updated the tracking ref as well, so it is deleted or set back by hand,
    // as if the worktree had been stopped before recording the push.
    if (first) {
      MustGit(env.worktree, {"update-ref", "-d", tracking});
    } else {
      MustGit(env.worktree, {"update-ref", tracking, older});
    }
    Commit(env.worktree, "b.txt", first ? "1\n" : "2\n", "next turn");
    // The first lease is refused because the tracking ref is absent or old. The remote's tip is in
    // HEAD's history, so LearnPushed can move the ref and the one retry goes through.
    auto st = PushBranch(ctx, req);
    ASSERT_TRUE(st) << Err(st);
    EXPECT_EQ(RemoteHead(Env::kBranch), MustGit(env.worktree, {"rev-parse", "HEAD"}));
    EXPECT_EQ(MustGit(env.worktree, {"rev-parse", tracking}), RemoteHead(Env::kBranch));
  }
}

TEST_F(GitTest, PushedHeadTellsWhetherTheRemoteHoldsHEAD) {
  Request req = env.Req();
  Commit(env.worktree, "a.txt", "1\n", "one");
  auto before = git.PushedHead(ctx, req);
  ASSERT_TRUE(before) << Err(before);
  EXPECT_EQ(*before, "");
  ASSERT_TRUE(PushBranch(ctx, req));
  auto after = git.PushedHead(ctx, req);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, MustGit(env.worktree, {"rev-parse", "HEAD"}));
}

// Local base commits: two commits on the owner's main that origin lacks, and
// the job branch forked after them.
class BaseAheadTest : public GitTest {
 protected:
  // The order matters: both commits go onto main first, then the reset moves the job branch onto
  // them, so it forks at "local two". The worktree shares the project's branches, which is why
  // main resolves to the new tip there.
  void LocalBaseAhead() {
    Commit(env.project, "local1.txt", "1\n", "local one");
    Commit(env.project, "local2.txt", "2\n", "local two");
    MustGit(env.worktree, {"reset", "-q", "--hard", "main"});
    Commit(env.worktree, "job.txt", "j\n", "job work");
  }
};

TEST_F(BaseAheadTest, NothingAheadSettlesNothing) {
  auto s = SettleBaseAhead(ctx, "main", env.Req());
  ASSERT_TRUE(s) << Err(s);
  EXPECT_EQ(s->held, "");
  EXPECT_EQ(s->included, 0);
}

TEST_F(BaseAheadTest, TheOwnersChoiceDecides) {
  LocalBaseAhead();
  Request req = env.Req();
  auto asked = SettleBaseAhead(ctx, "main", req);
  ASSERT_TRUE(asked) << Err(asked);
  // An empty base_ahead leaves the choice to the owner: the note counts 2, without the job's own
  // commit, and nothing is pushed.
  EXPECT_EQ(asked->held, HeldNote("main", 2));
  EXPECT_EQ(RemoteHead(Env::kBranch), "");

  req.base_ahead = "include";
  auto included = SettleBaseAhead(ctx, "main", req);
  ASSERT_TRUE(included);
  EXPECT_EQ(included->included, 2);
  EXPECT_EQ(included->held, "");

  // Once the job branch was pushed with them, nothing is asked again.
  ASSERT_TRUE(PushBranch(ctx, req));
  req.base_ahead = "";
  auto carried = SettleBaseAhead(ctx, "main", req);
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->held, "");
}

TEST_F(BaseAheadTest, PushingTheBaseStopsAtTheForkPoint) {
  LocalBaseAhead();
  // fork is main's tip at the point the job branch left it. The commit added next is not part of
  // the job, so origin's main must end at fork, not at the project's newer tip.
  std::string fork = MustGit(env.project, {"rev-parse", "main"});
  Commit(env.project, "later.txt", "l\n", "made after the fork");
  Request req = env.Req();
  req.base_ahead = "push";
  auto s = SettleBaseAhead(ctx, "main", req);
  ASSERT_TRUE(s) << Err(s);
  EXPECT_EQ(s->held, "");
  EXPECT_EQ(RemoteHead("main"), fork);
}

TEST_F(BaseAheadTest, AProtectedBaseIsNamed) {
  LocalBaseAhead();
  // Git runs this hook before it updates any ref, and exit code 1 rejects the push; its stderr
  // reaches the pushing side. The file must be executable or git ignores it.
  env.tmp.Write("remotes/owner/repo.git/hooks/pre-receive",
                "#!/bin/sh\necho 'error: GH006: Protected branch update failed for refs/heads/main.' >&2\nexit 1\n",
                0755);
  Request req = env.Req();
  req.base_ahead = "push";
  auto s = SettleBaseAhead(ctx, "main", req);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "could not push your local main to origin: the branch is protected there and takes changes only through "
            "pull requests. You can open the pull request with those commits instead");
}

TEST_F(BaseAheadTest, AnUnreachableOriginStopsPublishing) {
  // Moving the repository away makes the fetch fail. What origin holds is then unknown, so the
  // result must be an error and not a base that counts as level.
  std::filesystem::rename(env.bare, env.bare + ".gone");
  auto s = SettleBaseAhead(ctx, "main", env.Req());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), ::testing::StartsWith("fetch origin/main: git fetch -q origin main: "));
}

TEST_F(GitTest, BaseStatusCountsAgainstOriginsTrunk) {
  Commit(env.worktree, "job.txt", "j\n", "job work");
  std::string other = env.OtherClone("other");
  // The loop makes three distinct commits the project has not fetched, so behind is 3 only if
  // ReadBaseStatus fetches first. The job commit alone makes ahead 1.
  for (int i = 0; i < 3; i++) Commit(other, "n.txt", std::to_string(i), "upstream " + std::to_string(i));
  MustGit(other, {"push", "-q", "origin", "main"});

  auto s = ReadBaseStatus(ctx, env.project, env.worktree, "");
  ASSERT_TRUE(s) << Err(s);
  EXPECT_EQ(s->branch, Env::kBranch);
  EXPECT_EQ(s->trunk, "main");
  EXPECT_EQ(s->trunk_ref, "origin/main");
  EXPECT_TRUE(s->fetched);
  EXPECT_EQ(s->subject, "upstream 2");
  EXPECT_EQ(s->commit, MustGit(other, {"rev-parse", "--short", "HEAD"}));
  EXPECT_NE(s->at, base::Time{});
  EXPECT_EQ(s->behind, 3);
  EXPECT_EQ(s->ahead, 1);
}

TEST_F(GitTest, TheTrunkFollowsOriginsHead) {
  MustGit(env.project, {"push", "-q", "origin", "main:develop"});
  MustGit(env.bare, {"symbolic-ref", "HEAD", "refs/heads/develop"});
  // set-head -a asks the remote for its HEAD and records it in the project as origin/HEAD;
  // changing the bare repository alone would not show there.
  MustGit(env.project, {"remote", "set-head", "origin", "-a"});
  auto trunk = Trunk(ctx, env.project, "");
  ASSERT_TRUE(trunk) << Err(trunk);
  EXPECT_EQ(*trunk, "develop");
  // A configured trunk wins over origin's HEAD and is returned as given, though this test creates
  // no release branch.
  auto configured = Trunk(ctx, env.project, "release");
  ASSERT_TRUE(configured);
  EXPECT_EQ(*configured, "release");

  // Without origin the trunk is read locally and not fetched.
  MustGit(env.project, {"remote", "remove", "origin"});
  // Removing the remote also deletes its tracking refs and origin/HEAD, so develop is no longer
  // known here and the local main is reported.
  auto s = ReadBaseStatus(ctx, env.project, env.worktree, "");
  ASSERT_TRUE(s) << Err(s);
  EXPECT_EQ(s->trunk, "main");
  EXPECT_EQ(s->trunk_ref, "main");
  EXPECT_FALSE(s->fetched);
}

}  // namespace
}  // namespace vorn::publish
