// The background service against a launchctl stand-in first on PATH that
// records its calls, in a throw-away home folder.
#include "cmd/vorn/service.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/platform.h"
#include "internal/base/process.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"

namespace vorn::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path() / "launchctl");
    program_ = tmp_.Write("bin/vorn", "#!/bin/sh\n", 0755).string();
  }

  std::string State(const std::string& name) const { return (tmp_.path() / "launchctl" / name).string(); }
  std::string Calls() const { return fs::exists(State("calls")) ? testutil::ReadFile(State("calls")) : ""; }
  std::string Plist() const { return tmp_.str() + "/Library/LaunchAgents/" + std::string(kServiceLabel) + ".plist"; }
  std::string Target() const { return fmt::format("gui/{}/{}", ::getuid(), kServiceLabel); }
  std::string Bundled() const { return tmp_.str() + "/Applications/Vorn.app/Contents/MacOS/vorn"; }

  // Runs f with standard output captured; returns what it printed.
  template <typename F>
  std::string Printed(F f) {
    ::testing::internal::CaptureStdout();
    f();
    std::cout << std::flush;
    return ::testing::internal::GetCapturedStdout();
  }

  testutil::TempDir tmp_;
  testutil::ScopedEnv home_{"HOME", tmp_.str().c_str()};
  testutil::ScopedEnv state_{"FAKE_LAUNCHCTL_STATE", (tmp_.str() + "/launchctl").c_str()};
  testutil::PathPrepend fakes_{testutil::kFakesDir};
  std::string program_;
};

TEST_F(Service, InstallPlacesTheProgramInTheBundleWritesThePlistAndBootstraps) {
  base::Status st;
  const std::string out = Printed([&] {
    st = InstallServiceFrom(base::Background(), program_, {{"HOME", "/h"}, {"PATH", "/p&q"}});
  });
  ASSERT_TRUE(st) << st.error().Message();

  const std::string plist = testutil::ReadFile(Plist());
  EXPECT_THAT(plist, HasSubstr("\t\t<string>" + Bundled() + "</string>\n\t\t<string>start</string>\n"));
  EXPECT_THAT(
      plist,
      HasSubstr("\t\t<key>HOME</key>\n\t\t<string>/h</string>\n\t\t<key>PATH</key>\n\t\t<string>/p&amp;q</string>\n"));
  EXPECT_THAT(plist, HasSubstr("<string>" + tmp_.str() + "/Library/Logs/quorvane-runner.log</string>"));
  EXPECT_EQ(fs::status(Plist()).permissions() & fs::perms::all, fs::perms(0644));
  // The program where it was is now a link to the bundle's copy.
  EXPECT_TRUE(fs::is_symlink(program_));
  EXPECT_EQ(fs::read_symlink(program_).string(), Bundled());

  EXPECT_EQ(Calls(), fmt::format("bootout {}\nbootstrap gui/{} {}\n", Target(), ::getuid(), Plist()));
  EXPECT_EQ(out, fmt::format("vorn now lives in {0}/Applications/Vorn.app, so macOS shows it as Vorn with its icon.\n"
                             "macOS may ask once more for permissions it gave the old vorn.\n"
                             "The runner now runs in the background and starts when you log in.\n"
                             "Logs: {0}/Library/Logs/quorvane-runner.log\n",
                             tmp_.str()));
  EXPECT_EQ(Printed([] { std::cout << ServiceStatus(); }), "running as a background service");
}

TEST_F(Service, InstallingAgainWaitsForTheOldCopyToGoAndWritesTheSamePlist) {
  Printed([&] { ASSERT_TRUE(InstallServiceFrom(base::Background(), program_, ServiceEnv())); });
  const std::string first = testutil::ReadFile(Plist());
  fs::remove(State("calls"));
  tmp_.Write("launchctl/linger", "2\n");  // launchd still finds the old copy twice

  base::Status st;
  const std::string out = Printed([&] { st = InstallServiceFrom(base::Background(), Bundled(), ServiceEnv()); });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(testutil::ReadFile(Plist()), first);
  EXPECT_EQ(Calls(), fmt::format("bootout {0}\nprint {0}\nprint {0}\nprint {0}\nbootstrap gui/{1} {2}\n", Target(),
                                 ::getuid(), Plist()));
  // Already the bundle's program: nothing moves, so nothing is announced.
  EXPECT_THAT(out, Not(HasSubstr("now lives in")));
  EXPECT_THAT(out, HasSubstr("The runner now runs in the background"));
}

