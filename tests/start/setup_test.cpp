// Machine set-up through the built `vorn start`: the "runner.setup" report
// against the relay stand-in, with a fake gh in a throw-away home.
#include <signal.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/setup.h"
#include "internal/protocol/snapshots.h"
#include "internal/runner/localconfig/config.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"
#include "tests/relay_standin/relay_standin.h"
#include "tests/standin/console_standin.h"
#include "tests/start/running_vorn.h"

namespace vorn {
namespace {

using std::chrono::seconds;

// gh 2.39.1, signed in as alice (active) and bob.
constexpr const char* kFakeGH = R"SH(#!/bin/sh
case "$1" in
--version) echo "gh version 2.39.1 (2023-10-01)" ;;
auth) printf '  \342\234\223 Logged in to github.com account alice (keyring)\n  - Active account: true\n'
      printf '  \342\234\223 Logged in to github.com account bob (keyring)\n  - Active account: false\n' ;;
*) exit 1 ;;
esac
)SH";

// gcloud 501.0.0 signed in as a@example.com, project my-app-123.
constexpr const char* kFakeGCloud = R"SH(#!/bin/sh
case "$*" in
"version --format=json") echo '{"Google Cloud SDK": "501.0.0"}' ;;
"auth list --format=json") echo '[{"account":"a@example.com","status":"ACTIVE"}]' ;;
"config list --format=json") echo '{"core":{"project":"my-app-123"}}' ;;
*) exit 1 ;;
esac
)SH";

class MachineSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.Write(".local/bin/gh", gh_script_, 0755);
    tmp_.Write(".local/bin/gcloud", kFakeGCloud, 0755);
    tmp_.Write(".config/gcloud/application_default_credentials.json", R"({"type":"authorized_user"})");
    std::filesystem::create_directories(Home());
    ASSERT_TRUE(localconfig::Save(Home() + "/runner.json", config_));
    ASSERT_TRUE(e2e::SaveCredentials(Home(), console_, relay_));
    base::ProcessSpec spec{.argv = {testutil::kVornBinary, "start"}};
    std::vector<std::string> env = base::CurrentEnviron();
    base::SetEnv(env, "QUORVANE_HOME", Home());
    base::SetEnv(env, "HOME", tmp_.str());
    base::SetEnv(env, "CLOUDSDK_CONFIG", tmp_.str() + "/.config/gcloud");
    // The readiness checks fetch every project's origin; a GitHub address
    // here must never reach the network.
    base::SetEnv(env, "GIT_SSH_COMMAND", "false");
    // The fake first for the runner's own gh runs too, so a gh installed on
    // the machine is never asked.
    const char* path = std::getenv("PATH");
    base::SetEnv(env, "PATH", tmp_.str() + "/.local/bin:" + (path != nullptr ? path : ""));
    spec.env = env;
    spec.dir = tmp_.str();
    spec.keep_output = false;
    spec.timeout = e2e::kDrivenWork;
    spec.on_stderr_line = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      stderr_ += std::string(line) + "\n";
    };
    auto started = base::Process::Start(spec);
    ASSERT_TRUE(started) << started.error().Message();
    vorn_ = std::move(*started);
  }
  void TearDown() override {
    if (!vorn_) return;
    (void)vorn_->Signal(SIGTERM);
    EXPECT_EQ(vorn_->Wait(base::Background()).exit_code, 0) << Stderr();
  }

  std::string Home() const { return (tmp_.path() / "home").string(); }
  std::string Stderr() {
    std::lock_guard lock(mu_);
    return stderr_;
  }

  // The newest set-up report, when any arrived.
  std::optional<protocol::RunnerSetup> Latest(std::string* raw = nullptr) const {
    auto frames = relaystandin::OfType(relay_.AllFrames(), protocol::kFrameRunnerSetup);
    if (frames.empty()) return std::nullopt;
    if (raw != nullptr) *raw = frames.back().data;
    auto report = base::FromJSON<protocol::RunnerSetup>(frames.back().data);
    return report ? std::optional(*report) : std::nullopt;
  }
  // Waits until the newest report satisfies pred. An unpaired machine sends
  // its first report at the first raise of the change signal after its
  // mirror started, or at the mirror's 30 s tick at the latest, so a report
  // may take that long when every raise came before the connection.
  protocol::RunnerSetup WaitReport(const std::function<bool(const protocol::RunnerSetup&)>& pred) {
    std::optional<protocol::RunnerSetup> report;
    EXPECT_TRUE(relay_.WaitFor(
        [&] {
          report = Latest();
          return report && pred(*report);
        },
        e2e::kDrivenWork))
        << Stderr();
    return report.value_or(protocol::RunnerSetup{});
  }
  static const protocol::SetupTask* TaskOf(const protocol::RunnerSetup& r, const std::string& id) {
    if (!r.tasks) return nullptr;
    for (const auto& t : *r.tasks) {
      if (t.id == id) return &t;
    }
    return nullptr;
  }

  // What SetUp starts the runner with; a derived fixture changes them in its
  // constructor.
  std::string gh_script_ = kFakeGH;
  localconfig::Config config_ = localconfig::Default();
  testutil::TempDir tmp_;
  standin::Console console_;
  relaystandin::RelayStandin relay_;
  std::mutex mu_;
  std::string stderr_;
  std::unique_ptr<base::Process> vorn_;
};

