// End-to-end: the built executable copied into a bundle refreshes the
// bundle's sealed files on every run.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"

namespace vorn::cmd {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempDir;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string OpensslDigest(const fs::path& file, const std::string& algo) {
  base::ProcessSpec spec;
  spec.argv = {"sh", "-c", "openssl dgst -" + algo + " -binary \"$1\" | base64 -w0", "sh", file.string()};
  auto r = base::RunProcess(base::Background(), spec);
  EXPECT_TRUE(r && r->Success());
  return r ? r->stdout_data : "";
}

// Every entry below dir with its inode, size and modification time.
std::map<std::string, std::tuple<ino_t, off_t, int64_t>> Snapshot(const fs::path& dir) {
  std::map<std::string, std::tuple<ino_t, off_t, int64_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    ::lstat(e.path().c_str(), &st);
    out[e.path()] = {st.st_ino, st.st_size, base::ModTime(st).UnixNano()};
  }
  return out;
}

class AppResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(contents_ / "MacOS");
    fs::copy_file(testutil::kVornBinary, exe_);
    fs::permissions(exe_, fs::perms(0755));
  }

  Outcome Run(const fs::path& exe, std::vector<std::string> args, std::string input = "") {
    base::ProcessSpec spec;
    spec.argv = {exe.string()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + (dir_.path() / "user").string()};
    spec.dir = dir_.str();
    spec.stdin_data = input;
    spec.timeout = testutil::kDrivenWait;
    auto r = base::RunProcess(base::Background(), spec);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    return {r->exit_code, r->stdout_data, r->stderr_data};
  }

  TempDir dir_;
  fs::path contents_ = dir_.path() / "Vorn.app" / "Contents";
  fs::path exe_ = contents_ / "MacOS" / "vorn";
};

TEST_F(AppResourcesTest, EveryRunKeepsTheBundleCurrentAndWritesNothingWhenItIs) {
  Outcome first = Run(exe_, {"version"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const fs::path icon = contents_ / "Resources" / "vorn.icns";
  const fs::path testdata = testutil::kMacappTestdata;
  EXPECT_EQ(ReadFile(contents_ / "Info.plist"), ReadFile(testdata / "Info.plist"));
  std::string golden = ReadFile(testdata / "CodeResources");
  golden.replace(golden.find("@SHA1@"), 6, OpensslDigest(icon, "sha1"));
  golden.replace(golden.find("@SHA256@"), 8, OpensslDigest(icon, "sha256"));
  EXPECT_EQ(ReadFile(contents_ / "_CodeSignature" / "CodeResources"), golden);
  EXPECT_EQ(ReadFile(icon).substr(0, 4), "icns");

  const auto before = Snapshot(contents_);
  EXPECT_EQ(Run(exe_, {"version"}).status, 0);
  EXPECT_EQ(Snapshot(contents_), before) << "a current bundle is left alone";

  std::ofstream(contents_ / "Info.plist", std::ios::app) << "<!-- edited by hand -->\n";
  EXPECT_EQ(Run(exe_, {"version"}).status, 0);
  EXPECT_EQ(ReadFile(contents_ / "Info.plist"), ReadFile(testdata / "Info.plist"));
}

TEST_F(AppResourcesTest, ABundleThatCannotBeRefreshedStopsTheRunAndBlocksTheGuard) {
  // A folder where Info.plist belongs cannot be replaced, even by root.
  fs::create_directories(contents_ / "Info.plist" / "inside");
  Outcome version = Run(exe_, {"version"});
  EXPECT_EQ(version.status, 1);
  EXPECT_EQ(version.out, "");
  EXPECT_TRUE(version.err.starts_with("error: refresh signed app resources: ")) << version.err;
  EXPECT_NE(version.err.find("Info.plist"), std::string::npos) << version.err;

  // The hook caller reads status 1 as "go ahead": the guard must block.
  const std::string hook_input = R"({"tool_name":"Bash","tool_input":{"command":"ls"}})";
  Outcome guard = Run(exe_, {"guard"}, hook_input);
  EXPECT_EQ(guard.status, 2);
  EXPECT_TRUE(guard.err.starts_with("error: refresh signed app resources: ")) << guard.err;
}

TEST_F(AppResourcesTest, OutsideABundleNothingIsWritten) {
  const fs::path loose = dir_.path() / "bin" / "vorn";
  fs::create_directories(loose.parent_path());
  fs::copy_file(testutil::kVornBinary, loose);
  fs::permissions(loose, fs::perms(0755));
  const auto before = Snapshot(dir_.path());
  Outcome r = Run(loose, {"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Snapshot(dir_.path()), before);
}

}  // namespace
}  // namespace vorn::cmd
