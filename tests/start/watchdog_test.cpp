// `vorn watchdog` and the runner's watchdogs through the built binary: real
// `sh` in a throw-away home, a logging stand-in of the relay's watchdog and
// token endpoints on 127.0.0.1, and a fake `gh` that knows one account.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/chatcrypto/testpeer/http_standin.h"
#include "internal/runner/credentials/credentials.h"
#include "internal/runner/journal/journal.h"
#include "internal/runner/watchdog/watchdog.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testpeer::HttpReply;
using testpeer::HttpRequest;

constexpr std::string_view kJob = "job_abcdefghijklmnop";

class WatchdogCommand : public ::testing::Test {
 protected:
  WatchdogCommand() : relay_([this](const HttpRequest& r) { return Answer(r); }) {
    // The folder has to exist before Git below, which enters it with -C.
    fs::create_directories(Project());
    // The fake prints a token when its first two arguments are "auth token" and its sixth is octo,
    // and fails otherwise. For example, `gh auth token --hostname github.com --user octo` has octo
    // in sixth place.
    tmp_.Write("bin/gh",
               "#!/bin/sh\n[ \"$1 $2\" = 'auth token' ] && [ \"$6\" = octo ] && { echo tok-octo; exit 0; }\nexit 1\n",
               0755);
    Git({"init", "-q"});
    // Written to the project's own git config, so it needs the init above. The account is the one
    // the fake gh has a token for.
    Git({"config", "quorvane.account", "octo"});
    tmp_.Write("home/runner.json", R"({"repos":{"proj":")" + Project() + R"("}})");
    SaveCredentials("ws" + relay_.URL().substr(4));
  }

  std::string Project() const { return tmp_.str() + "/proj"; }
  std::string Home() const { return tmp_.str() + "/home"; }
  std::string StatusFile() const { return Home() + "/watchdogs/" + watchdog::Key("proj") + ".json"; }

  void SaveCredentials(const std::string& relay) {
    ASSERT_TRUE(base::MkdirAll(Home()));
    ASSERT_TRUE(credentials::Save(Home() + "/credentials.json", {.server_url = relay_.URL(),
                                                                 .relay_url = relay,
                                                                 .runner_credential = "cred",
                                                                 .runner_id = "run_1",
                                                                 .runner_name = "mac"}));
  }
  void Git(std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", Project()});
    ASSERT_TRUE(base::RunProcess(base::Background(), {.argv = args})->Success());
  }

  HttpReply Answer(const HttpRequest& r) {
    std::lock_guard lock(mu_);
    if (r.target == "/api/runner/token") return {200, R"({"token":"relay-tok"})"};
    if (r.target == "/runner/projects/proj/watchdog-secrets") return secrets_;
    if (r.target == "/runner/projects/proj/watchdog-jobs") return repair_;
    return {404, "{}"};
  }
  void SetSecrets(HttpReply reply) {
    std::lock_guard lock(mu_);
    secrets_ = std::move(reply);
  }
  void SetRepair(HttpReply reply) {
    std::lock_guard lock(mu_);
    repair_ = std::move(reply);
  }
  // Counts the requests recorded so far, so a test can take the number before and after a step and
  // compare. The comparison adds 0 or 1 for each request.
  size_t Count(std::string_view target) const {
    size_t n = 0;
    for (const HttpRequest& r : relay_.Requests()) n += r.target == target;
    return n;
  }

  // Starts from the test's own environment and overrides what would otherwise reach the real home,
  // the real gh or the owner's agent settings.
  base::ProcessSpec Spec(std::vector<std::string> args) const {
    base::ProcessSpec spec;
    spec.argv = {testutil::kVornBinary};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    std::vector<std::string> env = base::CurrentEnviron();
    base::SetEnv(env, "QUORVANE_HOME", Home());
    base::SetEnv(env, "HOME", tmp_.str());
    // The fake's folder goes in front, so its gh is found before an installed one, while sh, git
    // and the rest still come from the usual PATH.
    base::SetEnv(env, "PATH", tmp_.str() + "/bin:" + base::LookupEnv(env, "PATH").value_or("/usr/bin:/bin"));
    // Planted for the check to be tested against: no variable starting with RELAY_ may show up in
    // the environment a check sees.
    base::SetEnv(env, "RELAY_SECRET_SETTING", "leak");
    // The agents' settings folders, moved into the temporary home; the start test looks for the
    // installed skill under cc and cx.
    base::SetEnv(env, "CLAUDE_CONFIG_DIR", tmp_.str() + "/cc");
    base::SetEnv(env, "CODEX_HOME", tmp_.str() + "/cx");
    spec.env = env;
    spec.dir = tmp_.str();
    spec.timeout = testutil::kDrivenWait;
    return spec;
  }
  // A program that could not be run at all is a recorded failure and yields an empty result, so
  // callers can read the fields without a check of their own.
  base::ProcessResult Vorn(std::vector<std::string> args) const {
    auto r = base::RunProcess(base::Background(), Spec(std::move(args)));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : base::ProcessResult{};
  }
  // Options go before the repo and the command, because `watchdog set` takes a flag after them for
  // an unexpected argument.
  void SetCheck(const std::string& command, std::vector<std::string> options = {}) {
    std::vector<std::string> args = {"watchdog", "set"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"proj", command});
    ASSERT_EQ(Vorn(args).exit_code, 0);
  }

  testutil::TempDir tmp_;
  std::mutex mu_;
  HttpReply secrets_{200, R"({"secrets":{"API_KEY":"k1"}})"};
  HttpReply repair_{404, "{}"};
  // Declared last, so it is built after the mutex and replies that Answer uses and is destroyed
  // before them.
  testpeer::HttpStandin relay_;
};

