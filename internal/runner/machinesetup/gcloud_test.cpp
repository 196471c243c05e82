// The Google Cloud CLI: its plans, the probe against a fake gcloud in a
// throw-away HOME's .local/bin, and its actions run by the engine.
#include "internal/runner/machinesetup/gcloud.h"

#include <condition_variable>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/runner/machinesetup/manager.h"
#include "internal/testutil/testutil.h"

namespace vorn::machinesetup {
namespace {

using namespace std::chrono_literals;
namespace p = protocol;

// Checks the Google Cloud actions at three levels: the plans alone, the probe alone, and both
// driven by a running Manager. Plan tests hand PlanFor made-up Facts, so they start no program.
// The other tests share a fixture whose HOME holds a shell script in gcloud's place; it keeps its
// state in files there and appends each call's arguments to gcloud.log. That log is the evidence
// for which commands ran, in which order, and whether a probe was skipped. Tests with a Manager
// run its loop on a second thread and wait for Notify, up to a deadline, before reading a
// Snapshot.
Facts FactsWith(std::string os, std::set<std::string> programs) {
  return {.Home = "/home/u",
          .OS = std::move(os),
          .Arch = "amd64",
          .Has = [programs = std::move(programs)](const std::string& program) { return programs.contains(program); }};
}

// Runs one table through PlanFor, covering systems that can install and systems that are refused.
// The linux row with curl but no tar shows that both programs are required, and the windows row is
// refused although it has both.
TEST(GCloudInstallPlan, BySystem) {
  struct Case {
    std::string os;
    std::set<std::string> programs;
    std::string error;
    std::vector<std::string> first;  // the first step's argv, the script left out
  } cases[] = {
      {"linux", {"curl", "tar"}, "", {"bash", "-c"}},
      {"linux", {"curl"}, "installing the Google Cloud CLI needs curl and tar; install them, then try again", {}},
      {"darwin",
       {"brew"},
       "",
       {"bash", "-lc", "brew install --cask gcloud-cli || brew install --cask google-cloud-sdk"}},
      {"darwin",
       {"curl", "tar"},
       "installing the Google Cloud CLI on macOS needs Homebrew; install it from "
       "https://cloud.google.com/sdk/docs/install instead",
       {}},
      {"windows", {"curl", "tar"}, "install the Google Cloud CLI from https://cloud.google.com/sdk/docs/install", {}},
  };
  for (const Case& c : cases) {
    const Planned planned = PlanFor({.action = "gcloud.install"}, FactsWith(c.os, c.programs));
    // Title and SignIn are checked before the error branch because a refused plan must carry them
    // too.
    EXPECT_EQ(planned.plan.Title, "Install the Google Cloud CLI");
    EXPECT_FALSE(planned.plan.SignIn);
    if (!c.error.empty()) {
      ASSERT_FALSE(planned.status) << c.os;
      EXPECT_EQ(planned.status.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(planned.status) << planned.status.error().Message();
    ASSERT_EQ(planned.plan.Steps.size(), 2u);
    const Step& install = planned.plan.Steps[0];
    std::vector<std::string> argv = install.Argv;
    // The third argument on Linux is the install script itself; cutting argv to two leaves "bash
    // -c" to compare, so the script's text can change without touching this table.
    if (c.os == "linux") argv.resize(2);
    EXPECT_EQ(argv, c.first) << c.os;
    EXPECT_EQ(install.Env,
              c.os == "darwin" ? std::vector<std::string>{"HOMEBREW_NO_AUTO_UPDATE=1"} : std::vector<std::string>{});
    // The install command's success is not enough: the second step demands that gcloud can then be
    // found on the PATH.
    EXPECT_EQ(planned.plan.Steps[1].Kind, StepRequireOnPath);
    EXPECT_EQ(planned.plan.Steps[1].Argv, std::vector<std::string>{"gcloud"});
  }
}

TEST(GCloudPlan, Actions) {
  const Facts facts = FactsWith("linux", {"gcloud"});
  struct Case {
    p::SetupRequest request;
    bool sign_in;
    std::vector<std::vector<std::string>> argv;
  } cases[] = {
      {{.action = "gcloud.login"}, true, {{"gcloud", "auth", "login", "--no-launch-browser"}}},
      {{.action = "gcloud.adc"}, true, {{"gcloud", "auth", "application-default", "login", "--no-launch-browser"}}},
      {{.action = "gcloud.logout"},
       false,
       {{"gcloud", "auth", "revoke", "--all", "--quiet"},
        {"gcloud", "auth", "application-default", "revoke", "--quiet"}}},
      {{.action = "gcloud.project", .project = "my-app-123"},
       false,
       {{"gcloud", "config", "set", "project", "my-app-123", "--quiet"}}},
  };
  for (const Case& c : cases) {
    const Planned planned = PlanFor(c.request, facts);
    ASSERT_TRUE(planned.status) << c.request.action;
    EXPECT_EQ(planned.plan.SignIn, c.sign_in) << c.request.action;
    ASSERT_EQ(planned.plan.Steps.size(), c.argv.size()) << c.request.action;
    for (size_t i = 0; i < c.argv.size(); ++i) {
      const Step& s = planned.plan.Steps[i];
      EXPECT_EQ(s.Kind, StepCommand);
      EXPECT_EQ(s.Argv, c.argv[i]);
      // Both sign-ins need a terminal and accept input after a URL has been shown, while sign-out
      // and project run plainly with no input. One flag, sign_in, therefore decides SignIn, PTY
      // and Input together.
      EXPECT_EQ(s.PTY, c.sign_in);
      EXPECT_EQ(s.Input, c.sign_in ? InputAfterURL : InputNone);
      EXPECT_TRUE(s.InputPrompt.empty());
      // Exit code 1 is accepted for sign-out alone, on both of its steps, since revoking when
      // there is nothing to revoke ends that way in the fake below.
      EXPECT_EQ(s.OKExit, c.request.action == "gcloud.logout" ? std::vector<int>{1} : std::vector<int>{});
    }
  }
  const std::string bad_id =
      "a Google Cloud project id is 6 to 30 lowercase letters, digits and hyphens, e.g. my-app-123";
  // Each id breaks a rule: "my-ap" has 5 characters where 6 are needed, "MyApp" has capitals,
  // "my-app-" ends in a hyphen, the empty one has no characters, and "1my-app" starts with a digit
  // though its length and characters would pass.
  for (const char* id : {"my-ap", "MyApp", "my-app-", "", "1my-app"}) {
    const Planned planned = PlanFor({.action = "gcloud.project", .project = id}, facts);
    ASSERT_FALSE(planned.status) << id;
    EXPECT_EQ(planned.status.error().Message(), bad_id);
    // The title is built from the id as given, even when that id is refused.
    EXPECT_EQ(planned.plan.Title, std::string("Use Google Cloud project ") + id);
  }
  const Planned missing = PlanFor({.action = "gcloud.login"}, FactsWith("linux", {}));
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().Message(), "install the Google Cloud CLI first");
  EXPECT_EQ(missing.plan.Title, "Sign in to Google Cloud");
}

// gcloud: logs its arguments; the project lives in $HOME/project; both
// revokes find nothing to revoke. BROKEN makes every answer not JSON.
constexpr const char* kFakeGCloud = R"SH(#!/bin/sh
printf '%s\n' "$*" >> "$HOME/gcloud.log"
[ -f "$HOME/broken" ] && { echo "ERROR: not JSON"; exit 0; }
case "$*" in
"version --format=json") echo '{"Google Cloud SDK": "501.0.0", "bq": "2.1.9"}' ;;
"auth list --format=json")
  echo '[{"account":"a@example.com","status":"ACTIVE"},{"ACCOUNT":"b@example.com","Status":"active"}]' ;;
"config list --format=json") printf '{"core":{"account":"a@example.com","project":"%s"}}' "$(cat "$HOME/project" 2>/dev/null)" ;;
"config set project "*) echo "$4" > "$HOME/project"; echo "Updated property [core/project]." >&2 ;;
"auth revoke --all --quiet"|"auth application-default revoke --quiet") echo "ERROR: No credentials to revoke." >&2; exit 1 ;;
*) exit 2 ;;
esac
)SH";

