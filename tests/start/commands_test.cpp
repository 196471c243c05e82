// What a newcomer meets first, through the built `vorn`: the one answer every
// command gives to a bad command line, the advice on adding a project, and
// the runner's word when the relay does not answer.
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/runner/credentials/credentials.h"
#include "internal/runner/localconfig/config.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"
#include "tests/relay_standin/relay_standin.h"
#include "tests/standin/console_standin.h"
#include "tests/start/running_vorn.h"

namespace vorn {
namespace {

// Nothing listens on port 1 of the loopback host: a connection is refused.
constexpr std::string_view kNowhere = "http://127.0.0.1:1";

class Newcomer : public ::testing::Test {
 protected:
  std::string Home() const { return tmp_.str() + "/home"; }

  base::ProcessSpec Spec(std::vector<std::string> args) const {
    base::ProcessSpec spec;
    spec.argv = {testutil::kVornBinary};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    std::vector<std::string> env = base::CurrentEnviron();
    base::SetEnv(env, "QUORVANE_HOME", Home());
    base::SetEnv(env, "HOME", tmp_.str());
    base::SetEnv(env, "RUNNER_NO_BROWSER", "1");
    spec.env = env;
    spec.dir = tmp_.str();
    spec.timeout = e2e::kDrivenWork;
    return spec;
  }
  base::ProcessResult Vorn(std::vector<std::string> args) const {
    auto r = base::RunProcess(base::Background(), Spec(std::move(args)));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : base::ProcessResult{};
  }

  void Link(const std::string& server_url, const std::string& relay_url) const {
    ASSERT_TRUE(
        credentials::Save(Home() + "/credentials.json", {.server_url = server_url,
                                                         .relay_url = relay_url,
                                                         .runner_credential = standin::Console::kRunnerCredential,
                                                         .runner_id = "run_e2e",
                                                         .runner_name = "E2E"}));
  }
  // `vorn start`, its standard error going to err.
  std::unique_ptr<base::Process> StartRunner(e2e::Lines& err) const {
    base::ProcessSpec spec = Spec({"start"});
    spec.keep_output = false;
    spec.on_stderr_line = [&err](std::string_view line) { err.Add(line); };
    auto vorn = base::Process::Start(spec);
    EXPECT_TRUE(vorn) << vorn.error().Message();
    return vorn ? std::move(*vorn) : nullptr;
  }
  // Stops the runner, which ends well and never said it was disconnected.
  static void StopRunner(base::Process& vorn, e2e::Lines& err) {
    ASSERT_TRUE(vorn.Signal(SIGTERM));
    EXPECT_EQ(vorn.Wait(base::Background()).exit_code, 0) << err.Text();
    EXPECT_EQ(err.Text().find("disconnected from relay"), std::string::npos) << err.Text();
  }

