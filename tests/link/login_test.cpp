// Linking a machine and renaming it: the built `vorn` binary and the linking
// flow in-process, both against the console stand-in.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/vorn/browser.h"
#include "cmd/vorn/login.h"
#include "internal/base/event.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/platform.h"
#include "internal/base/process.h"
#include "internal/runner/paths/paths.h"
#include "internal/runner/tokens/tokens.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"
#include "tests/standin/console_standin.h"

namespace vorn {
namespace {

using standin::Console;

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// The framework builds a new fixture for each test, so a test starts with no credentials file and
// an empty request log. The home folder itself is not created here; commands that save something
// have to make it.
class Linking : public ::testing::Test {
 protected:
  std::string HomeDir() const { return (tmp_.path() / "home").string(); }
  std::string CredentialsFile() const { return HomeDir() + "/credentials.json"; }

  struct Run {
    // The home folder; empty: HomeDir().
    std::string home{};
    // Put in front of the binary's argv (a shell that sets limits first).
    std::vector<std::string> wrapper{};
  };

  // Runs the binary with its own home folder, no browser, in a folder
  // without a .env file above it that matters.
  Outcome Vorn(std::vector<std::string> args, const Run& run) {
    base::ProcessSpec spec = VornSpec(std::move(args), run);
    // Long enough for a slow machine, yet it ends a binary that hangs, for example one still
    // waiting for an approval.
    spec.timeout = std::chrono::seconds(240);
    auto result = base::RunProcess(base::Background(), spec);
    EXPECT_TRUE(result) << result.error().Message();
    // ASSERT cannot be used in a function that returns a value, so a failed run is recorded above
    // and handed back as an Outcome with exit code -1, which matches none of the expected codes.
    if (!result) return {};
    return Outcome{result->exit_code, result->stdout_data, result->stderr_data};
  }
  // A separate overload, because a default argument Run{} would need Run's member initializers
  // before the enclosing class is complete.
  Outcome Vorn(std::vector<std::string> args) { return Vorn(std::move(args), Run{}); }

  base::ProcessSpec VornSpec(std::vector<std::string> args, const Run& run) {
    base::ProcessSpec spec;
    // The wrapper comes first, so the binary and its arguments become the wrapper's last
    // arguments. A shell started with -c sees them as "$@" once one more word has filled $0.
    spec.argv = run.wrapper;
    spec.argv.push_back(testutil::kVornBinary);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    // Starts from the inherited environment, so PATH and the like stay, then replaces the two
    // variables that would otherwise lead to the developer's own home folder or open a real
    // browser.
    std::vector<std::string> env = base::CurrentEnviron();
    base::SetEnv(env, "QUORVANE_HOME", run.home.empty() ? HomeDir() : run.home);
    base::SetEnv(env, "RUNNER_NO_BROWSER", "1");
    spec.env = env;
    spec.dir = tmp_.str();
    return spec;
  }

  // Writes the file a linked machine would have; tests pass an empty string for the secret the
  // machine does not hold. The relay address ends in a slash on purpose: renames must still arrive
  // at /runners/run_1/name without a doubled slash.
  void SaveLinked(std::string runner_credential, std::string session_token) {
    ASSERT_TRUE(credentials::Save(CredentialsFile(), credentials::Credentials{.server_url = console_.URL(),
                                                                              .relay_url = console_.URL() + "/",
                                                                              .runner_credential = runner_credential,
                                                                              .session_token = session_token,
                                                                              .runner_id = "run_1",
                                                                              .runner_name = "Old"}));
  }

