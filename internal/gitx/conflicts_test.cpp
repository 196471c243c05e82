/*
 * Runs the search for unfinished work against real git repositories in a temporary folder and
 * checks which files and which operation it reports. Each scenario builds a bare origin and a
 * clone whose job and main branches diverge, then stops a merge or other operation, or lets it go
 * through. It may then record the stopped merge, and it plays the agent's part by editing files or
 * running git before asking for the verdict. That order matters: a record has to be taken before
 * the agent's steps, because it holds what the merge left. The last test needs no repository and
 * checks only the wording shown to the owner.
 */
#include "internal/gitx/conflicts.h"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/testutil/testutil.h"

namespace vorn::gitx {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A job branch, pushed, that merges origin's main and stops on conflicts in
// README.md and b.txt; main also brings notes.md, whose underline reads as a
// conflict marker although nothing conflicted there.
class Unfinished : public ::testing::Test {
 protected:
  // What README.md says above its conflict: enough for git to see a rename
  // of it whatever labels its markers carry.
  inline static const std::string kIntro =
      "A project that shows how a conflict is left.\n"
      "It has a few lines of text above the line both sides changed,\n"
      "so that a copy of it under another name is still found as one.\n"
      "\n";

  // A fresh clone, mid-merge, in its own folder.
  std::string Merging(const std::string& name) {
    // The origin and its clone sit side by side in the test's folder, so name must differ between
    // calls within one test.
    const std::string origin = tmp_.str() + "/" + name + ".git";
    const std::string dir = tmp_.str() + "/" + name;
    Git(tmp_.str(), {"init", "-q", "--bare", "-b", "main", origin});
    Git(tmp_.str(), {"clone", "-q", origin, dir});
    Write(dir, "README.md", kIntro + "A\n");
    Write(dir, "b.txt", "b\n");
    Git(dir, {"add", "-A"});
    Commit(dir, "First");
    // Pushing HEAD:main fills origin's main whatever the clone's first local branch is called.
    Git(dir, {"push", "-q", "origin", "HEAD:main"});
    Git(dir, {"checkout", "-q", "-b", "job"});
    Write(dir, "README.md", kIntro + "Ours\n");
    Write(dir, "b.txt", "ours\n");
    Commit(dir, "Ours");
    // With job on origin before the merge, a merge commit made later is the only thing no tracking
    // ref holds, until a case pushes it.
    Git(dir, {"push", "-q", "origin", "job"});
    Git(dir, {"checkout", "-q", "main"});
    Write(dir, "README.md", kIntro + "Theirs\n");
    Write(dir, "b.txt", "theirs\n");
    Write(dir, "notes.md", "Notes\n=======\n");
    Git(dir, {"add", "-A"});
    Commit(dir, "Theirs");
    Git(dir, {"push", "-q", "origin", "main"});
    Git(dir, {"checkout", "-q", "job"});
    // Run rather than Git, since this merge has to stop and Git would fail the test on a non-zero
    // exit.
    auto merged = Run(dir, {"merge", "--no-edit", "origin/main"});
    // EXPECT and not ASSERT: GoogleTest's fatal assertions return without a value, so they cannot
    // be used in a function that returns a string.
    EXPECT_TRUE(merged && !merged->Success()) << "the merge went through";
    return dir;
  }