// Gives each test its own HOME with the fake gcloud in .local/bin. The .profile puts that folder
// first on the PATH of a login shell started under this HOME, so such a shell finds the fake
// before an installed gcloud.
class GCloudTest : public ::testing::Test {
 protected:
  GCloudTest() : home_env_("HOME", home_.str().c_str()), config_env_("CLOUDSDK_CONFIG", nullptr) {
    home_.Write(".profile", "PATH=\"$HOME/.local/bin:$PATH\"; export PATH\n");
    home_.Write(".local/bin/gcloud", kFakeGCloud, 0755);
  }
  std::string Log() { return testutil::ReadFile(home_.path() / "gcloud.log"); }

  // The order of these members matters: home_ is built first because home_env_ is set from its
  // path, and it is destroyed last, after both variables have been put back.
  testutil::TempDir home_;
  testutil::ScopedEnv home_env_, config_env_;
};

TEST_F(GCloudTest, ProbeFindsTheUserBinProgram) {
  // The fake prints this file's content as the project in its "config list" answer.
  home_.Write("project", "my-app-123\n");
  home_.Write(".config/gcloud/application_default_credentials.json",
              R"({"type":"authorized_user","refresh_token":"x"})");
  const p::GCloudSetup s = ProbeGCloud(base::Background(), home_.str());
  EXPECT_EQ(s.version, "501.0.0");
  // The second account is listed with an upper-case "ACCOUNT" key and is still found, but its
  // "Status":"active" does not make it active.
  EXPECT_EQ(s.accounts, (std::vector<p::GCloudAccount>{{"a@example.com", true}, {"b@example.com", false}}));
  EXPECT_EQ(s.project, "my-app-123");
  EXPECT_EQ(s.adc, "authorized_user");

  // From here the fake answers everything with text that is not JSON and exit code 0, so success
  // of the command alone must not be trusted. The credentials type survives because it is read
  // from the file, not from gcloud.
  home_.Write("broken", "");
  EXPECT_EQ(ProbeGCloud(base::Background(), home_.str()), (p::GCloudSetup{.adc = "authorized_user"}));
  // Without the fake, and with a PATH that holds no other gcloud.
  std::filesystem::remove(home_.path() / ".local/bin/gcloud");
  testutil::ScopedEnv path("PATH", (home_.path() / "empty").c_str());
  // The credentials file is still in place, yet adc is expected empty too: without a program the
  // whole record is empty.
  EXPECT_EQ(ProbeGCloud(base::Background(), home_.str()), p::GCloudSetup{});
}

