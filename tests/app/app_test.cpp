// The first-run Mac app through the built binary: opened from a throw-away
// Vorn.app with no arguments and an empty TERM, its set-up window played by
// the headless stand-in's script, the console by the console stand-in, and
// launchctl, the browser opener (open, or xdg-open on a Linux desktop),
// scutil, pbpaste and osascript by logging fakes.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/runner/credentials/credentials.h"
#include "internal/runner/macapp/macapp.h"
#include "internal/runner/macwindow/png.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"
#include "tests/standin/console_standin.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using standin::Console;
using ::testing::HasSubstr;
using ::testing::Not;

// Each fake appends "<name> <args>" to $FAKE_DIR/calls.log.
constexpr const char* kLog = R"SH(printf '%s' "$(basename "$0")" >>"$FAKE_DIR/calls.log"
for a in "$@"; do printf ' %s' "$a" >>"$FAKE_DIR/calls.log"; done
printf '\n' >>"$FAKE_DIR/calls.log"
)SH";

// The next line of $FAKE_DIR/<file>, removed from it; "" when none.
constexpr const char* kNextAnswer = R"SH(next() {
  f="$FAKE_DIR/$1"; [ -s "$f" ] || return 0
  head -n 1 "$f"; tail -n +2 "$f" >"$f.rest"; mv "$f.rest" "$f"
}
)SH";

// launchctl: nothing is loaded unless $FAKE_DIR/loaded exists; "print"
// makes $FAKE_DIR/printing and hangs (launchd never lets the old copy go)
// when $FAKE_DIR/print-hangs exists; bootstrap fails when its queue says
// "fail".
constexpr const char* kLaunchctl = R"SH(case "$1" in
bootstrap) [ "$(next launchctl.answers)" = fail ] && { echo "Bootstrap failed: 5: Input/output error"; exit 5; }; exit 0 ;;
bootout) [ -e "$FAKE_DIR/loaded" ] && exit 0; exit 1 ;;
print) [ -e "$FAKE_DIR/print-hangs" ] && { : >"$FAKE_DIR/printing"; exec sleep 300; }; exit 1 ;;
*) exit 1 ;;
esac
)SH";

// osascript: the script goes to osascript.log (one record per run), the
// answer comes from the queue; "CANCEL" is the Cancel button.
constexpr const char* kOsascript = R"SH(printf '%s\n---\n' "$2" >>"$FAKE_DIR/osascript.log"
a="$(next osascript.answers)"
[ "$a" = CANCEL ] && { echo "execution error: User canceled. (-128)" >&2; exit 1; }
printf '%s\n' "$a"
)SH";

struct Outcome {
  int exit_code = -1;
  std::string out, err;
  double seconds = 0;
};