  // Replaces the file whole and makes its parent folders first, as docs/conflicts.md needs. Binary
  // mode keeps the bytes as given, including the NULs of the binary case.
  static void Write(const std::string& dir, const std::string& file, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + file).parent_path());
    std::ofstream(dir + "/" + file, std::ios::binary | std::ios::trunc) << text;
  }
  // Runs git in dir and hands back its exit for the caller to judge. The identity goes in with -c
  // so that commits need no configured user, and stderr joins stdout so that a failure can print
  // git's own message.
  static base::Result<base::ProcessResult> Run(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.invalid"});
    return base::RunProcess(base::Background(), {.argv = args, .merge_stderr = true});
  }
  // For steps that must succeed. A fatal assertion here returns only from this helper: the test is
  // marked failed, but its caller carries on with the next step.
  static void Git(const std::string& dir, std::vector<std::string> args) {
    auto r = Run(dir, args);
    ASSERT_TRUE(r && r->Success()) << (r ? r->stdout_data : r.error().Message());
  }
  // The -a stages changes to tracked files only, so a new file needs `git add` before this is
  // called.
  static void Commit(const std::string& dir, const std::string& subject) { Git(dir, {"commit", "-q", "-am", subject}); }
  // The files found, for tests that do not look at the operation. A failed search gives an empty
  // list, which would satisfy IsEmpty, but the expectation above the return has failed the test by
  // then.
  static std::vector<std::string> Files(const std::string& dir, const std::string& remote) {
    auto found = FindUnfinished(base::Background(), dir, remote);
    EXPECT_TRUE(found) << found.error().Message();
    return found ? found->files : std::vector<std::string>{};
  }
  // A repository whose job branch and main each commit what their function
  // writes on top of first, checked out on job and pushed to its origin.
  std::string Diverged(const std::string& name, const std::function<void(const std::string&)>& first,
                       const std::function<void(const std::string&)>& job,
                       const std::function<void(const std::string&)>& main) {
    // Unlike Merging, this starts no merge: the caller chooses what to run on the two branches.
    // `add -A` before each commit lets the functions add, change or delete files.
    const std::string origin = tmp_.str() + "/" + name + ".git";
    const std::string dir = tmp_.str() + "/" + name;
    Git(tmp_.str(), {"init", "-q", "--bare", "-b", "main", origin});
    Git(tmp_.str(), {"clone", "-q", origin, dir});
    first(dir);
    Git(dir, {"add", "-A"});
    Git(dir, {"commit", "-q", "-m", "First"});
    Git(dir, {"push", "-q", "origin", "HEAD:main"});
    Git(dir, {"checkout", "-q", "-b", "job"});
    job(dir);
    Git(dir, {"add", "-A"});
    Git(dir, {"commit", "-q", "-m", "Job"});
    Git(dir, {"push", "-q", "origin", "job"});
    // Back to main, still at First, so that main's commit and job's commit are siblings and
    // merging them is a true merge.
    Git(dir, {"checkout", "-q", "main"});
    main(dir);
    Git(dir, {"add", "-A"});
    Git(dir, {"commit", "-q", "-m", "Main"});
    Git(dir, {"push", "-q", "origin", "main"});
    Git(dir, {"checkout", "-q", "job"});
    return dir;
  }

  // A test fixture of a merge tool: a whole conflict block, as content.
  inline static const std::string kFixture =
      "first\n<<<<<<< HEAD\nmine 1\nmine 2\nmine 3\n=======\nyours 1\nyours 2\nyours 3\n>>>>>>> other\nlast\n";
  // Changes the first occurrence only. from must occur in text: otherwise find gives npos and
  // replace throws std::out_of_range.
  static std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  }

  // GoogleTest builds the fixture anew for each test, which lets several tests use the same
  // repository name.
  testutil::TempDir tmp_;
};

