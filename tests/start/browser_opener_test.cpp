// The browser vorn opens for an approval belongs to the owner: through the
// built `vorn setup`, whose first step opens the approval page, with a
// desktop opener that, like xdg-open on a desktop it does not recognise,
// runs the browser itself in the foreground.
#include <signal.h>

#include <deque>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"
#include "tests/standin/console_standin.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The opener as the browser: it stays until the owner closes it (the file
// close-browser appears, or its home goes), notes every signal it is sent,
// and says on its way out that the owner closed it. It never outlives the
// test by more than a couple of minutes.
constexpr const char* kForegroundBrowser = R"sh(#!/bin/sh
for sig in TERM INT HUP; do trap "echo $sig >> '$HOME/browser.signals'; exit 1" $sig; done
printf '%s\n' "$1" > "$HOME/browser.url"
echo $$ > "$HOME/browser.pid.tmp" && mv "$HOME/browser.pid.tmp" "$HOME/browser.pid"
i=0
while [ -d "$HOME" ] && [ ! -e "$HOME/close-browser" ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i + 1)); done
[ -e "$HOME/close-browser" ] && echo closed > "$HOME/browser.closed"
)sh";

class BrowserOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"open", "xdg-open"}) tmp_.Write(std::string("bin/") + name, kForegroundBrowser, 0755);
  }
  // Whatever happened, the stand-in browser ends with the test.
  void TearDown() override { tmp_.Write("close-browser", ""); }

  std::string Path(const std::string& name) const { return tmp_.str() + "/" + name; }

  // The wizard without a terminal (setsid leaves it none) in a graphical
  // session whose opener is the stand-in browser, browsers on; no agent,
  // gh or launchctl of this machine is reached.
  base::ProcessSpec Setup() const {
    std::vector<std::string> env = base::EnvironWithout({"VORN_", "QUORVANE_"});
    base::SetEnv(env, "HOME", tmp_.str());
    base::SetEnv(env, "QUORVANE_HOME", tmp_.str() + "/home");
    base::SetEnv(env, "FAKE_LAUNCHCTL_STATE", tmp_.str() + "/launchctl");
    base::SetEnv(env, "FAKE_GH_STATE", tmp_.str() + "/gh");
    base::SetEnv(env, "LANG", "C.UTF-8");
    base::SetEnv(env, "RUNNER_NO_BROWSER", "");
    base::SetEnv(env, "DISPLAY", ":0");
    base::SetEnv(env, "WAYLAND_DISPLAY", "");
    base::SetEnv(env, "PATH", tmp_.str() + "/bin:" + base::LookupEnv(env, "PATH").value_or("/usr/bin:/bin"));
    base::ProcessSpec spec{
        .argv = {"setsid", "-w", testutil::kVornBinary, "setup", "--server", console_.URL(), "--name", "Box"},
        .env = std::move(env),
        .dir = tmp_.str()};
    spec.timeout = std::chrono::seconds(120);
    return spec;
  }

  testutil::TempDir tmp_;
  standin::Console console_;
};

TEST_F(BrowserOpener, TheBrowserOpenedForTheApprovalOutlivesTheSetUpUntouched) {
  // The approval waits until the page has opened.
  console_.Set([](standin::Settings& s) { s.device_errors = std::deque<std::string>(600, "authorization_pending"); });
  auto setup = base::Process::Start(Setup());
  ASSERT_TRUE(setup) << setup.error().Message();
  ASSERT_TRUE(testutil::Eventually([&] { return fs::exists(Path("browser.pid")); }, std::chrono::seconds(90)))
      << "the browser was not opened";
  const pid_t browser = std::stoi(testutil::ReadFile(Path("browser.pid")));
  console_.Set([](standin::Settings& s) { s.device_errors.clear(); });

  const base::ProcessResult r = (*setup)->Wait(base::Background());
  ASSERT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;
  EXPECT_THAT(r.stdout_data, HasSubstr("Your browser opens the approval page"));
  EXPECT_THAT(r.stdout_data, HasSubstr("Linked as \"Box\"."));
  EXPECT_THAT(testutil::ReadFile(Path("browser.url")), HasSubstr(console_.URL() + "/device?code=WXYZ-1234"));

  // vorn is gone and the browser is still there, in a group of its own and
  // sent nothing; it ends when the owner closes it.
  EXPECT_EQ(::kill(browser, 0), 0);
  EXPECT_NE(::getpgid(browser), ::getpgrp());
  EXPECT_FALSE(fs::exists(Path("browser.signals"))) << testutil::ReadFile(Path("browser.signals"));
  tmp_.Write("close-browser", "");
  EXPECT_TRUE(testutil::Eventually([&] { return fs::exists(Path("browser.closed")); }))
      << "the browser did not live on until the owner closed it";
  EXPECT_FALSE(fs::exists(Path("browser.signals")));
}

}  // namespace
}  // namespace vorn
