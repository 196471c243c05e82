/*
 * Checks the logo lookup against small project trees built in a temporary folder: the order of the
 * candidates, the size limit, symbolic links and the form of the data URL. Most expected values
 * are built with DataURL itself, so the first test pins that function before the others lean on
 * it. Within a test the steps build on one another, since files written earlier stay in place for
 * later lookups.
 */
#include "internal/runner/projectlogo/projectlogo.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/testutil/testutil.h"

namespace vorn::projectlogo {
namespace {

namespace fs = std::filesystem;

TEST(DataURL, KnownExtensionsOnly) {
  EXPECT_EQ(DataURL(".SVG", "<svg/>"), "data:image/svg+xml;base64," + base::Base64Encode("<svg/>"));
  // One byte, x (0x78), encodes to eA and two padding characters.
  EXPECT_EQ(DataURL(".jpeg", "x"), "data:image/jpeg;base64,eA==");
  EXPECT_EQ(DataURL(".gif", "x"), "");
  EXPECT_EQ(DataURL(".png", ""), "");
  EXPECT_EQ(DataURL("", "x"), "");
}

TEST(Find, TakesTheFirstUsableCandidate) {
  testutil::TempDir dir;
  const std::string p = dir.str() + "/proj";
  dir.Write("proj/public/favicon.ico", "ico");
  EXPECT_EQ(Find(p), DataURL(".ico", "ico"));
  // src/app/icon.svg comes first; an empty one is passed over.
  dir.Write("proj/src/app/icon.svg", "");
  EXPECT_EQ(Find(p), DataURL(".ico", "ico"));
  dir.Write("proj/src/app/icon.svg", "<svg/>");
  EXPECT_EQ(Find(p), DataURL(".svg", "<svg/>"));
}

TEST(Find, SkipsOversizedFilesAndMatchesAppsInNameOrder) {
  testutil::TempDir dir;
  const std::string p = dir.str() + "/proj";
  // One byte over the limit, so this candidate is passed over and the apps folders decide; admin
  // wins over web although it is written later.
  dir.Write("proj/public/favicon.png", std::string(kMaxLogoBytes + 1, 'x'));
  dir.Write("proj/apps/web/public/favicon.svg", "web");
  dir.Write("proj/apps/admin/public/favicon.svg", "admin");
  EXPECT_EQ(Find(p), DataURL(".svg", "admin"));
  // Exactly the limit is still accepted, and public/favicon.png again comes before the apps
  // folders.
  dir.Write("proj/public/favicon.png", std::string(kMaxLogoBytes, 'x'));
  EXPECT_EQ(Find(p), DataURL(".png", std::string(kMaxLogoBytes, 'x')));
  EXPECT_EQ(Find(dir.str() + "/missing"), "");
}

TEST(Find, NeverReadsThroughALinkOutOfTheProject) {
  testutil::TempDir dir;
  const std::string p = dir.str() + "/proj";
  auto secret = dir.Write("home/.ssh/id_ed25519.png", "PRIVATE KEY");
  dir.Write("proj/logo.svg", "mine");
  fs::create_directories(p + "/public");
  fs::create_symlink(secret, p + "/public/favicon.png");
  // A linked folder out of the project counts the same.
  fs::create_symlink(dir.path() / "home/.ssh", p + "/static");
  // Written to the real folder, this file appears in the project as static/favicon.png by way of
  // the linked folder.
  dir.Write("home/.ssh/favicon.png", "ALSO SECRET");
  EXPECT_EQ(Find(p), DataURL(".svg", "mine"));
  // A link that stays inside the project is fine, and a project reached
  // through a link is still itself.
  fs::create_symlink(p + "/logo.svg", p + "/favicon.svg");
  fs::create_symlink(p, dir.str() + "/alias");
  // favicon.svg links to logo.svg, so the result is the same whichever of the two is found.
  EXPECT_EQ(Find(dir.str() + "/alias"), DataURL(".svg", "mine"));
}

TEST(All, LeavesOutProjectsWithoutALogo) {
  testutil::TempDir dir;
  dir.Write("a/logo.png", "png");
  fs::create_directories(dir.path() / "b");
  // b exists but holds no logo, and c has an empty folder path; both are left out rather than
  // mapped to "".
  auto logos = All({{"a", dir.str() + "/a"}, {"b", dir.str() + "/b"}, {"c", ""}});
  EXPECT_EQ(logos, (std::map<std::string, std::string>{{"a", DataURL(".png", "png")}}));
}

}  // namespace
}  // namespace vorn::projectlogo
