/*
 * Checks the parsing and comparison rules on literal input first, then the functions that run git
 * against real repositories in a temporary folder. The Repo fixture builds a bare origin and a
 * clone of it, cut off from the machine's own git configuration. Its tests mostly follow one
 * pattern: read a start State, act as the agent would with git commands, read an end State and
 * compare the two. A second clone plays the part of someone else pushing to origin.
 */
#include "internal/runner/gitstate/gitstate.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/gitx/gitx.h"
#include "internal/testutil/testutil.h"

namespace vorn::gitstate {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---------------------------------------------------------------------------
// Parsing and the pure rules.

TEST(ParseCountsTest, ReadsExactlyTwoDecimalFields) {
  // A wrong number of fields zeroes both counts, while a malformed field zeroes only itself: "x 4"
  // keeps the 4 and "5 4y" keeps the 5.
  struct Case {
    std::string text;
    Counts want;
  } cases[] = {
      {"3\t1", {3, 1}},  {"0 0\n", {0, 0}}, {"  12   7  ", {12, 7}}, {"3", {0, 0}},
      {"1 2 3", {0, 0}}, {"", {0, 0}},      {"x 4", {0, 4}},         {"5 4y", {5, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCounts(c.text), c.want) << c.text;
}

TEST(DirtyFilesTest, CountsPathsOutsideTheNotesFolder) {
  struct Case {
    std::string porcelain;
    int64_t want;
  } cases[] = {
      // The first line's status column begins with a blank: the line must
      // not be trimmed, or its path would lose its first byte.
      {" M src/a.go\n?? b.txt\n", 2},
      {" M .vornish\n", 1},
      {"?? .vorn\n?? .vorn/\n M .vorn/PLAN.md\n", 0},
      {"?? \".vorn/a b.md\"\n", 0},
      {"?? \"with space.txt\"\n", 1},
      {"R  old.txt -> new.txt\n", 1},
      {"", 0},
      {"\n\n", 0},
      {"?? \n", 0},  // shorter than four bytes
      {"?? x", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(DirtyFiles(c.porcelain), c.want) << c.porcelain;
}

// Sets whole seconds only, the precision git gives commit times in.
protocol::Commit At(std::string sha, int64_t unix_sec) {
  base::Time t;
  t.unix_sec = unix_sec;
  return {.sha = std::move(sha), .subject = "s", .author = "a", .at = t};
}

TEST(CommittedSinceTest, KeepsCommitsFromTheStartsSecondOnInOrder) {
  base::Time since;
  since.unix_sec = 1000;
  // The start lies at 1000.7, so the commit at 1000 is kept only because the fraction is cut off;
  // the one at 999 is still too old.
  since.nsec = 700'000'000;
  auto kept = CommittedSince({At("c", 1002), At("b", 1000), At("a", 999)}, since);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].sha, "c");
  EXPECT_EQ(kept[1].sha, "b");

  // The zero time keeps everything, a zero commit time included.
  EXPECT_EQ(CommittedSince({At("a", 1), protocol::Commit{.sha = "z"}}, base::Time{}).size(), 2u);

  // All 60 pass the time test, so the cap alone decides: c0 to c49 are kept, the front of the list
  // and so the newest in a real log.
  std::vector<protocol::Commit> many;
  for (int i = 0; i < 60; ++i) many.push_back(At("c" + std::to_string(i), 2000));
  auto capped = CommittedSince(many, since);
  ASSERT_EQ(capped.size(), kMaxCommits);
  EXPECT_EQ(capped.back().sha, "c49");
}

// Encodes the payload through the same JSON type that GitCommands decodes, so these tests depend
// on no hand-written field names.
protocol::JobEvent Tool(int64_t seq, std::string name, std::string detail) {
  protocol::JobEvent ev{.job_id = "job_1", .seq = seq, .type = protocol::EventType::kTool};
  ev.payload.bytes = *base::ToJSON(protocol::ToolPayload{.name = std::move(name), .detail = std::move(detail)});
  return ev;
}

TEST(GitCommandsTest, KeepsTheGitAndGhCommandsOfShellToolsAfterTheMark) {
  std::vector<protocol::JobEvent> events = {
      Tool(1, "Bash", "git commit -m before"),  // at the mark: not this turn's
      Tool(2, "Bash", "cd web && git commit -m 'fix it' && gh pr create --fill"),
      Tool(3, "Edit", "git push"),  // not a shell tool
      Tool(4, "shell", "/usr/bin/git status | grep x; GIT_DIR=x git log -1; ls"),
      Tool(5, "bash", "sudo gh auth status"),
      Tool(6, "Bash", "legit push; github"),  // programs merely ending in git
  };
  // A JSON array cannot decode as a tool payload; the event has to be skipped without losing the
  // commands found before it.
  protocol::JobEvent broken{.job_id = "job_1", .seq = 7, .type = protocol::EventType::kTool};
  broken.payload.bytes = "[1]";
  events.push_back(broken);
  // The log event mentions a push in its text, but its type is not a tool event, so nothing may be
  // taken from it.
  protocol::JobEvent text{.job_id = "job_1", .seq = 8, .type = protocol::EventType::kLog};
  text.payload.bytes = R"({"text":"git push"})";
  events.push_back(text);

  // The quotes around 'fix it' are gone because words are joined after splitting. The expected
  // texts also leave out the GIT_DIR=x assignment and sudo, so the program behind them is what
  // gets tested.
  EXPECT_THAT(GitCommands(events, 1), ElementsAre("git commit -m fix it", "gh pr create --fill", "/usr/bin/git status",
                                                  "git log -1", "gh auth status"));
}

TEST(GitCommandsTest, KeepsAtMostThirtyCommands) {
  std::vector<protocol::JobEvent> events;
  // Each line yields three texts, as ls is dropped. Ten lines fill the limit of 30, so index 27 is
  // the first text of the tenth line and index 29 its last; the eleventh adds nothing.
  for (int i = 1; i <= 11; ++i)
    events.push_back(Tool(i, "Bash", "git add " + std::to_string(i) + " && gh a && ls && git b"));
  auto texts = GitCommands(events, 0);
  ASSERT_EQ(texts.size(), kMaxCommands);
  EXPECT_EQ(texts.front(), "git add 1");
  EXPECT_EQ(texts[27], "git add 10");
  EXPECT_EQ(texts.back(), "git b");  // of the tenth line: the 31st and later are dropped
}

TEST(TouchesPullRequestTest, AnyGhCommandOrAPush) {
  EXPECT_TRUE(TouchesPullRequest({"git commit -m x", "gh pr view"}));
  EXPECT_TRUE(TouchesPullRequest({"git push -u origin HEAD"}));
  // The match is on the start of the joined text: "push" as a commit message, a program that
  // merely begins with gh, and a gh written with its path all fail it.
  EXPECT_FALSE(TouchesPullRequest({"git commit -m push", "ghx foo", "/usr/bin/gh pr view"}));
  EXPECT_FALSE(TouchesPullRequest({}));
}

TEST(ActivityTest, SaysWhatTheAgentDidOrNothing) {
  // The head a1 differs from the upstream's a0, so the branch starts with something not yet
  // pushed.
  const State start{.branch = "agent/job_1", .head = "a1", .upstream = "origin/agent/job_1", .upstream_head = "a0"};
  // The loop passes no commits, commands or rewrite, so a result can only come from a branch left
  // or a push. A push needs both a moved upstream and an end head equal to it: b3 over b2 fails
  // the second condition, a0 over an unchanged a0 the first. A pull that lands on a moved upstream
  // meets both and counts as pushed.
  struct Case {
    std::string name;
    State end;
    bool some;
    bool pushed;
    std::string from;
  } cases[] = {
      {"unchanged", start, false, false, ""},
      {"pushed",
       {.branch = "agent/job_1", .head = "b2", .upstream = "origin/agent/job_1", .upstream_head = "b2"},
       true,
       true,
       ""},
      {"ahead of an upstream that moved",
       {.branch = "agent/job_1", .head = "b3", .upstream = "origin/agent/job_1", .upstream_head = "b2"},
       false,
       false,
       ""},
      {"upstream did not move",
       {.branch = "agent/job_1", .head = "a0", .upstream = "origin/agent/job_1", .upstream_head = "a0"},
       false,
       false,
       ""},
      {"pulled to a moved upstream",
       {.branch = "agent/job_1", .head = "c9", .upstream = "origin/agent/job_1", .upstream_head = "c9"},
       true,
       true,
       ""},
      {"upstream renamed at the same commit",
       {.branch = "agent/job_1", .head = "a0", .upstream = "fork/agent/job_1", .upstream_head = "a0"},
       true,
       true,
       ""},
      {"switched branch", {.branch = "main", .head = "a1"}, true, false, "agent/job_1"},
      {"detached", {.head = "a1"}, true, false, "agent/job_1"},
  };
  for (const auto& c : cases) {
    auto a = Activity({}, false, {}, start, c.end);
    ASSERT_EQ(a.has_value(), c.some) << c.name;
    // With no activity there is nothing more to compare, and reading through the empty optional
    // would be undefined.
    if (!a) continue;
    EXPECT_EQ(a->pushed, c.pushed) << c.name;
    EXPECT_EQ(a->from, c.from) << c.name;
  }
  // Commits, commands or a rewrite alone are activity; a detached start
  // never has a branch to leave.
  EXPECT_TRUE(Activity({At("x", 1)}, false, {}, start, start));
  // Start and end are the same state here, so the command text alone has to produce the activity.
  EXPECT_TRUE(Activity({}, false, {"git status"}, start, start));
  EXPECT_TRUE(Activity({}, true, {}, start, start));
  // The branch changed from none to main, but with an empty start branch from stays empty, and
  // neither state has an upstream that could have moved.
  EXPECT_FALSE(Activity({}, false, {}, State{.head = "a1"}, State{.branch = "main", .head = "a1"}));
}

TEST(PayloadTest, CopiesTheStateAndWritesHeadAndPublishedAlways) {
  State detached{.head = "", .subject = "ignored"};
  auto p = Payload(detached, false, std::nullopt);
  EXPECT_TRUE(p.detached);
  // Comparing the exact text pins which fields are left out: the empty branch and upstream and the
  // zero counts vanish, while the empty head and the false published are still written.
  EXPECT_EQ(*base::ToJSON(p), R"({"detached":true,"head":"","subject":"ignored","published":false})");

  State s{.branch = "b",
          .head = "h",
          .subject = "s",
          .upstream = "origin/b",
          .upstream_head = "h",
          .ahead = 2,
          .behind = 1,
          .dirty = 3};
  auto q = Payload(s, true, protocol::GitActivity{.pushed = true});
  // The upstream's commit id is part of State but not of the payload, and detached is missing
  // because a branch is checked out.
  EXPECT_EQ(*base::ToJSON(q),
            R"({"branch":"b","head":"h","subject":"s","upstream":"origin/b","ahead":2,"behind":1,"dirty":3,)"
            R"("published":true,"agent":{"pushed":true}})");
}

TEST(ChangedTest, ComparesTheStateFieldsOnly) {
  const protocol::GitPayload base{.branch = "b",
                                  .head = "h",
                                  .subject = "s",
                                  .upstream = "u",
                                  .ahead = 1,
                                  .behind = 2,
                                  .dirty = 3,
                                  .published = true};
  EXPECT_TRUE(Changed(std::nullopt, base));
  EXPECT_FALSE(Changed(base, base));
  // Changes just the three fields the comparison ignores, so the result must still be "not
  // changed".
  auto same = base;
  same.subject = "other";
  same.detached = true;
  same.agent = protocol::GitActivity{.pushed = true};
  EXPECT_FALSE(Changed(base, same));
  using Edit = void (*)(protocol::GitPayload&);
  // One edit for each compared field. Lambdas without captures convert to the plain function
  // pointer type, which lets them share one list.
  for (Edit edit : std::initializer_list<Edit>{
           [](protocol::GitPayload& p) { p.branch = "c"; }, [](protocol::GitPayload& p) { p.head = "i"; },
           [](protocol::GitPayload& p) { p.upstream = "v"; }, [](protocol::GitPayload& p) { p.ahead = 0; },
           [](protocol::GitPayload& p) { p.behind = 0; }, [](protocol::GitPayload& p) { p.dirty = 0; },
           [](protocol::GitPayload& p) { p.published = false; }}) {
    // A fresh copy each round, so exactly one field differs and a comparison missing from Changed
    // cannot hide behind another.
    auto next = base;
    edit(next);
    EXPECT_TRUE(Changed(base, next));
  }
}

// ---------------------------------------------------------------------------
// Real repositories.

// A temporary home whose git configuration holds only an identity, a bare
// origin with one commit on main, and a clone of it in "work".
class Repo : public ::testing::Test {
 protected:
  // The environment is set up by the member initialisers, before the body runs its first git
  // command. System configuration is switched off, and the ceiling stops git's upward search for a
  // repository at the temporary folder, so a repository around it is not found by mistake.
  Repo()
      : home_("HOME", tmp.str().c_str()),
        global_("GIT_CONFIG_GLOBAL", (tmp.path() / "gitconfig").c_str()),
        nosystem_("GIT_CONFIG_NOSYSTEM", "1"),
        ceiling_("GIT_CEILING_DIRECTORIES", tmp.path().parent_path().c_str()) {
    // Must exist before the first git call: commits need the identity, and the default branch name
    // is what makes the push of main below work.
    tmp.Write("gitconfig", "[user]\n\tname = Test\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n");
    origin = (tmp.path() / "origin.git").string();
    work = (tmp.path() / "work").string();
    std::filesystem::create_directories(origin);
    Git(origin, {"init", "-q", "--bare"});
    Git(tmp.str(), {"clone", "-q", origin, work});
    // A branch without commits cannot be pushed, so the commit comes first. The push with -u then
    // gives main its upstream, origin/main.
    Commit(work, "first");
    Git(work, {"push", "-q", "-u", "origin", "main"});
  }

  // A failing command marks the test as failed but does not stop it; the caller gets an empty
  // string. The env entries apply to this one command, for example to set a commit date.
  std::string Git(const std::string& dir, const gitx::Args& args, const std::vector<std::string>& env = {}) {
    auto out = gitx::RunEnv(base::Background(), dir, env, args);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Message());
    return out ? *out : "";
  }
  void WriteFile(const std::string& dir, const std::string& rel, const std::string& content) {
    auto p = std::filesystem::path(dir) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  std::string Commit(const std::string& dir, const std::string& subject, const std::vector<std::string>& env = {}) {
    // The running number makes the content differ each time, even for a repeated subject, because
    // git refuses a commit without changes.
    WriteFile(dir, "log.txt", subject + "\n" + std::to_string(++commits_));
    Git(dir, {"add", "log.txt"});
    Git(dir, {"commit", "-q", "-m", subject}, env);
    return Git(dir, {"rev-parse", "HEAD"});
  }
  // On failure the test is marked as failed and goes on with an empty State.
  State MustRead(const std::string& dir) {
    auto s = Read(base::Background(), dir);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    return s ? *s : State{};
  }
  // Another clone of origin, for moving it from elsewhere.
  std::string OtherClone() {
    // The folder name is fixed, so a test can call this once: git does not clone into a folder
    // that already has content.
    std::string other = (tmp.path() / "other").string();
    Git(tmp.str(), {"clone", "-q", origin, other});
    return other;
  }

  // Must stay declared above the ScopedEnv members: members are built in declaration order, and
  // the environment values are paths taken from it.
  testutil::TempDir tmp;
  std::string origin;
  std::string work;

 private:
  testutil::ScopedEnv home_, global_, nosystem_, ceiling_;
  int commits_ = 0;
};

TEST_F(Repo, ReadsBranchHeadSubjectAndCountsAgainstTheUpstream) {
  Commit(work, "ahead one");
  const std::string head = Commit(work, "ahead two");
  // Cloned while the two commits above are still local, so "theirs" builds on "first" and the
  // histories part: two commits on one side, one on the other.
  std::string other = OtherClone();
  Commit(other, "theirs");
  Git(other, {"push", "-q", "origin", "main"});
  // Moves origin/main in this clone; Read itself does not fetch, so behind would be 0 without it.
  Git(work, {"fetch", "-q"});
  WriteFile(work, "README.md", "changed");  // " M README.md": a leading blank
  WriteFile(work, ".vorn/PLAN.md", "notes");

  const base::Time before = base::Now();
  State s = MustRead(work);
  EXPECT_EQ(s.branch, "main");
  EXPECT_EQ(s.head, head);
  EXPECT_EQ(s.subject, "ahead two");
  EXPECT_EQ(s.upstream, "origin/main");
  EXPECT_EQ(s.upstream_head, Git(work, {"rev-parse", "origin/main"}));
  EXPECT_EQ(s.ahead, 2);
  EXPECT_EQ(s.behind, 1);
  // README.md counts and the notes file does not.
  EXPECT_EQ(s.dirty, 1);
  EXPECT_FALSE(s.read_at.Before(before));
}

TEST_F(Repo, FindsTheUpstreamOfAnotherRemoteAndOriginsBranchWithoutOne) {
  // The second remote points at the same repository, which is enough to get a remote-tracking
  // branch with a prefix other than origin.
  Git(work, {"remote", "add", "fork", origin});
  Git(work, {"fetch", "-q", "fork"});
  Git(work, {"switch", "-q", "-c", "topic", "--track", "fork/main"});
  EXPECT_EQ(MustRead(work).upstream, "fork/main");

  // No configured upstream, but origin has the branch.
  Git(work, {"switch", "-q", "-c", "agent/job_1"});
  // Pushed without -u, so no upstream is configured, yet refs/remotes/origin/agent/job_1 now
  // exists and upstreamOf finds it with its second candidate.
  Git(work, {"push", "-q", "origin", "agent/job_1"});
  Commit(work, "local");
  State s = MustRead(work);
  EXPECT_EQ(s.upstream, "origin/agent/job_1");
  EXPECT_EQ(s.ahead, 1);
  EXPECT_EQ(upstreamOf(base::Background(), work, "nowhere"), Upstream{});
  EXPECT_EQ(upstreamOf(base::Background(), work, ""), Upstream{});
}

TEST_F(Repo, ReadsADetachedHeadAnUnbornBranchAndRefusesAPlainFolder) {
  const std::string head = Git(work, {"rev-parse", "HEAD"});
  // Detaches at the same commit, so the head must stay the same while branch, and with it the
  // upstream, becomes empty.
  Git(work, {"switch", "-q", "--detach"});
  State detached = MustRead(work);
  EXPECT_EQ(detached.branch, "");
  EXPECT_EQ(detached.head, head);
  EXPECT_EQ(detached.upstream, "");
  EXPECT_TRUE(Payload(detached, false, std::nullopt).detached);

  // An orphan branch has a name but no commit. Read must accept it, since only a missing branch
  // and a missing head together are an error.
  Git(work, {"switch", "-q", "--orphan", "fresh"});
  State unborn = MustRead(work);
  EXPECT_EQ(unborn.branch, "fresh");
  EXPECT_EQ(unborn.head, "");
  EXPECT_EQ(unborn.subject, "");
  EXPECT_EQ(unborn.upstream, "");
  EXPECT_EQ(unborn.ahead + unborn.behind, 0);

  std::filesystem::create_directories(tmp.path() / "plain");
  // Relies on the fixture's ceiling: git must not find a repository in a folder above this one.
  EXPECT_FALSE(Read(base::Background(), (tmp.path() / "plain").string()).has_value());
}

TEST_F(Repo, TurnCommitsListsTheAgentsCommitsNewestFirst) {
  State start = MustRead(work);
  // These commits may fall in the same second as the start's read, and are listed because that
  // whole second counts.
  const std::string first = Commit(work, "agent one");
  const std::string second = Commit(work, "agent two");
  State end = MustRead(work);
  auto turn = TurnCommits(base::Background(), work, start, end);
  EXPECT_FALSE(turn.rewrote);
  ASSERT_EQ(turn.commits.size(), 2u);
  EXPECT_EQ(turn.commits[0].sha, second);
  EXPECT_EQ(turn.commits[0].subject, "agent two");
  EXPECT_EQ(turn.commits[0].author, "Test");
  EXPECT_FALSE(turn.commits[0].at.IsZero());
  EXPECT_EQ(turn.commits[1].sha, first);

  // With the head unmoved the list is empty before any git command is run.
  EXPECT_THAT(TurnCommits(base::Background(), work, end, end).commits, IsEmpty());
}

TEST_F(Repo, AnAmendIsARewriteAndListsTheAmendedCommit) {
  Commit(work, "before the turn");
  State start = MustRead(work);
  // The amended commit replaces the start head instead of following it, so the ancestry test
  // fails. The range from the old head to the new one then holds just the replacement.
  Git(work, {"commit", "-q", "--amend", "-m", "amended"});
  State end = MustRead(work);
  auto turn = TurnCommits(base::Background(), work, start, end);
  EXPECT_TRUE(turn.rewrote);
  ASSERT_EQ(turn.commits.size(), 1u);
  EXPECT_EQ(turn.commits[0].subject, "amended");
}

TEST_F(Repo, TheFirstCommitOnAnUnbornBranchCounts) {
  Git(work, {"switch", "-q", "--orphan", "fresh"});
  State start = MustRead(work);
  Commit(work, "root");
  State end = MustRead(work);
  // With no start head the range is the end head's whole history, here one commit. The ancestry
  // test is skipped, so nothing counts as rewritten.
  auto turn = TurnCommits(base::Background(), work, start, end);
  EXPECT_FALSE(turn.rewrote);
  ASSERT_EQ(turn.commits.size(), 1u);
  EXPECT_EQ(turn.commits[0].subject, "root");
  auto activity = Activity(turn.commits, turn.rewrote, {}, start, end);
  ASSERT_TRUE(activity);
  EXPECT_EQ(activity->from, "");
}

TEST_F(Repo, CommitsMergedInFromBeforeTheTurnAreNotListed) {
  std::string other = OtherClone();
  // Only the committer date is set, because that is the date the log format asks for and the
  // filter compares.
  const std::vector<std::string> old = {"GIT_COMMITTER_DATE=2020-01-01T00:00:00Z"};
  Commit(other, "old one", old);
  Commit(other, "old two", old);
  Git(other, {"push", "-q", "origin", "main"});

  State start = MustRead(work);
  // Pulled before the agent's own commit, as a fast-forward is impossible once the branches have
  // parted. The range then holds three commits, and the time filter drops the two from 2020.
  Git(work, {"pull", "-q", "--ff-only"});
  const std::string mine = Commit(work, "mine");
  State end = MustRead(work);
  auto turn = TurnCommits(base::Background(), work, start, end);
  ASSERT_EQ(turn.commits.size(), 1u);
  EXPECT_EQ(turn.commits[0].sha, mine);
}

TEST_F(Repo, APushMovesTheUpstreamToTheHead) {
  Git(work, {"switch", "-q", "-c", "agent/job_1"});
  Git(work, {"push", "-q", "-u", "origin", "agent/job_1"});
  // Read after the first push, so upstream and head already agree; a push can be recognised later
  // only by the upstream moving on from here.
  State start = MustRead(work);
  Commit(work, "one");
  Commit(work, "two");
  State local = MustRead(work);
  EXPECT_EQ(local.ahead, 2);
  // The two commits make this an activity, but the upstream still points where it did at the
  // start, so it is not a push.
  auto unpushed = Activity(TurnCommits(base::Background(), work, start, local).commits, false, {}, start, local);
  ASSERT_TRUE(unpushed);
  EXPECT_FALSE(unpushed->pushed);

  // A push also moves the local origin/agent/job_1 to the new head, which is what the next read
  // sees without a fetch.
  Git(work, {"push", "-q"});
  State end = MustRead(work);
  EXPECT_EQ(end.ahead, 0);
  auto turn = TurnCommits(base::Background(), work, start, end);
  auto activity = Activity(turn.commits, turn.rewrote, {"git push"}, start, end);
  ASSERT_TRUE(activity);
  EXPECT_TRUE(activity->pushed);
  EXPECT_EQ(activity->commits.size(), 2u);
}

}  // namespace
}  // namespace vorn::gitstate
