// The runner's background services end to end: the built `vorn start`
// against the relay stand-in, with real programs running in a job folder.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/frames.h"
#include "internal/protocol/job.h"
#include "internal/protocol/snapshots.h"
#include "internal/runner/credentials/credentials.h"
#include "internal/runner/localconfig/config.h"
#include "internal/testutil/testutil.h"
#include "tests/relay_standin/relay_standin.h"
#include "tests/standin/console_standin.h"

namespace vorn {
namespace {

using std::chrono::seconds;

// A port nothing listens on right now.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class Background : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_.path() / "home");
    tmp_.Write("project/README.md", "A project.\n");
    for (std::vector<std::string> args :
         {std::vector<std::string>{"init", "-q", "-b", "main"},
          {"add", "README.md"},
          {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "First commit"}}) {
      args.insert(args.begin(), {"git", "-C", (tmp_.path() / "project").string()});
      auto git = base::RunProcess(base::Background(), {.argv = args, .merge_stderr = true});
      ASSERT_TRUE(git && git->Success());
    }
    localconfig::Config config = localconfig::Default();
    config.repos = {{"alpha", (tmp_.path() / "project").string()}};
    ASSERT_TRUE(localconfig::Save(Home() + "/runner.json", config));
    ASSERT_TRUE(
        credentials::Save(Home() + "/credentials.json", {.server_url = console_.URL(),
                                                         .relay_url = relay_.URL(),
                                                         .runner_credential = standin::Console::kRunnerCredential,
                                                         .runner_id = "run_e2e",
                                                         .runner_name = "E2E"}));
  }
  void TearDown() override {
    if (vorn_) {
      (void)vorn_->Signal(SIGTERM);
      (void)vorn_->Wait(base::Background());
    }
  }

  std::string Home() const { return (tmp_.path() / "home").string(); }

  void StartRunner() {
    std::vector<std::string> env = base::CurrentEnviron();
    base::SetEnv(env, "QUORVANE_HOME", Home());
    base::SetEnv(env, "HOME", tmp_.str());
    auto p = base::Process::Start({.argv = {VORN_BINARY, "start"},
                                   .env = env,
                                   .dir = tmp_.str(),
                                   .timeout = seconds(180),
                                   .keep_output = false,
                                   .on_stderr_line = [this](std::string_view line) {
                                     std::lock_guard lock(mu_);
                                     log_ += std::string(line) + "\n";
                                   }});
    ASSERT_TRUE(p) << p.error().Message();
    vorn_ = std::move(*p);
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  // Runs an echo job to its end, so that its worktree exists.
  std::string RunEchoJob(const std::string& job_id) {
    protocol::JobStart start;
    start.job = {.id = job_id, .runner_id = "run_e2e", .repo = "alpha", .cli = "echo", .prompt = "Say hello"};
    start.next_seq = 1;
    EXPECT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, start));
    EXPECT_TRUE(relay_.WaitFor(
        [&] {
          for (const auto& f : relaystandin::OfType(relay_.AllFrames(), protocol::kFrameJobEvent)) {
            if (f.data.find(job_id) != std::string::npos && f.data.find(R"("status":"done")") != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        seconds(60)))
        << Log();
    return Home() + "/worktrees/" + job_id;
  }

  // A web server started in folder, on the loopback address(es) given.
  std::unique_ptr<base::Process> WebServer(const std::string& folder, int port, const std::string& bind) {
    auto p =
        base::Process::Start({.argv = {"/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind", bind},
                              .dir = folder,
                              .keep_output = false});
    EXPECT_TRUE(p) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }

  // The load snapshots received so far, newest last.
  std::vector<protocol::RunnerLoad> Loads() const {
    std::vector<protocol::RunnerLoad> out;
    for (const auto& f : relaystandin::OfType(relay_.AllFrames(), protocol::kFrameRunnerLoad)) {
      if (auto l = base::FromJSON<protocol::RunnerLoad>(f.data)) out.push_back(std::move(*l));
    }
    return out;
  }
  // Waits for a load snapshot that satisfies pred.
  bool WaitForLoad(const std::function<bool(const protocol::RunnerLoad&)>& pred,
                   std::chrono::milliseconds timeout = seconds(30)) {
    return relay_.WaitFor(
        [&] {
          const auto loads = Loads();
          return !loads.empty() && pred(loads.back());
        },
        timeout);
  }

  testutil::TempDir tmp_;
  standin::Console console_;
  relaystandin::RelayStandin relay_;
  std::unique_ptr<base::Process> vorn_;
  std::mutex mu_;
  std::string log_;
};

const protocol::LoadProcess* SessionProgram(const protocol::RunnerLoad& load, const std::string& name,
                                            const std::string& job) {
  for (const auto& p : load.session_programs) {
    if (p.name == name && p.job_id == job) return &p;
  }
  return nullptr;
}

TEST_F(Background, TheLoadMonitorListsAJobsWebServerAndClosesItOnRequest) {
  StartRunner();
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameHello) > 0; })) << Log();
  // The monitor samples at once and 5 s later; the session sends every 5 s
  // from its start, so the first snapshot leaves at the second or third
  // tick: 10 s after the hello, plus a little for scheduling.
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameRunnerLoad) > 0; }, seconds(11))) << Log();
  const auto first = Loads().front();
  EXPECT_GT(first.cpus, 0);
  EXPECT_GT(first.memory_total, 0);
  EXPECT_EQ(first.cpu_limit, 90);
  EXPECT_GT(first.vorn_memory, 0);

  const std::string folder = RunEchoJob("job_web");
  auto server = WebServer(folder, FreePort(), "127.0.0.1");
  ASSERT_TRUE(server);
  ASSERT_TRUE(WaitForLoad([](const auto& l) { return SessionProgram(l, "python3 http", "job_web") != nullptr; }))
      << Log();
  const protocol::RunnerLoad seen = Loads().back();
  const protocol::LoadProcess* listed = SessionProgram(seen, "python3 http", "job_web");
  ASSERT_TRUE(listed && listed->pids);
  EXPECT_EQ(*listed->pids, std::vector<int64_t>{server->Pid()});

  // Neither a process the runner never listed nor the runner itself.
  ASSERT_TRUE(relay_.SendFrame(
      protocol::kFrameLoadClose,
      protocol::CloseProgram{.name = "python3 http", .pids = std::vector<int64_t>{::getpid(), vorn_->Pid()}}));
  const std::string refused = "not closed: " + std::to_string(::getpid()) + " is not listed; " +
                              std::to_string(vorn_->Pid()) + " is not listed";
  ASSERT_TRUE(WaitForLoad([&](const auto& l) { return l.last_close && l.last_close->error == refused; })) << Log();
  EXPECT_EQ(Loads().back().last_close->closed, 0);

  ASSERT_TRUE(
      relay_.SendFrame(protocol::kFrameLoadClose,
                       protocol::CloseProgram{.name = "python3 http", .pids = std::vector<int64_t>{server->Pid()}}));
  auto [wait_ctx, cancel] = base::WithTimeout(base::Background(), seconds(30));
  const base::ProcessResult ended = server->Wait(wait_ctx);
  cancel();
  EXPECT_FALSE(ended.canceled);
  EXPECT_EQ(ended.term_signal, SIGTERM);
  ASSERT_TRUE(WaitForLoad([](const auto& l) {
    return l.last_close && l.last_close->closed == 1 && l.last_close->error.empty() &&
           SessionProgram(l, "python3 http", "job_web") == nullptr;
  })) << Log();
  EXPECT_NE(Log().find("closed a program as the owner asked in the console"), std::string::npos);
}

}  // namespace
}  // namespace vorn
