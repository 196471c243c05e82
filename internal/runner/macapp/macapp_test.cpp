/*
 * Runs the bundle code against real files in a temporary folder and checks bytes, modes, inodes
 * and error texts. The fixture supplies a small script as the executable, a bundle path that
 * doesn't exist yet and a home inside the same folder, so that remembered addresses land there
 * too. Inode comparisons show whether a file was replaced or left alone, which equal contents
 * couldn't tell. BundleOf and Link are tested without the fixture.
 */
#include "internal/runner/macapp/macapp.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"

namespace vorn::macapp {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempDir;

// Keeps the permission bits with setuid, setgid and sticky, and gives -1 for a path that can't be
// read, which matches no expected mode.
int Mode(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// lstat reports a symbolic link's own inode rather than its target's, which the Link test depends
// on.
ino_t Inode(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The digest of file in base64, as the openssl program computes it.
std::string OpensslDigest(const fs::path& file, const std::string& algo) {
  base::ProcessSpec spec;
  // The second "sh" fills $0 and the file becomes $1, so a path with spaces needs no extra
  // quoting. -w0 keeps the base64 on one line, as the property list has it.
  spec.argv = {"sh", "-c", "openssl dgst -" + algo + " -binary \"$1\" | base64 -w0", "sh", file.string()};
  auto r = base::RunProcess(base::Background(), spec);
  EXPECT_TRUE(r && r->Success());
  return r ? r->stdout_data : "";
}

// dir_ must stay declared before home_ and bundle_, because members are initialised in declaration
// order and both are built from its path.
class MacappTest : public ::testing::Test {
 protected:
  void SetUp() override { exe_ = dir_.Write("build/vorn", "#!/bin/sh\necho built\n", 0755).string(); }
  TempDir dir_;
  testutil::ScopedEnv home_{"QUORVANE_HOME", (dir_.path() / "home").c_str()};
  fs::path bundle_ = dir_.path() / "Applications" / "Vorn.app";
  std::string exe_;
};

TEST_F(MacappTest, InstallWritesTheSealedFilesByteForByte) {
  auto installed = Install(bundle_.string(), exe_);
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_EQ(*installed, (bundle_ / "Contents/MacOS/vorn").string());

  const fs::path icon = bundle_ / "Contents/Resources/vorn.icns";
  EXPECT_EQ(ReadFile(icon), std::string(IconBytes()));
  EXPECT_EQ(ReadFile(bundle_ / "Contents/Info.plist"), ReadFile(fs::path(testutil::kMacappTestdata) / "Info.plist"));
  // The golden file holds placeholders where the icon's digests go. The lengths 6 and 8 are those
  // of "@SHA1@" and "@SHA256@", and the digests come from the openssl program, not from the code
  // under test.
  std::string golden = ReadFile(fs::path(testutil::kMacappTestdata) / "CodeResources");
  golden.replace(golden.find("@SHA1@"), 6, OpensslDigest(icon, "sha1"));
  golden.replace(golden.find("@SHA256@"), 8, OpensslDigest(icon, "sha256"));
  EXPECT_EQ(ReadFile(bundle_ / "Contents/_CodeSignature/CodeResources"), golden);

  for (const char* rel :
       {"Contents/Info.plist", "Contents/Resources/vorn.icns", "Contents/_CodeSignature/CodeResources"})
    EXPECT_EQ(Mode(bundle_ / rel), 0644) << rel;
  EXPECT_EQ(Mode(*installed), 0755);
  EXPECT_EQ(ReadFile(*installed), ReadFile(exe_));
  EXPECT_TRUE(fs::is_empty(bundle_ / "Contents/MacOS") == false);
  EXPECT_EQ(std::distance(fs::directory_iterator(bundle_ / "Contents/MacOS"), fs::directory_iterator()), 1)
      << "no temporary file is left beside the executable";
}

TEST_F(MacappTest, ASecondInstallFromTheBundlesOwnExecutableWritesNothing) {
  auto installed = Install(bundle_.string(), exe_);
  ASSERT_TRUE(installed);
  std::map<std::string, ino_t> before;
  // Only Contents is walked, since Install touches the bundle folder itself every time.
  for (const auto& e : fs::recursive_directory_iterator(bundle_ / "Contents")) before[e.path()] = Inode(e.path());

  // Passing the installed path as the source makes SameFile true, so the copy is skipped; a copy
  // would rename a new file into place and change its inode.
  ASSERT_TRUE(Install(bundle_.string(), *installed));
  std::map<std::string, ino_t> after;
  for (const auto& e : fs::recursive_directory_iterator(bundle_ / "Contents")) after[e.path()] = Inode(e.path());
  EXPECT_EQ(before, after);
}

TEST_F(MacappTest, AHandEditedFileComesBackKeepingItsMode) {
  ASSERT_TRUE(Install(bundle_.string(), exe_));
  const fs::path info = bundle_ / "Contents/Info.plist";
  // 0664 differs from the 0644 given to new files, so a mode that wasn't kept would show.
  fs::permissions(info, fs::perms(0664));
  std::ofstream(info, std::ios::app) << "<!-- edited -->\n";
  ASSERT_TRUE(Install(bundle_.string(), exe_));
  EXPECT_EQ(ReadFile(info), InfoPlist());
  EXPECT_EQ(Mode(info), 0664);
}

TEST_F(MacappTest, AFileThatCannotBeReplacedFailsTheInstall) {
  // A folder that isn't empty can't be replaced by a file, so refreshing Info.plist fails. The
  // sealed files come before the executable, which is why no vorn may exist afterwards.
  fs::create_directories(bundle_ / "Contents/Info.plist/inside");
  auto installed = Install(bundle_.string(), exe_);
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().Message().find("Info.plist"), std::string::npos) << installed.error().Message();
  EXPECT_FALSE(fs::exists(bundle_ / "Contents/MacOS/vorn"));
}

TEST_F(MacappTest, AFailedCopyLeavesTheOldExecutableAndNoTemporaryFile) {
  ASSERT_TRUE(Install(bundle_.string(), exe_));
  // The missing source fails at open, before the temporary file is created, so the old executable
  // remains the folder's single entry.
  auto r = Install(bundle_.string(), (dir_.path() / "missing").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(ReadFile(bundle_ / "Contents/MacOS/vorn"), ReadFile(exe_));
  EXPECT_EQ(std::distance(fs::directory_iterator(bundle_ / "Contents/MacOS"), fs::directory_iterator()), 1);
}

TEST_F(MacappTest, LegacyConsoleAddressMovesOutOfTheBundle) {
  struct Case {
    std::string name;
    std::string existing;  // content of the macapp file before, "" for none
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"moved", "", "https://c.example\n"},
                                         {"kept", "https://kept.example\n", "https://kept.example\n"}}) {
    // Both cases share one fixture, so home and bundle are cleared to keep the first case's
    // address out of the second.
    fs::remove_all(dir_.path() / "home");
    fs::remove_all(bundle_);
    const fs::path legacy = dir_.Write("Applications/Vorn.app/Contents/Resources/server-url", " https://c.example \n");
    if (!c.existing.empty()) {
      // SetServerURL adds its own newline, so the one in the expected content is cut off first.
      ASSERT_TRUE(SetServerURL(bundle_.string(), c.existing.substr(0, c.existing.size() - 1)));
    }
    ASSERT_TRUE(Install(bundle_.string(), exe_)) << c.name;
    EXPECT_FALSE(fs::exists(legacy)) << c.name;
    const fs::path file = ServerURLFile(bundle_.string());
    EXPECT_EQ(ReadFile(file), c.want) << c.name;
    EXPECT_EQ(Mode(file), 0600) << c.name;
    EXPECT_EQ(Mode(file.parent_path()), 0700) << c.name;
  }
}

TEST_F(MacappTest, ConsoleAddressFileIsNamedByTheCleanedBundlePath) {
  const std::string plain = bundle_.string();
  // A trailing slash, a doubled slash and a "." step all clean to the plain path, so the hashed
  // names must agree.
  EXPECT_EQ(ServerURLFile(plain + "/"), ServerURLFile(plain));
  EXPECT_EQ(ServerURLFile(dir_.str() + "//Applications/./Vorn.app"), ServerURLFile(plain));
  const std::string name = fs::path(ServerURLFile(plain)).filename();
  // A SHA-256 digest is 32 bytes, which makes 64 hex digits before the suffix.
  EXPECT_EQ(name.size(), 64u + std::string(".server-url").size());
  EXPECT_EQ(fs::path(ServerURLFile(plain)).parent_path(), dir_.path() / "home" / "macapp");

  EXPECT_EQ(ServerURL(plain), "");
  dir_.Write("Applications/Vorn.app/Contents/Resources/server-url", "https://legacy.example\n");
  EXPECT_EQ(ServerURL(plain), "https://legacy.example") << "the legacy file answers while the new one is missing";
  // Set with a trailing slash and read without one, the address must come from the same file. The
  // legacy file is still there, so this also shows that the new one wins.
  ASSERT_TRUE(SetServerURL(plain + "/", "https://c.example"));
  EXPECT_EQ(ServerURL(plain), "https://c.example");
}

TEST(BundleOfTest, NeedsMacOSInContentsInADotAppFolder) {
  struct Case {
    std::string exe;
    std::string want;
  };
  // The bare "vorn" has "." as its parent at every level, so the "MacOS" check fails. ".APP" is
  // refused because the comparison is case-sensitive.
  for (const Case& c : std::vector<Case>{
           {"/Applications/Vorn.app/Contents/MacOS/vorn", "/Applications/Vorn.app"},
           {"/x/My.Tool.app/Contents/MacOS/other", "/x/My.Tool.app"},
           {"Vorn.app/Contents/MacOS/vorn", "Vorn.app"},
           {"/Applications/Vorn.APP/Contents/MacOS/vorn", ""},
           {"/Applications/Vorn.app/Contents/vorn", ""},
           {"/Applications/Vorn.apps/Contents/MacOS/vorn", ""},
           {"/Applications/Vorn/Contents/MacOS/vorn", ""},
           {"/usr/local/bin/vorn", ""},
           {"vorn", ""},
       }) {
    EXPECT_EQ(BundleOf(c.exe), c.want) << c.exe;
  }
}

TEST(LinkTest, ReplacesAFileAndLeavesACurrentLinkAlone) {
  TempDir dir;
  const fs::path target = dir.Write("Vorn.app/Contents/MacOS/vorn", "x", 0755);
  // An ordinary file stands at the link's path, so the first Link must replace it rather than
  // merely create a link.
  const fs::path path = dir.Write("bin/vorn", "old copy", 0755);
  ASSERT_TRUE(Link(path.string(), target.string()));
  EXPECT_EQ(fs::read_symlink(path), target);
  EXPECT_FALSE(fs::exists(path.string() + ".link"));

  // A link made anew would be another file with another inode, so an equal number proves the early
  // return.
  const ino_t link = Inode(path);
  ASSERT_TRUE(Link(path.string(), target.string()));
  EXPECT_EQ(Inode(path), link);

  // Link creates no folders, so symlink is the step that fails and its name opens the error text.
  auto r = Link((dir.path() / "no-such-folder" / "vorn").string(), target.string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("symlink " + target.string()), std::string::npos) << r.error().Message();
}

}  // namespace
}  // namespace vorn::macapp