TEST_F(MachineSetup, ReportsTheMachineAndAnswersRequests) {
  // A diff of a folder the catalog does not know. Asked as soon as the runner
  // is connected, its answer raises the change signal, so the first report
  // goes out without waiting for the mirror's tick.
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.Connections() > 0; }, e2e::kDrivenWork)) << Stderr();
  ASSERT_TRUE(relay_.SendFrame(
      protocol::kFrameSetupRequest,
      protocol::SetupRequest{.worktree = "job_nope", .task_id = "q1", .action = "session.diff", .base = "main"}));
  protocol::RunnerSetup first = WaitReport([](const protocol::RunnerSetup& r) {
    return r.github && !r.github->empty() && r.gh && r.git && r.gcloud && r.session_diff;
  });
  ASSERT_TRUE(first.github && first.gh && first.session_diff) << Stderr();
  std::string raw;
  (void)Latest(&raw);
  EXPECT_EQ(first.os, "linux");
  EXPECT_NE(raw.find(R"("tasks":[],"ssh_keys":[],"github":[)"), std::string::npos) << raw;
  EXPECT_EQ(*first.github, (std::vector<protocol::GitHubAccount>{{"alice", true}, {"bob", false}}));
  EXPECT_EQ(*first.gh, (protocol::GHCLI{.version = "2.39.1", .minimum = "2.40.0", .outdated = true}));
  // git's state is probed (a real git in the throw-away home).
  ASSERT_TRUE(first.git.has_value());
  EXPECT_FALSE(first.git->version.empty());
  EXPECT_EQ(first.gcloud, (protocol::GCloudSetup{.version = "501.0.0",
                                                 .accounts = {{"a@example.com", true}},
                                                 .project = "my-app-123",
                                                 .adc = "authorized_user"}));
  EXPECT_FALSE(first.sign_ins.empty());
  EXPECT_EQ(first.session_diff->request, "q1");
  EXPECT_EQ(first.session_diff->worktree, "job_nope");
  EXPECT_EQ(first.session_diff->base, "main");
  EXPECT_EQ(first.session_diff->error, "This session's folder is not on the machine any more.");

  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameSetupRequest,
                               protocol::SetupRequest{.task_id = "t1", .action = "GitHub.login"}));
  protocol::RunnerSetup report = WaitReport([](const protocol::RunnerSetup& r) {
    const auto* t = TaskOf(r, "t1");
    return t != nullptr && t->status != "running";
  });
  const protocol::SetupTask* t = TaskOf(report, "t1");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->status, "failed");
  EXPECT_EQ(t->title, "Unknown setup action");
  EXPECT_EQ(t->error, R"(unknown setup action "GitHub.login")");

  // A task id of 129 bytes adds nothing but a warning.
  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameSetupRequest,
                               protocol::SetupRequest{.task_id = std::string(129, 'x'), .action = "gh.update"}));
  // Requests are handled in order: once a later one is answered, the
  // warning was written (its line may still be on its way through the pipe;
  // the previews sent every 2 s wake the wait).
  ASSERT_TRUE(relay_.SendFrame(
      protocol::kFrameSetupRequest,
      protocol::SetupRequest{.worktree = "job_nope", .task_id = "q2", .action = "session.diff", .base = "main"}));
  report = WaitReport([](const protocol::RunnerSetup& r) { return r.session_diff && r.session_diff->request == "q2"; });
  EXPECT_TRUE(relay_.WaitFor(
      [&] { return Stderr().find("setup request without a usable task id; ignored") != std::string::npos; },
      e2e::kDrivenWork))
      << Stderr();
  ASSERT_TRUE(report.tasks);
  EXPECT_EQ(report.tasks->size(), 1u);
}

