/*
 * Runs the subfolder check against real temporary folders, changing their contents between calls
 * so that an outdated kept answer would show up as a wrong result.
 */
#include "internal/runner/sysload/folders.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/runner/sysload/probes.h"
#include "internal/testutil/testutil.h"

namespace vorn::sysload {
namespace {

namespace fs = std::filesystem;

TEST(Subfolders, FollowsTheFoldersMadeAndRemovedInTheRoot) {
  testutil::TempDir tmp;
  const std::string root = (tmp.path() / "root").string();
  const auto any = [](const std::string&) { return true; };
  const auto jobs = [](const std::string& path) { return fs::path(path).filename().string().starts_with("job_"); };
  Subfolders folders;
  EXPECT_FALSE(folders.Any(root, any));  // no root yet
  fs::create_directories(root);
  EXPECT_FALSE(folders.Any(root, any));
  tmp.Write("root/a-file", "x");
  EXPECT_FALSE(folders.Any(root, any));  // a file is no folder
  fs::create_directory(root + "/other");
  EXPECT_TRUE(folders.Any(root, any));
  EXPECT_TRUE(folders.Any(root, any));
  // A separate object is needed because the kept answer is tied to the folder and not to accept:
  // sharing one could return the answer of the other test.
  Subfolders job_folders;
  // The root holds "other" and a file, and neither name starts with "job_".
  EXPECT_FALSE(job_folders.Any(root, jobs));
  fs::create_directory(root + "/job_a");
  EXPECT_TRUE(job_folders.Any(root, jobs));
  fs::remove(root + "/job_a");
  fs::remove(root + "/other");
  // Only "a-file" is left, so both objects must drop their earlier true.
  EXPECT_FALSE(folders.Any(root, any));
  EXPECT_FALSE(job_folders.Any(root, jobs));
}

TEST(Subfolders, TheMonitorsTestLeavesOutTheRunnersHiddenRecords) {
  testutil::TempDir tmp;
  const std::string root = tmp.str();
  const FolderTest test = DefaultFolderTest();
  fs::create_directory(root + "/.vorn-state");
  EXPECT_FALSE(test(root));
  fs::create_directory(root + "/job_a");
  EXPECT_TRUE(test(root));
}

}  // namespace
}  // namespace vorn::sysload