class MacApp : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fs::create_directories(fakes_);
    fs::create_directories(window_);
    Fake("launchctl", std::string(kNextAnswer) + kLog + kLaunchctl);
    Fake("open", kLog);
    Fake("xdg-open", kLog);
    Fake("scutil", std::string(kLog) + "echo \"Ada's Mac\"\n");
    Fake("pbpaste", std::string(kLog) + "cat \"$FAKE_DIR/clipboard\" 2>/dev/null; exit 0\n");
    Fake("xattr", "exit 1\n");
    Fake("osascript", std::string(kNextAnswer) + kOsascript);
    Fake("login-shell", "echo 'Welcome back!'\nprintf '%s%s%s' __VORN_PATH__ /login/bin:/usr/bin __VORN_END__\n");
    Fake("hanging-shell", "exec sleep 60\n");
    fs::create_directories(fs::path(bundle_) / "Contents/MacOS");
    fs::copy_file(testutil::kVornBinary, BundleExe(bundle_));
  }

  void Fake(const std::string& name, const std::string& body) {
    tmp_.Write(fs::relative(bin_ / name, tmp_.path()).string(), "#!/bin/sh\n" + body, 0755);
  }

  static std::string BundleExe(const std::string& bundle) { return bundle + "/Contents/MacOS/vorn"; }
  std::string Installed() const { return home_ + "/Applications/Vorn.app"; }
  std::string Read(const std::string& name) { return testutil::ReadFile(fakes_ / name); }
  std::string Screens() { return testutil::ReadFile(window_ / "screens.jsonl"); }
  // The stand-in's report of a script command that could not act.
  std::string ScriptError() {
    const std::string screens = Screens();
    const size_t at = screens.find("{\"script_error\"");
    return at == std::string::npos ? "" : screens.substr(at, 400);
  }

  // The console the app finds saved for its bundle.
  void SaveConsole(const std::string& address) { ASSERT_TRUE(macapp::SetServerURL(bundle_, address)); }

  struct Options {
    std::string script;  // empty: no window stand-in
    std::string shell = "login-shell";
    std::string term{};
    std::vector<std::string> args{};
  };

  Outcome Open(const Options& o) {
    // Each step waits as long as the app's work may take on a busy machine.
    if (!o.script.empty()) {
      tmp_.Write("window/script", "timeout " + std::to_string(testutil::kDrivenWait.count()) + "s\n" + o.script);
    }
    base::ProcessSpec spec;
    spec.argv = {BundleExe(bundle_)};
    spec.argv.insert(spec.argv.end(), o.args.begin(), o.args.end());
    std::vector<std::string> env = base::EnvironWithout({"TERM=", "VORN_", "RUNNER_NO_BROWSER=", "SHELL="});
    base::SetEnv(env, "HOME", home_);
    base::SetEnv(env, "QUORVANE_HOME", vorn_home_);
    base::SetEnv(env, "PATH", bin_.string() + ":/usr/bin:/bin");
    base::SetEnv(env, "SHELL", (bin_ / o.shell).string());
    base::SetEnv(env, "FAKE_DIR", fakes_.string());
    // A graphical session, where a Linux desktop has its opener.
    base::SetEnv(env, "DISPLAY", ":0");
    if (!o.term.empty()) base::SetEnv(env, "TERM", o.term);
    if (!o.script.empty()) base::SetEnv(env, "VORN_TEST_WINDOW", window_.string());
    spec.env = env;
    spec.dir = tmp_.str();
    spec.timeout = testutil::kDrivenWait;
    const auto start = std::chrono::steady_clock::now();
    auto r = base::RunProcess(base::Background(), spec);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(ScriptError(), "");
    return {r->exit_code, r->stdout_data, r->stderr_data,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
  }

  testutil::TempDir tmp_;
  const std::string home_ = tmp_.str() + "/home";
  const std::string vorn_home_ = home_ + "/.config/vorn";
  const std::string bundle_ = home_ + "/Downloads/Vorn.app";
  const fs::path bin_ = tmp_.path() / "bin";
  const fs::path fakes_ = tmp_.path() / "fakes";
  const fs::path window_ = tmp_.path() / "window";
  testutil::ScopedEnv vorn_home_env_{"QUORVANE_HOME", vorn_home_.c_str()};
  Console console_;
};