TEST_F(Service, AFailingBootstrapIsLaunchctlsOwnMessage) {
  tmp_.Write("launchctl/bootstrap-error", "\n  Bootstrap failed: 5: Input/output error\n");
  base::Status st;
  const std::string out = Printed([&] { st = InstallServiceFrom(base::Background(), program_, ServiceEnv()); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "launchctl bootstrap: Bootstrap failed: 5: Input/output error");
  EXPECT_THAT(out, Not(HasSubstr("runs in the background")));
}

TEST_F(Service, AnUnwritablePlistFolderFailsBeforeLaunchctlRuns) {
  tmp_.Write("Library/LaunchAgents", "a file where the folder belongs");
  base::Status st;
  Printed([&] { st = InstallServiceFrom(base::Background(), program_, ServiceEnv()); });
  ASSERT_FALSE(st);
  EXPECT_EQ(Calls(), "");
}

TEST_F(Service, UninstallWithoutLaunchdRemovesNothingAndSaysSo) {
  testutil::ScopedEnv path("PATH", (tmp_.str() + "/nothing").c_str());
  base::Status st;
  EXPECT_EQ(Printed([&] { st = UninstallService(); }), "Nothing removed: " + *ServiceUnavailable() + ".\n");
  EXPECT_TRUE(st);
}

TEST_F(Service, UninstallBootsOutRemovesThePlistAndNeverFails) {
  Printed([&] { ASSERT_TRUE(InstallServiceFrom(base::Background(), program_, ServiceEnv())); });
  for (int round = 0; round < 2; ++round) {  // the second finds nothing installed
    base::Status st;
    EXPECT_EQ(Printed([&] { st = UninstallService(); }),
              "Background service removed. Run `vorn start` to run it by hand.\n");
    EXPECT_TRUE(st);
    EXPECT_FALSE(fs::exists(Plist()));
  }
  EXPECT_TRUE(fs::exists(Bundled()));  // the bundle stays
  EXPECT_EQ(ServiceStatus(), "not running as a background service");
}

TEST_F(Service, TheCommandTakesExactlyOneKnownWord) {
  const std::vector<std::vector<std::string>> bad = {{},         {"install", "now"},    {"start"},
                                                     {"Status"}, {"--bogus", "status"}, {"status", "--bogus"}};
  for (const auto& args : bad) {
    ::testing::internal::CaptureStderr();
    auto r = CmdService(args);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << ::testing::PrintToString(args);
    EXPECT_EQ(*r, kExitUsage);
    EXPECT_THAT(err, ::testing::StartsWith("error: "));
    EXPECT_THAT(err, ::testing::EndsWith("\nusage:\n  vorn service install|uninstall|status\n"));
  }
  EXPECT_EQ(Calls(), "");
  const std::vector<std::string> status = {"status"};
  EXPECT_EQ(Printed([&] { ASSERT_TRUE(CmdService(status)); }), "not running as a background service\n");
}

TEST_F(Service, TheEnvironmentHoldsQuorvaneHomeOnlyWhenSet) {
  testutil::ScopedEnv path("PATH", "/x:/y");
  {
    testutil::ScopedEnv qh("QUORVANE_HOME", "");
    EXPECT_EQ(ServiceEnv(), (std::map<std::string, std::string>{{"HOME", tmp_.str()}, {"PATH", "/x:/y"}}));
  }
  testutil::ScopedEnv qh("QUORVANE_HOME", "/q");
  EXPECT_EQ(ServiceEnv().at("QUORVANE_HOME"), "/q");
}

TEST_F(Service, WithoutLaunchctlNothingIsCopiedOrWrittenAndStatusCannotTell) {
  const bool mac = base::SystemName() == "darwin";
  const std::string unavailable =
      mac ? "the background service runs under launchd, and there is no launchctl on PATH; keep the runner running "
            "with `vorn start`"
          : "the background service is for macOS; on this system keep the runner running with `vorn start`";
  testutil::ScopedEnv path("PATH", (tmp_.str() + "/bin").c_str());  // holds no launchctl
  ASSERT_EQ(ServiceUnavailable(), unavailable);
  base::Status st;
  EXPECT_EQ(Printed([&] { st = InstallServiceFrom(base::Background(), program_, ServiceEnv()); }), "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), unavailable);
  EXPECT_FALSE(fs::exists(tmp_.path() / "Applications"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "Library"));
  EXPECT_FALSE(fs::is_symlink(program_));
  EXPECT_EQ(ServiceStatus(),
            mac ? "cannot tell whether the runner runs as a background service: there is no launchctl on PATH to ask"
                : "not running as a background service, which is for macOS; on this system keep the runner running "
                  "with `vorn start`");

  fs::copy_file(testutil::kVornBinary, tmp_.path() / "bin/vorn", fs::copy_options::overwrite_existing);
  auto r = base::RunProcess(base::Background(),
                            {.argv = {tmp_.str() + "/bin/vorn", "service", "install"}, .dir = tmp_.str()});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_EQ(r->stderr_data, "error: " + unavailable + "\n");
  EXPECT_FALSE(fs::exists(tmp_.path() / "Applications"));
}

// The command through the built binary, run from a copy so that its move
// into the bundle leaves the build's own binary alone.
TEST_F(Service, TheBinaryReportsAFailingBootstrapAndExitsOne) {
  fs::copy_file(testutil::kVornBinary, tmp_.path() / "bin/vorn", fs::copy_options::overwrite_existing);
  tmp_.Write("launchctl/bootstrap-error", "Bootstrap failed: 5: Input/output error\n");
  auto r = base::RunProcess(base::Background(),
                            {.argv = {tmp_.str() + "/bin/vorn", "service", "install"}, .dir = tmp_.str()});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_EQ(r->stderr_data, "error: launchctl bootstrap: Bootstrap failed: 5: Input/output error\n");
  EXPECT_THAT(testutil::ReadFile(Plist()), HasSubstr("<string>" + Bundled() + "</string>"));
}

}  // namespace
}  // namespace vorn::cmd
