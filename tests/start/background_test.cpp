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
#include "internal/protocol/machine_page.h"
#include "internal/protocol/setup.h"
#include "internal/protocol/snapshots.h"
#include "internal/runner/journal/journal.h"
#include "internal/runner/localconfig/config.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"
#include "tests/relay_standin/relay_standin.h"
#include "tests/standin/console_standin.h"
#include "tests/start/running_vorn.h"

namespace vorn {
namespace {

using e2e::kDrivenWork;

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
    // A busy machine must not hold the turns back, unless a test is about
    // the load limits.
    SaveConfig({.off = true});
    ASSERT_TRUE(e2e::SaveCredentials(Home(), console_, relay_));
  }
  void TearDown() override {
    if (vorn_) {
      (void)vorn_->Signal(SIGTERM);
      (void)vorn_->Wait(base::Background());
    }
  }

  std::string Home() const { return (tmp_.path() / "home").string(); }
  void SaveConfig(const localconfig::LoadLimits& limits) {
    localconfig::Config config = localconfig::Default();
    config.repos = {{"alpha", (tmp_.path() / "project").string()}};
    config.load = limits;
    ASSERT_TRUE(localconfig::Save(Home() + "/runner.json", config));
  }

  // timers: the monitor's samples and the snapshots sent each second rather
  // than each 5 s, the previews' five times a second rather than every 2 s:
  // the tests wait for what a snapshot shows, not for its pace.
  void StartRunner(const std::string& timers = "load=1s,previews=200ms") {
    std::vector<std::string> env = base::CurrentEnviron();
    base::SetEnv(env, "QUORVANE_HOME", Home());
    base::SetEnv(env, "HOME", tmp_.str());
    base::SetEnv(env, "VORN_TEST_TIMERS", timers);
    auto p = base::Process::Start({.argv = {testutil::kVornBinary, "start"},
                                   .env = env,
                                   .dir = tmp_.str(),
                                   .timeout = kDrivenWork,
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

  // Runs an echo job to its end, so that its worktree exists; continues_from
  // names the chat it continues.
  std::string RunEchoJob(const std::string& job_id, const std::string& continues_from = "") {
    protocol::JobStart start;
    start.job = {.id = job_id, .runner_id = "run_e2e", .repo = "alpha", .cli = "echo", .prompt = "Say hello"};
    start.job.continues_from = continues_from;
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
        kDrivenWork))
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
  // The newest machine report, if any came.
  std::optional<protocol::RunnerSetup> LatestSetup() const {
    const auto frames = relaystandin::OfType(relay_.AllFrames(), protocol::kFrameRunnerSetup);
    if (frames.empty()) return std::nullopt;
    auto report = base::FromJSON<protocol::RunnerSetup>(frames.back().data);
    return report ? std::optional(*std::move(report)) : std::nullopt;
  }
  // Waits for a load snapshot that satisfies pred.
  bool WaitForLoad(const std::function<bool(const protocol::RunnerLoad&)>& pred,
                   std::chrono::milliseconds timeout = kDrivenWork) {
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
  // Limits that a busy machine may reach: the echo job's turn then starts
  // anyway after a minute.
  SaveConfig({.cpu_percent = 95, .memory_percent = 95, .max_wait_minutes = 1});
  StartRunner();
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameHello) > 0; })) << Log();
  // The monitor samples at once and each second after; the session sends
  // each second from its start, so the first snapshot leaves at the second
  // or third tick: about 2 s after the hello on a quiet machine.
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameRunnerLoad) > 0; }, kDrivenWork)) << Log();
  const auto first = Loads().front();
  EXPECT_GT(first.cpus, 0);
  EXPECT_GT(first.memory_total, 0);
  EXPECT_EQ(first.cpu_limit, 95);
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
  auto [wait_ctx, cancel] = base::WithTimeout(base::Background(), kDrivenWork);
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