// Each case starts from its own stopped merge, with or without the runner's record, and differs in
// what the agent then does. Main's notes.md is in no expected list, although its underline looks
// like a separator.
TEST_F(Unfinished, OnlyFilesThatStillConflictAreNamed) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> agent;
    // In path order as FindUnfinished sorts them, by bytes: the capital R of README.md comes
    // before the b of b.txt.
    std::vector<std::string> conflicting;
    bool recorded = false;  // the merge is the runner's, recorded as it stopped
  };
  const std::vector<Case> cases = {
      {"left as the merge stopped", [](const std::string&) {}, {"README.md", "b.txt"}},
      {"added with its markers",
       [](const std::string& dir) {
         // Staging empties `ls-files -u`, so the paths now come from merging HEAD and MERGE_HEAD
         // again and from the index's resolve-undo entries; the markers in the files keep them
         // listed.
         Git(dir, {"add", "-A"});
       },
       {"README.md", "b.txt"}},
      {"committed with its markers",
       [](const std::string& dir) {
         Git(dir, {"add", "-A"});
         // The commit removes MERGE_HEAD. The merge commit itself, not yet on origin, now leads
         // back to the conflict.
         Git(dir, {"commit", "-q", "--no-edit"});
       },
       {"README.md", "b.txt"}},
      {"one file resolved",
       [](const std::string& dir) {
         Write(dir, "README.md", "Both\n");
         Git(dir, {"add", "-A"});
       },
       {"b.txt"}},
      {"MERGE_HEAD removed by hand",
       [](const std::string& dir) {
         auto head = Run(dir, {"rev-parse", "--git-path", "MERGE_HEAD"});
         ASSERT_TRUE(head && head->Success());
         // git prints this path relative to the folder it ran in, hence the join with dir. The
         // index still holds both paths unmerged, which is enough to list them without MERGE_HEAD.
         std::filesystem::remove(std::filesystem::path(dir) / base::TrimSpace(head->stdout_data));
       },
       {"README.md", "b.txt"}},
      // As git's commit would, without the agent's add.
      {"both resolved, not added",
       [](const std::string& dir) {
         // The same kind of edit finishes the runner's recorded merge further down. Here no record
         // says what the merge left, so a path stays open as long as the index holds it unmerged.
         Write(dir, "README.md", "Both\n");
         Write(dir, "b.txt", "both\n");
       },
       {"README.md", "b.txt"}},
      {"both resolved and added",
       [](const std::string& dir) {
         Write(dir, "README.md", "Both\n");
         Write(dir, "b.txt", "both\n");
         Git(dir, {"add", "-A"});
       },
       {}},
      {"finished as the prompt asks",
       [](const std::string& dir) {
         Write(dir, "README.md", "Both\n");
         Write(dir, "b.txt", "both\n");
         Git(dir, {"add", "-A"});
         Git(dir, {"commit", "-q", "--no-edit"});
       },
       {}},
      {"committed with markers, then mended in the worktree",
       [](const std::string& dir) {
         Git(dir, {"add", "-A"});
         Git(dir, {"commit", "-q", "--no-edit"});
         // The commit keeps its markers, yet nothing is expected: the text in the worktree
         // decides, since that is what the runner would commit next.
         Write(dir, "README.md", "Both\n");
         Write(dir, "b.txt", "both\n");
       },
       {}},
      {"aborted",
       [](const std::string& dir) {
         Git(dir, {"merge", "--abort"});
       },
       {}},
      // The index still remembers what it settled.
      {"committed with markers the remote already holds",
       [](const std::string& dir) {
         Git(dir, {"add", "-A"});
         Git(dir, {"commit", "-q", "--no-edit"});
         // The push moves origin's tracking ref to the merge commit, so no unpushed merge is left
         // and only the resolve-undo entries name the two paths.
         Git(dir, {"push", "-q", "origin", "job"});
       },
       {"README.md", "b.txt"}},
      // An agent without a shell: the runner's commit concludes its merge.
      {"the runner's merge, both rewritten without markers",
       [](const std::string& dir) {
         Write(dir, "README.md", "Both\n");
         // The text equals the job's side but not the marked-up file the merge left, so the path
         // counts as changed and its content, free of markers, settles it.
         Write(dir, "b.txt", "ours\n");  // one side kept as it was
       },
       {},
       true},
      {"the runner's merge, one rewritten",
       [](const std::string& dir) { Write(dir, "README.md", "Both\n"); },
       {"b.txt"},
       true},
      {"the runner's merge, rewritten keeping a marker",
       [](const std::string& dir) {
         // One closing line is enough to keep README.md open. b.txt gets a whole block, so it is
         // listed either way: as untouched because it is unmerged, as changed because it holds
         // markers.
         Write(dir, "README.md", "Both\n>>>>>>> origin/main\n");
         Write(dir, "b.txt", "<<<<<<< HEAD\nours\n=======\ntheirs\n>>>>>>> origin/main\n");
       },
       {"README.md", "b.txt"},
       true},
      {"the runner's merge, only its separator removed",
       [](const std::string& dir) { Write(dir, "README.md", "<<<<<<< HEAD\nOurs\nTheirs\n>>>>>>> origin/main\n"); },
       {"README.md", "b.txt"},
       true},
      {"the runner's merge, only its closing line removed",
       [](const std::string& dir) { Write(dir, "README.md", "<<<<<<< HEAD\nOurs\n=======\nTheirs\n"); },
       {"README.md", "b.txt"},
       true},
      {"the runner's merge, reset with its markers",
       [](const std::string& dir) {
         // The reset drops both the unmerged entries and MERGE_HEAD but leaves the files alone.
         // Only the record still names the two sides to merge again.
         Git(dir, {"reset", "-q"});
       },
       {"README.md", "b.txt"},
       true},
      {"renamed with its markers",
       [](const std::string& dir) {
         // The conflict was in README.md, but its text now lives in README.txt, and the new name
         // is the one expected. The lines of kIntro make the two similar enough to be matched as a
         // rename.
         std::filesystem::rename(dir + "/README.md", dir + "/README.txt");
         Write(dir, "b.txt", "both\n");
         Git(dir, {"add", "-A"});
         Git(dir, {"commit", "-q", "--no-edit"});
       },
       {"README.txt"}},
      {"renamed with its markers, not added",
       [](const std::string& dir) {
         // README.md is still unmerged in the index but gone from the worktree, which the record
         // shows as a change. The search then has to follow its text to a file git does not track
         // yet.
         std::filesystem::rename(dir + "/README.md", dir + "/README.txt");
         Write(dir, "b.txt", "both\n");
       },
       {"README.txt"},
       true},
      {"hidden by the tree's attributes",
       [](const std::string& dir) {
         // Written after the merge stopped, so the files hold markers of the usual seven
         // characters while the attributes now claim twenty for b.txt and turn text diffs off.
         // Neither may hide the conflict.
         Write(dir, ".gitattributes", "* -diff\nb.txt conflict-marker-size=20\n");
         Git(dir, {"add", "-A"});
         Git(dir, {"commit", "-q", "--no-edit"});
       },
       {"README.md", "b.txt"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = Merging("case" + std::to_string(++n));
    if (c.recorded) {
      // Has to come before the agent's step: a record taken later would hold the agent's edits as
      // the merge's own result, and they would not count as changes.
      ASSERT_TRUE(RecordMergeLeft(base::Background(), dir));
    }
    c.agent(dir);
    auto found = FindUnfinished(base::Background(), dir, "origin");
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(found->files, c.conflicting);
    EXPECT_EQ(found->operation, c.conflicting.empty() ? "" : "merge");
  }
}

// No tracking ref exists under "elsewhere", so unpushed merges cannot be measured against it and
// are left out.
TEST_F(Unfinished, WithoutTheRemotesRefsOnlyTheMergeInProgressCounts) {
  const std::string dir = Merging("repo");
  Git(dir, {"add", "-A"});
  EXPECT_THAT(Files(dir, "elsewhere"), ElementsAre("README.md", "b.txt"));
  Git(dir, {"commit", "-q", "--no-edit"});
  // HEAD~0 is HEAD itself, so this detaches on the same commit and changes no file.
  Git(dir, {"checkout", "-q", "HEAD~0"});  // forgets what the index settled
  EXPECT_THAT(Files(dir, "elsewhere"), IsEmpty());
  // The same repository measured against origin: its refs lack the merge commit, so that merge is
  // done again and its markers are found.
  EXPECT_THAT(Files(dir, "origin"), ElementsAre("README.md", "b.txt"));
}

// What the index remembers settling counts until the runner, having found
// it finished, commits it and forgets it.
TEST_F(Unfinished, ASettledConflictForgottenLeavesItsFilesToContent) {
  const std::string dir = Merging("repo");
  Write(dir, "README.md", "Both\n");
  Write(dir, "b.txt", "both\n");
  Git(dir, {"add", "-A"});
  Git(dir, {"commit", "-q", "--no-edit"});
  Git(dir, {"push", "-q", "origin", "job"});
  // Seven '=' in a path that once conflicted, and on neither side of it, read as a leftover
  // separator. With the merge pushed, only the index's memory still ties README.md to a conflict.
  Write(dir, "README.md", "Both\n\nUsage\n=======\n");  // a heading neither side had
  EXPECT_THAT(Files(dir, "origin"), ElementsAre("README.md"));
  ForgetSettled(base::Background(), dir);
  EXPECT_THAT(Files(dir, "origin"), IsEmpty());
}

// Git puts a name holding double quotes in quotes with escapes when it lists by line, even with
// core.quotePath off. The plain name has to come back.
TEST_F(Unfinished, ANameGitQuotesIsReadBack) {
  const std::string dir = Merging("repo");
  Git(dir, {"merge", "--abort"});
  Write(dir, "naïve \"x\".txt", "1\n");
  Git(dir, {"add", "-A"});
  Commit(dir, "Add");
  // Starts one commit before "Add", so both branches add the same path with different text and
  // merging them conflicts.
  Git(dir, {"checkout", "-q", "-b", "other", "HEAD~1"});
  Write(dir, "naïve \"x\".txt", "2\n");
  Git(dir, {"add", "-A"});
  Commit(dir, "Add too");
  Git(dir, {"checkout", "-q", "job"});
  auto merged = Run(dir, {"merge", "--no-edit", "other"});
  ASSERT_TRUE(merged && !merged->Success());
  Git(dir, {"add", "-A"});
  EXPECT_THAT(Files(dir, "origin"), ElementsAre("naïve \"x\".txt"));
}

// The temporary folder itself holds no repository, and the search must report an error there, not
// "nothing unfinished". This relies on no parent folder being one, as git looks upwards.
TEST_F(Unfinished, AFolderThatIsNoRepositoryFails) {
  EXPECT_FALSE(FindUnfinished(base::Background(), tmp_.str(), "origin"));
}

// Conflicts git leaves without markers: held while the agent has done
// nothing, resolved once it rewrote or removed the path.
TEST_F(Unfinished, AConflictWithoutMarkersIsResolvedOnceTheAgentChangedItsPath) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> first, job, main;
    std::string path;
    std::function<void(const std::string&)> resolve;
  };
  const auto write = [](std::string file, std::string text) {
    // Captures by copy, because the step runs long after the arguments are gone.
    return [=](const std::string& dir) { Write(dir, file, text); };
  };
  // The lengths are spelled out because a NUL would otherwise end the string at once: "\0ours" is
  // one NUL and four letters, so 5. The NUL also makes git treat the file as binary and leave it
  // without markers.
  const std::vector<Case> cases = {
      {"binary", write("logo.bin", std::string("\0one", 4)), write("logo.bin", std::string("\0ours", 5)),
       write("logo.bin", std::string("\0theirs", 7)), "logo.bin",
       // The same bytes written again keep ours: still a decision.
       write("logo.bin", std::string("\0ours", 5))},
      {"modify/delete", write("gone.txt", "1\n"),
       [](const std::string& dir) { std::filesystem::remove(dir + "/gone.txt"); }, write("gone.txt", "2\n"), "gone.txt",
       write("gone.txt", "2\n")},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = Diverged("md" + std::to_string(++n), c.first, c.job, c.main);
    auto merged = Run(dir, {"merge", "--no-edit", "origin/main"});
    ASSERT_TRUE(merged && !merged->Success());
    // Without markers the content cannot tell a decision from no decision; only the recorded state
    // of the path can.
    ASSERT_TRUE(RecordMergeLeft(base::Background(), dir));
    EXPECT_TRUE(MergeLeftUntouched(base::Background(), dir));
    EXPECT_THAT(Files(dir, "origin"), ElementsAre(c.path));
    c.resolve(dir);
    // Both resolutions write the bytes the merge had already left, so this also checks that a
    // rewrite with equal content counts as a change.
    EXPECT_FALSE(MergeLeftUntouched(base::Background(), dir));
    EXPECT_THAT(Files(dir, "origin"), IsEmpty());
  }
}

