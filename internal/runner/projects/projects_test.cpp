/*
 * Checks the checkout search on folder trees under a temporary home, and the path and name rules
 * on plain strings. A checkout is imitated by creating a .git entry, so git itself is not run. The
 * search results are compared as ordered lists, which pins the order of roots and levels as well
 * as the contents.
 */
#include "internal/runner/projects/projects.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace vorn::projects {
namespace {

using testutil::TempDir;
using Strings = std::vector<std::string>;

TEST(FindTest, SearchesTheUsualFoldersLevelByLevel) {
  TempDir home;
  const std::string h = home.str();
  std::filesystem::create_directories(home.path() / "dev/b/.git");
  std::filesystem::create_directories(home.path() / "dev/a/.git");
  std::filesystem::create_directories(home.path() / "dev/a/nested/.git");  // level two: after dev/b
  home.Write("dev/group/c/.git", "gitdir: /elsewhere\n");                    // a linked worktree
  // Has no .git at either level, so neither plain nor plain/src is listed.
  std::filesystem::create_directories(home.path() / "dev/plain/src");
  // This checkout lies three levels below dev, one deeper than the search goes.
  std::filesystem::create_directories(home.path() / "dev/too/deep/d/.git");
  // A file among the first-level names must not stop the search.
  home.Write("dev/file", "");
  std::filesystem::create_directories(home.path() / "code/.hidden/.git");
  std::filesystem::create_directories(home.path() / "Documents/GitHub/z/.git");
  std::filesystem::create_directories(home.path() / "elsewhere/x/.git");
  // Unfinished clones, and what lies in them, are never offered.
  std::filesystem::create_directories(home.path() / UnfinishedClone("dev/cut") / ".git");
  // Lies on the second level, where Find filters names separately from the first.
  std::filesystem::create_directories(home.path() / UnfinishedClone("dev/team/cut") / ".git");
  // The stem folder has no .git of its own; only the checkout inside it would show up if Find
  // looked into unfinished clones.
  std::filesystem::create_directories(home.path() / UnfinishedClone("dev/half") / "inner/.git");
  std::filesystem::create_directories(home.path() / (UnfinishedClone("dev/try") + "-Ab12Cd") / ".git");
  std::filesystem::create_directories(home.path() / (UnfinishedClone("dev/team/try") + "-9zZ9zz") / ".git");

  EXPECT_EQ(Find(h), (Strings{h + "/dev/a", h + "/dev/b", h + "/dev/a/nested", h + "/dev/group/c",
                              h + "/code/.hidden", h + "/Documents/GitHub/z"}));
  EXPECT_TRUE(Find((home.path() / "missing").string()).empty());
}

TEST(FindTest, StopsAtSixty) {
  TempDir home;
  // Two digits make the name order match the numeric one: r00 to r60 are 61 checkouts, and r60 is
  // the one left out.
  for (int i = 0; i < 61; ++i) std::filesystem::create_directories(home.path() / fmt::format("dev/r{:02}/.git", i));
  // Belongs to a later root, which must add nothing once dev has filled the limit.
  std::filesystem::create_directories(home.path() / "code/later/.git");
  Strings found = Find(home.str());
  ASSERT_EQ(found.size(), 60u);
  EXPECT_EQ(found.front(), home.str() + "/dev/r00");
  EXPECT_EQ(found.back(), home.str() + "/dev/r59");
}

TEST(ProjectsTest, AlreadyAllowedComparesCleanedPathsExactly) {
  localconfig::Config config = localconfig::Default();
  // The folder of api is stored uncleaned and comes down to /src/api, so the stored side has to be
  // cleaned as well as the given path.
  config.repos = {{"web", "/src/web"}, {"api", "/src/x/../api/"}};
  struct Case {
    std::string path;
    bool want;
  };
  // Letter case and the leading slash count, and the parent of an allowed folder is not itself
  // allowed.
  const Case cases[] = {
      {"/src/web", true}, {"/src/web/", true}, {"//src/./web", true}, {"/src/api", true},
      {"/src/Web", false}, {"/src", false}, {"src/web", false},
  };
  for (const Case& c : cases) EXPECT_EQ(AlreadyAllowed(c.path, config), c.want) << c.path;
}

TEST(ProjectsTest, ExistsAndCloneRoot) {
  TempDir home;
  EXPECT_TRUE(Exists(home.str()));
  EXPECT_FALSE(Exists(home.str() + "/missing"));
  EXPECT_EQ(CloneRoot("/Users/me/"), "/Users/me/dev");
  EXPECT_EQ(UnfinishedClone("/Users/me/dev/site"), "/Users/me/dev/.site.vorn-clone");
}

TEST(ProjectsTest, ATrysFolderIsKnownByItsDestinationsStemAndSixLettersOrDigits) {
  const std::string dest = "/Users/me/dev/site";
  struct Case {
    std::string name;
    bool want;
  };
  // Five or seven characters after the hyphen, or a dot among the six, do not make a try's name.
  // The name with the suffix twice belongs to a clone into another folder, site.vorn-clone-x.
  const Case cases[] = {
      {".site.vorn-clone", true},         {".site.vorn-clone-Ab12Cd", true},
      {".site.vorn-clone-Ab12C", false},  {".site.vorn-clone-Ab12Cd7", false},
      {".site.vorn-clone-Ab.2Cd", false}, {".site.vorn-clone-x.vorn-clone-Ab12Cd", false},
      {".web.vorn-clone-Ab12Cd", false},  {"site", false},
  };
  for (const Case& c : cases) EXPECT_EQ(UnfinishedCloneOf(dest, c.name), c.want) << c.name;
}

}  // namespace
}  // namespace vorn::projects