  testutil::TempDir tmp_;
};

TEST_F(Newcomer, EveryCommandAnswersABadCommandLineTheSameWay) {
  struct Row {
    std::vector<std::string> command;
    std::string usage;  // the row's first usage line
  } rows[] = {
      {{"login"}, "  vorn login [--server URL] [--relay URL] [--name NAME]\n"},
      {{"start"}, "  vorn start [--log-format text|json]\n"},
      {{"cleanup"}, "  vorn cleanup [--dry-run] [--repo <name>] [--root <dir>] [--cutoff 24h] [--docker TARGETS]\n"},
      {{"encryption", "pair"}, "  vorn encryption pair\n"},
      {{"setup"}, "  vorn setup --server URL\n"},
      {{"doctor"}, "  vorn doctor [--json]\n"},
      {{"doctor", "--json"}, "  vorn doctor [--json]\n"},
  };
  struct Wrong {
    std::vector<std::string> args;
    std::string problem;
  } wrongs[] = {
      {{"--bogus"}, "unknown flag --bogus"},
      {{"-bogus=1"}, "unknown flag --bogus"},
      {{"extra"}, "unexpected argument \"extra\""},
  };
  for (const Row& row : rows) {
    for (const Wrong& wrong : wrongs) {
      std::vector<std::string> args = row.command;
      args.insert(args.end(), wrong.args.begin(), wrong.args.end());
      const base::ProcessResult r = Vorn(args);
      SCOPED_TRACE(row.command[0] + " " + wrong.args[0]);
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_EQ(r.stdout_data, "");
      EXPECT_TRUE(r.stderr_data.starts_with("error: " + wrong.problem + "\nusage:\n" + row.usage)) << r.stderr_data;
      // The flag list names every flag as the usage lines do.
      const size_t list = r.stderr_data.find("\nflags:\n  --");
      ASSERT_NE(list, std::string::npos) << r.stderr_data;
      for (size_t at = r.stderr_data.find("\n  -", list); at != std::string::npos;
           at = r.stderr_data.find("\n  -", at + 1)) {
        EXPECT_EQ(r.stderr_data.compare(at, 5, "\n  --"), 0) << r.stderr_data.substr(at);
      }
    }
    std::vector<std::string> help = row.command;
    help.push_back("--help");
    const base::ProcessResult r = Vorn(help);
    EXPECT_EQ(r.exit_code, 0) << row.command[0];
    EXPECT_EQ(r.stderr_data, "") << row.command[0];
    EXPECT_TRUE(r.stdout_data.starts_with("usage:\n" + row.usage)) << r.stdout_data;
    EXPECT_NE(r.stdout_data.find("\nflags:\n  --"), std::string::npos) << r.stdout_data;
  }
  EXPECT_FALSE(std::filesystem::exists(Home() + "/credentials.json"));
}

// The program's own answers: help on standard output with status 0; no
// command or an unknown one, the problem and the usage text on standard
// error with status 2.
TEST_F(Newcomer, HelpIsAnsweredOnStandardOutputAndAMissingCommandIsNamed) {
  const base::ProcessResult asked = Vorn({"--help"});
  const std::string usage = asked.stdout_data;
  ASSERT_TRUE(usage.starts_with("usage:\n  vorn encryption pair\n")) << usage;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"help"}, 0, usage, ""},
      {{"help", "version"}, 0, "usage:\n  vorn version\n\nPrints this build's version.\n", ""},
      {{"help", "rename"}, 0, "usage:\n  vorn rename <name>\n", ""},
      {{}, 2, "", "error: a command is needed\n" + usage},
      {{"bogus"}, 2, "", "error: unknown command \"bogus\"\n" + usage},
      {{"Start", "--help"}, 2, "", "error: unknown command \"Start\"\n" + usage},
      {{"help", "bogus"}, 2, "", "error: unknown command \"bogus\"\n" + usage},
  };
  for (const Case& c : cases) {
    const base::ProcessResult r = Vorn(c.args);
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.stdout_data, c.out);
    EXPECT_EQ(r.stderr_data, c.err);
  }
}