TEST_F(GCloudTest, CredentialsType) {
  const std::string file = ".config/gcloud/application_default_credentials.json";
  EXPECT_EQ(ADCType(home_.str()), "");
  // A file that exists but gives no usable type reads as "unknown" in four ways: an empty type,
  // text that does not parse, an array instead of an object, and a number as the type.
  for (const char* text : {R"({"type":""})", "not json", "[1]", R"({"type":7})"}) {
    home_.Write(file, text);
    EXPECT_EQ(ADCType(home_.str()), "unknown") << text;
  }
  home_.Write(file, R"({"type":"service_account"})");
  testutil::TempDir other;
  testutil::ScopedEnv config("CLOUDSDK_CONFIG", other.str().c_str());
  // CLOUDSDK_CONFIG replaces home's folder rather than adding to it: the service_account file
  // under home is ignored while the other folder is still empty.
  EXPECT_EQ(ADCType(home_.str()), "");
  other.Write("application_default_credentials.json", R"({"type":"external_account"})");
  EXPECT_EQ(ADCType(home_.str()), "external_account");
}

// The Google Cloud state an engine with the default probe shows after its
// first refresh pass, with the answer kept in cache between runs.
std::optional<p::GCloudSetup> FirstPass(const std::string& home, const std::string& cache) {
  std::mutex mu;
  std::condition_variable cv;
  int notified = 0;
  Options o;
  o.Home = home;
  o.Hostname = "box";
  o.GitHubAccounts = [](const base::Context&) { return ghauth::Status{}; };
  o.GHVersion = [](const base::Context&) { return std::string(); };
  o.ProbeGit = [](const base::Context&) { return std::nullopt; };
  // With a tick of one hour, only the pass made at the start can fall within the test.
  o.Tick = std::chrono::hours(1);
  o.GCloudCache = cache;
  o.Notify = [&] {
    std::lock_guard lock(mu);
    ++notified;
    cv.notify_all();
  };
  Manager m(std::move(o));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Declared after the manager so that it is destroyed, and thereby joined, first; cancel()
  // further down is what lets Run end and the join return.
  std::jthread loop([&m, ctx] { (void)m.Run(ctx); });
  const auto deadline = std::chrono::steady_clock::now() + testutil::kDrivenWait;
  std::optional<p::GCloudSetup> shown;
  std::unique_lock lock(mu);
  while (true) {
    // The count is taken under the lock before the snapshot. A notification that arrives while the
    // snapshot is being read makes notified differ from seen, so the wait returns at once instead
    // of missing it.
    const int seen = notified;
    lock.unlock();
    shown = m.Snapshot().gcloud;
    lock.lock();
    if (shown || !cv.wait_until(lock, deadline, [&] { return notified != seen; })) break;
  }
  lock.unlock();
  cancel();
  return shown;
}