// A project whose origin is on GitHub, and a gh that lists one open pull
// request for it (and answers nothing else).
class PullRequestWatch : public MachineSetup {
 protected:
  PullRequestWatch() {
    const std::string project = (tmp_.path() / "app").string();
    EXPECT_TRUE(base::RunProcess(base::Background(), {.argv = {"git", "init", "-q", project}}));
    EXPECT_TRUE(base::RunProcess(base::Background(), {.argv = {"git", "-C", project, "remote", "add", "origin",
                                                               "git@github.com:octo/app.git"}}));
    config_.repos["app"] = project;
    gh_script_ = R"SH(#!/bin/sh
case "$1 $2 $3 $4" in
"pr list --repo octo/app") echo '[{"number":5,"title":"Watched","url":"https://github.com/octo/app/pull/5",
  "author":{"login":"ann"},"headRefName":"feat","baseRefName":"main","isDraft":false,"reviewDecision":"APPROVED",
  "statusCheckRollup":[{"name":"build","conclusion":"FAILURE"}],"comments":[],"labels":[],
  "createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z","autoMergeRequest":null}]' ;;
*) exit 1 ;;
esac
)SH";
  }
};

TEST_F(PullRequestWatch, TheWatchersListsReachTheRelay) {
  protocol::RunnerSetup report = WaitReport([](const protocol::RunnerSetup& r) { return !r.pull_requests.empty(); });
  ASSERT_EQ(report.pull_requests.size(), 1u);
  const protocol::ProjectPullRequests& p = report.pull_requests[0];
  EXPECT_EQ(p.repo, "app");
  ASSERT_TRUE(p.items && p.items->size() == 1) << Stderr();
  EXPECT_EQ((*p.items)[0].repository, "octo/app");
  EXPECT_EQ((*p.items)[0].title, "Watched");
  EXPECT_EQ((*p.items)[0].checks, "failing");
  EXPECT_EQ((*p.items)[0].review, "approved");
}

// npm stand-ins: each logs its arguments; the first makes the codex program
// where npm's --prefix puts it, the second makes nothing.
constexpr const char* kNPMThatInstalls = R"SH(#!/bin/sh
echo "$@" >> "$HOME/npm.log"
printf '#!/bin/sh\n' > "$HOME/.local/bin/codex" && chmod 755 "$HOME/.local/bin/codex"
)SH";
constexpr const char* kNPMThatMakesNothing = R"SH(#!/bin/sh
echo "$@" >> "$HOME/npm.log"
)SH";

TEST_F(MachineSetup, InstallsAnAgentWithNPMThroughALoginShell) {
  // A login shell reads the system profile, which sets PATH afresh; the
  // home's own profile puts its programs first again, so the real npm is
  // never reached.
  tmp_.Write(".profile", "PATH=\"$HOME/.local/bin:$PATH\"\n", 0644);
  tmp_.Write(".local/bin/npm", kNPMThatInstalls, 0755);
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.Connections() > 0; }, e2e::kDrivenWork)) << Stderr();
  const auto ended = [](const std::string& id) {
    return [id](const protocol::RunnerSetup& r) {
      const auto* t = TaskOf(r, id);
      return t != nullptr && t->status != "running";
    };
  };
  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameSetupRequest,
                               protocol::SetupRequest{.task_id = "i1", .action = "agent.install", .agent = "codex"}));
  protocol::RunnerSetup report = WaitReport(ended("i1"));
  const protocol::SetupTask* t = TaskOf(report, "i1");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->status, "done") << t->error << "\n" << testing::PrintToString(t->output);
  EXPECT_EQ(testutil::ReadFile(tmp_.path() / "npm.log"),
            "install -g --prefix " + tmp_.str() + "/.local @openai/codex\n");

  // The new program: the workers are rebuilt, the runner reconnects at once,
  // and the new hello lists it; the checks, rerun after the install, reach
  // the new connection in its hello or right after it.
  ASSERT_TRUE(relay_.WaitFor(
      [&] {
        if (relay_.Connections() < 2) return false;
        auto hellos = relaystandin::OfType(relay_.Frames(relay_.Connections() - 1), protocol::kFrameHello);
        return !hellos.empty();
      },
      e2e::kDrivenWork))
      << Stderr();
  EXPECT_NE(Stderr().find("agent CLIs changed"), std::string::npos) << Stderr();
  const size_t latest = relay_.Connections() - 1;
  auto hello =
      base::FromJSON<protocol::Hello>(relaystandin::OfType(relay_.Frames(latest), protocol::kFrameHello)[0].data);
  ASSERT_TRUE(hello && hello->clis);
  EXPECT_NE(std::find(hello->clis->begin(), hello->clis->end(), "codex"), hello->clis->end());
  const auto codex_checked = [&] {
    std::vector<protocol::Readiness> reports;
    if (hello->readiness) reports.push_back(*hello->readiness);
    for (const auto& f : relaystandin::OfType(relay_.Frames(latest), protocol::kFrameRunnerReadiness)) {
      if (auto r = base::FromJSON<protocol::RunnerReadiness>(f.data)) reports.push_back(r->readiness);
    }
    for (const auto& report : reports) {
      for (const auto& c : report.checks.value_or(std::vector<protocol::Check>{})) {
        if (c.id == "agent.codex") return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(relay_.WaitFor(codex_checked, e2e::kDrivenWork)) << Stderr();

  std::filesystem::remove(tmp_.path() / ".local/bin/codex");
  tmp_.Write(".local/bin/npm", kNPMThatMakesNothing, 0755);
  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameSetupRequest,
                               protocol::SetupRequest{.task_id = "i2", .action = "agent.install", .agent = "codex"}));
  report = WaitReport(ended("i2"));
  t = TaskOf(report, "i2");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->status, "failed");
  EXPECT_EQ(t->error,
            "the installer finished, but codex is not in any folder on this machine's PATH, so sessions cannot start "
            "it; add its folder to PATH and restart vorn");
}

