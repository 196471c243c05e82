/*
 * Runs the cleanup runner against real git repositories in temporary folders, while the clock,
 * folder ages, process lookups, Docker and the shell are replaced by fakes. A shared fixture
 * builds the worktrees and leftovers, then a test swaps single hooks on its runner, calls Run with
 * a target, and checks the report, the formatted lines and what is left on disk. Docker and shell
 * calls are only recorded, so their order and arguments can be compared. Hooks must be replaced
 * before Run is called, and those set by the fixture point back into it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/runner/systemcleanup/pressure.h"
#include "internal/runner/systemcleanup/probes.h"
#include "internal/runner/systemcleanup/runner.h"
#include "internal/runner/workspace/testrepo.h"
#include "internal/testutil/testutil.h"

namespace vorn::systemcleanup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using workspace::testrepo::MustGit;
using workspace::testrepo::TestRepo;
using workspace::testrepo::WriteFile;

// 2025-02-19T21:20:00Z
const base::Time kStart = base::Time::FromUnixNano(1'740'000'000'000'000'000);

// A project with one of each kind of worktree and leftover folder, all made
// 48 hours before the run:
//   <root>/job_old     managed, clean, with notes        -> REMOVE
//   <root>/job_merged  managed, merged per its journal   -> REMOVE (merged)
//   <root>/job_clash   managed, notes already retained   -> REMOVE, notes fail
//   <root>/job_kept    managed, marked kept              -> SKIPPED_KEPT
//   .worktrees/dirty   tracked and untracked changes     -> STASH_AND_REMOVE
//   .worktrees/locked  clean and locked                  -> UNLOCK_AND_REMOVE
//   .worktrees/gone    deleted by hand                   -> STALE
//   .worktrees/empty, .worktrees/gen, .worktrees/mine    leftover folders
struct Project {
  TestRepo t;
  testutil::TempDir jobs;
  // The docker, shell and kept hooks set in the constructor capture this, so a Project has to stay
  // where it was built; copying or moving one would leave the hooks pointing at the first object.
  Runner r;
  std::vector<std::vector<std::string>> docker_calls;
  std::vector<std::string> shell_calls;
  std::string wt;

  // wt can be built from t.repo because members are initialised in declaration order and t comes
  // first.
  Project() : wt(t.repo + "/.worktrees") {
    for (const char* job : {"job_old", "job_merged", "job_clash", "job_kept"}) {
      MustGit(t.repo, {"worktree", "add", "-q", "-b", std::string("agent/") + job, t.root + "/" + job});
    }
    // Notes under .vorn do not count as changes: the dry run expects changes=0 for job_old
    // although this file was just written there.
    WriteFile(t.root + "/job_old", ".vorn/PLAN.md", "plan\n");
    WriteFile(t.root + "/job_clash", ".vorn/PLAN.md", "mine\n");
    // Retained notes live beside the worktrees, in <root>/.vorn-state/<job>-notes. Having this
    // folder in place before the run is what makes job_clash collide.
    WriteFile(t.root, ".vorn-state/job_clash-notes/PLAN.md", "older\n");
    // The merge is known from this journal line alone, since the pull request lookup below returns
    // nothing; the report therefore says via=vorn_journal.
    jobs.Write("job_merged/events.jsonl", R"({"type":"merged","payload":{"branch":"agent/job_merged"}})"
                                          "\n");
    for (const char* name : {"dirty", "locked", "gone"}) {
      MustGit(t.repo, {"worktree", "add", "-q", "-b", name, wt + "/" + name});
    }
    // One edit to a tracked file and one untracked file, which the report counts as changes=2.
    WriteFile(wt + "/dirty", "README.md", "edited\n");
    WriteFile(wt + "/dirty", "new.txt", "new\n");
    MustGit(t.repo, {"worktree", "lock", wt + "/locked"});
    // Deleting the folder without telling git leaves its registration in the repository, and that
    // is what the prune step has to drop.
    fs::remove_all(wt + "/gone");
    // These three are plain folders that git has no registration for. They differ in content:
    // nothing at all, only node_modules, and a file that cannot be regenerated, which must
    // survive.
    fs::create_directories(wt + "/empty");
    WriteFile(wt + "/gen", "node_modules/x/index.js", "x");
    WriteFile(wt + "/mine", "notes.txt", "keep me");

    r.now = [] { return kStart; };
    // The folders are really created moments before the run, so their age is supplied here: kStart
    // minus 48h gives the 172800s seen in the report, past the 24h cutoff in Target.
    r.birth_time = [](const std::string&, const struct stat&) { return kStart.Add(-48h); };
    r.active_cwds = [](const base::Context&) { return base::Result<std::vector<std::string>>(); };
    r.open_files = [](const base::Context&, const std::string&) -> int64_t { return 0; };
    r.pr_states = [](const base::Context&, const std::string&) { return std::optional<PRTable>(); };
    // Docker counts as available with no running containers, so the prunes go ahead and both
    // container counts in the VERIFIED line are 0.
    r.docker_snap = [](const base::Context&) { return DockerSnapshot{.available = true}; };
    // Reports zero bytes reclaimed, so that Docker adds nothing to the total unless a test
    // installs its own hook.
    r.docker_run = [this](const base::Context&, const std::vector<std::string>& args) {
      docker_calls.push_back(args);
      return RunOutput{"Total reclaimed space: 0B", base::Ok()};
    };
    r.shell_run = [this](const base::Context&, const std::string& dir, const std::string& command) {
      shell_calls.push_back(dir + ": " + command);
      return RunOutput{"done", base::Ok()};
    };
    r.kept = [this](const std::string& w) { return w == t.root + "/job_kept"; };
    // The removal record is read back through t.store after a run, so the runner has to work on
    // that store.
    r.spaces = t.store;
    r.jobs_dir = jobs.str();
  }

  // Switches on the cleanup steps these tests look at, so that dry_run is the one difference
  // between a listing and a real run. residue_dirs stays empty, yet the leftovers in .worktrees
  // are still expected to be found.
  RepoTarget Target(bool dry_run) const {
    Policy p{.cutoff = 24h,
             .auxiliary_worktrees = true,
             .clean_merged = true,
             .stash_dirty = true,
             .prune_registrations = true,
             .generated_residue = true,
             .docker = {"volumes", "build_cache"},
             .commands = {"make clean"},
             .dry_run = dry_run};
    return {.name = "proj", .repo_path = t.repo, .policy = p, .residue_dirs = {}};
  }

  // Returns the first outcome with exactly this path, or null if there is none, so callers assert
  // on it before use. The pointer refers into the report and is valid only while that report lives
  // unchanged.
  const WorktreeOutcome* Find(const Report& report, const std::string& path) const {
    for (const WorktreeOutcome& o : report.worktrees) {
      if (o.facts.path == path) return &o;
    }
    return nullptr;
  }
};

TEST(Run, DryRunChangesNothingAndListsEveryCategory) {
  Project p;
  // The porcelain listing also shows locks, so comparing it before and after catches an unlock as
  // well as a removed or pruned registration.
  const std::string before = MustGit(p.t.repo, {"worktree", "list", "--porcelain"});
  RunResult res = p.r.Run(base::Background(), {p.Target(true)});
  ASSERT_TRUE(res.status);
  const Report& report = res.report;
  EXPECT_TRUE(report.dry_run);
  EXPECT_EQ(MustGit(p.t.repo, {"worktree", "list", "--porcelain"}), before);
  EXPECT_TRUE(fs::exists(p.t.root + "/job_old/.vorn/PLAN.md"));
  EXPECT_TRUE(fs::exists(p.wt + "/empty"));
  EXPECT_TRUE(fs::exists(p.wt + "/gen/node_modules"));
  EXPECT_EQ(MustGit(p.t.repo, {"stash", "list"}), "");
  EXPECT_TRUE(p.docker_calls.empty());
  EXPECT_TRUE(p.shell_calls.empty());
  EXPECT_EQ(report.reclaimed_bytes, 0);
  EXPECT_EQ(report.pruned.size(), 0u);

  const std::vector<std::string> lines = FormatLines(report);
  const std::string root = p.t.root, wt = p.wt;
  EXPECT_THAT(lines, Contains("MERGED|172800s|agent/job_merged|via=vorn_journal|changes=0|active_cwds=0|"
                              "decision=REMOVE|" +
                              root + "/job_merged"));
  EXPECT_THAT(lines,
              Contains("OLD|172800s|agent/job_old|changes=0|active_cwds=0|decision=REMOVE|" + root + "/job_old"));
  EXPECT_THAT(lines, Contains("OLD|172800s|dirty|changes=2|active_cwds=0|decision=STASH_AND_REMOVE|" + wt + "/dirty"));
  EXPECT_THAT(lines,
              Contains("OLD|172800s|locked|changes=0|active_cwds=0|decision=UNLOCK_AND_REMOVE|" + wt + "/locked"));
  EXPECT_THAT(lines, Contains("OLD|172800s|agent/job_kept|changes=0|active_cwds=0|decision=SKIPPED_KEPT|" + root +
                              "/job_kept"));
  EXPECT_THAT(lines, Contains("STALE|" + wt + "/gone"));
  EXPECT_THAT(lines, Contains("RESIDUE|REMOVE_EMPTY_RESIDUE|" + wt + "/empty"));
  EXPECT_THAT(lines, Contains("RESIDUE|REMOVE_GENERATED_RESIDUE|" + wt + "/gen"));
  EXPECT_THAT(lines, Contains("RESIDUE|SKIPPED_UNVERIFIED|" + wt + "/mine"));
  // One line for volumes and one for build_cache, listed even though no Docker command was run.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("DOCKER|"); }),
            2);
  // The six are the four job folders plus dirty and locked. The stale entry gone and the leftover
  // folders are not counted.
  EXPECT_EQ(lines.back(),
            "VERIFIED|running_containers_before=0|running_containers_after=0|reclaimed_bytes=0|"
            "remaining_old=6");
  // Merged worktrees are decided first.
  EXPECT_EQ(report.worktrees.front().facts.path, root + "/job_merged");
}

TEST(Run, RealRunRemovesStashesUnlocksAndKeepsNotes) {
  Project p;
  RunResult res = p.r.Run(base::Background(), {p.Target(false)});
  ASSERT_TRUE(res.status);
  const Report& report = res.report;
  const std::string root = p.t.root, wt = p.wt;

  // The clean managed folder is gone, its notes retained and its record marked.
  EXPECT_FALSE(fs::exists(root + "/job_old"));
  // The notes have moved from the worktree to the retained folder with their content intact.
  EXPECT_EQ(testutil::ReadFile(root + "/.vorn-state/job_old-notes/PLAN.md"), "plan\n");
  auto record = p.t.store.Record("job_old");
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->removed);
  EXPECT_EQ(record->branch, "agent/job_old");
  EXPECT_EQ(record->repo_path, p.t.repo);
  // The branch outlives its worktree, so its tip can still be resolved and compared with the
  // recorded head.
  EXPECT_EQ(record->head, MustGit(p.t.repo, {"rev-parse", "agent/job_old"}));
  EXPECT_FALSE(fs::exists(root + "/job_merged"));

  // The dirty one was stashed with its message, then removed.
  const WorktreeOutcome* dirty = p.Find(report, wt + "/dirty");
  ASSERT_NE(dirty, nullptr);
  EXPECT_EQ(dirty->status, "REMOVED");
  // The date is the day of the faked clock, and the text after the colon is the branch name.
  EXPECT_EQ(dirty->stash_message, "worktree cleanup 2025-02-19: dirty");
  // Worktrees of one repository share their stash list, so the entry can be read from the main
  // checkout after the folder is gone.
  EXPECT_THAT(MustGit(p.t.repo, {"stash", "list"}), HasSubstr("worktree cleanup 2025-02-19: dirty"));
  EXPECT_FALSE(fs::exists(wt + "/dirty"));

  const WorktreeOutcome* locked = p.Find(report, wt + "/locked");
  ASSERT_NE(locked, nullptr);
  EXPECT_TRUE(locked->unlocked);
  EXPECT_TRUE(locked->removed);

  // Notes that would overwrite retained ones stop the removal and stay.
  const WorktreeOutcome* clash = p.Find(report, root + "/job_clash");
  ASSERT_NE(clash, nullptr);
  EXPECT_EQ(clash->status, "SKIPPED_NOTES_FAILED");
  EXPECT_EQ(clash->error, "retained notes already exist at " + root + "/.vorn-state/job_clash-notes");
  EXPECT_EQ(testutil::ReadFile(root + "/job_clash/.vorn/PLAN.md"), "mine\n");

  EXPECT_TRUE(fs::exists(root + "/job_kept"));
  EXPECT_FALSE(fs::exists(wt + "/empty"));
  EXPECT_FALSE(fs::exists(wt + "/gen"));
  EXPECT_TRUE(fs::exists(wt + "/mine/notes.txt"));
  EXPECT_THAT(report.pruned.at(p.t.repo), HasSubstr("gone"));
  // The policy names volumes before build_cache, but the build cache is expected to be pruned
  // first. Comparing whole vectors also rules out extra calls.
  EXPECT_EQ(p.docker_calls, (std::vector<std::vector<std::string>>{{"buildx", "prune", "--all", "--force"},
                                                                   {"volume", "prune", "--all", "--force"}}));
  // The command runs once, with the repository as its working folder rather than a worktree.
  EXPECT_EQ(p.shell_calls, std::vector<std::string>{p.t.repo + ": make clean"});

  const std::vector<std::string> lines = FormatLines(report);
  EXPECT_THAT(lines, Contains("STASHED|dirty|" + wt + "/dirty|worktree cleanup 2025-02-19: dirty"));
  EXPECT_THAT(lines, Contains("UNLOCKED|locked|" + wt + "/locked"));
  EXPECT_THAT(lines, Contains("REMOVED|agent/job_old|" + root + "/job_old"));
  EXPECT_THAT(lines, Contains("SKIPPED_KEPT|agent/job_kept|" + root + "/job_kept"));
  EXPECT_THAT(lines, Contains("REMOVED_RESIDUE|REMOVE_EMPTY_RESIDUE|" + wt + "/empty"));
  EXPECT_THAT(lines, Contains("DOCKER_PRUNED|volumes"));
  // Left: job_clash and job_kept.
  EXPECT_EQ(report.remaining_old.size(), 2u);
}

// Free space moves with every other program on a busy disk: what a run
// freed is what it removed, measured before, and what Docker says it freed.
TEST(Run, ReclaimedBytesAreTheSizesOfWhatWasRemoved) {
  Project p;
  WriteFile(p.wt + "/gen", "node_modules/x/big.bin", std::string(200'000, 'x'));
  int snaps = 0;
  // The first snapshot shows no free space and later ones show 2^40 bytes. A total taken from the
  // difference would be off by a tebibyte and fail the sum below.
  p.r.disk_snap = [&snaps](const std::string& path) {
    return DiskSnapshot{.path = path, .total_bytes = 1ull << 42, .available_bytes = snaps++ == 0 ? 0 : 1ull << 40};
  };
  p.r.docker_run = [](const base::Context&, const std::vector<std::string>&) {
    return RunOutput{"Deleted build cache objects:\nabc\n\nTotal reclaimed space: 1.5kB", base::Ok()};
  };
  RunResult res = p.r.Run(base::Background(), {p.Target(false)});
  ASSERT_TRUE(res.status);
  int64_t removed = 0;
  // Skipped worktrees stay in the report and may have a size too, so only those marked removed are
  // added up.
  for (const WorktreeOutcome& w : res.report.worktrees) removed += w.removed ? w.bytes : 0;
  int64_t gen = 0;
  for (const ResidueOutcome& r : res.report.residue) {
    removed += r.removed ? r.bytes : 0;
    if (r.path == p.wt + "/gen") gen = r.bytes;
  }
  // A lower bound, because the folder also holds the small index.js from the fixture.
  EXPECT_GE(gen, 200'000);
  // Two prunes run, for build cache and volumes, and each reply says 1.5kB, so Docker contributes
  // 2 * 1500 = 3000 bytes.
  EXPECT_EQ(res.report.reclaimed_bytes, removed + 2 * 1500);
  // Units are decimal: 2.5GB is 2,500,000,000 bytes, not a multiple of 2^30.
  EXPECT_EQ(DockerReclaimedBytes("Total reclaimed space: 2.5GB"), 2'500'000'000);
  EXPECT_EQ(DockerReclaimedBytes("Total reclaimed space: 0B"), 0);
  // The build-cache prune lists what it removed, then its own total line.
  EXPECT_EQ(DockerReclaimedBytes("ID\tRECLAIMABLE\tSIZE\tLAST ACCESSED\nabc\ttrue\t1.5MB\t2 days ago\nTotal:\t1.5MB\n"),
            1'500'000);
  // Output without a total counts as zero rather than as an error.
  EXPECT_EQ(DockerReclaimedBytes("nothing"), 0);
}

TEST(Run, FailedRemovalPutsNotesBackAndKeepsTheStash) {
  Project p;
  // Without this untracked file job_old would be clean and there would be no stash to keep.
  WriteFile(p.t.root + "/job_old", "scratch.txt", "x");
  // Only "worktree remove" fails; other git calls go through for real, so the stash is truly made
  // before the removal is refused. The size check comes first because args[1] may not exist.
  p.r.git_run = [](const base::Context& ctx, const std::string& dir, const GitArgs& args) -> base::Result<std::string> {
    if (args.size() > 1 && args[0] == "worktree" && args[1] == "remove") return base::Failf("git worktree remove: no");
    return gitx::Run(ctx, dir, args);
  };
  RunResult res = p.r.Run(base::Background(), {p.Target(false)});
  // A worktree that cannot be removed is reported in its own outcome and does not fail the run as
  // a whole.
  ASSERT_TRUE(res.status);
  const WorktreeOutcome* old = p.Find(res.report, p.t.root + "/job_old");
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->status, "SKIPPED_REMOVE_FAILED");
  EXPECT_EQ(old->error, "git worktree remove: no");
  EXPECT_TRUE(fs::exists(p.t.root + "/job_old/.vorn/PLAN.md"));
  // The retained copy must be gone as well; if it stayed, a later run would take it for older
  // notes and refuse with SKIPPED_NOTES_FAILED, as job_clash does.
  EXPECT_FALSE(fs::exists(p.t.root + "/.vorn-state/job_old-notes"));
  EXPECT_THAT(MustGit(p.t.repo, {"stash", "list"}), HasSubstr("job_old"));
}

// The agent swaps the dirty worktree's ".git" after the inspection decided
// to stash it (the first Docker prune runs in between): the link is asked
// again before anything is changed, so nothing is stashed, moved or removed.
TEST(Run, AGitLinkSwappedAfterTheInspectionLeavesTheWorktreeAlone) {
  Project p;
  const std::string dirty = p.wt + "/dirty";
  const std::string marker = p.t.home.tmp.str() + "/filter-ran";
  // The fixture's hook is copied before it is replaced, so the new one can hand on to it instead
  // of calling itself.
  const auto prune = p.r.docker_run;
  p.r.docker_run = [&](const base::Context& ctx, const std::vector<std::string>& args) {
    // The hook runs for both prunes; testing for gd limits the swap to the first.
    if (!fs::exists(dirty + "/gd")) workspace::testrepo::SwapGitLink(dirty, marker);
    return prune(ctx, args);
  };
  RunResult res = p.r.Run(base::Background(), {p.Target(false)});
  ASSERT_TRUE(res.status);
  const WorktreeOutcome* o = p.Find(res.report, dirty);
  ASSERT_NE(o, nullptr);
  // The decision still shows what the inspection chose, while status tells what became of it. The
  // two may differ, so a reader of the report needs both.
  EXPECT_EQ(o->decision.action, WorktreeAction::kStashAndRemove);
  EXPECT_EQ(o->status, "SKIPPED_INSPECT_ERROR");
  EXPECT_EQ(o->error,
            "the worktree's .git file names gd, not a git folder of the project's repository; git is not run there");
  EXPECT_FALSE(o->removed);
  EXPECT_EQ(o->stash_message, "");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(MustGit(p.t.repo, {"stash", "list"}), "");
  EXPECT_EQ(testutil::ReadFile(dirty + "/README.md"), "edited\n");
  EXPECT_TRUE(fs::exists(dirty + "/new.txt"));
  EXPECT_THAT(FormatLines(res.report), Contains("SKIPPED_INSPECT_ERROR|dirty|" + dirty + "|" + o->error));
}

// A worktree container inside a job's worktree is the agent's: nothing in
// it is a leftover, and no git runs there (it would find the job's ".git").
TEST(Run, AContainerInsideALinkedWorktreeIsNotSearchedForLeftovers) {
  Project p;
  const std::string inner = p.t.root + "/job_old/.worktrees";
  MustGit(p.t.repo, {"worktree", "add", "-q", "-b", "inner", inner + "/inner"});
  // Same content as the fixture's gen folder, so it would be listed as generated residue if this
  // container were searched.
  WriteFile(inner + "/left", "node_modules/x/index.js", "x");
  std::vector<std::string> ran_in;
  p.r.git_run = [&ran_in](const base::Context& ctx, const std::string& dir, const GitArgs& args) {
    // Notes the folder of git calls made through the runner's hook, then runs them for real, so
    // the test can tell where git was started.
    ran_in.push_back(dir);
    return gitx::Run(ctx, dir, args);
  };
  RunResult res = p.r.Run(base::Background(), {p.Target(true)});
  ASSERT_TRUE(res.status);
  const std::vector<std::string> lines = FormatLines(res.report);
  // Shows that the search for leftovers did run, without which the two negative checks below would
  // prove nothing.
  EXPECT_THAT(lines, Contains("RESIDUE|REMOVE_GENERATED_RESIDUE|" + p.wt + "/gen"));
  EXPECT_THAT(lines, Not(Contains(HasSubstr(inner + "/left"))));
  EXPECT_THAT(ran_in, Not(Contains(inner + "/left")));
}

TEST(Run, WithoutTargetsMeasuresHomeAndReportsNothing) {
  testutil::TempDir home;
  testutil::ScopedEnv env("HOME", home.str().c_str());
  Runner r;
  std::string measured;
  r.disk_snap = [&](const std::string& path) {
    measured = path;
    // Half of the space is free, which falls in the normal pressure tier both before and after.
    return DiskSnapshot{path, 100, 50};
  };
  // The lookup fails here, yet the run must succeed: with no targets there are no folders whose
  // use has to be known. The next test has the same failure with a target and expects an error.
  r.active_cwds = [](const base::Context&) -> base::Result<std::vector<std::string>> { return base::Failf("no"); };
  RunResult res = r.Run(base::Background(), {});
  ASSERT_TRUE(res.status);
  EXPECT_FALSE(res.report.dry_run);
  EXPECT_EQ(measured, home.str());
  EXPECT_EQ(res.report.tier_before, PressureTier::kNormal);
  EXPECT_EQ(res.report.tier_after, PressureTier::kNormal);
  EXPECT_TRUE(res.report.worktrees.empty());
}

TEST(Run, LsofFailureEndsARunThatExaminesFolders) {
  Project p;
  p.r.active_cwds = [](const base::Context&) -> base::Result<std::vector<std::string>> {
    return base::Failf("could not inspect process working directories via lsof");
  };
  RunResult res = p.r.Run(base::Background(), {p.Target(false)});
  ASSERT_FALSE(res.status);
  EXPECT_EQ(res.status.error().Message(), "could not inspect process working directories via lsof");
  // The run stops before any worktree outcome is recorded, so even a folder that is otherwise due
  // for removal stays.
  EXPECT_TRUE(res.report.worktrees.empty());
  EXPECT_TRUE(fs::exists(p.t.root + "/job_old"));
}

TEST(Run, PolicyGatesDockerAndCommandsAndUnavailableDockerRunsNothing) {
  Project p;
  // The two commands separate the checks: the first passes under the default plugin policy, the
  // second is stopped by the stoplist. The fixture's shell hook only records, so neither reaches a
  // real shell.
  RepoTarget t{
      .name = "proj", .repo_path = p.t.repo, .policy = {.docker = {"images"}, .commands = {"make clean", "rm -rf /"}}};
  protocol::PluginPolicy policy = protocol::DefaultPluginPolicy();
  p.r.plugin_policy = policy;
  RunResult res = p.r.Run(base::Background(), {t});
  ASSERT_TRUE(res.status);
  ASSERT_EQ(res.report.commands.size(), 2u);
  EXPECT_EQ(res.report.commands[0].output, "done");
  EXPECT_THAT(res.report.commands[1].error, HasSubstr("blocked by stoplist (\""));
  policy.allow_commands = false;
  // The changed local policy has to be assigned again before the next run.
  p.r.plugin_policy = policy;
  res = p.r.Run(base::Background(), {t});
  // A prune blocked by policy still leaves an entry carrying the error, so the report shows that
  // it was asked for.
  ASSERT_EQ(res.report.docker_prunes.size(), 1u);
  EXPECT_EQ(res.report.docker_prunes[0].error, "blocked by plugin policy (allow_commands=false)");
  EXPECT_EQ(res.report.commands[0].error, "blocked by plugin policy (allow_commands=false)");
  p.r.docker_snap = [](const base::Context&) { return DockerSnapshot{}; };
  // Commands are allowed again, so Docker being unavailable is the only thing left that can hold
  // back the prune.
  p.r.plugin_policy = protocol::DefaultPluginPolicy();
  // The log runs on across calls to Run, so earlier entries are dropped before counting.
  p.docker_calls.clear();
  res = p.r.Run(base::Background(), {t});
  // Unlike a policy block, missing Docker leaves no entry at all.
  EXPECT_TRUE(res.report.docker_prunes.empty());
  EXPECT_EQ(p.docker_calls.size(), 0u);
}

}  // namespace
}  // namespace vorn::systemcleanup