TEST_F(WatchdogCommand, SetKeepsRunnerJsonUntouchedOnEveryRefusal) {
  const base::ProcessResult set = Vorn({"watchdog", "set", "proj", "scripts/check.sh"});
  EXPECT_EQ(set.stdout_data,
            "Saved watchdog configuration for proj. A running runner picks it up within seconds; use vorn watchdog "
            "status proj to inspect it.\n");
  // Taken after the one accepted `set`; every refused command below must leave the file identical
  // to this, byte for byte.
  const std::string saved = testutil::ReadFile(Home() + "/runner.json");
  auto config = localconfig::Load(Home() + "/runner.json");
  ASSERT_TRUE(config);
  // With no options given, the saved settings hold the defaults, one hour and ten minutes.
  EXPECT_EQ(*base::ToJSON(*config->SettingsFor("proj").watchdog),
            R"({"command":"scripts/check.sh","every":"1h","timeout":"10m"})");

  // A bad command line gets the shared answer (status 2, the problem, the
  // row's usage lines); a refused setting, its own error (status 1).
  const std::string usage = "\nusage:\n  vorn watchdog set [--every 1h] [--timeout 10m] <repo> <command>\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole of it for status 1, its first line for status 2
  } cases[] = {
      {{"set", "--every", "30s", "proj", "x"},
       1,
       "error: watchdog interval must be at least 1m; timeout must be at least 1s and no longer than the interval\n"},
      {{"set", "proj", "x", "--every", "15m"},
       2,
       "error: unexpected argument \"--every\" (quote a command that has blanks)"},
      {{"set", "proj"}, 2, "error: say both: vorn watchdog set <repo> <command>"},
      {{"set", "other", "x"}, 1, "error: repo is not in this runner's allowlist: \"other\"\n"},
      {{}, 2, "error: say what to do: vorn watchdog set|off|run|status <repo>"},
      {{"stats", "proj"}, 2, "error: unknown subcommand \"stats\""},
      {{"run"}, 2, "error: say which project: vorn watchdog run <repo>"},
      {{"run", "proj", "proj"}, 2, "error: unexpected argument \"proj\""},
      {{"status", "--bogus", "proj"}, 2, "error: unknown flag --bogus"},
      {{"off", "proj", "--json"}, 2, "error: unexpected argument \"--json\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"watchdog"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const base::ProcessResult r = Vorn(args);
    SCOPED_TRACE(c.err);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.stdout_data, "");
    if (c.status == 1) {
      EXPECT_EQ(r.stderr_data, c.err);
    } else {
      // The usage text begins with a line break, which ends the problem's line. Only the beginning
      // is compared, since other output may follow the first usage line.
      EXPECT_TRUE(r.stderr_data.starts_with(c.err + usage)) << r.stderr_data;
    }
    EXPECT_EQ(testutil::ReadFile(Home() + "/runner.json"), saved);
  }

  // The first settings are still in force after all the refusals. Durations are printed in full
  // here, so the stored "1h" reads 1h0m0s.
  const base::ProcessResult status = Vorn({"watchdog", "status", "proj"});
  EXPECT_EQ(status.stdout_data, "Watchdog enabled: every 1h0m0s, timeout 10m0s.\nNo recorded run.\n");
}

