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
#include "internal/testutil/testutil.h"
#include "tests/relay_standin/relay_standin.h"
#include "tests/standin/console_standin.h"
#include "tests/start/running_vorn.h"

namespace vorn {
namespace {

using std::chrono::seconds;

// Nothing listens on port 1 of the loopback host: a connection is refused.
constexpr std::string_view kNowhere = "http://127.0.0.1:1";

class Newcomer : public ::testing::Test {
 protected:
  std::string Home() const { return tmp_.str() + "/home"; }

  base::ProcessSpec Spec(std::vector<std::string> args) const {
    base::ProcessSpec spec;
    spec.argv = {VORN_BINARY};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    std::vector<std::string> env = base::CurrentEnviron();
    base::SetEnv(env, "QUORVANE_HOME", Home());
    base::SetEnv(env, "HOME", tmp_.str());
    base::SetEnv(env, "RUNNER_NO_BROWSER", "1");
    spec.env = env;
    spec.dir = tmp_.str();
    spec.timeout = seconds(60);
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
       "msg=\"the relay refused this machine's sign-in; retrying (if this goes on, sign in again with `vorn login`)\" "
       "err=\"dial relay: HTTP 401\""},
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
