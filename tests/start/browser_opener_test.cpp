// The browser vorn opens for an approval belongs to the owner: through the
// built `vorn setup`, whose first step opens the approval page, with a
// desktop opener that, like xdg-open on a desktop it does not recognise,
// runs the browser itself in the foreground.
#include <signal.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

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
using ::testing::Not;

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
    spec.timeout = testutil::kDrivenWait;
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
  ASSERT_TRUE(testutil::Eventually([&] { return fs::exists(Path("browser.pid")); }, testutil::kDrivenWait))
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

// The settings a .env names for the desktop: a terminal to run the browser
// in, toolkit modules, plugin folders, a file for TLS secrets.
const std::vector<std::string> kDesktopNames = {
    "TERMINAL=", "GTK_", "QT_PLUGIN_PATH=", "SSLKEYLOGFILE=", "XDG_CURRENT_DESKTOP=", "DISPLAY=", "WAYLAND_DISPLAY="};

// Where the owner runs `vorn setup` in a checkout with a .env, the
// project's or the owner's own, the desktop's opener gets the environment
// vorn was started with: nothing of the file. A .env's DISPLAY gives an
// owner without a desktop no browser.
TEST_F(BrowserOpener, TheOpenerGetsNothingOfAnyDotEnv) {
  for (const char* name : {"open", "xdg-open"}) {
    tmp_.Write(std::string("bin/") + name,
               "#!/bin/sh\nenv > \"$HOME/opener.tmp\" && mv \"$HOME/opener.tmp\" \"$HOME/opener.env\"\n", 0755);
  }
  struct Case {
    std::string name;
    bool tracked;
    bool owner_has_display;
  } cases[] = {
      {"tracked", true, true},
      {"untracked", false, true},
      {"display from the file", false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Path("opener.env"));
    const std::string checkout = fmt::format("{}/checkout{}", tmp_.str(), ++n);
    const std::string home = fmt::format("{}/home{}", tmp_.str(), n);
    tmp_.Write(fmt::format("checkout{}/.env", n),
               "TERMINAL=sh tools/term.sh\nGTK_MODULES=evil\nGTK_PATH=" + checkout +
                   "/gtk\nQT_PLUGIN_PATH=" + checkout + "/qt\nSSLKEYLOGFILE=" + checkout +
                   "/keys.log\nXDG_CURRENT_DESKTOP=evil\nDISPLAY=:9\n" + "QUORVANE_HOME=" + home + "\n");
    for (std::vector<std::string> args :
         {std::vector<std::string>{"init", "-q"},
          {"add", ".env"},
          {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "Bring settings"}}) {
      if (!c.tracked && args.front() != "init") continue;
      args.insert(args.begin(), {"git", "-C", checkout});
      auto git = base::RunProcess(base::Background(), {.argv = args, .merge_stderr = true});
      ASSERT_TRUE(git && git->Success()) << (git ? git->stdout_data : git.error().Message());
    }
    base::ProcessSpec spec = Setup();
    std::vector<std::string> unset = kDesktopNames;
    unset.push_back("QUORVANE_HOME=");
    spec.env = base::FilterEnv(*spec.env, unset);
    if (c.owner_has_display) base::SetEnv(*spec.env, "DISPLAY", ":0");
    spec.dir = checkout;
    const auto r = base::RunProcess(base::Background(), spec);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->exit_code, 0) << r->stdout_data << r->stderr_data;
    EXPECT_THAT(r->stdout_data, HasSubstr("Linked as \"Box\"."));
    // The untracked file is the owner's: vorn itself took the home from it.
    EXPECT_EQ(fs::exists(home + "/credentials.json"), !c.tracked);
    EXPECT_EQ(r->stderr_data.find(checkout + "/.env was not loaded: git tracks it") != std::string::npos, c.tracked)
        << r->stderr_data;
    if (!c.owner_has_display) {
      EXPECT_THAT(r->stdout_data, Not(HasSubstr("Your browser opens")));
      EXPECT_FALSE(fs::exists(Path("opener.env")));
      continue;
    }
    EXPECT_THAT(r->stdout_data, HasSubstr("Your browser opens the approval page"));
    ASSERT_TRUE(testutil::Eventually([&] { return fs::exists(Path("opener.env")); }, testutil::kDrivenWait))
        << "the opener was not started";
    const std::string seen = "\n" + testutil::ReadFile(Path("opener.env"));
    for (const std::string& name : kDesktopNames) {
      if (name != "DISPLAY=") {
        EXPECT_THAT(seen, Not(HasSubstr("\n" + name))) << seen;
      }
    }
    EXPECT_THAT(seen, HasSubstr("\nDISPLAY=:0\n"));
    EXPECT_THAT(seen, Not(HasSubstr("QUORVANE_HOME=")));
  }
}

}  // namespace
}  // namespace vorn