// A help flag after a command's verb and words is help, never a name, a
// folder or a command to store: the row's usage (and flag list where it has
// flags) on standard output, status 0, and nothing done.
TEST_F(Newcomer, HelpAnywhereInACommandLineIsHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string first;  // the row's first usage line
  } cases[] = {
      {{"watchdog", "status", "--help"}, "vorn watchdog set"},
      {{"watchdog", "status", "proj", "-h"}, "vorn watchdog set"},
      {{"watchdog", "set", "proj", "--help"}, "vorn watchdog set"},
      {{"watchdog", "repair", "--key", "k", "--help"}, "vorn watchdog set"},
      {{"repo", "add", "--help"}, "vorn repo add"},
      {{"repo", "add", "web", ".", "--help"}, "vorn repo add"},
      {{"repo", "gate", "web", "-h"}, "vorn repo add"},
      {{"service", "status", "--help"}, "vorn service"},
      {{"service", "install", "--help"}, "vorn service"},
      {{"rename", "My", "Mac", "--help"}, "vorn rename"},
      {{"usage", "on", "claude", "--help"}, "vorn usage"},
      {{"approvals", "local", "--help"}, "vorn approvals"},
      {{"pipeline", "check", "--help"}, "vorn pipeline"},
      {{"encryption", "--help"}, "vorn encryption pair"},
      {{"encryption", "pair", "--key-file", "k", "--help"}, "vorn encryption pair"},
      {{"setup", "--server", "http://127.0.0.1:1", "--help"}, "vorn setup"},
      {{"login", "--server", "http://127.0.0.1:1", "--help"}, "vorn login"},
      {{"doctor", "--json", "--help"}, "vorn doctor"},
      {{"start", "--help"}, "vorn start"},
      {{"open", "job_a", "--help"}, "vorn open"},
      {{"attach", "job_a", "--help"}, "vorn attach"},
      {{"chats", "--days", "3", "--help"}, "vorn chats"},
      {{"cleanup", "--dry-run", "--help"}, "vorn cleanup"},
  };
  for (const Case& c : cases) {
    const base::ProcessResult r = Vorn(c.args);
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.stdout_data.starts_with("usage:\n  " + c.first)) << r.stdout_data;
    EXPECT_EQ(r.stderr_data, "");
  }
  // Every flag of the wizard is in its help.
  const std::string setup = Vorn({"setup", "--help"}).stdout_data;
  for (const char* flag : {"--agent", "--link", "--name", "--server"}) {
    EXPECT_NE(setup.find("\n  " + std::string(flag) + " "), std::string::npos) << flag << "\n" << setup;
  }
  EXPECT_FALSE(std::filesystem::exists(Home() + "/runner.json"));
  EXPECT_FALSE(std::filesystem::exists(tmp_.str() + "/Library"));
}

// Command lines wrong in other ways than a flag: the problem, the row's usage
// lines (and the flag list where the command has flags), status 2.
TEST_F(Newcomer, EveryOtherBadCommandLineGetsTheSameAnswer) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;
    std::string first;  // the row's first usage line
    bool flags;         // whether the flag list follows
  } cases[] = {
      {{"setup"}, "say which console to link to: --server https://<your console>", "vorn setup", true},
      {{"service"}, "say what to do: vorn service install|uninstall|status", "vorn service", false},
      {{"service", "restart"}, "unknown subcommand \"restart\"", "vorn service", false},
      {{"service", "status", "now"}, "unexpected argument \"now\"", "vorn service", false},
      {{"service", "--bogus", "status"}, "unknown flag --bogus", "vorn service", false},
      {{"rename"}, "say the machine's new name: vorn rename \"<new name>\"", "vorn rename", false},
      {{"rename", "--bogus", "x"}, "unknown flag --bogus", "vorn rename", false},
      {{"watchdog", "status"}, "say which project: vorn watchdog status <repo>", "vorn watchdog set", false},
      {{"repo", "add", "--bogus", "web", "."}, "unknown flag --bogus", "vorn repo add", false},
      {{"login", "--server", "console.example"},
       "--server \"console.example\" is not a web address: give one that starts with http:// or https://",
       "vorn login",
       true},
      {{"start", "--log-format", "xml"},
       "--log-format: log format must be \"text\" or \"json\", not \"xml\"",
       "vorn start",
       true},
      // The wizard checks the console address as login does, in its words.
      {{"setup", "--server", "console.example.com"},
       "--server \"console.example.com\" is not a web address: give one that starts with http:// or https://",
       "vorn setup",
       true},
      {{"login", "--server", ""},
       "--server \"\" is not a web address: give one that starts with http:// or https://",
       "vorn login",
       true},
      {{"login", "--name", " "}, "--name is empty: give the name the console shows", "vorn login", true},
      {{"setup", "--server", "https://c.example", "--name", ""},
       "--name is empty: give the name the console shows",
       "vorn setup",
       true},
      {{"cleanup", "--cutoff", "abc"},
       "invalid --cutoff \"abc\": use a positive duration such as 24h",
       "vorn cleanup",
       true},
      {{"cleanup", "--docker", "foo"},
       "unknown --docker target \"foo\" (choose from build_cache, images, volumes)",
       "vorn cleanup",
       true},
      {{"watchdog", "set", "--every", "bogus", "proj", "x"},
       "--every \"bogus\" is not a duration: give one such as 1h or 10m",
       "vorn watchdog set",
       true},
      {{"usage", "off", "foo"}, "unknown agent \"foo\" (claude, codex or cursor)", "vorn usage", false},
      {{"usage", "on"}, "say which agent's usage to turn on: claude, codex or cursor", "vorn usage", false},
      {{"usage", "off", "claude", "now"}, "unexpected argument \"now\"", "vorn usage", false},
      {{"usage", "claude", "on"}, "say on or off, not \"claude\"", "vorn usage", false},
  };
  for (const Case& c : cases) {
    const base::ProcessResult r = Vorn(c.args);
    SCOPED_TRACE(c.problem);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.stdout_data, "");
    EXPECT_TRUE(r.stderr_data.starts_with("error: " + c.problem + "\nusage:\n  " + c.first)) << r.stderr_data;
    EXPECT_EQ(r.stderr_data.find("\nflags:\n  --") != std::string::npos, c.flags) << r.stderr_data;
  }
  EXPECT_FALSE(std::filesystem::exists(Home() + "/credentials.json"));
  EXPECT_FALSE(std::filesystem::exists(Home() + "/runner.json"));
}

