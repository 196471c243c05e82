// The pull-request watch of jobs through `vorn start`, run in-process with
// the engine this build wires in and its loops shortened: a pull request
// merged on the gh stand-in is noticed by the watch, recorded with one
// "merged" event, and its job's folder is removed after the shortened
// grace with the "cleaned" reminder.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/vorn/start.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/protocol/envelope.h"
#include "internal/runner/localconfig/config.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"
#include "tests/relay_standin/relay_standin.h"
#include "tests/standin/console_standin.h"
#include "tests/start/running_vorn.h"

namespace vorn {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kOrigin = "git@github.com:o/app.git";

class MergeWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_.path() / "gh");
    std::filesystem::create_directories(Bin());
    for (const char* program : {"gh", "ssh"}) {
      std::filesystem::create_symlink(std::string(testutil::kFakesDir) + "/" + program, Bin() + "/" + program);
    }
    tmp_.Write("project/README.md", "A project.\n");
    Git(Project(), {"init", "-q", "-b", "main"});
    Git(Project(), {"add", "README.md"});
    Git(Project(), {"commit", "-q", "-m", "First commit"});
    Git(tmp_.str(), {"clone", "-q", "--bare", Project(), tmp_.str() + "/ssh/o/app.git"});
    Git(Project(), {"remote", "add", "origin", std::string(kOrigin)});
    Git(Project(), {"fetch", "-q", "origin"});

    localconfig::Config config = localconfig::Default();
    config.repos = {{"app", Project()}};
    // A busy machine must not hold the turns back: the load limits are not
    // what these tests are about.
    config.load = localconfig::LoadLimits{.off = true};
    protocol::PluginManifest plugin{.name = "flow", .version = "1"};
    plugin.extensions.vorn.pipeline =
        protocol::PipelineSpec{.cleanup = protocol::PipelineCleanup{.clean_merged = true}};
    config.repo_settings["app"].pipeline = plugin;
    ASSERT_TRUE(localconfig::Save(Home() + "/runner.json", config));
    ASSERT_TRUE(e2e::SaveCredentials(Home(), console_, relay_));

    options_ = cmd::DefaultStartOptions();
    // The engine, with the load monitor and the previews that tell it
    // whether a job's folder is in use.
    const cmd::Services defaults = options_.services;
    options_.services = {};
    options_.services.load = defaults.load;
    options_.services.previews = defaults.previews;
    options_.pr_watch_loop = {milliseconds(100), milliseconds(100)};
    options_.load_loop = {cmd::kLoadLoop.first, seconds(1)};
    // Longer than the load monitor's pause, so that its sample no longer
    // shows the programs that ran in the folder before the merge.
    options_.post_merge_grace = seconds(3);
    options_.config_every = milliseconds(100);
    options_.log_sink = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_ += std::string(line) + "\n";
    };
  }
  void TearDown() override { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    cancel_();
    thread_.join();
  }

  std::string Home() const { return tmp_.str() + "/home"; }
  std::string Project() const { return tmp_.str() + "/project"; }
  std::string Bin() const { return tmp_.str() + "/bin"; }

  void Git(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", dir});
    auto r = base::RunProcess(base::Background(), base::ProcessSpec{.argv = args, .merge_stderr = true});
    ASSERT_TRUE(r && r->Success()) << (r ? r->stdout_data : r.error().Message());
  }

  void Run() {
    Stop();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    thread_ = std::jthread([this, ctx] { (void)cmd::RunStart(ctx, {}, options_); });
    ASSERT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameHello) >= 1; }, e2e::kDrivenWork));
  }

  protocol::Job Job() const {
    return {.id = "job_w", .runner_id = "run_e2e", .repo = "app", .cli = "echo", .prompt = "Say hello"};
  }
  std::vector<protocol::JobEvent> Events() const {
    std::vector<protocol::JobEvent> events;
    for (const auto& f : relaystandin::OfType(relay_.AllFrames(), protocol::kFrameJobEvent)) {
      if (auto e = base::FromJSON<protocol::JobEvent>(f.data); e && e->job_id == "job_w") events.push_back(*e);
    }
    return events;
  }
  size_t Count(std::string_view type, std::string_view text = "") const {
    size_t n = 0;
    for (const auto& e : Events()) n += e.type == type && e.payload.bytes.find(text) != std::string::npos;
    return n;
  }
  bool WaitCount(std::string_view type, std::string_view text = "", size_t n = 1) {
    return relay_.WaitFor([&] { return Count(type, text) >= n; }, e2e::kDrivenWork);
  }

  // Marks the pull request merged (or closed) on the gh stand-in.
  void MergeOnHost(std::string_view state = "MERGED") {
    const std::string path = tmp_.str() + "/gh/prs";
    std::ifstream in(path);
    std::string all, line;
    while (std::getline(in, line)) {
      if (const size_t at = line.find("\tOPEN\t"); at != std::string::npos)
        line.replace(at, 6, "\t" + std::string(state) + "\t");
      all += line + "\n";
    }
    in.close();
    std::ofstream(path, std::ios::trunc) << all;
  }

  std::string Dump() {
    std::string out;
    for (const auto& e : Events()) out += std::string(e.type.text()) + " " + e.payload.bytes + "\n";
    std::lock_guard lock(mu_);
    return out + logs_;
  }

  std::mutex mu_;
  std::string logs_;  // guarded by mu_
  testutil::TempDir tmp_;
  testutil::ScopedEnv home_{"QUORVANE_HOME", (tmp_.path() / "home").c_str()};
  testutil::ScopedEnv user_home_{"HOME", tmp_.path().c_str()};
  testutil::ScopedEnv path_{"PATH", (tmp_.str() + "/bin:" + std::string(std::getenv("PATH"))).c_str()};
  testutil::ScopedEnv gh_{"FAKE_GH_STATE", (tmp_.path() / "gh").c_str()};
  testutil::ScopedEnv ssh_{"FAKE_SSH_ROOT", (tmp_.path() / "ssh").c_str()};
  testutil::ScopedEnv author_{"GIT_AUTHOR_NAME", "t"};
  testutil::ScopedEnv author_email_{"GIT_AUTHOR_EMAIL", "t@example.invalid"};
  testutil::ScopedEnv committer_{"GIT_COMMITTER_NAME", "t"};
  testutil::ScopedEnv committer_email_{"GIT_COMMITTER_EMAIL", "t@example.invalid"};
  standin::Console console_;
  relaystandin::RelayStandin relay_;
  cmd::StartOptions options_;
  base::CancelFunc cancel_;
  std::jthread thread_;
};