TEST_F(MacApp, FirstRunSignsInInstallsConnectsAndStartsTheService) {
  SaveConsole(console_.URL());
  Outcome r = Open({.script = "press Continue\nwait WXYZ-1234\nwait This Mac is connected\npress Done\n"});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  for (const auto& [rel, bytes] : macapp::BundleFiles()) {
    EXPECT_EQ(testutil::ReadFile(Installed() + "/" + rel), bytes) << rel;
  }
  const std::string exe = Installed() + "/Contents/MacOS/vorn";
  EXPECT_TRUE(macapp::SameFile(home_ + "/.local/bin/vorn", exe));
  EXPECT_EQ(fs::read_symlink(home_ + "/.local/bin/vorn").string(), exe);

  struct stat st;
  ASSERT_EQ(::stat((vorn_home_ + "/credentials.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto creds = credentials::Load(vorn_home_ + "/credentials.json");
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->runner_name, "Ada's Mac");
  EXPECT_EQ(testutil::ReadFile(macapp::ServerURLFile(Installed())), console_.URL() + "\n");

  const std::string plist = home_ + "/Library/LaunchAgents/app.vorn.runner.agent.plist";
  const std::string agent = testutil::ReadFile(plist);
  EXPECT_THAT(agent, HasSubstr("<string>" + exe + "</string>\n\t\t<string>start</string>"));
  EXPECT_THAT(agent, HasSubstr("<string>/login/bin:/usr/bin</string>"));
  EXPECT_THAT(Read("calls.log"), HasSubstr("launchctl bootstrap gui/" + std::to_string(::getuid()) + " " + plist));

  // What the checklist said, and the sign-in screen's code.
  const std::string screens = Screens();
  EXPECT_THAT(screens, HasSubstr("\"value\":\"WXYZ-1234\""));
  EXPECT_THAT(screens, HasSubstr("\"detail\":\"In ~/Applications\",\"status\":\"done\""));
}

TEST_F(MacApp, FromATerminalOrWithArgumentsItIsTheCommandLine) {
  Outcome r = Open({.term = "xterm-256color"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, HasSubstr("usage:\n"));
  r = Open({.args = {"version"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(Installed()));
}

TEST_F(MacApp, ADeniedApprovalShowsTheSentenceAndTryAgainSignsIn) {
  SaveConsole(console_.URL());
  console_.Set([](standin::Settings& s) { s.device_errors = {"access_denied"}; });
  Outcome r = Open({.script = "press Continue\n"
                              "wait The approval was denied. Try again, and press Approve on the page.\n"
                              "press Try Again\nwait This Mac is connected\nclose\n"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(console_.RequestsTo("POST", "/api/auth/device/code").size(), 2u);
}

TEST_F(MacApp, AnUnreachableConsoleIsSaidInASentence) {
  Outcome r = Open({.script = "press Use another console\u2026\ntype 127.0.0.1:1\nreturn\n"
                              "wait Could not reach 127.0.0.1:1. Check that this Mac is online\nclose\n"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(MacApp, BackWhileWaitingShowsNothingAndTheNextAttemptGoesOn) {
  SaveConsole(console_.URL());
  console_.Set([](standin::Settings& s) { s.device_errors = std::deque<std::string>(3, "authorization_pending"); });
  Outcome r = Open({.script = "press Continue\nwait Waiting for your approval\npress Back\nwait Welcome to Vorn\n"
                              "press Continue\nwait This Mac is connected\npress Done\n"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(Screens(), Not(HasSubstr("\"tone\":\"error\"")));
}

TEST_F(MacApp, TryAgainAfterAFailedStepRunsOnlyTheRest) {
  SaveConsole(console_.URL());
  console_.Override("POST", "/runners", {.status = 503, .body = "{}", .times = 1});
  tmp_.Write("fakes/launchctl.answers", "fail\n");
  Outcome r = Open({.script = "press Continue\nwait Could not connect this Mac to 127.0.0.1:\npress Try Again\n"
                              "wait Could not start Vorn in the background: launchctl bootstrap: Bootstrap failed\n"
                              "press Try Again\nwait This Mac is connected\npress Done\n"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Connecting ran until it worked, the service until it loaded; the
  // sign-in and what was done did not run again.
  EXPECT_EQ(console_.RequestsTo("POST", "/runners").size(), 2u);
  EXPECT_EQ(console_.RequestsTo("POST", "/api/auth/device/token").size(), 1u);
  const std::string calls = Read("calls.log");
  size_t bootstraps = 0;
  for (size_t at = 0; (at = calls.find("launchctl bootstrap", at)) != std::string::npos; ++at) ++bootstraps;
  EXPECT_EQ(bootstraps, 2u);
}

TEST_F(MacApp, ClosingTheWindowQuitsAtOnceEvenDuringSetUp) {
  SaveConsole(console_.URL());
  Outcome r = Open({.script = "close\n"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(Installed()));
  // A login shell that hangs holds the background step; closing does not
  // wait for it.
  r = Open({.script = "press Continue\nwait Run in the background\",\"detail\":\"Starts when you log in\","
                      "\"status\":\"running\"\nclose\n",
            .shell = "hanging-shell"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_LT(r.seconds, 7.0);
}

// Closed while "Run in the background" runs, the app ends and the Mac
// keeps a service: before the old one is booted out it stays untouched;
// once the boot-out ran, the replacement is finished first.
TEST_F(MacApp, ClosingTheWindowDuringTheBackgroundStepLeavesTheMacAService) {
  SaveConsole(console_.URL());
  const std::string plist = home_ + "/Library/LaunchAgents/app.vorn.runner.agent.plist";
  tmp_.Write(fs::relative(plist, tmp_.path()).string(), "the old service\n", 0644);
  tmp_.Write("fakes/loaded", "");
  // The login shell holds the step: launchctl is never reached, and the
  // old service's property list stays as it was.
  Outcome r = Open({.script = "press Continue\nwait Run in the background\",\"detail\":\"Starts when you log in\","
                              "\"status\":\"running\"\nclose\n",
                    .shell = "hanging-shell"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(Read("calls.log"), Not(HasSubstr("launchctl")));
  EXPECT_EQ(testutil::ReadFile(plist), "the old service\n");

  // Closed after the boot-out, while the old copy is still going (and
  // launchd never says it went): the new service is bootstrapped all the
  // same, from its property list.
  fs::remove(fakes_ / "calls.log");
  fs::remove_all(vorn_home_);
  SaveConsole(console_.URL());
  tmp_.Write("fakes/print-hangs", "");
  r = Open({.script = "press Continue\nwait-file " + (fakes_ / "printing").string() + "\nclose\n"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string calls = Read("calls.log");
  EXPECT_THAT(calls, HasSubstr("launchctl bootout gui/"));
  EXPECT_THAT(calls, HasSubstr("launchctl bootstrap gui/" + std::to_string(::getuid()) + " " + plist));
  EXPECT_THAT(testutil::ReadFile(plist), HasSubstr("<string>" + Installed() + "/Contents/MacOS/vorn</string>"));
}

TEST_F(MacApp, AHangingLoginShellCostsEightSecondsThenTheFallbackPath) {
  SaveConsole(console_.URL());
  Outcome r = Open({.script = "press Continue\nwait This Mac is connected\npress Done\n", .shell = "hanging-shell"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_GE(r.seconds, 8.0);
  const std::string agent = testutil::ReadFile(home_ + "/Library/LaunchAgents/app.vorn.runner.agent.plist");
  EXPECT_THAT(agent, HasSubstr("<string>" + bin_.string() + ":/usr/bin:/bin:" + home_ +
                               "/.local/bin:/opt/homebrew/bin:/usr/local/bin</string>"));
}

// ---- without the window: the dialogs ----

TEST_F(MacApp, WithoutAWindowTheDialogsAskEscapeAndReportABadAddress) {
  SaveConsole(R"(https://say "hi" \o/)");
  tmp_.Write("fakes/osascript.answers", "two words\nOK\n");
  Outcome r = Open({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("setup window: "));
  const std::string log = Read("osascript.log");
  EXPECT_THAT(log, HasSubstr("text returned of (display dialog \"Connect this Mac to your Vorn console, so agents "
                             "can work on it.\n\nYour browser opens next: press Approve there.\n\nConsole address:\" "
                             "default answer \"https://say \\\"hi\\\" \\\\o/\" with title \"Vorn\" buttons "
                             "{\"Cancel\", \"Continue\"} default button \"Continue\" with icon POSIX file \"" +
                             bundle_ + "/Contents/Resources/vorn.icns\")"));
  EXPECT_THAT(log, HasSubstr("button returned of (display dialog \"Vorn could not finish setting up.\n\n"));
  EXPECT_THAT(log, HasSubstr("buttons {\"OK\"} default button \"OK\""));
}

TEST_F(MacApp, WithoutAWindowCancelAtTheRelinkQuestionChangesNothing) {
  ASSERT_TRUE(credentials::Save(vorn_home_ + "/credentials.json", {.server_url = "https://old.example.test",
                                                                   .runner_credential = "cred",
                                                                   .runner_id = "r1",
                                                                   .runner_name = "Old"}));
  const std::string before = testutil::ReadFile(vorn_home_ + "/credentials.json");
  SaveConsole(console_.URL());
  tmp_.Write("fakes/osascript.answers", console_.URL() + "\nCANCEL\n");
  Outcome r = Open({});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(Read("osascript.log"), HasSubstr("This Mac is linked to https://old.example.test.\n\nLink it to " +
                                               console_.URL() + " instead?"));
  EXPECT_EQ(testutil::ReadFile(vorn_home_ + "/credentials.json"), before);
  EXPECT_FALSE(fs::exists(Installed()));
}

TEST_F(MacApp, WithoutAWindowTheDialogsLinkInstallAndSayWhereItRuns) {
  SaveConsole(console_.URL());
  tmp_.Write("fakes/osascript.answers", console_.URL() + "\nLater\n");
  Outcome r = Open({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(Read("osascript.log"), HasSubstr("This Mac is connected as \u201cAda's Mac\u201d.\n\nVorn runs in the "
                                               "background and starts when you log in."));
  const std::string opened = "open " + console_.URL() + "/device?code=WXYZ-1234";
  EXPECT_TRUE(testutil::Eventually([&] { return Read("calls.log").find(opened) != std::string::npos; }))
      << Read("calls.log");
  EXPECT_TRUE(credentials::Load(vorn_home_ + "/credentials.json"));
  EXPECT_TRUE(fs::exists(home_ + "/Library/LaunchAgents/app.vorn.runner.agent.plist"));
}

TEST_F(MacApp, WithoutAWindowAConsoleLinkOnTheClipboardIsRedeemedWithoutTheBrowser) {
  const std::string code = "clip-grant-0123456789";
  console_.Set([&](standin::Settings& s) { s.link_codes = {code}; });
  tmp_.Write("fakes/clipboard", console_.URL() + "#link=" + code + "\n");
  tmp_.Write("fakes/osascript.answers", console_.URL() + "\nLater\n");
  Outcome r = Open({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(Read("osascript.log"), HasSubstr("You already approved it on the console's setup page.\n\nConsole "
                                               "address:\" default answer \"" +
                                               console_.URL() + "\""));
  EXPECT_THAT(Read("calls.log"), Not(HasSubstr("open ")));
  EXPECT_TRUE(console_.RequestsTo("POST", "/api/auth/device/code").empty());
  EXPECT_EQ(testutil::ReadFile(macapp::ServerURLFile(Installed())), console_.URL() + "\n");
}

TEST_F(MacApp, WithoutAWindowALinkedMachineIsAskedNothingButTheLastDialog) {
  ASSERT_TRUE(credentials::Save(
      vorn_home_ + "/credentials.json",
      {.server_url = console_.URL(), .runner_credential = "cred", .runner_id = "r1", .runner_name = "Linked Mac"}));
  tmp_.Write("fakes/osascript.answers", "Open console\n");
  Outcome r = Open({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string log = Read("osascript.log");
  EXPECT_EQ(log.find("---"), log.rfind("---"));  // one dialog
  EXPECT_THAT(log, HasSubstr("This Mac is connected as \u201cLinked Mac\u201d."));
  // The opener runs apart from the app, which never waits for it.
  EXPECT_TRUE(testutil::Eventually([&] {
    return Read("calls.log").find("open " + console_.URL() + "\n") != std::string::npos;
  })) << Read("calls.log");
  EXPECT_TRUE(console_.RequestsTo("POST", "/runners").empty());
  EXPECT_TRUE(fs::exists(home_ + "/Library/LaunchAgents/app.vorn.runner.agent.plist"));
}

// ---- vorn app-preview ----

class AppPreview : public MacApp {
 protected:
  std::vector<std::string> Files(const std::vector<std::string>& flags) {
    std::vector<std::string> args = {"app-preview", "--snapshots", (tmp_.path() / "out").string()};
    args.insert(args.end(), flags.begin(), flags.end());
    Outcome r = Open({.script = "# no owner\n", .term = "xterm", .args = args});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_.path() / "out")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

using Names = std::vector<std::string>;

TEST_F(AppPreview, WalksTheNewOwnersScreensAndTheSignInQRIsTheApprovalPage) {
  EXPECT_EQ(Files({}), (Names{"01-welcome.png", "02-sign-in.png", "03-choose-console.png",
                              "04-choose-console-error.png", "05-set-up.png", "06-ready.png"}));
  const std::string png = testutil::ReadFile(tmp_.path() / "out/02-sign-in.png");
  EXPECT_THAT(macwindow::PNGText(png, "screen"), HasSubstr("\"value\":\"KPQS-ZNCA\""));
  base::ProcessSpec zbar{.argv = {"zbarimg", "-q", "--raw", (tmp_.path() / "out/02-sign-in.png").string()}};
  auto decoded = base::RunProcess(base::Background(), zbar);
  if (!decoded || decoded->exit_code == 127 || !base::FindExecutable("zbarimg", "/usr/bin:/bin")) {
    GTEST_SKIP() << "zbarimg is not installed";
  }
  EXPECT_EQ(base::TrimSpace(decoded->stdout_data), "https://console.vorn.dev/device?user_code=KPQSZNCA&via=mac-app");
  EXPECT_THAT(macwindow::PNGText(testutil::ReadFile(tmp_.path() / "out/04-choose-console-error.png"), "screen"),
              HasSubstr("\"tone\":\"error\""));
}

TEST_F(AppPreview, FailuresAndEntriesGiveTheirOwnWalks) {
  struct Case {
    std::vector<std::string> flags;
    Names want;
  } cases[] = {
      {{"--fail", "sign-in"},
       {"01-welcome.png", "02-sign-in-failed.png", "03-sign-in.png", "04-choose-console.png",
        "05-choose-console-error.png", "06-set-up.png", "07-ready.png"}},
      {{"--fail", "connect"},
       {"01-welcome.png", "02-sign-in.png", "03-choose-console.png", "04-choose-console-error.png", "05-set-up.png",
        "06-set-up-failed.png", "07-ready.png"}},
      {{"--entry", "approved"}, {"01-welcome-approved.png", "02-signing-in.png", "03-ready.png"}},
      {{"--entry", "linked", "--fail", "connect"}, {"01-set-up.png", "02-ready.png"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(tmp_.path() / "out");
    EXPECT_EQ(Files(c.flags), c.want) << c.flags[1];
  }
  EXPECT_THAT(macwindow::PNGText(testutil::ReadFile(tmp_.path() / "out/02-ready.png"), "screen"),
              HasSubstr("This Mac is connected"));
}

}  // namespace
}  // namespace vorn