TEST_F(WatchdogCommand, RunGivesTheCheckItsSecretsAndTokenAndRecordsTheOutcome) {
  const std::string env = tmp_.str() + "/env";
  SetCheck("env > " + env);
  base::ProcessResult r = Vorn({"watchdog", "run", "proj"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
  EXPECT_EQ(r.stdout_data, "Watchdog passed for proj.\n");
  const std::string seen = testutil::ReadFile(env);
  // The line breaks on both sides pin the whole line, so a longer name ending in API_KEY or a
  // longer value would not match.
  EXPECT_NE(seen.find("\nAPI_KEY=k1\n"), std::string::npos);
  EXPECT_NE(seen.find("\nGH_TOKEN=tok-octo\n"), std::string::npos);
  EXPECT_EQ(seen.find("RELAY_"), std::string::npos);
  // Exactly two requests: the token first, then the secrets fetched with it. The index 1 below
  // relies on this order.
  ASSERT_EQ(relay_.Requests().size(), 2u);
  EXPECT_EQ(relay_.Requests()[1].method, "GET");
  EXPECT_EQ(relay_.Requests()[1].Header("authorization"), "Bearer relay-tok");

  SetCheck("exit 3");
  r = Vorn({"watchdog", "run", "proj"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_data, "error: watchdog command_failed: exit status 3; use vorn watchdog status proj\n");
  auto status = base::FromJSON<watchdog::Status>(testutil::ReadFile(StatusFile()));
  ASSERT_TRUE(status);
  // Runs are kept oldest first: the passed run is at 0 and this failure at 1.
  ASSERT_EQ(status->recent.size(), 2u);
  EXPECT_EQ(status->recent[1].result, "command_failed");
  r = Vorn({"watchdog", "status", "proj"});
  EXPECT_NE(r.stdout_data.find("\"result\": \"command_failed\""), std::string::npos);

  // The marker shows whether the command ran. Without its secrets the check must not start, so the
  // file must be missing afterwards.
  const std::string marker = tmp_.str() + "/ran";
  SetCheck("touch " + marker);
  SetSecrets({500, "{}"});
  r = Vorn({"watchdog", "run", "proj"});
  // Why, in the error; the status keeps only the result word.
  EXPECT_THAT(r.stderr_data, StartsWith("error: watchdog secrets_unavailable: "));
  EXPECT_THAT(r.stderr_data, HasSubstr("500"));
  EXPECT_THAT(r.stderr_data, EndsWith("; use vorn watchdog status proj\n"));
  EXPECT_FALSE(fs::exists(marker));
  status = base::FromJSON<watchdog::Status>(testutil::ReadFile(StatusFile()));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->result, "secrets_unavailable");
}

TEST_F(WatchdogCommand, ATimedOutCheckLeavesNothingRunningAndHoldsTheLockMeanwhile) {
  // A second run while the first holds the check gets the lock's answer.
  // The check says it started and waits for the test, under a limit no
  // busy machine reaches.
  const std::string started = tmp_.str() + "/started", release = tmp_.str() + "/release";
  SetCheck("touch " + started + "; while [ ! -e " + release + " ]; do sleep 0.05; done", {"--timeout", "10m"});
  // Started without waiting, because the second run has to happen while this one is still going.
  auto first = base::Process::Start(Spec({"watchdog", "run", "proj"}));
  ASSERT_TRUE(first);
  // Without this wait the second run could take the lock before the first and then loop until its
  // own limit.
  ASSERT_TRUE(testutil::Eventually([&] { return fs::exists(started); }));
  const base::ProcessResult second = Vorn({"watchdog", "run", "proj"});
  EXPECT_EQ(second.stderr_data, "error: job is in use by another runner process\n");
  // Ends the check's loop. It is written after the second run has been answered, so the lock was
  // held throughout that run.
  tmp_.Write("release", "");
  EXPECT_EQ((*first)->Wait(base::Background()).exit_code, 0);

  // A check past its limit is ended with everything it started. The check
  // writes the pid of what it leaves in the background whole; a busy
  // machine may reach the limit before that, and the limit then grows.
  const std::string pids = tmp_.str() + "/pids";
  for (const char* limit : {"2s", "30s"}) {
    // The pid is written to a temporary name and then renamed, so once the file exists its content
    // is complete. The last sleep keeps the check in the foreground beyond either limit.
    SetCheck("sleep 60 & echo $! > " + pids + ".tmp && mv " + pids + ".tmp " + pids + "; sleep 60",
             {"--every", "1m", "--timeout", limit});
    const base::ProcessResult r = Vorn({"watchdog", "run", "proj"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stderr_data, "error: watchdog timed_out; use vorn watchdog status proj\n");
    if (fs::exists(pids)) break;
  }
  ASSERT_TRUE(fs::exists(pids)) << "the check never got as far as its background program";
  const pid_t sleeper = std::stoi(testutil::ReadFile(pids));
  const std::string stat = testutil::ReadFile("/proc/" + std::to_string(sleeper) + "/stat");
  // Nothing to read means the process is gone. A state of Z, which follows the name in
  // parentheses, is a process that has ended but has not been reaped yet; that counts as ended
  // too.
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
}

TEST_F(WatchdogCommand, RepairPostsThePromptAndRemembersTheJob) {
  SetCheck("exit 0");
  // The blank lines at both ends must arrive in the request body unchanged: they are not trimmed
  // away.
  std::string prompt = "\n\nfix the deploy\n\n";
  tmp_.Write("prompt", prompt);
  SetRepair({201, std::string(R"({"id":")") + std::string(kJob) +
                      R"(","runner_id":"run_1","repo":"proj","cli":"codex","prompt":"","status":"queued"})"});
  base::ProcessResult r = Vorn({"watchdog", "repair", "--key", "k", "--prompt-file", tmp_.str() + "/prompt", "proj"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
  // Of the job in the reply, just the id, repo and status are printed.
  EXPECT_EQ(r.stdout_data, std::string(R"({"id":")") + std::string(kJob) +
                               R"(","repo":"proj","status":"queued"})"
                               "\n");
  // The token request comes before the repair, so the last recorded request is the post itself.
  const HttpRequest post = relay_.Requests().back();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/runner/projects/proj/watchdog-jobs");
  EXPECT_EQ(post.Header("authorization"), "Bearer relay-tok");
  EXPECT_EQ(post.body, R"({"cli":"codex","key":"k","prompt":"\n\nfix the deploy\n\n"})");
  EXPECT_EQ(testutil::ReadFile(Home() + "/watchdogs/" + watchdog::Key("proj") + ".repair.json"),
            std::string("{\n  \"job_id\": \"") + std::string(kJob) + "\"\n}\n");

  struct Case {
    std::string name;
    HttpReply answer;
    std::string prompt;
    std::string err;
  } cases[] = {
      {"200", {200, "{}"}, "x", "error: watchdog repair request failed (HTTP 200)\n"},
      {"redirect", {302, "", {{"Location", "/elsewhere"}}}, "x", "error: watchdog repair request failed (HTTP 302)\n"},
      {"another project",
       {201, R"({"id":"job_abcdefghijklmnop","runner_id":"run_1","repo":"other","cli":"","prompt":""})"},
       "x",
       "error: invalid watchdog repair response\n"},
      {"blank", {201, "{}"}, " \n\t\n", "error: repair prompt must contain 1 to 65536 bytes\n"},
      {"too long", {201, "{}"}, std::string(65537, 'a'), "error: repair prompt must contain 1 to 65536 bytes\n"},
  };
  // Success needs status 201 and a job for the same repo: a 200 is a failure and a redirect is
  // reported, not followed. A prompt of blanks alone counts as empty, and 65,537 bytes is one too
  // many.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetRepair(c.answer);
    tmp_.Write("prompt", c.prompt);
    r = Vorn({"watchdog", "repair", "--key", "k", "--prompt-file", tmp_.str() + "/prompt", "proj"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stderr_data, c.err);
  }
  // Exactly 65,536 bytes are sent whole.
  SetRepair({201, std::string(R"({"id":")") + std::string(kJob) + R"(","runner_id":"run_1","repo":"proj"})"});
  tmp_.Write("prompt", std::string(65536, 'a'));
  // The flags are also accepted as --key=k and with a single dash.
  EXPECT_EQ(Vorn({"watchdog", "repair", "--key=k", "-prompt-file", tmp_.str() + "/prompt", "proj"}).exit_code, 0);

  // Plain HTTP to another host is refused before any token is asked for.
  SaveCredentials("ws://relay.example.com");
  // The earlier repairs already asked for tokens, so the test compares counts instead of expecting
  // zero.
  const size_t tokens = Count("/api/runner/token");
  r = Vorn({"watchdog", "repair", "--key", "k", "--prompt-file", tmp_.str() + "/prompt", "proj"});
  EXPECT_EQ(r.stderr_data, "error: watchdog repairs require HTTPS\n");
  EXPECT_EQ(Count("/api/runner/token"), tokens);
}

TEST_F(WatchdogCommand, RepairStatusReadsTheJournal) {
  SetCheck("exit 0");
  base::ProcessResult r = Vorn({"watchdog", "repair-status", "proj"});
  EXPECT_EQ(r.stderr_data, "error: no recorded repair job for this project\n");

  const journal::Journal journal{Home() + "/jobs"};
  // The test writes the journal itself, in the folder the program reads, so no repair has to run.
  ASSERT_TRUE(journal.SaveJob(
      {.id = std::string(kJob), .runner_id = "run_1", .repo = "proj", .status = protocol::JobStatus("queued")}));
  const auto event = [](int64_t seq, std::string_view type, std::string payload) {
    return protocol::JobEvent{
        .job_id = std::string(kJob), .seq = seq, .type = protocol::EventType(type), .payload = {std::move(payload)}};
  };
  // With no events yet, the status comes from the saved job and the state of the work is unknown.
  r = Vorn({"watchdog", "repair-status", "--job", std::string(kJob), "proj"});
  EXPECT_EQ(r.stdout_data, R"({"job_id":"job_abcdefghijklmnop","repo":"proj","status":"queued","work_state":"unknown"})"
                           "\n");

  ASSERT_TRUE(journal.Append(event(1, "status", R"({"status":"running"})")));
  ASSERT_TRUE(journal.Append(event(2, "diff", R"({"files":1})")));
  // Shares sequence number 2 with the diff before it; both must be accepted, and the address must
  // still reach the report.
  ASSERT_TRUE(journal.Append(event(2, "pr", R"({"url":"https://github.com/o/r/pull/7","opened":true})")));
  // An empty action and an unfamiliar stage are both reported as "unknown" instead of being passed
  // through.
  ASSERT_TRUE(journal.Append(event(3, "delivery", R"({"action":"","stage":"weird"})")));
  ASSERT_TRUE(journal.Append(event(4, "status", R"({"status":"done"})")));
  r = Vorn({"watchdog", "repair-status", "--job", std::string(kJob), "proj"});
  EXPECT_EQ(r.stdout_data,
            R"({"job_id":"job_abcdefghijklmnop","repo":"proj","status":"done","work_state":"open",)"
            R"("pr_url":"https://github.com/o/r/pull/7","last_action":"unknown","last_action_stage":"unknown"})"
            "\n");
  // A pull request address elsewhere or with a query clears it.
  ASSERT_TRUE(journal.Append(event(5, "pr", R"({"url":"https://github.com/o/r/pull/7?x=1","opened":true})")));
  r = Vorn({"watchdog", "repair-status", "--job", std::string(kJob), "proj"});
  EXPECT_EQ(r.stdout_data.find("pr_url"), std::string::npos) << r.stdout_data;

  r = Vorn({"watchdog", "repair-status", "--job", "job_zzzzzzzzzzzzzzzz", "proj"});
  EXPECT_EQ(r.stderr_data, "error: repair job is not recorded on this machine\n");
}

TEST_F(WatchdogCommand, StartRunsADueCheckAtOnceAndInstallsTheSkill) {
  const std::string marker = tmp_.str() + "/ran";
  SetCheck("touch " + marker);
  // A skill of the owner's own, without the vorn-managed line. The runner must leave it as it is,
  // while the other agent's folder, which has none, gets the managed one.
  tmp_.Write("cx/skills/vorn-create-watchdog/SKILL.md", "---\nname: mine\n---\nowner's\n");
  auto runner = base::Process::Start(Spec({"start"}));
  ASSERT_TRUE(runner);
  ASSERT_TRUE(
      relay_.WaitFor([&](const std::vector<HttpRequest>&) { return fs::exists(StatusFile()) && fs::exists(marker); }));
  // The status file may exist before the check has ended, so this waits for the result itself. A
  // file that does not parse yet counts as not ready.
  ASSERT_TRUE(relay_.WaitFor([&](const std::vector<HttpRequest>&) {
    auto s = base::FromJSON<watchdog::Status>(testutil::ReadFile(StatusFile()));
    return s && s->result == "passed";
  }));
  const fs::path skill = tmp_.path() / "cc/skills/vorn-create-watchdog/SKILL.md";
  ASSERT_TRUE(fs::exists(skill));
  EXPECT_NE(testutil::ReadFile(skill).find("\nvorn-managed: true\n"), std::string::npos);
  EXPECT_EQ(fs::status(skill).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(testutil::ReadFile(tmp_.path() / "cx/skills/vorn-create-watchdog/SKILL.md"),
            "---\nname: mine\n---\nowner's\n");
  // `vorn start` runs until it is told to stop; SIGTERM must end it in an orderly way, with status
  // 0.
  ASSERT_TRUE((*runner)->Signal(SIGTERM));
  EXPECT_EQ((*runner)->Wait(base::Background()).exit_code, 0);
}

}  // namespace
}  // namespace vorn