TEST_F(MergeWatch, AMergeOnTheHostIsRecordedOnceAndTheFolderCleanedAfterTheGrace) {
  Run();
  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, protocol::JobStart{.job = Job(), .next_seq = 1}));
  ASSERT_TRUE(WaitCount("status", R"("status":"done")"));
  const std::string worktree = Home() + "/worktrees/job_w";
  tmp_.Write("home/worktrees/job_w/feature.txt", "new\n");
  protocol::JobCommandFrame publish{.job = Job(), .command = {}, .next_seq = 0, .command_id = "cmd_p", .trace_id = ""};
  publish.command.kind = protocol::CommandKind::kPublish;
  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobCommand, publish));
  ASSERT_TRUE(WaitCount("delivery", R"("stage":"done")"));
  ASSERT_EQ(Count("pr", R"("opened":true)"), 1u);

  MergeOnHost();
  ASSERT_TRUE(WaitCount("reminder", R"("kind":"cleaned")")) << Dump();
  EXPECT_EQ(Count("merged"), 1u);
  EXPECT_FALSE(std::filesystem::exists(worktree));
}

TEST_F(MergeWatch, ARequestClosedWhileTheRunnerWasDownIsRecordedInTheFirstRoundOfTheWatch) {
  Run();
  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, protocol::JobStart{.job = Job(), .next_seq = 1}));
  ASSERT_TRUE(WaitCount("status", R"("status":"done")"));
  tmp_.Write("home/worktrees/job_w/feature.txt", "new\n");
  protocol::JobCommandFrame publish{.job = Job(), .command = {}, .next_seq = 0, .command_id = "cmd_p", .trace_id = ""};
  publish.command.kind = protocol::CommandKind::kPublish;
  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobCommand, publish));
  ASSERT_TRUE(WaitCount("pr", R"("opened":true)"));
  Stop();

  // The loops' own first rounds, a twelfth as far off, and no second round
  // of either: only the first round of the watch can record the close.
  MergeOnHost("CLOSED");
  const auto scaled = [](cmd::LoopTiming t) { return cmd::LoopTiming{t.first / 12, std::chrono::hours(1)}; };
  options_.sweep_loop = scaled(cmd::kSweepLoop);
  options_.pr_watch_loop = scaled(cmd::kPRWatchLoop);
  options_.auto_merge_loop = {std::chrono::hours(1), std::chrono::hours(1)};
  Run();
  EXPECT_TRUE(WaitCount("log", protocol::kClosedWithoutMergingPrefix)) << Dump();
}

}  // namespace
}  // namespace vorn