TEST_F(Newcomer, CleanupWithoutAProjectNamesTheWayToAddOne) {
  const base::ProcessResult r = Vorn({"cleanup"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
  EXPECT_EQ(r.stdout_data,
            "No repositories configured or discovered; pass --root <dir> or register a project with `vorn repo "
            "add`.\n");
}

using e2e::Lines;

TEST_F(Newcomer, AStartWithoutProjectsAndWithoutARelaySaysSo) {
  standin::Console console;
  Link(console.URL(), std::string(kNowhere));
  ASSERT_TRUE(localconfig::Save(Home() + "/runner.json", localconfig::Default()));

  Lines err;
  auto vorn = StartRunner(err);
  ASSERT_TRUE(vorn);
  EXPECT_TRUE(
      err.WaitFor("msg=\"no repos allowlisted; every job will be rejected\" fix=\"vorn repo add <name> <path>\""))
      << err.Text();
  EXPECT_TRUE(err.WaitFor("msg=\"could not reach the relay; retrying\" relay=" + std::string(kNowhere))) << err.Text();
  StopRunner(*vorn, err);
}

TEST_F(Newcomer, AStartThatCannotConnectNamesWhatFailed) {
  standin::Console console;
  relaystandin::RelayStandin relay;
  relay.RefuseHandshakes(401);
  ASSERT_TRUE(localconfig::Save(Home() + "/runner.json", localconfig::Default()));
  struct Case {
    std::string name;
    std::string server_url;
    std::string said;
  };
  const Case cases[] = {
      {"the relay refuses the sign-in", console.URL(),
       "msg=\"the relay refused this machine's sign-in; retrying (if this goes on, sign in again with `vorn login "
       "--server " +
           console.URL() + "`)\" err=\"dial relay: HTTP 401\""},
      {"the console is not reached for a token", std::string(kNowhere),
       "msg=\"could not get a relay token from the console; retrying\" err=\"reach " + std::string(kNowhere) + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link(c.server_url, relay.URL());
    Lines err;
    auto vorn = StartRunner(err);
    ASSERT_TRUE(vorn);
    EXPECT_TRUE(err.WaitFor(c.said)) << err.Text();
    StopRunner(*vorn, err);
  }
}

}  // namespace
}  // namespace vorn
