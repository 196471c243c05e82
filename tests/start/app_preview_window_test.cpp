// `vorn app-preview` on a system without native windows: the built binary
// says how to give it one, and the way it names works as written; in the
// window that stays open, Ctrl-C and SIGTERM end it.
#include <signal.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

base::ProcessSpec PreviewSpec(const testutil::TempDir& tmp, std::vector<std::string> args, const std::string& window) {
  std::vector<std::string> env = base::EnvironWithout({"VORN_", "QUORVANE_"});
  base::SetEnv(env, "HOME", tmp.str());
  base::SetEnv(env, "QUORVANE_HOME", tmp.str() + "/home");
  if (!window.empty()) base::SetEnv(env, "VORN_TEST_WINDOW", window);
  args.insert(args.begin(), {testutil::kVornBinary, "app-preview"});
  base::ProcessSpec spec{.argv = std::move(args), .env = std::move(env), .dir = tmp.str()};
  spec.timeout = testutil::kDrivenWait;
  return spec;
}

base::ProcessResult Preview(const testutil::TempDir& tmp, std::vector<std::string> args, const std::string& window) {
  auto r = base::RunProcess(base::Background(), PreviewSpec(tmp, std::move(args), window));
  EXPECT_TRUE(r) << r.error().Message();
  return r.value_or(base::ProcessResult{});
}

TEST(AppPreviewWithoutWindows, TheFailureAndTheHelpNameTheWindowStandInAndItWorks) {
  testutil::TempDir tmp;
  const std::string way = "VORN_TEST_WINDOW=/tmp/window vorn app-preview --snapshots /tmp/screens";

  base::ProcessResult r = Preview(tmp, {}, "");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_data,
            "error: cannot load the window system: this system has no native windows; set VORN_TEST_WINDOW to a "
            "folder and the window is drawn there instead:  " +
                way + "\n");

  r = Preview(tmp, {"--help"}, "");
  EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
  EXPECT_THAT(r.stdout_data, HasSubstr("Where this system has no native windows, set VORN_TEST_WINDOW to a folder"));
  EXPECT_THAT(r.stdout_data, HasSubstr("\n  " + way + "\n"));

  // The way named, in folders of the test's own.
  const std::string window = tmp.str() + "/window";
  const std::string screens = tmp.str() + "/screens";
  r = Preview(tmp, {"--snapshots", screens}, window);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_data;
  EXPECT_TRUE(fs::exists(screens + "/01-welcome.png"));
  EXPECT_THAT(testutil::ReadFile(window + "/screens.jsonl"), HasSubstr("Welcome to Vorn"));
}

// Without --snapshots the window stays open until it is closed; the
// owner's Ctrl-C or a SIGTERM closes it as well, with the shell's status
// for the signal.
TEST(AppPreviewWindow, EndsOnCtrlCAndOnSIGTERM) {
  for (const int sig : {SIGINT, SIGTERM}) {
    testutil::TempDir tmp;
    const std::string window = tmp.str() + "/window";
    auto proc = base::Process::Start(PreviewSpec(tmp, {}, window));
    ASSERT_TRUE(proc) << proc.error().Message();
    // Its first screen drawn: the window's loop runs.
    ASSERT_TRUE(testutil::Eventually(
        [&] {
          return base::ReadFile(window + "/screens.jsonl").value_or("").find("Welcome to Vorn") != std::string::npos;
        },
        testutil::kDrivenWait))
        << sig;
    ASSERT_TRUE((*proc)->Signal(sig));
    const base::ProcessResult r = (*proc)->Wait(base::Background());
    EXPECT_EQ(r.exit_code, 128 + sig) << sig << " " << r.StatusText() << "\n" << r.stderr_data;
    EXPECT_EQ(r.stderr_data, "") << sig;
  }
}

}  // namespace
}  // namespace vorn