TEST_F(GCloudTest, AStartWithNothingChangedReusesTheKeptAnswer) {
  std::filesystem::create_directories(home_.path() / "state");
  const std::string cache = (home_.path() / "state" / "gcloud.json").string();
  const std::optional<p::GCloudSetup> first = FirstPass(home_.str(), cache);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->version, "501.0.0");
  EXPECT_NE(Log().find("version --format=json"), std::string::npos);

  // Clearing the log makes it cover the second start alone; an empty log afterwards proves that no
  // gcloud command ran and that the equal answer came from the cache.
  std::filesystem::remove(home_.path() / "gcloud.log");
  EXPECT_EQ(FirstPass(home_.str(), cache), first);
  EXPECT_EQ(Log(), "");

  // gcloud's own logs change nothing; a new configuration, credentials or
  // program make the next start probe.
  const std::function<void()> changes[] = {
      [&] { home_.Write(".config/gcloud/configurations/config_work", "[core]\nproject = other-app\n"); },
      [&] { home_.Write(".config/gcloud/application_default_credentials.json", R"({"type":"service_account"})"); },
      [&] { home_.Write(".local/bin/gcloud", std::string(kFakeGCloud) + "\n", 0755); },
  };
  home_.Write(".config/gcloud/logs/2026.01.01/run.log", "a log line\n");
  EXPECT_EQ(FirstPass(home_.str(), cache), first);
  EXPECT_EQ(Log(), "");
  // The changes pile up, and each pass keeps its new answer, so every round has to notice its own
  // change. The last one adds only a newline to the script: the program behaves the same but its
  // file differs.
  for (size_t i = 0; i < std::size(changes); ++i) {
    changes[i]();
    std::filesystem::remove(home_.path() / "gcloud.log");
    ASSERT_TRUE(FirstPass(home_.str(), cache));
    EXPECT_NE(Log().find("version --format=json"), std::string::npos) << "change " << i;
  }
}

