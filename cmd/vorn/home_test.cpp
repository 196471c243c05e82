// The legacy home move and the folder listing it repairs worktrees from.
#include "cmd/vorn/home.h"

#include <cctype>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/testutil/testutil.h"

namespace vorn::cmd {
namespace {

namespace fs = std::filesystem;
using testutil::ScopedEnv;
using testutil::TempDir;

void Git(const std::vector<std::string>& args) {
  base::ProcessSpec spec;
  spec.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.com"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto r = base::RunProcess(base::Background(), spec);
  ASSERT_TRUE(r && r->Success()) << (r ? r->stderr_data : r.error().Message());
}

class MoveLegacyHomeTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv quorvane_{"QUORVANE_HOME", nullptr};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (dir_.path() / "cfg").c_str()};
  fs::path legacy_ = dir_.path() / "cfg" / "quorvane";
  fs::path home_ = dir_.path() / "cfg" / "vorn";
  ScopedEnv claude_{"CLAUDE_CONFIG_DIR", (dir_.path() / "claude").c_str()};
};

TEST_F(MoveLegacyHomeTest, MovesOnceAndRepairsEveryWorktree) {
  // A repository outside the home with a job worktree inside the legacy one.
  const fs::path repo = dir_.path() / "repo";
  Git({"init", "-q", repo.string()});
  Git({"-C", repo.string(), "commit", "-q", "--allow-empty", "-m", "first"});
  Git({"-C", repo.string(), "worktree", "add", "-q", "-b", "job", (legacy_ / "worktrees" / "job_b").string()});
  fs::create_directories(legacy_ / "worktrees" / "a_plain_folder");
  // A folder whose .git an agent pointed at a git folder of its own.
  const fs::path own = legacy_ / "worktrees" / "agents_own";
  Git({"init", "-q", (own / "g").string()});
  fs::create_directories(own / "g" / ".git" / "worktrees" / "w");
  dir_.Write("cfg/quorvane/worktrees/agents_own/.git",
             "gitdir: " + (home_ / "worktrees/agents_own/g/.git/worktrees/w").string() + "\n");
  dir_.Write("cfg/quorvane/worktrees/not_a_folder", "");
  // Claude Code's chats of the job worktree, keyed by its old folder.
  const fs::path projects = dir_.path() / "claude" / "projects";
  const auto project_of = [](const fs::path& p) {
    std::string name = p.string();
    for (char& c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    }
    return name;
  };
  fs::create_directories(projects / project_of(legacy_ / "worktrees" / "job_b"));

  std::ostringstream err;
  MoveLegacyHome(err);
  EXPECT_EQ(err.str(), "moved vorn's folder from " + legacy_.string() + " to " + home_.string() +
                           "\n"
                           "warning: repair worktree a_plain_folder: its .git file names no repository's worktree\n"
                           "warning: repair worktree agents_own: its .git file names no repository's worktree\n");
  // The repository's link back now names the worktree's new place.
  std::string back = testutil::ReadFile(repo / ".git" / "worktrees" / "job_b" / "gitdir");
  EXPECT_EQ(back, (home_ / "worktrees" / "job_b" / ".git").string() + "\n");
  EXPECT_TRUE(fs::is_directory(projects / project_of(home_ / "worktrees" / "job_b")));

  std::ostringstream again;
  MoveLegacyHome(again);
  EXPECT_EQ(again.str(), "");
}

TEST_F(MoveLegacyHomeTest, NothingToSayWhenThereIsNothingToMove) {
  fs::create_directories(legacy_);
  fs::create_directories(home_);
  std::ostringstream err;
  MoveLegacyHome(err);
  EXPECT_EQ(err.str(), "");
  EXPECT_TRUE(fs::is_directory(legacy_) && !fs::is_symlink(legacy_));
}

TEST_F(MoveLegacyHomeTest, InspectionFailureIsAWarning) {
  dir_.Write("cfg", "a file where the configuration folder should be");
  std::ostringstream err;
  MoveLegacyHome(err);
  EXPECT_EQ(err.str(), "warning: moving " + legacy_.string() + " to " + home_.string() + ": lstat " + home_.string() +
                           ": Not a directory\n");
}

TEST_F(MoveLegacyHomeTest, AWorktreeFolderThatCannotBeListedIsAWarning) {
  // A link to itself: the move succeeds, the listing cannot.
  fs::create_directories(legacy_);
  fs::create_symlink("worktrees", legacy_ / "worktrees");
  std::ostringstream err;
  MoveLegacyHome(err);
  EXPECT_EQ(err.str(), "moved vorn's folder from " + legacy_.string() + " to " + home_.string() +
                           "\n"
                           "warning: repair worktrees: open " +
                           (home_ / "worktrees").string() + ": Too many levels of symbolic links\n");
  EXPECT_TRUE(fs::is_symlink(legacy_));
}

TEST(ListFoldersTest, FoldersOnlySortedAndFailuresAsValues) {
  TempDir dir;
  fs::create_directories(dir.path() / "w" / "b");
  fs::create_directories(dir.path() / "w" / "a");
  dir.Write("w/file", "");
  fs::create_directory_symlink(dir.path() / "w" / "a", dir.path() / "w" / "link_to_a");
  FolderList list = ListFolders((dir.path() / "w").string());
  EXPECT_TRUE(list.status);
  EXPECT_EQ(list.names, (std::vector<std::string>{"a", "b"}));

  FolderList missing = ListFolders((dir.path() / "none").string());
  EXPECT_TRUE(missing.status);
  EXPECT_TRUE(missing.names.empty());

  const std::string file = (dir.path() / "w" / "file").string();
  FolderList not_a_folder = ListFolders(file);
  ASSERT_FALSE(not_a_folder.status);
  EXPECT_EQ(not_a_folder.status.error().Message(), "open " + file + ": Not a directory");
  EXPECT_EQ(base::ErrnoOf(not_a_folder.status.error()), ENOTDIR);
}

}  // namespace
}  // namespace vorn::cmd
