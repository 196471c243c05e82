/*
 * Runs the inspections, probes and merge checks against real repositories, folders and a child
 * process, while the clock, the creation times and, in the inspections, the process probes are
 * fixed. Fixed() supplies that runner, and single tests swap a hook to make a step fail or to
 * record whether it ran. Several tests check what must not happen, such as git running in a
 * worktree with a swapped link. Shell scripts put on PATH stand in for docker and gh.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/runner/systemcleanup/decide.h"
#include "internal/runner/systemcleanup/probes.h"
#include "internal/runner/systemcleanup/runner.h"
#include "internal/runner/workspace/testrepo.h"
#include "internal/testutil/testutil.h"

namespace vorn::systemcleanup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using workspace::testrepo::MustGit;
using workspace::testrepo::TestRepo;
using workspace::testrepo::WriteFile;

// Serves both as the clock and as the start handed to the inspections, so ages come out as exactly
// 48h and can be compared for equality.
const base::Time kStart = base::Time::FromUnixNano(1'740'000'000'000'000'000);

// A runner whose clock and creation times are fixed: every folder was made
// 48 hours before the start.
Runner Fixed() {
  Runner r;
  r.now = [] { return kStart; };
  r.birth_time = [](const std::string&, const struct stat&) { return kStart.Add(-48h); };
  // Nothing is in use unless a test says so, which keeps other programs on the machine from
  // changing the facts.
  r.active_cwds = [](const base::Context&) { return base::Result<std::vector<std::string>>(); };
  r.open_files = [](const base::Context&, const std::string&) -> int64_t { return 0; };
  return r;
}

// Git makes the folder and its link itself, because an inspection refuses a worktree whose .git is
// not the file git made. The -b creates the branch, so a name can be used once per repository.
std::string AddWorktree(TestRepo& t, const std::string& path, const std::string& branch) {
  MustGit(t.repo, {"worktree", "add", "-q", "-b", branch, path});
  return path;
}

TEST(InspectWorktree, PrimaryLinkedLockedAndConflicted) {
  TestRepo t;
  Runner r = Fixed();
  const auto ctx = base::Background();

  // Comparing the whole struct also shows that the inspection stops at the checkout: the age stays
  // unset although the fixed creation time would give 48h.
  WorktreeFacts primary = r.InspectWorktree(ctx, t.repo, t.repo, {}, {}, kStart);
  EXPECT_EQ(primary,
            (WorktreeFacts{.repo_path = t.repo, .path = t.repo, .present = true, .is_primary_checkout = true}));

  const std::string link = AddWorktree(t, t.repo + "/.worktrees/feature", "feature");
  WriteFile(link, "new.txt", "x");
  // README.md is already tracked, so this counts as changed, while new.txt above counts as
  // untracked.
  WriteFile(link, "README.md", "changed\n");
  // The folder sub is not made: containment is judged on the path text. /elsewhere must not count,
  // which leaves 1.
  std::vector<std::string> cwds = {link + "/sub", "/elsewhere"};
  WorktreeFacts f = r.InspectWorktree(ctx, t.repo, link, cwds, {}, kStart);
  EXPECT_TRUE(f.present);
  EXPECT_FALSE(f.is_primary_checkout);
  EXPECT_EQ(f.branch, "feature");
  EXPECT_EQ(f.age, 48h);
  EXPECT_EQ(f.active_cwds, 1);
  EXPECT_EQ(f.changed, 1);
  EXPECT_EQ(f.untracked, 1);
  EXPECT_FALSE(f.locked);
  EXPECT_FALSE(f.unreachable_head);
  EXPECT_EQ(f.inspect_error, "");

  MustGit(t.repo, {"worktree", "lock", "--reason", "  on a USB disk \n", link});
  int probed = 0;
  // Counts its calls and checks that it is given the canonical path, not the spelling the caller
  // used.
  r.open_files = [&](const base::Context&, const std::string& dir) -> int64_t {
    ++probed;
    EXPECT_EQ(dir, CanonicalPath(link));
    return 2;
  };
  f = r.InspectWorktree(ctx, t.repo, link, {}, {}, kStart);
  EXPECT_TRUE(f.locked);
  EXPECT_EQ(f.lock_reason, "on a USB disk");
  EXPECT_EQ(f.open_files, 2);
  EXPECT_EQ(probed, 1);
  // A working folder inside spares the open-file walk.
  f = r.InspectWorktree(ctx, t.repo, link, cwds, {}, kStart);
  EXPECT_EQ(probed, 1);

  // A merge conflict in a second worktree.
  const std::string other = AddWorktree(t, t.repo + "/.worktrees/other", "other");
  // Both branches change the same file from the same starting commit, so the merge below has to
  // stop. Its failure is thrown away, because the conflict it leaves behind is what the test
  // needs.
  t.Commit(other, "README.md", "theirs\n", "theirs");
  t.Commit(t.repo, "README.md", "ours\n", "ours");
  (void)gitx::Run(ctx, other, {"merge", "-q", "main"});
  f = r.InspectWorktree(ctx, t.repo, other, {}, {}, kStart);
  EXPECT_EQ(f.unmerged_conflicts, 1);
  EXPECT_EQ(f.unmerged_files, std::vector<std::string>{"README.md"});
}

TEST(InspectWorktree, ProblemsBecomeInspectErrors) {
  TestRepo t;
  Runner r = Fixed();
  const auto ctx = base::Background();
  const std::string link = AddWorktree(t, t.repo + "/.worktrees/a", "a");
  // The link leads to a good worktree, so the error can come only from looking at the link itself.
  fs::create_symlink(link, t.home.tmp.path() / "alias");
  EXPECT_EQ(r.InspectWorktree(ctx, t.repo, (t.home.tmp.path() / "alias").string(), {}, {}, kStart).inspect_error,
            "worktree path is not a regular directory");
  fs::create_directories(t.home.tmp.path() / "plain");
  EXPECT_EQ(r.InspectWorktree(ctx, t.repo, (t.home.tmp.path() / "plain").string(), {}, {}, kStart).inspect_error,
            "missing .git worktree metadata");
  // A path that is gone is no inspection error; it is reported through present alone.
  EXPECT_FALSE(r.InspectWorktree(ctx, t.repo, t.repo + "/nowhere", {}, {}, kStart).present);
  // Made after the start (clock skew): no age.
  r.birth_time = [](const std::string&, const struct stat&) { return kStart.Add(1h); };
  EXPECT_EQ(r.InspectWorktree(ctx, t.repo, link, {}, {}, kStart).age, base::Duration::zero());
  // A failing status: an inspection error and no open-file probe.
  MustGit(t.repo, {"worktree", "lock", link});
  r.git_run_raw = [](const base::Context&, const std::string&, const GitArgs&) -> base::Result<std::string> {
    return base::Failf("git status: broken");
  };
  r.open_files = [](const base::Context&, const std::string&) -> int64_t {
    ADD_FAILURE() << "probed";
    return 0;
  };
  const WorktreeFacts f = r.InspectWorktree(ctx, t.repo, link, {}, {}, kStart);
  EXPECT_EQ(f.inspect_error, "git status: broken");
  // The counts are the same as for a clean worktree, so the error text is what sets this case
  // apart.
  EXPECT_EQ(f.changed + f.untracked, 0);
}

TEST(InspectWorktree, DetachedHeadIsUnreachableOnlyWhenNoRefHoldsIt) {
  TestRepo t;
  Runner r = Fixed();
  const auto ctx = base::Background();
  const std::string w = t.repo + "/.worktrees/d";
  // The worktree is on no branch, but its head is the commit main points at, so a ref holds it.
  MustGit(t.repo, {"worktree", "add", "-q", "--detach", w});
  EXPECT_FALSE(r.InspectWorktree(ctx, t.repo, w, {}, {}, kStart).unreachable_head);
  // Moves the detached head to a commit that no ref contains.
  t.Commit(w, "lost.txt", "only here\n", "detached work");
  WorktreeFacts f = r.InspectWorktree(ctx, t.repo, w, {}, {}, kStart);
  EXPECT_EQ(f.branch, "");
  EXPECT_TRUE(f.unreachable_head);
  // Putting a branch on that commit is enough; the worktree itself stays detached and unchanged.
  MustGit(t.repo, {"branch", "saved", MustGit(w, {"rev-parse", "HEAD"})});
  EXPECT_FALSE(r.InspectWorktree(ctx, t.repo, w, {}, {}, kStart).unreachable_head);
}

// A worktree whose ".git" no longer links it to the project both ways is
// an inspection error with the refusal, and no git of the runner runs in it.
TEST(InspectWorktree, AWorktreeWhoseGitLinkWasSwappedIsRefusedBeforeAnyGit) {
  TestRepo t;
  Runner r = Fixed();
  const auto ctx = base::Background();
  std::vector<std::string> ran_in;
  // Wraps a real git call and notes its folder before passing it on, so a step that ran git too
  // early would show in ran_in.
  auto recorded = [&ran_in](auto run) {
    return [&ran_in, run](const base::Context& c, const std::string& dir, const GitArgs& args) {
      ran_in.push_back(dir);
      return run(c, dir, args);
    };
  };
  r.git_run = recorded(
      [](const base::Context& c, const std::string& dir, const GitArgs& args) { return gitx::Run(c, dir, args); });
  r.git_run_raw = recorded(
      [](const base::Context& c, const std::string& dir, const GitArgs& args) { return gitx::RunRaw(c, dir, args); });
  // The last check wants this file absent. That covers git calls which bypass the recording hooks,
  // such as those of the link check.
  const std::string marker = t.home.tmp.str() + "/filter-ran";
  const std::string swapped = AddWorktree(t, t.repo + "/.worktrees/swapped", "swapped");
  WriteFile(swapped, "README.md", "changed\n");
  workspace::testrepo::SwapGitLink(swapped, marker);
  // A ".git" folder of its own in a worktree the project lists.
  const std::string own = AddWorktree(t, t.repo + "/.worktrees/own", "own");
  // Swaps the link file for a full repository. As a .git folder it reaches the test for the
  // project's own checkout, which it must fail, and the link check then refuses it.
  fs::remove(own + "/.git");
  MustGit(own, {"init", "-q"});

  struct Case {
    std::string worktree, refusal;
  } cases[] = {
      {swapped,
       "the worktree's .git file names gd, not a git folder of the project's repository; git is not run there"},
      {own, "the worktree's .git is not the file git made for it; git is not run there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.worktree);
    ran_in.clear();
    const WorktreeFacts f = r.InspectWorktree(ctx, t.repo, c.worktree, {}, {}, kStart);
    EXPECT_TRUE(f.present);
    EXPECT_FALSE(f.is_primary_checkout);
    EXPECT_EQ(f.inspect_error, c.refusal);
    // The age comes from the file system before the link check, so a refusal does not lose it.
    EXPECT_EQ(f.age, 48h);
    EXPECT_EQ(ran_in, std::vector<std::string>{});
    // The refusal must reach the decision too: a folder 48h old, with stashing allowed, is still
    // skipped.
    EXPECT_EQ(DecideWorktree(f, Policy{.auxiliary_worktrees = true, .stash_dirty = true}).action,
              WorktreeAction::kSkippedInspectError);
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST(InspectResidueDir, RegisteredRepositoryWalkAndLimit) {
  testutil::TempDir tmp;
  Runner r = Fixed();
  const auto ctx = base::Background();
  const std::string box = tmp.str() + "/worktrees";
  // The registered worktree is inner, but the folder inspected is holds above it. It counts as
  // registered because removing it would take inner along.
  tmp.Write("worktrees/holds/inner/.git", "gitdir: x");
  const std::set<std::string> registered = {CanonicalPath(box + "/holds/inner")};
  EXPECT_TRUE(r.InspectResidueDir(ctx, box + "/holds", registered, {}, kStart).registered);

  // The .git lies two levels down, out of sight of the check at the top of the folder, so it takes
  // the walk to find it.
  tmp.Write("worktrees/nested/a/b/.git/HEAD", "x");
  tmp.Write("worktrees/nested/a/file", "x");
  const ResidueFacts nested = r.InspectResidueDir(ctx, box + "/nested", {}, {}, kStart);
  EXPECT_TRUE(nested.is_git_repo);

  tmp.Write("worktrees/gen/node_modules/x/index.js", "x");
  // Written after node_modules but expected first: the list is in name order and relative to the
  // folder.
  tmp.Write("worktrees/gen/a.log", "x");
  const ResidueFacts gen = r.InspectResidueDir(ctx, box + "/gen", {}, {}, kStart);
  EXPECT_EQ(gen.files, (std::vector<std::string>{"a.log", "node_modules/x/index.js"}));
  EXPECT_EQ(gen.age, 48h);

  fs::create_directories(box + "/big");
  // One file more than the limit. The list stops at 50,000, and truncated tells it apart from a
  // folder that holds exactly that many.
  for (int i = 0; i < 50'001; ++i) {
    std::FILE* f = std::fopen((box + "/big/" + std::to_string(i)).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  const ResidueFacts big = r.InspectResidueDir(ctx, box + "/big", {}, {}, kStart);
  EXPECT_TRUE(big.truncated);
  EXPECT_EQ(big.files.size(), 50'000u);

  fs::create_symlink(box + "/gen", box + "/link");
  EXPECT_TRUE(r.InspectResidueDir(ctx, box + "/link", {}, {}, kStart).is_symlink);
  EXPECT_EQ(r.InspectResidueDir(ctx, box + "/gen", {}, {box + "/gen/node_modules"}, kStart).active_cwds, 1);
}

TEST(Probes, LsofSeesAnotherProcessesFolderAndFiles) {
  testutil::TempDir tmp;
  // The temporary folder may lie behind a symbolic link, while lsof reports real paths, so the
  // comparison needs the canonical form.
  const std::string dir = CanonicalPath(tmp.str());
  // The callback runs in the child, which enters the folder and holds a file open. took() is
  // checked first, so that a failed setup is not mistaken for a probe that sees nothing.
  testutil::HoldingChild child(
      [&] { return ::chdir(dir.c_str()) == 0 && ::open((dir + "/held").c_str(), O_CREAT | O_RDWR, 0600) >= 0; });
  ASSERT_TRUE(child.took());
  auto cwds = CollectActiveCWDs(base::Background());
  ASSERT_TRUE(cwds.has_value()) << cwds.error().Message();
  EXPECT_EQ(CountMatchingCWDs(dir, *cwds), 1);
  // The child both works in the folder and holds a file there, and the count is still 1.
  EXPECT_EQ(CountOpenFilesInDir(base::Background(), dir), 1);
  child.KillAndReap();
  EXPECT_EQ(CountOpenFilesInDir(base::Background(), dir), 0);
}

TEST(Probes, DockerSnapshotThroughAFakeDocker) {
  testutil::TempDir bin;
  // Answers by first argument, with stray blanks and an empty line in the output to test the
  // trimming.
  bin.Write("docker",
            "#!/bin/sh\ncase \"$1\" in\n system) echo '  TYPE TOTAL\n Images 3  ';;\n"
            " ps) printf 'web\\n\\n  db  \\n';;\nesac\n",
            0755);
  testutil::PathPrepend path(bin.path());
  // The usage text is trimmed at its ends but keeps the blank before Images; the names are trimmed
  // one by one and the empty line is dropped.
  EXPECT_EQ(SnapshotDocker(base::Background()),
            (DockerSnapshot{.available = true, .usage = "TYPE TOTAL\n Images 3", .running = {"web", "db"}}));
  // An installed docker whose daemon does not answer must give the same empty snapshot as having
  // none, not its error text.
  bin.Write("docker", "#!/bin/sh\necho 'Cannot connect to the Docker daemon' >&2\nexit 1\n", 0755);
  EXPECT_EQ(SnapshotDocker(base::Background()), DockerSnapshot{});
  EXPECT_EQ(SnapshotDisk("").total_bytes, 0u);
  EXPECT_GT(SnapshotDisk(bin.str()).total_bytes, 0u);
}

TEST(DiscoverReposWithWorktrees, FindsReposWithWorktreesWithinTheDepth) {
  testutil::TempDir tmp;
  for (const char* repo : {"a", "x/y/z/deep", "x/y/z/w/too_deep", "skip/node_modules/r", "plain"}) {
    fs::create_directories(tmp.path() / repo / ".git");
  }
  // plain is left out on purpose: it has a .git folder but no worktrees in it, so it must not be
  // found.
  for (const char* repo : {"a", "x/y/z/deep", "x/y/z/w/too_deep", "skip/node_modules/r"}) {
    fs::create_directories(tmp.path() / repo / ".git" / "worktrees");
  }
  const std::string root = tmp.str();
  // A depth of 0 stands for the default, which reaches deep at four levels but not too_deep at
  // five. The repository under node_modules is at three levels, so its absence shows that such
  // folders are not entered.
  EXPECT_EQ(*DiscoverReposWithWorktrees(root, 0), (std::vector<std::string>{root + "/a", root + "/x/y/z/deep"}));
  EXPECT_EQ(*DiscoverReposWithWorktrees(root, 2), (std::vector<std::string>{root + "/a"}));
}

TEST(MergeReaders, ListingJournalAndCherry) {
  auto table = ParseGitHubPRList(R"([
    {"headRefName":"a","headRefOid":"1","state":"MERGED","baseRefName":"main","url":"u1"},
    {"headRefName":"a","headRefOid":"2","state":"merged","baseRefName":"dev","url":"u2"},
    {"headRefName":"b","headRefOid":"3","state":"OPEN","baseRefName":"main","url":"u3"},
    {"headRefName":"b","headRefOid":"4","state":"MERGED","baseRefName":"main","url":"u4"},
    {"headRefName":"c","state":"CLOSED"},{"headRefName":"","state":"OPEN"}])");
  ASSERT_TRUE(table.has_value());
  // Three entries come from six records: a and b appear twice and the record without a branch name
  // is dropped.
  EXPECT_EQ(table->size(), 3u);
  // Of two merged requests for one branch the first listed is kept whole, not mixed with the
  // second.
  EXPECT_EQ(table->at("a"),
            (BranchPRState{.has_merged_pr = true, .merged_head_oid = "1", .merged_base = "main", .merged_url = "u1"}));
  EXPECT_TRUE(table->at("b").has_open_pr);
  EXPECT_EQ(table->at("c"), BranchPRState{});
  EXPECT_FALSE(ParseGitHubPRList("  ").has_value());
  EXPECT_FALSE(ParseGitHubPRList("{not json").has_value());

  const std::string pr = R"({"type":"pr","payload":{"branch":"agent/x"}})";
  const std::string merged = R"({"type":"merged","payload":{"branch":"agent/x"}})";
  const std::string user = R"({"type":"user","payload":{"text":"more"}})";
  const std::string git = R"({"type":"git","payload":{"branch":"agent/x","head":"abc"}})";
  struct Case {
    std::string journal;
    JournalMerge want;
  };
  // The order of events decides. A user message after the merge reopens a branch that had a pull
  // request and merely clears the merge of one that had none. A git event before the merge
  // supplies its head; one after it cancels the merge and leaves the new head. Blank and
  // unreadable lines are passed over, and other branches are ignored.
  for (const Case& c : std::vector<Case>{
           {pr + "\n" + merged + "\n" + user, {.open = true}},
           {merged + "\n" + user, {}},
           {user + "\n" + merged + "\n\n garbage\n", {.merged = true}},
           {git + "\n" + merged, {.merged = true, .head = "abc"}},
           {merged + "\n" + git, {.head = "abc"}},
           {R"({"type":"merged","payload":{"branch":"other"}})", {}},
       }) {
    EXPECT_EQ(ParseVornJournalMerge(c.journal, "agent/x"), c.want) << c.journal;
  }
  EXPECT_EQ(ParseVornJournalMerge(merged, ""), JournalMerge{});

  EXPECT_TRUE(AllCommitsCherryMerged("- abc\n  - def \n"));
  EXPECT_FALSE(AllCommitsCherryMerged("- abc\n+ def\n"));
  // No lines means no proof, so blank output must not pass as all commits merged.
  EXPECT_FALSE(AllCommitsCherryMerged(" \n"));
}

TEST(PopulateMergeFacts, FromFakeGhJournalAndCherry) {
  TestRepo t;
  const auto ctx = base::Background();
  Runner r = Fixed();
  testutil::TempDir bin;
  testutil::PathPrepend path(bin.path());

  // A branch whose pull request was merged at its current head.
  const std::string a = AddWorktree(t, t.repo + "/.worktrees/a", "feat-a");
  const std::string head_a = t.Commit(a, "a.txt", "a\n", "a");
  // The script exits with 3 unless it gets exactly these arguments, so a changed command line
  // shows up as a missing table.
  bin.Write("gh",
            "#!/bin/sh\n[ \"$*\" = 'pr list --state all --limit 200 --json "
            "headRefName,headRefOid,state,baseRefName,url' ] || exit 3\n"
            "echo '[{\"headRefName\":\"feat-a\",\"headRefOid\":\"" +
                head_a +
                "\",\"state\":\"MERGED\",\"baseRefName\":\"main\",\"url\":\"u\"},"
                "{\"headRefName\":\"feat-open\",\"state\":\"OPEN\"}]'\n",
            0755);
  const auto prs = r.FetchRepoPRStates(ctx, t.repo);
  ASSERT_TRUE(prs.has_value());
  WorktreeFacts fa{.path = a, .branch = "feat-a"};
  r.PopulateMergeFacts(ctx, fa, "main", prs);
  EXPECT_TRUE(fa.merged_no_followup);
  EXPECT_EQ(fa.merge_source, kMergeGitHubPR);
  // The table is looked up by the branch named in the facts, not the one checked out, so the same
  // worktree can serve for the open request.
  WorktreeFacts open{.path = a, .branch = "feat-open"};
  r.PopulateMergeFacts(ctx, open, "main", prs);
  EXPECT_TRUE(open.has_open_pr);
  EXPECT_FALSE(open.merged_no_followup);

  // A managed job folder whose journal records the merge.
  testutil::TempDir jobs;
  r.jobs_dir = jobs.str();
  // The folder name matters: its last element must pass as a job id and also names the folder
  // below jobs_dir that holds the journal.
  const std::string job = AddWorktree(t, t.root + "/job_j1", "agent/job_j1");
  jobs.Write("job_j1/events.jsonl", R"({"type":"merged","payload":{"branch":"agent/job_j1"}})"
                                    "\n");
  WorktreeFacts fj{.path = job, .branch = "agent/job_j1"};
  // With an empty base and no table, the journal is the one source left that can prove the merge.
  r.PopulateMergeFacts(ctx, fj, "", std::nullopt);
  EXPECT_EQ(fj.merge_source, kMergeJournal);

  // A branch whose one commit was applied to main as a different commit.
  const std::string c = AddWorktree(t, t.repo + "/.worktrees/c", "feat-c");
  t.Commit(c, "c.txt", "c\n", "c");
  // Moves main on first, so the picked commit has another parent and thus another id, and only a
  // comparison of patches can match the two.
  t.Commit(t.repo, "other.txt", "o\n", "other work first");
  MustGit(t.repo, {"cherry-pick", "feat-c"});
  WorktreeFacts fc{.path = c, .branch = "feat-c"};
  r.PopulateMergeFacts(ctx, fc, r.ResolveBaseRef(ctx, t.repo), std::nullopt);
  EXPECT_EQ(fc.merge_source, kMergeGitCherry);
  EXPECT_EQ(r.ResolveBaseRef(ctx, t.repo), "main");

  // 51 commits ahead: not checked with cherry.
  bool cherried = false;
  r.git_run = [&](const base::Context& cx, const std::string& dir, const GitArgs& args) -> base::Result<std::string> {
    // One above the limit of 50. The same worktree was found merged just before, so the faked
    // count alone explains the different result.
    if (!args.empty() && args[0] == "rev-list") return std::string("51");
    if (!args.empty() && args[0] == "cherry") cherried = true;
    return gitx::Run(cx, dir, args);
  };
  const std::string many = c;
  WorktreeFacts fm{.path = many, .branch = "feat-c"};
  r.PopulateMergeFacts(ctx, fm, "main", std::nullopt);
  EXPECT_FALSE(fm.merged_no_followup);
  EXPECT_FALSE(cherried);
}

}  // namespace
}  // namespace vorn::systemcleanup
