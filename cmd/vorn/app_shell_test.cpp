#include "cmd/vorn/app_shell.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/vorn/app_dialogs.h"
#include "cmd/vorn/app_work.h"
#include "internal/base/event.h"
#include "internal/runner/macwindow/window.h"
#include "internal/testutil/testutil.h"

namespace vorn::cmd {
namespace {

using ::testing::HasSubstr;

TEST(AppShellText, MarkedPathFindsThePathBetweenTheMarkers) {
  struct Case {
    std::string output, want;
  } cases[] = {
      {"__VORN_PATH__/usr/bin:/bin__VORN_END__", "/usr/bin:/bin"},
      {"Welcome back!\n__VORN_PATH__ /opt/x:/bin \n__VORN_END__bye", "/opt/x:/bin"},
      {"__VORN_END__ __VORN_PATH__/a__VORN_END__", "/a"},
      {"__VORN_PATH__/a", ""},
      {"no markers", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MarkedPath(c.output), c.want) << c.output;
}

TEST(AppShellText, ServicePathTakesAnAbsoluteShellPathElseAddsTheUsualFolders) {
  struct Case {
    std::string shell, current, want;
  } cases[] = {
      {"/custom/bin:/bin", "/usr/bin", "/custom/bin:/bin"},
      {"", "/usr/bin:/bin", "/usr/bin:/bin:/h/.local/bin:/opt/homebrew/bin:/usr/local/bin"},
      {"relative:/bin", "/usr/local/bin:/bin", "/usr/local/bin:/bin:/h/.local/bin:/opt/homebrew/bin"},
      {"", "", ":/h/.local/bin:/opt/homebrew/bin:/usr/local/bin"},
  };
  for (const Case& c : cases) EXPECT_EQ(ServicePath(c.shell, c.current, "/h"), c.want) << c.current;
}

TEST(AppShellText, InstallTargetKeepsABundleAlreadyInAnApplicationsFolder) {
  EXPECT_EQ(InstallTarget("/Applications/Vorn.app", "/Users/ada"), "/Applications/Vorn.app");
  EXPECT_EQ(InstallTarget("/Users/ada/Applications/Vorn.app", "/Users/ada"), "/Users/ada/Applications/Vorn.app");
  EXPECT_EQ(InstallTarget("/Users/ada/Downloads/Vorn.app", "/Users/ada"), "/Users/ada/Applications/Vorn.app");
  EXPECT_EQ(InstallTarget("/Applications/Tools/Vorn.app", "/Users/ada"), "/Users/ada/Applications/Vorn.app");
  EXPECT_EQ(DisplayFolder("/Users/ada/Applications", "/Users/ada"), "~/Applications");
  EXPECT_EQ(DisplayFolder("/Applications", "/Users/ada"), "/Applications");
  EXPECT_EQ(DisplayFolder("/Users/adam/x", "/Users/ada"), "/Users/adam/x");
}

TEST(AppShellText, ApprovalErrorsBecomeTheSignInScreensSentences) {
  const std::string console = "https://console.example.test/";
  struct Case {
    base::Error err;
    std::string want;
  } cases[] = {
      {base::Wrap(deviceflow::ErrDenied(), "wait"),
       "The approval was denied. Try again, and press Approve on the page."},
      {deviceflow::ErrExpired(), "The code expired before it was approved. Try again for a new one."},
      {deviceflow::ErrNotConsole().Restated("x is not a console"),
       "console.example.test is not a Vorn console. Check the address with Use another console."},
      {base::Wrap(base::Error("Post \"https://console.example.test/api\": Could not resolve host"), "reach {}",
                  console),
       "Could not reach console.example.test. Check that this Mac is online and try again, or use another console."},
      {base::Error("/api/auth/device/code: HTTP 500"),
       "Could not sign in with console.example.test: /api/auth/device/code: HTTP 500"},
  };
  for (const Case& c : cases) EXPECT_EQ(ApprovalError(console, c.err), c.want) << c.err.Message();
}

TEST(AppShellText, DialogTextsAreAppleScriptStringsWithTheLastButtonAsDefault) {
  EXPECT_EQ(AppleString(R"(say "hi" \o/)"), R"("say \"hi\" \\o/")");
  testutil::TempDir dir;
  const std::string icon = dir.Write("vorn.icns", "icon").string();
  EXPECT_EQ(DialogCommand(icon, "Address:", {"Cancel", "Continue"}, std::string("a\"b")),
            "display dialog \"Address:\" default answer \"a\\\"b\" with title \"Vorn\" buttons {\"Cancel\", "
            "\"Continue\"} default button \"Continue\" with icon POSIX file \"" +
                icon + "\"");
  EXPECT_EQ(DialogCommand(dir.str() + "/missing.icns", "Done", {"OK"}, std::nullopt),
            "display dialog \"Done\" with title \"Vorn\" buttons {\"OK\"} default button \"OK\"");
}

TEST(AppShellWork, TheCommandStepNeverFailsAndLinksIntoLocalBin) {
  testutil::TempDir dir;
  testutil::ScopedEnv home("HOME", dir.str().c_str());
  MachineWork work(dir.str() + "/Downloads/Vorn.app", dir.str() + "/Applications/Vorn.app");
  auto line = work.Run(base::Background(), macsetup::TaskCommand, "https://c.test", "");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "In ~/.local/bin: vorn status, vorn doctor");
  EXPECT_EQ(std::filesystem::read_symlink(dir.path() / ".local/bin/vorn"),
            dir.path() / "Applications/Vorn.app/Contents/MacOS/vorn");

  testutil::TempDir blocked;
  blocked.Write(".local", "a file where the folder would be");
  testutil::ScopedEnv blocked_home("HOME", blocked.str().c_str());
  line = work.Run(base::Background(), macsetup::TaskCommand, "https://c.test", "");
  ASSERT_TRUE(line);
  EXPECT_THAT(*line, ::testing::StartsWith("Not added: "));
}

// Work whose calls block until their context ends, recording that they did.
class BlockingWork : public SetupWork {
 public:
  void Open(const std::string&) override {}
  base::Result<std::string> Redeem(const base::Context& ctx, const std::string&, const std::string&) override {
    return Block(ctx);
  }
  base::Result<deviceflow::Code> RequestCode(const base::Context& ctx, const std::string&) override {
    requested.Close();
    auto r = Block(ctx);
    return base::Fail(r.error());
  }
  base::Result<std::string> Run(const base::Context&, macsetup::Task task, const std::string&,
                                const std::string&) override {
    {
      std::lock_guard lk(mu);
      ran.push_back(task);
    }
    if (task == macsetup::TaskConnect) connect_ran.Close();
    if (task == macsetup::TaskConnect) return base::Failf("could not connect this Mac to c.test: refused");
    return std::string("ok");
  }
  base::Result<std::string> WaitForApproval(const base::Context& ctx, const std::string&,
                                            const deviceflow::Code&) override {
    return Block(ctx);
  }
  base::Result<std::string> Block(const base::Context& ctx) {
    ctx.Done().Wait();
    ended.Close();
    return base::Fail(ctx.Err().error());
  }
  base::Event requested, ended, connect_ran;
  std::mutex mu;
  std::vector<macsetup::Task> ran;  // guarded by mu
};

TEST(AppShellDriver, BackWhileTheCodeIsRequestedCancelsItAndShowsNoError) {
  testutil::TempDir dir;
  testutil::ScopedEnv window(std::string(macwindow::kTestWindowEnv), dir.str().c_str());
  BlockingWork work;
  AppShell shell(base::Background(), work);
  ASSERT_TRUE(shell.Open({.console = "https://c.test"}));
  shell.Dispatch({.kind = macsetup::EventContinue});
  ASSERT_TRUE(work.requested.WaitFor(testutil::kDrivenWait));
  shell.Dispatch({.kind = macsetup::EventBack});
  ASSERT_TRUE(work.ended.WaitFor(testutil::kDrivenWait));
  shell.window().RunQueued();
  const macsetup::State state = shell.State();
  EXPECT_EQ(state.step, macsetup::StepWelcome);
  EXPECT_EQ(state.error, "");
  EXPECT_THAT(shell.window().ShownJSON(), HasSubstr("Welcome to Vorn"));
}

TEST(AppShellDriver, ATaskErrorStopsTheSetUpAtThatTask) {
  testutil::TempDir dir;
  testutil::ScopedEnv window(std::string(macwindow::kTestWindowEnv), dir.str().c_str());
  BlockingWork work;
  {
    AppShell shell(base::Background(), work);
    ASSERT_TRUE(shell.Open({.console = "https://c.test"}));
    shell.Dispatch({.kind = macsetup::EventContinue});
    shell.Dispatch({.kind = macsetup::EventApproved, .attempt = shell.State().attempt, .text = "session"});
    ASSERT_TRUE(work.connect_ran.WaitFor(testutil::kDrivenWait));
  }  // the shell joins its set-up task as it goes
  std::lock_guard lk(work.mu);
  EXPECT_EQ(work.ran, (std::vector<macsetup::Task>{macsetup::TaskCopyApp, macsetup::TaskConnect}));
}

}  // namespace
}  // namespace vorn::cmd
