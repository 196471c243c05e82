/*
 * Pins the rules that choose what happens to a worktree or a leftover folder, without a disk or a
 * git run. Two tables start from facts that would end in removal, let a setup callback change a
 * few of them, and compare both the action and the exact reason text. Rows that set two rival
 * facts fix which test wins. The remaining tests feed literal text to the path test, the readers
 * of git output and the small helpers.
 */
#include "internal/runner/systemcleanup/decide.h"

#include <gtest/gtest.h>

namespace vorn::systemcleanup {
namespace {

using namespace std::chrono_literals;

// A present, clean, old, unmerged linked worktree on a branch.
WorktreeFacts Old() {
  // Left as they are, these facts end in kRemove under Base(): 48h is past the 24h cutoff and
  // nothing marks the worktree as used, locked or dirty. A row sets just what should divert that.
  return {.repo_path = "/r", .path = "/r/.worktrees/a", .present = true, .age = 48h, .branch = "agent/a"};
}

// merged_grace is left unset, so a merged branch may go at any age until a row sets a grace.
Policy Base() { return {.cutoff = 24h, .auxiliary_worktrees = true, .clean_merged = true, .stash_dirty = true}; }

// setup may change the policy as well as the facts, because some outcomes hang on a switch such as
// stash_dirty or on the cutoff.
struct WorktreeCase {
  std::string name;
  std::function<void(WorktreeFacts&, Policy&)> setup;
  WorktreeAction action;
  std::string reason;
};

// Read together, the paired rows rank inspection error, kept mark, use, conflicts and open pull
// request in that order. A change in the order of the tests in DecideWorktree shows up here as a
// wrong reason.
TEST(DecideWorktree, FirstTestThatHoldsDecides) {
  const std::vector<WorktreeCase> cases = {
      {"primary",
       [](auto& f, auto&) {
         // Both the primary and the missing test would hold; the primary one must win, or a
         // checkout could be reported as a stale entry.
         f.is_primary_checkout = true;
         f.present = false;
       },
       WorktreeAction::kSkippedPrimary, "primary repository checkout (.git directory)"},
      {"missing", [](auto& f, auto&) { f.present = false; }, WorktreeAction::kStale,
       "worktree path no longer exists on disk"},
      {"inspect error beats kept",
       [](auto& f, auto&) {
         f.inspect_error = "boom";
         f.kept = true;
       },
       WorktreeAction::kSkippedInspectError, "boom"},
      {"kept beats busy",
       [](auto& f, auto&) {
         f.kept = true;
         f.busy = true;
       },
       WorktreeAction::kSkippedKept, "marked kept on machine"},
      {"busy beats conflicts",
       [](auto& f, auto&) {
         // The reason prints all three signs of use, so a busy worktree without processes still
         // shows two zero counts.
         f.busy = true;
         f.unmerged_conflicts = 2;
       },
       WorktreeAction::kSkippedActive, "active use (cwds=0 open_files=0 busy=true)"},
      {"open files",
       [](auto& f, auto&) {
         f.active_cwds = 1;
         f.open_files = 3;
       },
       WorktreeAction::kSkippedActive, "active use (cwds=1 open_files=3 busy=false)"},
      {"conflicts beat open PR",
       [](auto& f, auto&) {
         f.unmerged_conflicts = 2;
         f.has_open_pr = true;
       },
       WorktreeAction::kSkippedConflicts, "2 unresolved merge conflict(s)"},
      {"open PR", [](auto& f, auto&) { f.has_open_pr = true; }, WorktreeAction::kSkippedOpenPR,
       "open pull request still in progress"},
      {"age equal to cutoff", [](auto& f, auto&) { f.age = 24h; }, WorktreeAction::kSkippedRecent,
       "younger than 24h0m0s cutoff"},
      {"zero cutoff reads 24h",
       [](auto& f, auto& p) {
         // A zero cutoff means 24h, not no limit, so 23h is too young. The rows on either side fix
         // the edge: exactly 24h is skipped, 24h and 1ns is removed.
         f.age = 23h;
         p.cutoff = {};
       },
       WorktreeAction::kSkippedRecent, "younger than 24h0m0s cutoff"},
      {"one nanosecond older", [](auto& f, auto&) { f.age = 24h + 1ns; }, WorktreeAction::kRemove,
       "clean inactive auxiliary worktree"},
      {"merged without grace ignores age",
       [](auto& f, auto&) {
         // An age of zero would fail the 24h cutoff, but a merged branch with no follow-up is
         // measured against merged_grace instead.
         f.age = {};
         f.merged_no_followup = true;
       },
       WorktreeAction::kRemove, "merged branch with no follow-up pull request"},
      {"merged within grace",
       [](auto& f, auto& p) {
         // The grace has the same edge as the cutoff: 30min against 30min still counts as within
         // it.
         f.age = 30min;
         f.merged_no_followup = true;
         p.merged_grace = 30min;
       },
       WorktreeAction::kSkippedRecent, "merged worktree within 30m0s grace period"},
      {"merged but clean_merged off",
       [](auto& f, auto& p) {
         f.age = 1h;
         f.merged_no_followup = true;
         p.clean_merged = false;
       },
       WorktreeAction::kSkippedRecent, "younger than 24h0m0s cutoff"},
      {"detached head on no branch",
       [](auto& f, auto&) {
         // An empty branch alone does not block removal, as the next row shows; a head that no ref
         // holds does. The lock is set to show that this test comes before the lock test.
         f.branch = "";
         f.unreachable_head = true;
         f.locked = true;
       },
       WorktreeAction::kSkippedDetached, "detached HEAD commit is not on any branch or remote"},
      {"detached head on a branch", [](auto& f, auto&) { f.branch = ""; }, WorktreeAction::kRemove,
       "clean inactive auxiliary worktree"},
      {"locked with regenerable ignored only",
       [](auto& f, auto&) {
         // Files that can be rebuilt are not local state, so four of them do not keep the lock in
         // place, while the single untracked file of the next row does.
         f.locked = true;
         f.regenerable = 4;
       },
       WorktreeAction::kUnlockAndRemove, "stale lock on clean inactive worktree"},
      {"locked with untracked",
       [](auto& f, auto&) {
         f.locked = true;
         f.untracked = 1;
       },
       WorktreeAction::kSkippedLocked, "locked worktree has uncommitted or ignored local state"},
      {"protected ignored even with stash", [](auto& f, auto&) { f.protected_ignored = 1; },
       WorktreeAction::kSkippedProtectedIgnored, "1 non-regenerable ignored file(s) would not be stashed"},
      {"dirty without stash",
       [](auto& f, auto& p) {
         // The last row stashes changes of this kind. With stash_dirty off there is nowhere to
         // save them, so the worktree has to stay.
         f.changed = 1;
         p.stash_dirty = false;
       },
       WorktreeAction::kSkippedDirty, "uncommitted changes present and stash_dirty is disabled"},
      {"dirty",
       [](auto& f, auto&) {
         f.changed = 2;
         f.untracked = 1;
       },
       WorktreeAction::kStashAndRemove, "stash 2 tracked and 1 untracked change(s) before removal"},
  };
  for (const auto& c : cases) {
    // Facts and policy are made anew for each row, so one setup cannot leak into the next.
    WorktreeFacts f = Old();
    Policy p = Base();
    c.setup(f, p);
    const WorktreeDecision d = DecideWorktree(f, p);
    // The rows share these two checks, so the name is needed to tell which row failed.
    EXPECT_EQ(d.action, c.action) << c.name << ": " << d.action.text();
    EXPECT_EQ(d.reason, c.reason) << c.name;
  }
}

struct ResidueCase {
  std::string name;
  std::function<void(ResidueFacts&)> setup;
  ResidueAction action;
  std::string reason;
};

// A zero age, which the inspection leaves when the creation time is not before the start, is not
// taken as recent: 2h is skipped, zero goes on to the later tests.
TEST(DecideResidue, FirstTestThatHoldsDecides) {
  const std::vector<ResidueCase> cases = {
      {"missing", [](auto& f) { f.present = false; }, ResidueAction::kSkippedMissing, "path missing or symbolic link"},
      {"link", [](auto& f) { f.is_symlink = true; }, ResidueAction::kSkippedMissing, "path missing or symbolic link"},
      {"truncated though regenerable",
       [](auto& f) {
         // The listed file could be rebuilt, but a cut-off walk says nothing about the files it
         // did not reach, so it must not end in removal.
         f.truncated = true;
         f.files = {"node_modules/x"};
       },
       ResidueAction::kSkippedUnverified, "could not inspect every file in directory"},
      {"registered", [](auto& f) { f.registered = true; }, ResidueAction::kSkippedRegistered,
       "registered git worktree"},
      {"repository", [](auto& f) { f.is_git_repo = true; }, ResidueAction::kSkippedGitRepo,
       "active git repository or checkout"},
      {"recent", [](auto& f) { f.age = 2h; }, ResidueAction::kSkippedRecent, "younger than 24h0m0s cutoff"},
      {"zero age is not recent", [](auto& f) { f.age = {}; }, ResidueAction::kRemoveEmptyResidue,
       "unregistered empty directory skeleton"},
      {"in use", [](auto& f) { f.active_cwds = 1; }, ResidueAction::kSkippedActive,
       "directory in use (cwds=1 open_files=0)"},
      {"codex marker", [](auto& f) { f.files = {".codex-worktree-name"}; }, ResidueAction::kRemoveCodexMarker,
       "empty Codex worktree marker directory"},
      {"marker beside a file",
       [](auto& f) {
         // The marker is accepted only as the sole file. Beside another it is judged like any
         // file, matches no pattern and, being first in the list, is the one named.
         f.files = {".codex-worktree-name", "notes.txt"};
       },
       ResidueAction::kSkippedUnverified, "contains non-regenerable file .codex-worktree-name"},
      {"generated",
       [](auto& f) {
         // node_modules passes by the built-in test and dist by the pattern the loop hands over;
         // both count towards the 2.
         f.files = {"node_modules/a.js", "dist/x"};
       },
       ResidueAction::kRemoveGeneratedResidue, "verified 2 generated residue file(s)"},
  };
  for (const auto& c : cases) {
    ResidueFacts f{.path = "/w/x", .present = true, .age = 48h};
    c.setup(f);
    const ResidueDecision d = DecideResidue(f, 24h, {"dist"});
    EXPECT_EQ(d.action, c.action) << c.name << ": " << d.action.text();
    EXPECT_EQ(d.reason, c.reason) << c.name;
  }
}

TEST(IsRegenerablePath, GitIsNeverAndPatternsMatchWholeElements) {
  const std::vector<std::string> dist = {"dist"};
  EXPECT_FALSE(IsRegenerablePath("./.git/config", dist));
  EXPECT_FALSE(IsRegenerablePath(".git/", dist));
  EXPECT_FALSE(IsRegenerablePath("", dist));
  EXPECT_TRUE(IsRegenerablePath("packages/app/dist/main.js", dist));
  // distribution merely begins with dist, and a prefix is not a match.
  EXPECT_FALSE(IsRegenerablePath("packages/app/distribution/main.js", dist));
  EXPECT_TRUE(IsRegenerablePath("packages/app/gen/main.js", {"gen"}));
  EXPECT_FALSE(IsRegenerablePath("packages/app/gen/main.js", {}));
  EXPECT_FALSE(IsRegenerablePath("packages/app/generated/main.js", {"gen"}));
  EXPECT_TRUE(IsRegenerablePath("node_modules/", {}));
}

TEST(ParseStatusPorcelainZ, CountsEachKindOnce) {
  std::string text;
  // A rename is followed by its old name as a record of its own; old.txt must be consumed with it
  // and not read as another entry.
  for (const char* e : {"R  new.txt", "old.txt", " M a.txt", "?? b.txt", "?? .vorn/PLAN.md", "!! .vorn/",
                        "!! node_modules/", "!! secrets.env", "UU c.txt", "AA d.txt", "x"}) {
    text += e;
    text.push_back('\0');
  }
  const StatusCounts c = ParseStatusPorcelainZ(text, {});
  // The rename and a.txt make 2 changed, b.txt is the untracked one, and UU and AA count as
  // conflicts but not as changes. node_modules/ can be rebuilt, secrets.env cannot. Both .vorn
  // records and the too short x count nowhere.
  EXPECT_EQ(c, (StatusCounts{.changed = 2,
                             .untracked = 1,
                             .unmerged_conflicts = 2,
                             .unmerged_files = {"c.txt", "d.txt"},
                             .regenerable = 1,
                             .protected_ignored = 1}));
}

TEST(Readers, WorktreeListContainmentStashAndDocker) {
  // The blanks around /r/w1 are trimmed, the second /r is dropped as a repeat and the last entry
  // for having no path.
  EXPECT_EQ(ParsePorcelainWorktrees("worktree /r\nHEAD abc\nbranch refs/heads/main\n\nworktree  /r/w1 \n"
                                    "locked\nworktree /r\nworktree \n"),
            (std::vector<std::string>{"/r", "/r/w1"}));
  EXPECT_TRUE(PathContainsCWD("/a/b/", "/a/b"));
  EXPECT_TRUE(PathContainsCWD("/a/b", "/a/b/c/../d"));
  // A plain prefix test would accept this one; the match has to end at a slash.
  EXPECT_FALSE(PathContainsCWD("/a/b", "/a/bc"));
  // Entries are counted, not distinct folders: /a twice and /a/x make 3.
  EXPECT_EQ(CountMatchingCWDs("/a", {"/a", "/a/x", "/b", "/a"}), 3);
  EXPECT_EQ(StashMessage("2025-03-01", "/w/job_abc/"), "worktree cleanup 2025-03-01: job_abc");
  EXPECT_EQ(DockerPruneArgs({"volumes", "images", "images", "bogus"}),
            (std::vector<std::vector<std::string>>{{"image", "prune", "--all", "--force"},
                                                   {"volume", "prune", "--all", "--force"}}));
}

}  // namespace
}  // namespace vorn::systemcleanup
