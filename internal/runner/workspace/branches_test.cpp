/*
 * Pins the naming rules for job branches with tables of inputs and exact results, from ids and
 * slugs to round numbers and the choice of the newest branch. Names that must be refused stand
 * beside those that must be accepted, often one character apart. The last test covers which file
 * paths count as rebuildable output.
 */
#include "internal/runner/workspace/branches.h"

#include <gtest/gtest.h>

#include "internal/runner/workspace/notes.h"

namespace vorn::workspace {
namespace {

TEST(JobIDs, OnlyLowerCaseLettersAndDigitsAfterThePrefix) {
  EXPECT_TRUE(ValidJobID("job_abc123"));
  EXPECT_TRUE(ValidJobID("job_" + std::string(64, 'a')));
  // Each entry breaks one rule: upper case, a slash, nothing after the prefix, a dash, a wrong
  // prefix, 65 characters, and no text.
  for (const std::string& bad :
       std::vector<std::string>{"job_ABC", "job_a/b", "job_", "job_a-b", "jobs_a", "job_" + std::string(65, 'a'), ""}) {
    EXPECT_FALSE(ValidJobID(bad)) << bad;
  }
  EXPECT_TRUE(ValidCommit(std::string(40, 'a')));
  EXPECT_TRUE(ValidCommit(std::string(64, '0')));
  EXPECT_FALSE(ValidCommit(std::string(39, 'a')));
  EXPECT_FALSE(ValidCommit(std::string(40, 'A')));
}

// A single long word is cut to 48 bytes, but a long second word is dropped whole: "a" followed by
// 50 letters gives just "a".
TEST(Slug, LowerCaseASCIIWordsUpTo48Bytes) {
  struct Case {
    std::string text, slug;
  } cases[] = {
      {"Fix the Login Page!", "fix-the-login-page"},
      {"Ünïcode", "n-code"},
      {"日本語", ""},
      {"  --  ", ""},
      {std::string(60, 'x'), std::string(48, 'x')},
      // 4 words of 10 fill 44 bytes; a fifth would pass 48.
      {"aaaaaaaaaa bbbbbbbbbb cccccccccc dddddddddd eeeeeeeeee", "aaaaaaaaaa-bbbbbbbbbb-cccccccccc-dddddddddd"},
      {"a " + std::string(50, 'y'), "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Slug(c.text), c.slug) << c.text;
}

TEST(BranchNames, TagNamedAndRounds) {
  EXPECT_EQ(BranchFor("job_x"), "agent/job_x");
  // Ten characters remain after "job_", and the last eight of them form the tag.
  EXPECT_EQ(BranchTag("job_abcdefghij"), "cdefghij");
  EXPECT_EQ(BranchTag("job_ab12"), "ab12");
  EXPECT_EQ(NamedBranch("job_0123ab12cd34", "Fix login"), "agent/fix-login-ab12cd34");
  EXPECT_EQ(NamedBranch("job_x", "!!!"), "agent/job_x");
  EXPECT_EQ(RoundBranch("agent/job_x", 1), "agent/job_x");
  EXPECT_EQ(RoundBranch("agent/job_x", 0), "agent/job_x");
  EXPECT_EQ(RoundBranch("agent/job_x", 3), "agent/job_x-3");
}

// The tag of this job is "ab12cd34". Suffixes 2 and 10 are rounds, while 0, 1 and a letter are
// not. The last rows fail on a foreign tag, a different prefix and an upper-case letter.
TEST(BranchRound, RecognisesOnlyTheJobsOwnBranchesAndRounds) {
  const std::string job = "job_0123ab12cd34";
  struct Case {
    std::string branch;
    std::string own;
    int round;
  } cases[] = {
      {"agent/job_0123ab12cd34", "agent/job_0123ab12cd34", 1},
      {"agent/job_0123ab12cd34-2", "agent/job_0123ab12cd34", 2},
      {"agent/job_0123ab12cd34-10", "agent/job_0123ab12cd34", 10},
      {"agent/fix-login-ab12cd34", "agent/fix-login-ab12cd34", 1},
      {"agent/fix-login-ab12cd34-3", "agent/fix-login-ab12cd34", 3},
      {"agent/job_0123ab12cd34-1", "", 0},
      {"agent/job_0123ab12cd34-0", "", 0},
      {"agent/job_0123ab12cd34-x", "", 0},
      {"agent/fix-login-ffffffff", "", 0},  // another job's tag
      {"feature/fix-login-ab12cd34", "", 0},
      {"agent/Fix-ab12cd34", "", 0},
  };
  for (const auto& c : cases) {
    BranchMatch m = BranchRound(job, c.branch);
    // A refused name must also leave own empty and round at 0, so those are compared for every
    // row.
    EXPECT_EQ(m.ok, c.round > 0) << c.branch;
    EXPECT_EQ(m.own, c.own) << c.branch;
    EXPECT_EQ(m.round, c.round) << c.branch;
    EXPECT_EQ(IsJobBranch(job, c.branch), c.round > 0) << c.branch;
  }
}

TEST(BranchRound, PipelineNamesFallBackToTheGenericPattern) {
  const std::string job = "job_0123ab12cd34";
  // Slash, upper case and underscore fail the job pattern but fit the generic one. The "-2" is
  // split off first, and what remains ends in the job's tag.
  BranchMatch m = PipelineBranchRound(job, "feature/PROJ-12_fix-ab12cd34-2");
  EXPECT_TRUE(m.ok);
  EXPECT_EQ(m.own, "feature/PROJ-12_fix-ab12cd34");
  EXPECT_EQ(m.round, 2);
  EXPECT_FALSE(IsJobBranch(job, "feature/PROJ-12_fix-ab12cd34"));
  EXPECT_TRUE(IsPipelineJobBranch(job, "feature/PROJ-12_fix-ab12cd34"));
  // In the generic pattern a letter or digit must follow each separator, so a double slash is
  // refused even though the tag is right.
  EXPECT_FALSE(IsPipelineJobBranch(job, "feature//x-ab12cd34"));
  EXPECT_FALSE(IsPipelineJobBranch("", "agent/job_"));
}

// The two rows with both branches at round 2 list them in opposite order, so the named one has to
// win by rule and not by position. A later row has two named branches at round 1, where position
// does decide.
TEST(LatestBranch, HighestRoundThenNamedOverId) {
  const std::string job = "job_0123ab12cd34";
  struct Case {
    std::vector<std::string> names;
    std::string latest;
  } cases[] = {
      {{}, ""},
      {{"main", "agent/other-ffffffff"}, ""},
      {{"agent/job_0123ab12cd34", "agent/job_0123ab12cd34-2"}, "agent/job_0123ab12cd34-2"},
      {{"agent/job_0123ab12cd34-2", "agent/fix-ab12cd34-2"}, "agent/fix-ab12cd34-2"},
      {{"agent/fix-ab12cd34-2", "agent/job_0123ab12cd34-2"}, "agent/fix-ab12cd34-2"},
      {{"agent/fix-ab12cd34", "agent/other-ab12cd34"}, "agent/fix-ab12cd34"},
      {{"agent/job_0123ab12cd34", "agent/fix-ab12cd34-3"}, "agent/fix-ab12cd34-3"},
  };
  for (const auto& c : cases) EXPECT_EQ(LatestBranch(job, c.names), c.latest) << ::testing::PrintToString(c.names);
}

// Directory names count at different depths but only as whole path parts: "builder/x" is kept
// apart from build output. Under ".husky" the "_" folder is rebuildable, whereas "pre-commit"
// beside it is the owner's file. An empty path is not rebuildable.
TEST(Regenerable, RebuildableOutputAgainstOwnersFiles) {
  for (const char* yes :
       {"node_modules/", "app/.next/cache", "build.log", "src/__pycache__/x.pyc", ".husky/_/pre-commit",
        "web/.husky/_/h", ".husky/_", "a/.DS_Store", "next-env.d.ts", "tsconfig.tsbuildinfo", "Pods"}) {
    EXPECT_TRUE(Regenerable(yes)) << yes;
  }
  for (const char* no : {".env", "secrets/key.pem", "notes.txt", "builder/x", ".husky/pre-commit", ""}) {
    EXPECT_FALSE(Regenerable(no)) << no;
  }
}

}  // namespace
}  // namespace vorn::workspace