TEST_F(Background, AContinuationThatTakesAFolderOverClosesItsProgramsAsAFolderCleanUp) {
  StartRunner();
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameHello) > 0; })) << Log();
  const std::string folder = RunEchoJob("job_web");
  auto server = WebServer(folder, FreePort(), "127.0.0.1");
  ASSERT_TRUE(server);
  ASSERT_TRUE(WaitForLoad([](const auto& l) { return SessionProgram(l, "python3 http", "job_web") != nullptr; }))
      << Log();

  // The next chat continues in the same folder, which must be freed first.
  protocol::JobStart next;
  next.job = {.id = "job_next", .runner_id = "run_e2e", .repo = "alpha", .cli = "echo", .prompt = "Go on"};
  next.job.continues_from = "job_web";
  next.job.worktree_mode = std::string(protocol::kWorktreeReuse);
  next.next_seq = 1;
  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, next));
  auto [wait_ctx, cancel] = base::WithTimeout(base::Background(), kDrivenWork);
  const base::ProcessResult ended = server->Wait(wait_ctx);
  cancel();
  EXPECT_FALSE(ended.canceled);
  EXPECT_EQ(ended.term_signal, SIGTERM);
  const std::string said = "msg=\"closed a program left running in a job folder being freed\" job=job_web";
  EXPECT_TRUE(relay_.WaitFor([&] { return Log().find(said) != std::string::npos; }, kDrivenWork)) << Log();
  EXPECT_EQ(Log().find("as the owner asked in the console"), std::string::npos) << Log();
}

