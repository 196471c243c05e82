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
    spec.argv = {testutil::kVornBinary};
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
  ASSERT_TRUE(credentials::Save(Home() + "/credentials.json", {.server_url = console.URL(),
                                                               .relay_url = std::string(kNowhere),
                                                               .runner_credential = standin::Console::kRunnerCredential,
                                                               .runner_id = "run_e2e",
                                                               .runner_name = "E2E"}));
  ASSERT_TRUE(localconfig::Save(Home() + "/runner.json", localconfig::Default()));

  Lines err;
  base::ProcessSpec spec = Spec({"start"});
  spec.keep_output = false;
  spec.on_stderr_line = [&err](std::string_view line) { err.Add(line); };
  auto vorn = base::Process::Start(spec);
  ASSERT_TRUE(vorn) << vorn.error().Message();
  EXPECT_TRUE(
      err.WaitFor("msg=\"no repos allowlisted; every job will be rejected\" fix=\"vorn repo add <name> <path>\""))
      << err.Text();
  EXPECT_TRUE(err.WaitFor("msg=\"could not reach the relay; retrying\" relay=" + std::string(kNowhere))) << err.Text();
  ASSERT_TRUE((*vorn)->Signal(SIGTERM));
  EXPECT_EQ((*vorn)->Wait(base::Background()).exit_code, 0) << err.Text();
  EXPECT_EQ(err.Text().find("disconnected from relay"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace vorn
