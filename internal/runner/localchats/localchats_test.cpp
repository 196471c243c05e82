/*
 * Checks the name mapping on plain strings, the moving of project folders in a temporary
 * directory, and the choice of the projects folder from environment variables.
 */
#include "internal/runner/localchats/localchats.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace vorn::localchats {
namespace {

namespace fs = std::filesystem;

TEST(ClaudeProjectDir, KeepsASCIILettersAndDigitsOnly) {
  EXPECT_EQ(ClaudeProjectDir("/Users/me/my.app"), "-Users-me-my-app");
  EXPECT_EQ(ClaudeProjectDir("/Users/me/dev/café"), "-Users-me-dev-caf-");
  EXPECT_EQ(ClaudeProjectDir("/a_b/C9"), "-a-b-C9");
}

// The old root is given with a trailing slash on purpose of the check: uncleaned, its prefix would
// be "-a-worktrees-", the next character "j" instead of a dash, and nothing would move.
TEST(MoveClaudeProjects, RenamesFoldersInsideTheOldRootOnly) {
  testutil::TempDir dir;
  const fs::path projects = dir.path() / "projects";
  for (const char* name : {"-a-worktrees", "-a-worktrees-job-1", "-a-worktrees-job-2", "-a-worktreesx-job",
                           "-b-worktrees-job-2", "-other"}) {
    fs::create_directories(projects / name);
  }
  // Prefix and dash both match here, so the directory test alone keeps this entry in place.
  dir.Write("projects/-a-worktrees-file", "not a folder");

  MoveResult r = MoveClaudeProjects(projects.string(), "/a/worktrees/", "/b/worktrees");
  ASSERT_TRUE(r.status.has_value()) << r.status.error().Message();
  // Two folders qualify, job-1 and job-2, but "-b-worktrees-job-2" already exists.
  EXPECT_EQ(r.moved, 1);
  EXPECT_TRUE(fs::is_directory(projects / "-b-worktrees-job-1"));
  EXPECT_FALSE(fs::exists(projects / "-a-worktrees-job-1"));
  // The old root's own folder stays, an existing target is not replaced, and
  // names that merely share a prefix are not the old root's.
  EXPECT_TRUE(fs::is_directory(projects / "-a-worktrees"));
  EXPECT_TRUE(fs::is_directory(projects / "-a-worktrees-job-2"));
  EXPECT_TRUE(fs::is_directory(projects / "-a-worktreesx-job"));
  EXPECT_TRUE(fs::is_regular_file(projects / "-a-worktrees-file"));
}

TEST(MoveClaudeProjects, MissingProjectsFolderIsNoError) {
  testutil::TempDir dir;
  MoveResult r = MoveClaudeProjects((dir.path() / "absent").string(), "/a", "/b");
  EXPECT_TRUE(r.status.has_value());
  EXPECT_EQ(r.moved, 0);
}

// The first value has a trailing slash that must not be doubled; the second is empty and must
// count as unset.
TEST(ClaudeProjects, ConfigFolderWinsOverHome) {
  testutil::ScopedEnv home("HOME", "/home/me");
  {
    testutil::ScopedEnv config("CLAUDE_CONFIG_DIR", "/cfg/claude/");
    EXPECT_EQ(ClaudeProjects(), "/cfg/claude/projects");
  }
  testutil::ScopedEnv config("CLAUDE_CONFIG_DIR", "");
  EXPECT_EQ(ClaudeProjects(), "/home/me/.claude/projects");
}

}  // namespace
}  // namespace vorn::localchats