// Content on a side of the merge that reads like a marker is content: a
// heading underlined with seven '=' and a document holding a whole block.
TEST_F(Unfinished, WhatASideHoldsIsNeverALeftoverConflict) {
  const std::string doc = "How to read a conflict:\n<<<<<<< HEAD\nmine\n=======\nyours\n>>>>>>> other\n";
  const std::string dir = Diverged(
      "content", [](const std::string& d) { Write(d, "README.md", "A\n"); },
      [](const std::string& d) { Write(d, "README.md", "Ours\n"); },
      [&](const std::string& d) {
        Write(d, "README.md", "Theirs\n\nLicense\n=======\n");
        Write(d, "docs/conflicts.md", doc);
        // Arrives with the merge and turns text diffs off for every path; the verdicts below must
        // not depend on that.
        Write(d, ".gitattributes", "* -diff\n");
      });
  auto merged = Run(dir, {"merge", "--no-edit", "origin/main"});
  ASSERT_TRUE(merged && !merged->Success());
  // Keeps the underline main's side already held, so its seven '=' are content and not a leftover.
  Write(dir, "README.md", "Ours and theirs\n\nLicense\n=======\n");
  EXPECT_THAT(Files(dir, "origin"), ElementsAre("README.md"));  // not added: the index decides
  Git(dir, {"add", "-A"});
  EXPECT_THAT(Files(dir, "origin"), IsEmpty());
  Git(dir, {"commit", "-q", "--no-edit"});
  EXPECT_THAT(Files(dir, "origin"), IsEmpty());
  // A later edit that keeps the document's block is still content.
  Write(dir, "docs/conflicts.md", "Read this.\n" + doc);
  // docs/conflicts.md never conflicted, so its block is not looked at, however the page is edited.
  EXPECT_THAT(Files(dir, "origin"), IsEmpty());
}