TEST_F(Background, RightAfterAStartIdleFoldersAreKnownToBeFree) {
  StartRunner();
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameHello) > 0; })) << Log();
  RunEchoJob("job_old");
  const std::string gone = RunEchoJob("job_gone");
  (void)vorn_->Signal(SIGTERM);
  (void)vorn_->Wait(base::Background());
  // Its work has a copy elsewhere, so nothing but use could keep it.
  auto backed = base::RunProcess(
      base::Background(),
      {.argv = {"git", "-C", gone, "update-ref", "refs/remotes/origin/job_gone", "HEAD"}, .merge_stderr = true});
  ASSERT_TRUE(backed && backed->Success());

  // Started again with the monitor's loop sampling only every 25 s: what
  // the owner asks at once is answered from the sample taken at the start.
  StartRunner("load=25s,previews=200ms,mirror=1s");
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameHello) > 1; })) << Log();

  // A chat continued now takes its earlier chat's folder ...
  const std::string folder = RunEchoJob("job_new", "job_old");
  EXPECT_EQ(folder, Home() + "/worktrees/job_new");
  EXPECT_TRUE(relay_.WaitFor(
      [&] {
        for (const auto& f : relaystandin::OfType(relay_.AllFrames(), protocol::kFrameJobEvent)) {
          if (f.data.find("job_new") != std::string::npos &&
              f.data.find("continuing in the previous chat's worktree (moved from job_old)") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      kDrivenWork))
      << Log();
  EXPECT_FALSE(std::filesystem::exists(Home() + "/worktrees/job_old"));

  // ... and an idle folder can be removed.
  std::string revision;
  ASSERT_TRUE(relay_.WaitFor(
      [&] {
        const auto report = LatestSetup();
        if (!report || !report->worktrees || !report->worktrees->items) return false;
        for (const auto& item : *report->worktrees->items) {
          if (item.id == "job_gone" && item.present) revision = item.revision;
        }
        return !revision.empty();
      },
      kDrivenWork))
      << Log();
  ASSERT_TRUE(relay_.SendFrame(
      protocol::kFrameSetupRequest,
      protocol::SetupRequest{
          .worktree = "job_gone", .revision = revision, .task_id = "rm", .action = "worktree.remove"}));
  protocol::SetupTask task;
  ASSERT_TRUE(relay_.WaitFor(
      [&] {
        const auto report = LatestSetup();
        if (!report || !report->tasks) return false;
        for (const auto& t : *report->tasks) {
          if (t.id == "rm" && t.status != "running") task = t;
        }
        return !task.id.empty();
      },
      kDrivenWork))
      << Log();
  EXPECT_EQ(task.status, "done") << task.error;
  EXPECT_FALSE(std::filesystem::exists(gone));
}

// The latest previews snapshot, if any came.
std::optional<protocol::RunnerPreviews> LatestPreviews(const relaystandin::RelayStandin& relay) {
  const auto frames = relaystandin::OfType(relay.AllFrames(), protocol::kFrameRunnerPreviews);
  if (frames.empty()) return std::nullopt;
  auto p = base::FromJSON<protocol::RunnerPreviews>(frames.back().data);
  if (!p) return std::nullopt;
  return *p;
}

std::optional<protocol::SessionPreview> PreviewOf(const relaystandin::RelayStandin& relay, const std::string& job) {
  auto shown = LatestPreviews(relay);
  if (!shown || !shown->previews) return std::nullopt;
  for (const auto& p : *shown->previews) {
    if (p.job_id == job) return p;
  }
  return std::nullopt;
}

TEST_F(Background, AJobsWebServerIsOfferedAndPreviewedThroughTheRelay) {
  StartRunner();
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameHello) > 0; })) << Log();
  const std::string folder = RunEchoJob("job_web");
  const int port = FreePort();
  auto v4 = WebServer(folder, port, "127.0.0.1");
  auto v6 = WebServer(folder, port, "::1");
  ASSERT_TRUE(v4 && v6);
  // Sites are scanned every 3 s; the servers take a moment to listen.
  const std::vector<protocol::PreviewSite> want = {{.job_id = "job_web", .port = port, .command = "python3"}};
  ASSERT_TRUE(relay_.WaitFor(
      [&] {
        auto p = LatestPreviews(relay_);
        return p && p->sites == want;
      },
      kDrivenWork))
      << Log();

  auto request = [&](const std::string& job, int on_port, const std::string& id) {
    return relay_.SendFrame(
        protocol::kFramePreviewRequest,
        protocol::PreviewRequest{
            .job_id = job, .port = on_port, .preview_id = id, .expires_at = base::Now().Add(std::chrono::hours(3))});
  };
  auto status_is = [&](const std::string& job, std::string_view status) {
    return relay_.WaitFor([&] {
      auto p = PreviewOf(relay_, job);
      return p && p->status == status;
    });
  };
  const testutil::RefusingPort refusing;
  const int dead = refusing.port();
  ASSERT_TRUE(request("job_web", dead, "pv_dead"));
  ASSERT_TRUE(status_is("job_web", protocol::kPreviewError)) << Log();
  EXPECT_EQ(PreviewOf(relay_, "job_web")->error,
            "start the session's website on local port " + std::to_string(dead) + " first");
  ASSERT_TRUE(request("job_nope", port, "pv_nope"));
  ASSERT_TRUE(status_is("job_nope", protocol::kPreviewError)) << Log();
  EXPECT_EQ(PreviewOf(relay_, "job_nope")->error,
            "session is unavailable on this machine: session has not started yet");

  const base::Time asked = base::Now();
  ASSERT_TRUE(request("job_web", port, "pv_web"));
  ASSERT_TRUE(status_is("job_web", protocol::kPreviewReady)) << Log();
  const auto ready = *PreviewOf(relay_, "job_web");
  ASSERT_TRUE(ready.expires_at);
  EXPECT_FALSE(ready.expires_at->After(base::Now().Add(std::chrono::hours(1))));
  EXPECT_FALSE(ready.expires_at->Before(asked.Add(std::chrono::minutes(59))));

  // An HTTP request through a stream comes back with the server's answer.
  ASSERT_TRUE(relay_.SendFrame(protocol::kFramePreviewConnect,
                               protocol::PreviewConnect{.preview_id = "pv_web", .stream_id = "st_get"}));
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.PreviewStreams().size() == 1; })) << Log();
  const relaystandin::PreviewStream opened = relay_.PreviewStreams()[0];
  EXPECT_EQ(opened.preview_id, "pv_web");
  EXPECT_EQ(opened.stream_id, "st_get");
  EXPECT_TRUE(opened.authorization.starts_with("Bearer ")) << opened.authorization;
  EXPECT_EQ(opened.runner_id, "run_e2e");
  ASSERT_TRUE(relay_.SendOnStream(0, "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.PreviewStreams()[0].ended; })) << Log();
  const relaystandin::PreviewStream answered = relay_.PreviewStreams()[0];
  EXPECT_TRUE(answered.received.starts_with("HTTP/1.0 200 OK")) << answered.received;
  EXPECT_NE(answered.received.find("README.md"), std::string::npos);
  EXPECT_EQ(answered.close_code, 1000);

  // A text message ends its stream with 1003.
  ASSERT_TRUE(relay_.SendFrame(protocol::kFramePreviewConnect,
                               protocol::PreviewConnect{.preview_id = "pv_web", .stream_id = "st_text"}));
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.PreviewStreams().size() == 2; })) << Log();
  ASSERT_TRUE(relay_.SendOnStream(1, "hello", /*binary=*/false));
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.PreviewStreams()[1].ended; })) << Log();
  EXPECT_EQ(relay_.PreviewStreams()[1].close_code, 1003);
  EXPECT_EQ(relay_.PreviewStreams()[1].close_reason,
            "unexpected frame type read (expected MessageBinary): MessageText");

  // 32 streams at once; the 33rd is ignored.
  for (int i = 0; i < 33; ++i) {
    const protocol::PreviewConnect connect{.preview_id = "pv_web", .stream_id = fmt::format("st_{}", i)};
    ASSERT_TRUE(relay_.SendFrame(protocol::kFramePreviewConnect, connect));
  }
  // 32 dials to the site and to the relay at once: slow on a loaded machine.
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.PreviewStreams().size() == 34; }, kDrivenWork)) << Log();
  // Frames are handled in order: once a later request is answered, the
  // 33rd was long decided.
  ASSERT_TRUE(relay_.SendOnStream(2, "GET / HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.PreviewStreams()[2].ended; })) << Log();
  for (const auto& s : relay_.PreviewStreams()) EXPECT_NE(s.stream_id, "st_32");

  // A 9th preview is ignored while 8 are open: seven more jobs the journal
  // knows, all on the same site.
  journal::Journal journal{Home() + "/jobs"};
  for (int i = 1; i < 8; ++i) {
    const std::string job = fmt::format("job_more{}", i);
    ASSERT_TRUE(journal.SaveJob({.id = job, .runner_id = "run_e2e", .repo = "alpha", .cli = "echo"}));
    ASSERT_TRUE(request(job, port, "pv_" + job));
    ASSERT_TRUE(status_is(job, protocol::kPreviewReady)) << Log();
  }
  ASSERT_TRUE(journal.SaveJob({.id = "job_ninth", .runner_id = "run_e2e", .repo = "alpha", .cli = "echo"}));
  ASSERT_TRUE(request("job_ninth", port, "pv_ninth"));
  // Frames are handled in order: once a stream asked for after the request
  // is open, the 9th was decided, and the snapshots sent after that hold
  // the 8 and not the 9th.
  ASSERT_TRUE(relay_.SendFrame(protocol::kFramePreviewConnect,
                               protocol::PreviewConnect{.preview_id = "pv_job_more1", .stream_id = "st_after"}));
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.PreviewStreams().size() == 35; }, kDrivenWork)) << Log();
  const size_t sent = relay_.Count(protocol::kFrameRunnerPreviews);
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameRunnerPreviews) >= sent + 2; }));
  EXPECT_EQ(LatestPreviews(relay_)->previews->size(), 8u);
  EXPECT_FALSE(PreviewOf(relay_, "job_ninth"));

  // SIGTERM ends every open stream.
  ASSERT_TRUE(vorn_->Signal(SIGTERM));
  ASSERT_TRUE(relay_.WaitFor(
      [&] {
        for (const auto& s : relay_.PreviewStreams()) {
          if (!s.ended) return false;
        }
        return true;
      },
      kDrivenWork))
      << Log();
}

}  // namespace
}  // namespace vorn