  // Declared before home_env_, whose initializer reads this path; members are initialized in the
  // order of declaration.
  testutil::TempDir tmp_;
  // Sets the test process itself, for the tests that call cmd functions without starting the
  // binary. VornSpec sets the same two variables for the child process.
  testutil::ScopedEnv home_env_{"QUORVANE_HOME", (tmp_.path() / "home").c_str()};
  testutil::ScopedEnv no_browser_{"RUNNER_NO_BROWSER", "1"};
  Console console_;
};

TEST_F(Linking, LoginByDeviceApprovalSavesTheMachineCredential) {
  // The server is given with a trailing slash, and the printed and saved addresses must come out
  // without it.
  Outcome r = Vorn({"login", "--server", console_.URL() + "/", "--name=Ada's Mac"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "\nApprove this machine in your browser:\n  " + console_.URL() +
                       "/device?code=WXYZ-1234\n  code: WXYZ-1234\n\nWaiting for approval...\n"
                       "Logged in. Runner \"Ada's Mac\" registered as run_standin1.\n"
                       "Next: vorn repo add <name> <path>, then vorn start\n");
  // The whole text is compared, so this also shows that no session_token entry remains once the
  // session has been traded in.
  EXPECT_EQ(testutil::ReadFile(CredentialsFile()),
            "{\n  \"server_url\": \"" + console_.URL() + "\",\n  \"relay_url\": \"" + console_.URL() +
                "\",\n  \"runner_credential\": \"cred-standin\",\n  \"runner_id\": \"run_standin1\",\n"
                "  \"runner_name\": \"Ada's Mac\"\n}\n");
  // Login also leaves a starting runner.json behind, with repos as an object ready to take
  // entries.
  auto config = base::ParseJSON(testutil::ReadFile(HomeDir() + "/runner.json"));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->Find("default_cli")->AsString(), "echo");
  EXPECT_TRUE(config->Find("repos")->IsObject());

  // Registration carried a relay token bought with the session, and the
  // session was traded for the machine's credential.
  auto reg = console_.RequestsTo("POST", "/runners").at(0);
  EXPECT_EQ(reg.body, R"({"name":"Ada's Mac"})");
  EXPECT_EQ(console_.RequestsTo("GET", "/api/auth/token").at(0).Header("authorization"),
            std::string("Bearer ") + Console::kSessionToken);
  EXPECT_EQ(console_.RequestsTo("POST", "/api/runner/credential").at(0).body, R"({"runner_id":"run_standin1"})");
  EXPECT_EQ(console_.RequestsTo("POST", "/api/auth/device/token").size(), 1u);
}

TEST_F(Linking, LoginKeepsTheSessionWhenTheConsoleCannotIssueCredentials) {
  // 405 is taken as a console that does not offer this call, so login succeeds and keeps the
  // session instead. A 500 from the same path makes linking fail, as
  // AFailedConnectKeepsThePreviousCredentials shows.
  console_.Override("POST", "/api/runner/credential", {405, "application/json", "{}"});
  // The flags are spelled with one dash, once with an equals sign and twice with a separate value;
  // all the spellings must be understood.
  Outcome r = Vorn({"login", "-server=" + console_.URL(), "-relay", console_.URL() + "/", "-name", "Box"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto creds = credentials::Load(CredentialsFile());
  ASSERT_TRUE(creds) << creds.error().Message();
  EXPECT_EQ(creds->session_token, Console::kSessionToken);
  EXPECT_EQ(creds->runner_credential, "");
  EXPECT_EQ(creds->relay_url, console_.URL() + "/");  // as given
  // A relay given on the command line makes discovery needless, so the console is not asked for
  // its configuration.
  EXPECT_TRUE(console_.RequestsTo("GET", "/api/runner/config").empty());
}

TEST_F(Linking, LoginFailuresPrintTheirSentence) {
  struct Case {
    std::string name;
    std::function<void(Console&)> setup;
    std::function<std::string(const std::string& console_url)> want;
  } cases[] = {
      {"web page",
       [](Console& c) {
         // Without --relay, login asks for the relay before it signs in, so both paths answer with
         // a page, as an ordinary web site would.
         c.Override("GET", "/api/runner/config", {200, "text/html", "<html>"});
         c.Override("POST", "/api/auth/device/code", {200, "text/html; charset=utf-8", "<html>"});
       },
       [](const std::string& url) {
         return "error: " + url + " is not a Vorn console: it answered with a web page\n";
       }},
      {"denied", [](Console& c) { c.Set([](standin::Settings& s) { s.device_errors = {"access_denied"}; }); },
       [](const std::string&) { return std::string("error: login was denied in the browser\n"); }},
      // Run as printed, the advice signs in with the same console again.
      {"expired", [](Console& c) { c.Set([](standin::Settings& s) { s.device_errors = {"expired_token"}; }); },
       [](const std::string& url) {
         return "error: login code expired; run `vorn login --server " + url + "` again\n";
       }},
  };
  for (const Case& c : cases) {
    Console console;
    c.setup(console);
    Outcome r = Vorn({"login", "--server", console.URL()});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, c.want(console.URL())) << c.name;
    EXPECT_FALSE(base::Exists(CredentialsFile())) << c.name;
  }
}

TEST_F(Linking, LoginFlagErrorsAndHelp) {
  Outcome bad = Vorn({"login", "--bogus"});
  // A bad command line ends with 2 and writes the error and the usage to stderr, leaving stdout
  // empty for scripts. Help that was asked for ends with 0 and goes to stdout.
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(
      bad.err.starts_with("error: unknown flag --bogus\n"
                          "usage:\n  vorn login [--server URL] [--relay URL] [--name NAME]\n\nflags:\n  --name"))
      << bad.err;
  EXPECT_NE(bad.err.find("console web URL"), std::string::npos) << bad.err;
  // Alone or after other flags, help is the usage line and the flag list.
  for (const auto& args : std::vector<std::vector<std::string>>{{"login", "-h"}, {"login", "--name", "x", "--help"}}) {
    Outcome help = Vorn(args);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(help.out.starts_with("usage:\n  vorn login [--server URL] [--relay URL] [--name NAME]\n\nflags:\n"))
        << help.out;
    EXPECT_NE(help.out.find("name shown in the web app"), std::string::npos) << help.out;
  }
  EXPECT_TRUE(console_.Requests().empty());
}

TEST_F(Linking, LoginNamesABadConsoleAddressBeforeAnythingElse) {
  // An address that does not resolve: the console is the problem, not the relay.
  Outcome nowhere = Vorn({"login", "--server", "https://nowhere.invalid"});
  // A well-formed address that nobody answers is a failed run, status 1; the malformed addresses
  // further down are usage errors, status 2. Names under .invalid are reserved and do not resolve,
  // so no real host is reached.
  EXPECT_EQ(nowhere.exit_code, 1);
  EXPECT_TRUE(nowhere.err.starts_with("error: no console answered at https://nowhere.invalid (")) << nowhere.err;
  EXPECT_TRUE(nowhere.err.ends_with("); check the address you gave with --server\n")) << nowhere.err;
  // A failed discovery could easily be reported as a relay problem, which would send the user to
  // the wrong flag.
  EXPECT_EQ(nowhere.err.find("relay"), std::string::npos) << nowhere.err;

  // With the relay given nothing is discovered: the sign-in is the first
  // call to the console, and its failure names the flag all the same.
  Outcome refused = Vorn({"login", "--server", "http://127.0.0.1:1", "--relay", console_.URL()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.err.starts_with("error: no console answered at http://127.0.0.1:1 (")) << refused.err;
  EXPECT_TRUE(refused.err.ends_with("); check the address you gave with --server\n")) << refused.err;

  // Addresses that are no web address are a bad command line, refused
  // before anything is asked.
  const std::pair<std::vector<std::string>, std::string> malformed[] = {
      {{"--relay", "ftp://x"},
       "error: --relay \"ftp://x\" is not a web address: give one that starts with "
       "http:// or https://\n"},
      {{"--server", "notaurl"},
       "error: --server \"notaurl\" is not a web address: give one that starts with "
       "http:// or https://\n"},
      {{"--server", "https://"}, "error: --server \"https://\" names no host\n"},
      {{"--server", ""}, "error: --server \"\" is not a web address: give one that starts with http:// or https://\n"},
  };
  // The wanted text ends with a newline and is followed directly by the usage, so the prefix check
  // covers the complete error line.
  for (const auto& [flags, want] : malformed) {
    std::vector<std::string> args = {"login"};
    args.insert(args.end(), flags.begin(), flags.end());
    Outcome bad = Vorn(args);
    EXPECT_EQ(bad.exit_code, 2) << want;
    EXPECT_TRUE(
        bad.err.starts_with(want + "usage:\n  vorn login [--server URL] [--relay URL] [--name NAME]\n\nflags:\n"))
        << bad.err;
  }
  // The refused run had console_ as its relay, so an empty log also shows that the relay is not
  // called before the sign-in has worked.
  EXPECT_TRUE(console_.Requests().empty());
  EXPECT_FALSE(base::Exists(CredentialsFile()));
}

TEST_F(Linking, LoginChecksTheNameAndTheHomeFolderBeforeTheSignIn) {
  // A regular file stands where a parent folder is needed, so creating the home folder fails even
  // for root, which permission bits would not stop.
  tmp_.Write("a-file", "");
  const std::string home = (tmp_.path() / "a-file" / "home").string();
  Outcome unwritable = Vorn({"login", "--server", console_.URL()}, {.home = home});
  EXPECT_EQ(unwritable.exit_code, 1);
  // The message names both folders: the home that was asked for, and a-file, the parent at which
  // mkdir failed.
  EXPECT_EQ(unwritable.err, "error: vorn's folder " + home + " cannot be written: mkdir " +
                                (tmp_.path() / "a-file").string() + ": Not a directory\n");

  // Both values are empty once white space is cut, so both must be refused.
  for (const char* blank : {"", " \t"}) {
    // A bad command line: the shared answer.
    Outcome nameless = Vorn({"login", "--server", console_.URL(), "--name", blank});
    EXPECT_EQ(nameless.exit_code, 2);
    EXPECT_TRUE(nameless.err.starts_with("error: --name is empty: give the name the console shows\nusage:\n"))
        << nameless.err;
  }
  // All the runs so far were given console_'s address, so an empty log proves that the folder and
  // the name are checked before the first request.
  EXPECT_TRUE(console_.Requests().empty());

  // The name rule is the one of rename: surrounding white space is cut.
  Outcome trimmed = Vorn({"login", "--server", console_.URL(), "--name", " Ada  "});
  ASSERT_EQ(trimmed.exit_code, 0) << trimmed.err;
  EXPECT_EQ(console_.RequestsTo("POST", "/runners").at(0).body, R"({"name":"Ada"})");
}

TEST_F(Linking, AnInterruptedApprovalWaitSaysSo) {
  for (int sig : {SIGINT, SIGTERM}) {
    Console console;
    // The first poll would come only after ten minutes.
    console.Set([](standin::Settings& s) { s.interval = 600; });
    base::ProcessSpec spec = VornSpec({"login", "--server", console.URL()}, Run{});
    // Lets the test send the signal when login has really begun to wait; sent sooner, it could hit
    // the start-up instead. It is declared before proc, so it is still there while the process's
    // output callback can run.
    base::Event waiting;
    spec.on_stdout_line = [&](std::string_view line) {
      // The line has to arrive while the process is still running. If the binary held its output
      // back until exit, the wait below would time out.
      if (line == "Waiting for approval...") waiting.Close();
    };
    spec.timeout = std::chrono::seconds(240);
    auto proc = base::Process::Start(spec);
    ASSERT_TRUE(proc) << proc.error().Message();
    ASSERT_TRUE(waiting.WaitFor(std::chrono::seconds(240)));
    ASSERT_TRUE((*proc)->Signal(sig));
    base::ProcessResult r = (*proc)->Wait(base::Background());
    // 128 plus the signal number: 130 for SIGINT (2) and 143 for SIGTERM (15).
    EXPECT_EQ(r.exit_code, 128 + sig) << sig;  // the shell's status, as `vorn setup` ends
    EXPECT_EQ(r.stderr_data, "error: interrupted; this machine was not linked\n") << sig;
    EXPECT_FALSE(base::Exists(CredentialsFile()));
  }
}

TEST_F(Linking, RenameSendsTheJoinedNameAndKeepsTheRelaysAnswer) {
  SaveLinked(Console::kRunnerCredential, "");
  // The words are joined with one space and the ends are cut: " a" and "b " become " a b " and
  // then "a b".
  Outcome r = Vorn({"rename", " a", "b "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "This machine is now called \"a b\" in the console.\n");
  auto put = console_.RequestsTo("PUT", "/runners/run_1/name").at(0);
  EXPECT_EQ(put.body, R"({"name":"a b"})");
  // Tokens in JWT form start with "ey", the base64 of an opening brace and quote. The saved
  // credential starts with "cred", so this shows that the relay gets a token obtained with it, not
  // the credential itself.
  EXPECT_TRUE(put.Header("authorization").starts_with("Bearer ey"));
  EXPECT_EQ(credentials::Load(CredentialsFile())->runner_name, "a b");

  // The relay may settle on another name than the one sent. Its answer, not the argument, must be
  // both printed and saved.
  console_.Set([](standin::Settings& s) { s.rename_to = "a b (2)"; });
  r = Vorn({"rename", "a b"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "This machine is now called \"a b (2)\" in the console.\n");
  EXPECT_EQ(credentials::Load(CredentialsFile())->runner_name, "a b (2)");
}

TEST_F(Linking, RenameUpgradesASessionOnTheWay) {
  // The machine holds a session but no credential, as after a login at a console that could not
  // issue one. The rename obtains the credential, and the file ends up with that in place of the
  // session.
  SaveLinked("", Console::kSessionToken);
  Outcome r = Vorn({"rename", "Studio"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto creds = credentials::Load(CredentialsFile());
  EXPECT_EQ(creds->runner_credential, Console::kRunnerCredential);
  EXPECT_EQ(creds->session_token, "");
  EXPECT_EQ(creds->runner_name, "Studio");
}

TEST_F(Linking, RenameFailures) {
  // Nothing has been saved yet in this test, so the command has to stop at the missing login.
  Outcome r = Vorn({"rename", "x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: not logged in: run `vorn login --server <your console address>` first\n");
  // Help is help, logged in or not.
  r = Vorn({"rename", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "usage:\n  vorn rename <name>\n");
  EXPECT_EQ(r.err, "");

  SaveLinked(Console::kRunnerCredential, "");
  // Kept as raw text, so that any rewrite of the file shows, even one that changes nothing but
  // spacing.
  const std::string before = testutil::ReadFile(CredentialsFile());
  struct Case {
    std::vector<std::string> args;
    std::function<void()> setup;
    std::string want;
  } cases[] = {
      {{"rename", "x"},
       [&] {
         console_.Override("PUT", "/runners/run_1/name", {409, "application/json", R"({"error":"name taken"})"});
       },
       "error: rename: HTTP 409 name taken\n"},
      {{"rename", "x"},
       [&] { console_.Set([](standin::Settings& s) { s.revoked = {Console::kRunnerCredential}; }); },
       "error: this machine's console login expired or was revoked (was it removed from the console?): run `vorn "
       "login --server " +
           console_.URL() + "` again\n"},
  };
  // The cases share console_, and their changes add up: the 409 answer is still in place in the
  // second case. Its different message shows that the revoked credential is noticed before the
  // rename request is sent.
  for (const Case& c : cases) {
    c.setup();
    Outcome got = Vorn(c.args);
    EXPECT_EQ(got.exit_code, 1);
    EXPECT_EQ(got.err, c.want);
    EXPECT_EQ(testutil::ReadFile(CredentialsFile()), before);
  }
  // No name is a bad command line.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"rename", " ", "\t"}, {"rename"}}) {
    Outcome got = Vorn(args);
    EXPECT_EQ(got.exit_code, 2);
    EXPECT_EQ(got.err, "error: say the machine's new name: vorn rename \"<new name>\"\nusage:\n  vorn rename <name>\n");
  }
  EXPECT_EQ(testutil::ReadFile(CredentialsFile()), before);
}

TEST_F(Linking, RenameHelpChangesNothing) {
  // Valid credentials are in place on purpose: if "-h" were taken for the new name, the rename
  // would go through and the checks below would see it.
  SaveLinked(Console::kRunnerCredential, "");
  const std::string before = testutil::ReadFile(CredentialsFile());
  for (const char* help : {"-h", "--help"}) {
    Outcome r = Vorn({"rename", help});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "usage:\n  vorn rename <name>\n");
  }
  EXPECT_TRUE(console_.Requests().empty());
  EXPECT_EQ(testutil::ReadFile(CredentialsFile()), before);
}

TEST_F(Linking, RenameSavedAtTheRelayButNotHereSaysBoth) {
  SaveLinked(Console::kRunnerCredential, "");
  // No file may grow (the shell ignores the signal the limit sends, and so
  // does vorn after it): the relay renames, the save fails.
  Outcome r =
      Vorn({"rename", "New", "name"}, {.wrapper = {"/bin/sh", "-c", "ulimit -f 0; trap '' XFSZ; exec \"$@\"", "sh"}});
  // The run counts as failed although the relay accepted the name, and stdout stays empty so that
  // no success is announced.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  const std::string want =
      "error: the console now shows this machine as \"New name\", but the local record could not be updated: ";
  EXPECT_TRUE(r.err.starts_with(want)) << r.err;
  // The rest of the message must lead the user to the cause: a path in the home folder and the
  // system's own reason.
  EXPECT_NE(r.err.find(HomeDir()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
  // The rename was sent once; the failed save leads to neither a second attempt nor a request that
  // puts the old name back.
  EXPECT_EQ(console_.RequestsTo("PUT", "/runners/run_1/name").size(), 1u);
}

TEST_F(Linking, AFailedConnectKeepsThePreviousCredentials) {
  SaveLinked(Console::kRunnerCredential, "");
  const std::string before = testutil::ReadFile(CredentialsFile());
  // Each case breaks one step of connecting: registering the runner, buying the relay token, or
  // trading the session for a credential. A 200 answer to the registration is not enough when its
  // body describes no runner.
  struct Case {
    std::string method, path;
    standin::Reply reply;
    std::string want;
  } cases[] = {
      {"POST", "/runners", {200, "application/json", "{}"}, "register runner: HTTP 200"},
      {"GET",
       "/api/auth/token",
       {401, "application/json", "{}"},
       tokens::ErrLoginRevoked().Message() + ": run `vorn login --server <console>` again"},
      {"POST", "/api/runner/credential", {500, "application/json", "{}"}, "runner credential: HTTP 500"},
  };
  for (const Case& c : cases) {
    Console console;
    console.Override(c.method, c.path, c.reply);
    // Called in this process with a session in hand, so no sign-in takes place; the saved file is
    // found through home_env_.
    auto creds = cmd::ConnectMachine(
        base::Background(), {.console_url = console.URL(), .session_token = Console::kSessionToken, .name = "Box"});
    ASSERT_FALSE(creds) << c.path;
    std::string want = c.want;
    if (const size_t at = want.find("<console>"); at != std::string::npos) want.replace(at, 9, console.URL());
    EXPECT_EQ(creds.error().Message(), want);
    // The file from before is still there byte for byte whichever step fails, so nothing may be
    // written until the last step has succeeded.
    EXPECT_EQ(testutil::ReadFile(CredentialsFile()), before);
  }
}

TEST_F(Linking, LinkCodeApprovesWithoutTheBrowser) {
  console_.Set([](standin::Settings& s) { s.link_codes = {"link-1"}; });
  std::ostringstream out;
  auto creds = cmd::LinkMachine(
      base::Background(),
      {.console_url = console_.URL() + "//", .name = "Box", .open_browser = true, .link_code = "link-1", .out = &out});
  ASSERT_TRUE(creds) << creds.error().Message();
  EXPECT_EQ(out.str(), "Approved from the console.\n");
  // The address was given with two trailing slashes, and both must be gone. The relay was not
  // given, so it comes from discovery.
  EXPECT_EQ(creds->server_url, console_.URL());
  EXPECT_EQ(creds->relay_url, console_.URL());
  // Although open_browser is set, a good link code replaces the browser approval completely, so no
  // device code is requested.
  EXPECT_TRUE(console_.RequestsTo("POST", "/api/auth/device/code").empty());
  // The caller gets the same values that were saved, so it need not load the file again.
  EXPECT_EQ(*credentials::Load(CredentialsFile()), *creds);
}

TEST_F(Linking, RefusedLinkCodeFallsBackToTheBrowser) {
  SaveLinked(Console::kRunnerCredential, "");
  const std::string before = testutil::ReadFile(CredentialsFile());
  console_.Set([](standin::Settings& s) { s.device_errors = {"access_denied"}; });
  // open_browser is set below, but no_browser_ keeps a real page from opening during the test.
  std::ostringstream out;
  auto creds = cmd::LinkMachine(
      base::Background(),
      {.console_url = console_.URL(), .name = "Box", .open_browser = true, .link_code = "stale", .out = &out});
  ASSERT_FALSE(creds);
  EXPECT_EQ(creds.error().Message(), "login was denied in the browser");
  EXPECT_TRUE(out.str().starts_with(
      "The link from the console has expired or was already used; approve in the browser instead.\n"
      "\nApprove this machine in your browser:\n"))
      << out.str();
  EXPECT_EQ(testutil::ReadFile(CredentialsFile()), before);  // a failed link keeps the old file
}

TEST_F(Linking, RelayDiscovery) {
  auto found = cmd::DiscoverRelay(base::Background(), console_.URL());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, console_.URL());

  // A console on this machine that names no relay means the development relay.
  struct Case {
    // Three ways of naming no relay: the path is missing, the field is empty, or the body is not
    // JSON. All three must lead to the same fallback.
    standin::Reply reply;
  } cases[] = {{{404, "application/json", "{}"}},
               {{200, "application/json", R"({"relay_url":""})"}},
               {{200, "application/json", "nope"}}};
  for (const Case& c : cases) {
    console_.Override("GET", "/api/runner/config", c.reply);
    auto fallback = cmd::DiscoverRelay(base::Background(), console_.URL());
    ASSERT_TRUE(fallback);
    EXPECT_EQ(*fallback, "http://localhost:8080");
  }

  // Any other console must name its relay: the machine's token never goes to
  // a relay the console did not give.
  auto refused = cmd::RelayFallback("https://console.example.com", "HTTP 404");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "https://console.example.com did not say which relay to use (HTTP 404); check the console address, or "
            "give the relay address with --relay");
  // The IPv6 loopback address counts as this machine as well, brackets and port included.
  EXPECT_TRUE(cmd::RelayFallback("http://[::1]:3000", "HTTP 404"));
}

TEST_F(Linking, EnsureConfigKeepsAnExistingFile) {
  ASSERT_TRUE(cmd::EnsureConfig());
  const std::string path = HomeDir() + "/runner.json";
  ASSERT_TRUE(base::Exists(path));
  // A hand-written file with its own spacing: comparing the whole text shows a rewrite as well as
  // a changed setting.
  tmp_.Write("home/runner.json", "{\"default_cli\": \"claude\"}\n");
  ASSERT_TRUE(cmd::EnsureConfig());
  EXPECT_EQ(testutil::ReadFile(path), "{\"default_cli\": \"claude\"}\n");
}

// Only the desktop's own opener counts (`open` on macOS, `xdg-open` in a
// Linux graphical session), and RUNNER_NO_BROWSER switches off only ours.
TEST(Browser, OnlyTheDesktopsOwnOpenerOpensAPage) {
  // The cases vary the display variables and the opener's name, which decide the answer on Linux.
  if (base::SystemName() != "linux") GTEST_SKIP() << "the desktop's opener is open here";
  testutil::TempDir tmp;
  struct Case {
    const char* display;
    const char* wayland;
    std::vector<std::string> programs;  // on PATH
    const char* no_browser;
    bool ours, agents;  // BrowserOpens, SystemBrowserOpens
  } cases[] = {
      {":0", "", {"xdg-open"}, "", true, true},         {"", "wayland-0", {"xdg-open"}, "", true, true},
      {"", "", {"xdg-open", "open"}, "", false, false},  // no graphical session
      {":0", "", {"open"}, "", false, false},            // not Linux's opener
      {":0", "", {"xdg-open"}, "1", false, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    // A folder per case, so that the programs of an earlier case cannot be found by a later one.
    const std::string bin = tmp.str() + "/bin" + std::to_string(i);
    std::filesystem::create_directories(bin);
    for (const std::string& p : c.programs) tmp.Write("bin" + std::to_string(i) + "/" + p, "#!/bin/sh\n", 0755);
    // Replaces PATH instead of adding to it, so an opener installed on the test machine cannot
    // change the result. The previous values come back at the end of each round.
    testutil::ScopedEnv path("PATH", bin.c_str());
    testutil::ScopedEnv display("DISPLAY", c.display);
    testutil::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    testutil::ScopedEnv no_browser("RUNNER_NO_BROWSER", c.no_browser);
    // The two answers part in the last case: with RUNNER_NO_BROWSER set, ours is off while the
    // system's opener still counts as present.
    EXPECT_EQ(cmd::BrowserOpens(), c.ours);
    EXPECT_EQ(cmd::SystemBrowserOpens(), c.agents);
  }
}

TEST(OpenURL, StartsTheDesktopsOpenerUnlessBrowsersAreSwitchedOff) {
  testutil::TempDir tmp;
  const std::string fifo = (tmp.path() / "calls").string();
  // A named pipe lets the test wait for the fake opener, which runs as a separate process, without
  // checking a file again and again.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The same fake under each system's name: the one this system uses runs.
  for (const char* name : {"open", "xdg-open"}) {
    tmp.Write(std::string("bin/") + name, "#!/bin/sh\nprintf '%s' \"$1\" > '" + fifo + "'\n", 0755);
  }
  testutil::PathPrepend path(tmp.path() / "bin");
  testutil::ScopedEnv display("DISPLAY", ":0");
  // Opened before any opener starts: the script's redirect blocks until the pipe has a reader.
  // O_NONBLOCK lets this open return although there is no writer yet.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);

  {
    // A page opened here by mistake would write its address into the same pipe and spoil the
    // comparison at the end.
    testutil::ScopedEnv off("RUNNER_NO_BROWSER", "1");
    cmd::OpenURL("https://c.example/skipped");
  }
  testutil::ScopedEnv on("RUNNER_NO_BROWSER", "");
  // The space in the address shows that it reaches the opener as one argument; split into words,
  // the script would print just the part before it.
  cmd::OpenURL("https://c.example/device?code=A B");

  // Everything the fake program wrote, until it closed the pipe.
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Waits up to 30 seconds for the script to write, so an opener that is not started fails the
    // test instead of hanging it.
    ASSERT_EQ(::poll(&p, 1, 30'000), 1) << "open was not started";
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    // The hang-up can be reported together with the last data, so the loop reads first and then
    // leaves. The 256-byte buffer holds the whole address in one read.
    if (n == 0 || (p.revents & POLLHUP)) break;
  }
  ::close(fd);
  EXPECT_EQ(got, "https://c.example/device?code=A B");
}

}  // namespace
}  // namespace vorn