// The engine with its default probe and a running refresh loop whose tick
// never comes: probes happen on the first pass and when a task asks.
class GCloudTasks : public GCloudTest {
 protected:
  // Starts a manager without a cache file, so each test begins with a real probe, and returns once
  // that probe's answer is visible. Tests can therefore read gcloud from a snapshot straight away.
  void SetUp() override {
    Options o;
    o.Home = home_.str();
    o.Hostname = "box";
    o.GitHubAccounts = [](const base::Context&) { return ghauth::Status{}; };
    o.GHVersion = [](const base::Context&) { return std::string(); };
    o.ProbeGit = [](const base::Context&) { return std::nullopt; };
    o.Tick = std::chrono::hours(1);
    o.Notify = [this] {
      std::lock_guard lock(mu_);
      ++notified_;
      cv_.notify_all();
    };
    m_ = std::make_unique<Manager>(std::move(o));
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    loop_ = std::jthread([this, ctx] { (void)m_->Run(ctx); });
    ASSERT_TRUE(WaitFor([](const p::RunnerSetup& s) { return s.gcloud.has_value(); }));
  }
  void TearDown() override {
    // Cancelling has to come before the join, which would otherwise wait for a loop that does not
    // end. Both happen here while the manager and the mutex used by Notify still exist.
    cancel_();
    loop_.join();
  }

  // Evaluates ready on fresh snapshots until it holds or the deadline passes. The mutex is
  // released during each evaluation because Notify takes the same one on the loop's side.
  bool WaitFor(const std::function<bool(const p::RunnerSetup&)>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + testutil::kDrivenWait;
    std::unique_lock lock(mu_);
    while (true) {
      const int seen = notified_;
      lock.unlock();
      if (ready(m_->Snapshot())) return true;
      lock.lock();
      if (!cv_.wait_until(lock, deadline, [&] { return notified_ != seen; })) return false;
    }
  }
  // Starts the task and blocks until a snapshot shows its id with a status other than "running",
  // then returns that copy. Each call within a test needs its own task_id, or an earlier task that
  // has ended would match.
  p::SetupTask Run(const p::SetupRequest& request) {
    m_->Start(request);
    p::SetupTask out;
    const bool ended = WaitFor([&](const p::RunnerSetup& s) {
      for (const auto& t : *s.tasks) {
        if (t.id == request.task_id && t.status != "running") {
          out = t;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(ended) << request.action << " never ended";
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int notified_ = 0;
  std::unique_ptr<Manager> m_;
  base::CancelFunc cancel_;
  std::jthread loop_;
};

TEST_F(GCloudTasks, ProjectIsCheckedSetAndProbedAtOnce) {
  EXPECT_EQ(m_->Snapshot().gcloud->version, "501.0.0");
  EXPECT_EQ(m_->Snapshot().gcloud->project, "");

  const p::SetupTask refused = Run({.task_id = "p1", .action = "gcloud.project", .project = "MyApp"});
  EXPECT_EQ(refused.status, "failed");
  EXPECT_EQ(refused.error,
            "a Google Cloud project id is 6 to 30 lowercase letters, digits and hyphens, e.g. my-app-123");
  // The refusal comes before any command: the log holds the probe's calls but no "config set".
  EXPECT_EQ(Log().find("config set"), std::string::npos);

  const p::SetupTask set = Run({.task_id = "p2", .action = "gcloud.project", .project = "my-app-123"});
  EXPECT_EQ(set.status, "done") << set.error;
  EXPECT_NE(Log().find("config set project my-app-123 --quiet\n"), std::string::npos) << Log();
  // The hourly tick cannot bring this about, so seeing the new project means the finished task
  // asked for a probe. It is awaited because the task may show "done" before that probe's answer
  // arrives.
  EXPECT_TRUE(WaitFor([](const p::RunnerSetup& s) { return s.gcloud && s.gcloud->project == "my-app-123"; }));
}

TEST_F(GCloudTasks, LogoutWithNothingToRevoke) {
  const p::SetupTask t = Run({.task_id = "l1", .action = "gcloud.logout"});
  EXPECT_EQ(t.status, "done") << t.error;
  // The two lines must be adjacent in the log: the second revoke ran although the first had exited
  // with 1, and nothing else called gcloud in between.
  EXPECT_NE(Log().find("auth revoke --all --quiet\nauth application-default revoke --quiet\n"), std::string::npos)
      << Log();
}

}  // namespace
}  // namespace vorn::machinesetup