// Only the paths a conflict left can hold a leftover, and in them any marker
// line neither side held is one; a file nothing conflicted in is content.
TEST_F(Unfinished, OnlyWhatAConflictLeftIsUnfinished) {
  const std::string block = "<<<<<<< HEAD\nmine\n=======\nyours\n>>>>>>> other\n";
  const auto write = [](std::string file, std::string text) {
    return [=](const std::string& dir) { Write(dir, file, text); };
  };
  const auto readme = [](std::string text) { return [=](const std::string& dir) { Write(dir, "README.md", text); }; };
  // git in dir, with an editor that takes what it is given.
  const auto git = [](std::initializer_list<std::string> list) {
    // Copies the list into a vector, since the array behind an initializer_list does not outlive
    // the call to git().
    return [args = std::vector<std::string>(list)](const std::string& dir) {
      // The command `true` exits at once and leaves the message as it is, so `cherry-pick
      // --continue` does not wait for an editor.
      std::vector<std::string> all = {"-c", "core.editor=true"};
      all.insert(all.end(), args.begin(), args.end());
      (void)Run(dir, all);
    };
  };
  // Leaves the index with no memory of what it settled.
  const auto forget = [](const std::string& dir) {
    // Moves off job and back without changing a file. These checkouts must succeed, so this step
    // belongs after the merge is committed.
    Git(dir, {"checkout", "-q", "HEAD~0"});
    Git(dir, {"checkout", "-q", "job"});
  };
  // Lines of '<' runs of eight other lengths.
  const std::string kEight =
      "<<<<<<<<\n<<<<<<<<<\n<<<<<<<<<<\n<<<<<<<<<<<\n<<<<<<<<<<<<\n<<<<<<<<<<<<<\n<<<<<<<<<<<<<<\n<<<<<<<<<<<<<<<\n";
  using Step = std::function<void(const std::string&)>;
  struct Case {
    std::string name;
    Step first, job, main;
    // Run in order once Diverged has returned, with job checked out and no merge started.
    std::vector<Step> agent;
    std::vector<std::string> conflicting;
  };
  const Step merge = git({"merge", "--no-edit", "origin/main"});
  const Step commit_all = [](const std::string& dir) {
    Git(dir, {"add", "-A"});
    Git(dir, {"commit", "-q", "--no-edit"});
  };
  // Cases that end in forget leave only the unpushed merge commit to lead to the conflict. The
  // squash, stash and cherry-pick cases make no merge commit, so they do not forget: the
  // resolve-undo entries are all that names README.md there.
  const std::vector<Case> cases = {
      {"a fixture holding a block, changed on both sides without conflict",
       write("t/merge.txt", kFixture),
       write("t/merge.txt", Replaced(kFixture, "mine 1", "MINE 1")),
       write("t/merge.txt", Replaced(kFixture, "yours 3", "YOURS 3")),
       {merge, forget},
       {}},
      {"a page showing a block, added beside a resolution",
       readme("A\n"),
       readme("Ours\n"),
       readme("Theirs\n"),
       {merge, readme("Ours and theirs\n"), write("docs/conflicts.md", "How it looks:\n" + block), commit_all},
       {}},
      {"an octopus whose third side adds a fixture",
       write("a.txt", "a\n"),
       write("job.txt", "job\n"),
       write("main.txt", "main\n"),
       {git({"checkout", "-q", "-b", "third", "HEAD~1"}), write("t/merge.txt", kFixture), git({"add", "-A"}),
        git({"commit", "-q", "-m", "Third"}), git({"checkout", "-q", "job"}),
        git({"merge", "--no-edit", "origin/main", "third"}), forget},
       {}},
      {"a quoted mail line on the job's side",
       readme("A\n"),
       readme("Ours\n>>>>>>> said the mail\n"),
       readme("Theirs\n"),
       {merge, commit_all, forget},
       {"README.md"}},
      {"eight lines of '<' above the conflict",
       readme(kEight + "A\n"),
       readme(kEight + "Ours\n"),
       readme(kEight + "Theirs\n"),
       {merge, commit_all, forget},
       {"README.md"}},
      {"markers of size three",
       [](const std::string& dir) {
         // Committed before the branches part, so the merge itself writes markers of three
         // characters. They must be found although they are shorter than the usual seven.
         Write(dir, ".gitattributes", "*.md conflict-marker-size=3\n");
         Write(dir, "README.md", "A\n");
       },
       readme("Ours\n"),
       readme("Theirs\n"),
       {merge, commit_all, forget},
       {"README.md"}},
      {"only the separator left",
       readme("A\n"),
       readme("Ours\n"),
       readme("Theirs\n"),
       {merge, readme("Ours\n=======\nTheirs\n"), commit_all, forget},
       {"README.md"}},
      {"a squash stopped, then added and committed",
       readme("A\n"),
       readme("Ours\n"),
       readme("Theirs\n"),
       {git({"merge", "--squash", "origin/main"}), git({"add", "-A"}), git({"commit", "-q", "-m", "Squash"})},
       {"README.md"}},
      {"a stash applied over a conflict, then added",
       readme("A\n"),
       write("job.txt", "job\n"),
       readme("Theirs\n"),
       {readme("Mine\n"), git({"stash", "-q"}), readme("Other\n"), git({"commit", "-qam", "Other"}),
        git({"stash", "pop", "-q"}), git({"add", "-A"})},
       {"README.md"}},
      {"a cherry-pick concluded with its markers",
       readme("A\n"),
       readme("Ours\n"),
       readme("Theirs\n"),
       {git({"cherry-pick", "origin/main"}), git({"add", "-A"}), git({"cherry-pick", "--continue"})},
       {"README.md"}},
      {"markers committed in a merge, then ten more merges",
       readme("A\n"),
       readme("Ours\n"),
       readme("Theirs\n"),
       {merge, commit_all,
        [](const std::string& dir) {
          // Each round branches from origin/main, adds a file of its own and merges without
          // conflict. Eleven merge commits end up unpushed, and the conflict belongs to the
          // oldest.
          for (int i = 0; i < 10; ++i) {
            const std::string side = "side" + std::to_string(i);
            Git(dir, {"checkout", "-q", "-b", side, "origin/main"});
            Write(dir, side + ".txt", side + "\n");
            Git(dir, {"add", "-A"});
            Git(dir, {"commit", "-q", "-m", side});
            Git(dir, {"checkout", "-q", "job"});
            Git(dir, {"merge", "-q", "--no-edit", side});
          }
        },
        forget},
       {"README.md"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = Diverged("only" + std::to_string(++n), c.first, c.job, c.main);
    for (const Step& step : c.agent) step(dir);
    auto found = FindUnfinished(base::Background(), dir, "origin");
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(found->files, c.conflicting);
  }
}

TEST_F(Unfinished, AnOperationInProgressIsUnfinishedWhateverItsFilesSay) {
  struct Case {
    std::string operation;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"cherry-pick", {"cherry-pick", "origin/main"}},
      {"revert", {"revert", "--no-edit", "HEAD~1"}},
      {"rebase", {"rebase", "origin/main"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    const std::string dir = Diverged(
        "op" + std::to_string(++n), [](const std::string& d) { Write(d, "README.md", "A\n"); },
        [](const std::string& d) { Write(d, "README.md", "Ours\n"); },
        [](const std::string& d) { Write(d, "README.md", "Theirs\n"); });
    // Makes HEAD~1 the job's own commit. Undoing its change from "A" to "Ours" conflicts, because
    // the line now reads "Ours again".
    if (c.operation == "revert") {
      Write(dir, "README.md", "Ours again\n");
      Commit(dir, "Again");
    }
    auto stopped = Run(dir, c.args);
    ASSERT_TRUE(stopped && !stopped->Success()) << stopped->stdout_data;
    // Staging everything leaves no unmerged path, so the operation is reported with no files and
    // the sentence below ends without a list.
    Git(dir, {"add", "-A"});
    auto found = FindUnfinished(base::Background(), dir, "origin");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->operation, c.operation);
    EXPECT_EQ(UnfinishedText(*found), "a " + c.operation + " is not finished");
  }
}

TEST(UnfinishedTextTest, NamesFiveAndCountsTheRest) {
  EXPECT_EQ(UnfinishedText({"merge", {"a"}}), R"(a merge is not finished: "a" still conflicts)");
  // Seven files with the default of five named leave 7 - 5 = 2 to count. The verb follows the
  // number of files in all, not the number named.
  EXPECT_EQ(UnfinishedText({"merge", {"1", "2", "3", "4", "5", "6", "7"}}),
            R"(a merge is not finished: "1", "2", "3", "4", "5" and 2 more still conflict)");
  EXPECT_EQ(UnfinishedText({"rebase", {"a", "b"}}), R"(a rebase is not finished: "a", "b" still conflict)");
  // An operation without files gives the bare sentence, with no colon and no names.
  EXPECT_EQ(UnfinishedText({"am", {}}), "a git am is not finished");
}

}  // namespace
}  // namespace vorn::gitx