// A runner with one project "p" in the throw-away home.
class ProjectSettings : public MachineSetup {
 protected:
  ProjectSettings() {
    std::filesystem::create_directories(tmp_.path() / "p");
    config_.repos["p"] = (tmp_.path() / "p").string();
  }

  // Sends the request and waits for its task to end.
  protocol::SetupTask Run(protocol::SetupRequest request) {
    EXPECT_TRUE(relay_.WaitFor([&] { return relay_.Connections() > 0; }, e2e::kDrivenWork)) << Stderr();
    EXPECT_TRUE(relay_.SendFrame(protocol::kFrameSetupRequest, request));
    const protocol::RunnerSetup report = WaitReport([&](const protocol::RunnerSetup& r) {
      const auto* t = TaskOf(r, request.task_id);
      return t != nullptr && t->status != "running";
    });
    const protocol::SetupTask* t = TaskOf(report, request.task_id);
    return t != nullptr ? *t : protocol::SetupTask{};
  }
  std::string Config() const { return testutil::ReadFile(Home() + "/runner.json"); }
};

TEST_F(ProjectSettings, StepsAreSavedNormalisedAndUnknownProjectsLeaveTheFile) {
  protocol::SetupTask t =
      Run({.task_id = "s1", .action = "project.review_steps", .repo = "p", .steps = {"checks", "self_review"}});
  EXPECT_EQ(t.status, "done") << t.error;
  auto saved = localconfig::Load(Home() + "/runner.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->repo_settings["p"].review_steps, (std::vector<std::string>{"self_review", "checks"}));

  const std::string before = Config();
  t = Run({.task_id = "s2", .action = "project.review_steps", .repo = "nope", .steps = {"checks"}});
  EXPECT_EQ(t.status, "failed");
  EXPECT_EQ(t.error, "nope is not a project on this machine");
  EXPECT_EQ(Config(), before);

  t = Run({.task_id = "s3", .action = "project.add", .path = "/etc"});
  EXPECT_EQ(t.status, "failed");
  EXPECT_EQ(t.error,
            "only a folder in your home folder can be added from here; on the machine: vorn repo add <name> <path>");
}

TEST_F(ProjectSettings, ThePluginPolicyIsSavedNormalisedWithItsDigest) {
  const protocol::PluginPolicy sent{.deny_commands = std::vector<std::string>{"  RM   -rf ", "", "rm -rf"}};
  const protocol::SetupTask t = Run({.task_id = "pp", .action = "plugins.policy", .policy = sent});
  EXPECT_EQ(t.status, "done") << t.error;
  auto saved = localconfig::Load(Home() + "/runner.json");
  ASSERT_TRUE(saved && saved->plugin_policy);
  EXPECT_EQ(saved->plugin_policy->deny_commands, (std::vector<std::string>{"rm -rf"}));
  const protocol::RunnerSetup report =
      WaitReport([](const protocol::RunnerSetup& r) { return !r.plugin_policy_digest.empty(); });
  ASSERT_EQ(report.plugin_policy_digest.size(), 7u + 64u);
  EXPECT_EQ(report.plugin_policy_digest.substr(0, 7), "sha256:");
  EXPECT_EQ(report.plugin_policy_digest.find_first_not_of("0123456789abcdef", 7), std::string::npos);
}

}  // namespace
}  // namespace vorn
