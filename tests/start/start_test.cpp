// `vorn start` end to end: the built binary against the relay stand-in (a
// real WebSocket on 127.0.0.1) and the console stand-in that issues its
// relay tokens, with a throw-away home and a real git project.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/vorn/start.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/chatcrypto/pairing_file.h"
#include "internal/chatcrypto/testpeer/console_peer.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/events.h"
#include "internal/protocol/job.h"
#include "internal/protocol/snapshots.h"
#include "internal/runner/inbox/inbox.h"
#include "internal/runner/journal/journal.h"
#include "internal/runner/localchats/localchats.h"
#include "internal/runner/localconfig/config.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"
#include "tests/relay_standin/relay_standin.h"
#include "tests/standin/console_standin.h"
#include "tests/start/running_vorn.h"

namespace vorn {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using e2e::kDrivenWork;

using testutil::Eventually;

// Whether an executable named program is in one of PATH's folders.
bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (!dir.empty() && ::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// One running `vorn` process whose standard error is watched line by line.
class Running {
 public:
  explicit Running(base::ProcessSpec spec) {
    spec.keep_output = false;
    spec.timeout = kDrivenWork;
    spec.on_stderr_line = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
    auto started = base::Process::Start(spec);
    EXPECT_TRUE(started) << started.error().Message();
    if (started) process_ = std::move(*started);
  }

  // Waits until a line of standard error holds text.
  bool WaitForLine(std::string_view text, std::chrono::milliseconds timeout = kDrivenWork) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return CountLocked(text) > 0; });
  }
  int Count(std::string_view text) {
    std::lock_guard lock(mu_);
    return CountLocked(text);
  }
  std::string Stderr() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

  void Signal(int sig) { (void)process_->Signal(sig); }
  // Waits for the exit; the exit status, or -1 after a signal.
  int Wait() { return process_->Wait(base::Background()).exit_code; }

 private:
  int CountLocked(std::string_view text) const {
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::unique_ptr<base::Process> process_;
};

class Start : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(Home());
    std::filesystem::create_directories(tmp_.path() / "project");
    tmp_.Write("project/README.md", "A project for the runner's tests.\n");
    for (std::vector<std::string> args :
         {std::vector<std::string>{"init", "-q", "-b", "main"},
          {"add", "README.md"},
          {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "First commit"}}) {
      args.insert(args.begin(), {"git", "-C", Project()});
      auto git = base::RunProcess(base::Background(), {.argv = args, .merge_stderr = true});
      ASSERT_TRUE(git && git->Success()) << (git ? git->stdout_data : git.error().Message());
    }
    localconfig::Config config = localconfig::Default();
    config.repos = {{"beta", Project()}, {"alpha", Project()}};
    // A busy machine must not hold the turns back: the load limits are not
    // what these tests are about.
    config.load = localconfig::LoadLimits{.off = true};
    ASSERT_TRUE(localconfig::Save(Home() + "/runner.json", config));
    SaveCredentials();
  }

  std::string Home() const { return (tmp_.path() / "home").string(); }
  std::string Project() const { return (tmp_.path() / "project").string(); }

  void SaveCredentials() { ASSERT_TRUE(e2e::SaveCredentials(Home(), console_, relay_)); }

  base::ProcessSpec Spec(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    base::ProcessSpec spec;
    spec.argv = {testutil::kVornBinary};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    std::vector<std::string> env = base::CurrentEnviron();
    base::SetEnv(env, "QUORVANE_HOME", Home());
    base::SetEnv(env, "HOME", tmp_.str());
    for (const std::string& kv : extra_env) {
      const size_t eq = kv.find('=');
      base::SetEnv(env, kv.substr(0, eq), kv.substr(eq + 1));
    }
    spec.env = env;
    spec.dir = tmp_.str();
    return spec;
  }

  // The job events the relay received for a job, on every connection, in
  // arrival order.
  std::vector<protocol::JobEvent> EventsOf(const std::string& job_id) const { return e2e::JobEventsOf(relay_, job_id); }
  // How many "status" events of the job with this status the relay received.
  size_t StatusCount(const std::string& job_id, std::string_view status) const {
    size_t n = 0;
    for (const auto& e : EventsOf(job_id)) {
      n += e.type.text() == "status" &&
           e.payload.bytes.find("\"status\":\"" + std::string(status) + "\"") != std::string::npos;
    }
    return n;
  }
  bool WaitForStatus(const std::string& job_id, std::string_view status, size_t n = 1) {
    return relay_.WaitFor([&] { return StatusCount(job_id, status) >= n; }, kDrivenWork);
  }
  std::vector<protocol::JobEvent> Journal(const std::string& job_id) const {
    auto events = journal::Journal{Home() + "/jobs"}.Events(job_id);
    EXPECT_TRUE(events);
    return events ? *events : std::vector<protocol::JobEvent>{};
  }
  // The files still waiting in the outbox.
  size_t OutboxFiles() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Home() + "/outbox")) {
      n += e.is_regular_file() && e.path().extension() == ".json";
    }
    return n;
  }
  std::string Branch(const std::string& folder) const {
    auto r = base::RunProcess(base::Background(), {.argv = {"git", "-C", folder, "rev-parse", "--abbrev-ref", "HEAD"}});
    return r && r->Success() ? std::string(base::TrimSpace(r->stdout_data)) : "";
  }

  protocol::JobStart StartOf(const std::string& job_id, const std::string& cli, int64_t next_seq) const {
    protocol::JobStart start;
    start.job = {.id = job_id, .runner_id = "run_e2e", .repo = "alpha", .cli = cli, .prompt = "Say hello"};
    start.next_seq = next_seq;
    return start;
  }
  protocol::JobCommandFrame MessageOf(const std::string& job_id, const std::string& cli, const std::string& id,
                                      const std::string& text) const {
    protocol::JobCommandFrame frame;
    frame.job = {.id = job_id, .runner_id = "run_e2e", .repo = "alpha", .cli = cli};
    frame.command.kind = "message";
    frame.command.text = text;
    frame.command_id = id;
    return frame;
  }

  // Runs to the end; exit status and standard error.
  std::pair<int, std::string> RunToEnd(std::vector<std::string> args, std::vector<std::string> env = {}) {
    base::ProcessSpec spec = Spec(std::move(args), std::move(env));
    spec.timeout = kDrivenWork;
    auto r = base::RunProcess(base::Background(), spec);
    EXPECT_TRUE(r);
    return r ? std::pair{r->exit_code, r->stderr_data} : std::pair{-1, std::string()};
  }

  bool WaitForHellos(size_t n, std::chrono::milliseconds timeout = kDrivenWork) {
    return relay_.WaitFor([&] { return relay_.Count(protocol::kFrameHello) >= n; }, timeout);
  }

  // A full outbox, played: its folder moves aside and a file takes its
  // place, so no event can be stored there; Unblock puts it back whole.
  void BlockOutbox() {
    std::filesystem::rename(Home() + "/outbox", Home() + "/outbox.aside");
    tmp_.Write("home/outbox", "");
  }
  void UnblockOutbox() {
    std::filesystem::remove(Home() + "/outbox");
    std::filesystem::rename(Home() + "/outbox.aside", Home() + "/outbox");
  }
  // Whether the job's journal holds a "done" status.
  bool JournalDone(const std::string& job_id) const {
    for (const auto& e : Journal(job_id)) {
      if (e.type.text() == "status" && e.payload.bytes.find(R"("status":"done")") != std::string::npos) return true;
    }
    return false;
  }

  // Stops the runner with SIGTERM; its exit status must come within the
  // runner's own bounds of a stop (10 s for its loops, then its agents'
  // grace) and the time a busy machine adds: later than that is a hang.
  void TerminateWithinItsGrace(Running& vorn) {
    const auto began = Clock::now();
    vorn.Signal(SIGTERM);
    EXPECT_EQ(vorn.Wait(), 0) << vorn.Stderr();
    EXPECT_LT(Clock::now() - began, seconds(30));
  }

  testutil::TempDir tmp_;
  standin::Console console_;
  relaystandin::RelayStandin relay_;
};

TEST_F(Start, GreetsTheRelayAndStopsOnSIGTERM) {
  Running vorn(Spec({"start"}));
  ASSERT_TRUE(WaitForHellos(1)) << vorn.Stderr();
  const auto frames = relay_.Frames(0);
  ASSERT_FALSE(frames.empty());
  ASSERT_EQ(frames[0].type, "hello");
  auto hello = base::FromJSON<protocol::Hello>(frames[0].data);
  ASSERT_TRUE(hello) << frames[0].data;
  EXPECT_EQ(hello->version, "0.52.2");
  EXPECT_EQ(hello->repos, (std::vector<std::string>{"alpha", "beta"}));
  // The built-in worker always; an agent only where its program is on PATH
  // (a developer's machine may have real ones installed).
  std::vector<std::string> clis;
  for (const auto& [cli, program] : {std::pair{"claude", "claude"}, {"codex", "codex"}, {"cursor", "cursor-agent"}}) {
    if (OnPath(program)) clis.push_back(cli);
  }
  clis.push_back("echo");
  EXPECT_EQ(hello->clis, clis);
  EXPECT_EQ(hello->chat_key_id, "");
  EXPECT_EQ(hello->features, cmd::Capabilities(false, false));
  EXPECT_EQ(hello->features.size(), 41u);
  EXPECT_EQ(hello->features.front(), "archives");
  EXPECT_EQ(hello->features.back(), "github_secrets");

  TerminateWithinItsGrace(vorn);
  EXPECT_EQ(vorn.Count("exiting without waiting longer"), 0) << vorn.Stderr();
}

TEST_F(Start, AStopEndsTheReadinessProbeItWaitsFor) {
  // A gh older than Vorn needs makes the readiness checks ask apt which gh
  // it would install; this apt never answers and ignores SIGTERM, so only a
  // probe the stop cancels and kills lets the runner end in time and leaves
  // nothing running.
  const std::string bin = tmp_.str() + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(tmp_.path() / "gh-state");
  std::filesystem::create_symlink(std::string(testutil::kFakesDir) + "/gh", bin + "/gh");
  tmp_.Write("bin/apt", "#!/bin/sh\nexit 1\n", 0755);
  const std::string pid_file = tmp_.str() + "/apt-cache.pid";
  tmp_.Write("bin/apt-cache",
             "#!/bin/sh\ntrap '' TERM\necho $$ > '" + pid_file + ".new' && mv '" + pid_file + ".new' '" + pid_file +
                 "'\nexec sleep 600\n",
             0755);
  const char* path = std::getenv("PATH");
  Running vorn(Spec({"start"}, {"PATH=" + bin + ":" + (path != nullptr ? path : ""), "FAKE_GH_VERSION=2.23.0",
                                "FAKE_GH_STATE=" + tmp_.str() + "/gh-state"}));
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(pid_file); }, seconds(180))) << vorn.Stderr();
  const pid_t apt_cache = std::stoi(testutil::ReadFile(pid_file));

  TerminateWithinItsGrace(vorn);
  EXPECT_EQ(vorn.Count("exiting without waiting longer"), 0) << vorn.Stderr();
  const bool outlived = ::kill(apt_cache, 0) == 0;
  EXPECT_FALSE(outlived) << "apt-cache outlived the runner";
  if (outlived) ::kill(apt_cache, SIGKILL);
}

TEST_F(Start, ADotEnvWhereItStartsIsLoggedAndSetsNoTestTimer) {
  // A repository's tracked .env where the runner is started: read as test
  // timers, this one would make start refuse to run; read as the fault
  // switch, the runner would end after each command it stores.
  tmp_.Write(".env", "VORN_TEST_TIMERS=sweep=soon\n" + std::string(cmd::kFaultExitSwitch) + "=1\n");
  Running vorn(Spec({"start"}));
  ASSERT_TRUE(WaitForHellos(1)) << vorn.Stderr();
  EXPECT_TRUE(vorn.WaitForLine("loaded .env")) << vorn.Stderr();
  EXPECT_EQ(vorn.Count("fault injection on"), 0) << vorn.Stderr();
  EXPECT_EQ(vorn.Count("path=" + (tmp_.path() / ".env").string()), 1) << vorn.Stderr();
  TerminateWithinItsGrace(vorn);
}

TEST_F(Start, ASecondRunnerStandsByAndTakesOverWhenTheFirstStops) {
  Running first(Spec({"start"}));
  ASSERT_TRUE(WaitForHellos(1)) << first.Stderr();
  Running second(Spec({"start", "--log-format", "json"}));
  ASSERT_TRUE(second.WaitForLine(
      R"("level":"WARN","msg":"another vorn is already running as this machine; standing by until it stops")"))
      << second.Stderr();
  EXPECT_NE(second.Stderr().find(R"("home":")" + Home() + "\""), std::string::npos);

  TerminateWithinItsGrace(first);
  const auto stopped = Clock::now();
  ASSERT_TRUE(WaitForHellos(2)) << second.Stderr();
  // The lock is tried every 5 s; the new greeting follows at once.
  EXPECT_LT(Clock::now() - stopped, std::chrono::milliseconds(7500));
  EXPECT_EQ(second.Count("standing by until it stops"), 1);
  TerminateWithinItsGrace(second);
}

TEST_F(Start, InterruptedWhileStandingByExitsZero) {
  Running first(Spec({"start"}));
  ASSERT_TRUE(WaitForHellos(1)) << first.Stderr();
  Running second(Spec({"start"}));
  ASSERT_TRUE(second.WaitForLine("standing by until it stops")) << second.Stderr();
  TerminateWithinItsGrace(second);
  TerminateWithinItsGrace(first);
}

TEST_F(Start, ARevokedLoginEndsTheRunnerWithExitOne) {
  console_.Set([](standin::Settings& s) { s.revoked.insert(standin::Console::kRunnerCredential); });
  auto [status, err] = RunToEnd({"start"});
  EXPECT_EQ(status, 1) << err;
  // Run as printed, the advice links the machine to the same console again.
  EXPECT_NE(err.find("error: this machine's console login expired or was revoked (was it removed from the "
                     "console?): run `vorn login --server " +
                     console_.URL() + "` again\n"),
            std::string::npos)
      << err;
}

TEST_F(Start, RefusesToStartWithABadCommandLineOrWithoutALogin) {
  auto [extra, extra_err] = RunToEnd({"start", "extra"});
  EXPECT_EQ(extra, 2);
  EXPECT_TRUE(extra_err.starts_with("error: unexpected argument \"extra\"\nusage:\n  vorn start")) << extra_err;

  // A bad value is a bad command line, answered with the home folder's
  // problem too.
  auto [xml, xml_err] = RunToEnd({"start", "--log-format", "xml"}, {"QUORVANE_HOME=relative/home"});
  EXPECT_EQ(xml, 2);
  EXPECT_TRUE(
      xml_err.starts_with("error: --log-format: log format must be \"text\" or \"json\", not \"xml\"\n"
                          "QUORVANE_HOME must be an absolute path, not \"relative/home\"\n"
                          "usage:\n  vorn start [--log-format text|json]\n\nflags:\n  --log-format"))
      << xml_err;
  auto [home, home_err] = RunToEnd({"start"}, {"QUORVANE_HOME=relative/home"});
  EXPECT_EQ(home, 1);
  EXPECT_EQ(home_err, "error: QUORVANE_HOME must be an absolute path, not \"relative/home\"\n");

  std::filesystem::remove(Home() + "/credentials.json");
  auto [none, none_err] = RunToEnd({"start"});
  EXPECT_EQ(none, 1);
  EXPECT_EQ(none_err, "error: not logged in: run `vorn login --server <your console address>` first\n");
  EXPECT_EQ(relay_.Connections(), 0u);
}

TEST_F(Start, TheFaultSwitchExitsRightAfterACommandIsStored) {
  const std::vector<std::string> fault = {std::string(cmd::kFaultExitSwitch) + "=1"};
  Running vorn(Spec({"start"}, fault));
  ASSERT_TRUE(WaitForHellos(1)) << vorn.Stderr();
  EXPECT_EQ(vorn.Count("fault injection on: vorn exits after storing the next command"), 1);

  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobCommand, MessageOf("job_e2e", "echo", "cmd_1", "hello")));
  EXPECT_EQ(vorn.Wait(), cmd::kExitFaultInjected) << vorn.Stderr();
  EXPECT_EQ(relay_.Count(protocol::kFrameCommandAck), 0u);
  size_t stored = 0;
  for (const auto& e : std::filesystem::directory_iterator(Home() + "/inbox/job_e2e")) {
    stored += e.path().extension() == ".json" && e.path().filename() != "done.json";
  }
  EXPECT_EQ(stored, 1u);

  // The next start hands the stored command on before the relay session;
  // the engine carries it out once and marks it done.
  Running again(Spec({"start"}));
  ASSERT_TRUE(again.WaitForLine("carrying out commands received before the restart")) << again.Stderr();
  EXPECT_EQ(again.Count("count=1"), 1) << again.Stderr();
  ASSERT_TRUE(WaitForStatus("job_e2e", "done")) << again.Stderr();
  TerminateWithinItsGrace(again);
  EXPECT_EQ(StatusCount("job_e2e", "running"), 1u);
  auto in = inbox::Inbox::Open(Home() + "/inbox", base::Now());
  ASSERT_TRUE(in);
  EXPECT_TRUE((*in)->Pending().empty());
}

TEST_F(Start, AnEditOfTheSettingsIsAppliedWithinThreeSeconds) {
  Running vorn(Spec({"start"}));
  ASSERT_TRUE(WaitForHellos(1)) << vorn.Stderr();
  localconfig::Config config = localconfig::Default();
  config.repos = {{"gamma", Project()}};
  const auto edited = Clock::now();
  ASSERT_TRUE(localconfig::Save(Home() + "/runner.json", config));
  ASSERT_TRUE(vorn.WaitForLine("msg=\"runner.json reloaded\" repos=[gamma]", seconds(10))) << vorn.Stderr();
  EXPECT_LT(Clock::now() - edited, std::chrono::milliseconds(4500));
  TerminateWithinItsGrace(vorn);
}

TEST_F(Start, AnEchoJobRunsInItsOwnWorktreeAndItsEventsTakeTheDurableRoad) {
  Running vorn(Spec({"start"}));
  ASSERT_TRUE(WaitForHellos(1)) << vorn.Stderr();
  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, StartOf("job_echo", "echo", 5)));
  ASSERT_TRUE(WaitForStatus("job_echo", "done")) << vorn.Stderr();

  const std::vector<protocol::JobEvent> events = EventsOf("job_echo");
  ASSERT_GE(events.size(), 3u);
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].seq, 5 + static_cast<int64_t>(i));
  // The worktree line comes first, then the turn's "running".
  EXPECT_EQ(events.front().type.text(), "log");
  EXPECT_EQ(events[1].type.text(), "status");
  EXPECT_NE(events.back().payload.bytes.find(R"("status":"done")"), std::string::npos);
  bool replied = false;
  for (const auto& e : events) replied |= e.type.text() == "assistant";
  EXPECT_TRUE(replied);
  EXPECT_EQ(Branch(Home() + "/worktrees/job_echo"), "agent/job_echo");
  // Every start is recorded as plain, paired or not.
  EXPECT_TRUE(std::filesystem::exists(Home() + "/command-guard/plain-starts/job_echo"));
  // Acknowledged events leave the outbox; the journal holds the same ones
  // as the relay, read again once the outbox is empty: an event made after
  // "done" may still have been on its way when the status arrived.
  ASSERT_TRUE(Eventually([&] { return OutboxFiles() == 0; }, kDrivenWork)) << OutboxFiles();
  EXPECT_EQ(Journal("job_echo"), EventsOf("job_echo"));
  TerminateWithinItsGrace(vorn);
}

// The runner killed in the middle of a turn, with the relay acknowledging
// nothing: the restart sends what was stored, once, and numbers the next
// turn's events after it.
TEST_F(Start, AfterAKillMidJobEveryEventReachesTheRelayOnceBySeq) {
  relay_.SetAckEvents(false);
  {
    Running vorn(Spec({"start"}));
    ASSERT_TRUE(WaitForHellos(1)) << vorn.Stderr();
    ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, StartOf("job_kill", "echo", 1)));
    // The echo worker pauses before each reply: the kill lands mid-turn.
    ASSERT_TRUE(relay_.WaitFor([&] { return EventsOf("job_kill").size() >= 2; })) << vorn.Stderr();
    vorn.Signal(SIGKILL);
    EXPECT_EQ(vorn.Wait(), -1);
  }
  const size_t before = EventsOf("job_kill").size();
  ASSERT_GT(OutboxFiles(), 0u);
  // The kill landed mid-write of the journal's last line (or before it):
  // the event it held is left in the outbox alone.
  const std::string journal_file = Home() + "/jobs/job_kill/events.jsonl";
  const std::string text = testutil::ReadFile(journal_file);
  ASSERT_GT(text.size(), 2u);
  const size_t line_start = text.rfind('\n', text.size() - 2) + 1;
  std::filesystem::resize_file(journal_file, line_start + (text.size() - line_start) / 2);
  relay_.SetAckEvents(true);

  Running again(Spec({"start"}));
  ASSERT_TRUE(WaitForHellos(2)) << again.Stderr();
  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobCommand, MessageOf("job_kill", "echo", "cmd_after", "Again")));
  // The cut turn ends with the restart reminder, is resumed once, and the
  // new message's turn follows: three "done".
  ASSERT_TRUE(WaitForStatus("job_kill", "done", 3)) << again.Stderr();
  ASSERT_TRUE(Eventually([&] { return OutboxFiles() == 0; }, kDrivenWork)) << again.Stderr();
  TerminateWithinItsGrace(again);

  // By (job, seq): one content per number, no gaps, and the second
  // connection carried each number once.
  std::map<int64_t, protocol::JobEvent> by_seq;
  for (const auto& e : EventsOf("job_kill")) {
    auto [it, fresh] = by_seq.emplace(e.seq, e);
    if (!fresh) {
      EXPECT_EQ(it->second, e) << "seq " << e.seq << " came with two contents";
    }
  }
  ASSERT_FALSE(by_seq.empty());
  EXPECT_EQ(by_seq.begin()->first, 1);
  EXPECT_EQ(by_seq.rbegin()->first, static_cast<int64_t>(by_seq.size()));
  EXPECT_GT(by_seq.size(), before);
  std::map<int64_t, int> second;
  for (const auto& f : relaystandin::OfType(relay_.Frames(1), protocol::kFrameJobEvent)) {
    auto e = base::FromJSON<protocol::JobEvent>(f.data);
    ASSERT_TRUE(e);
    EXPECT_EQ(++second[e->seq], 1) << "seq " << e->seq << " sent twice after the restart";
  }
  EXPECT_EQ(second.size(), by_seq.size());
  EXPECT_EQ(StatusCount("job_kill", "done"), 3u);
  std::vector<protocol::JobEvent> relayed;
  for (auto& [seq, e] : by_seq) relayed.push_back(e);
  EXPECT_EQ(Journal("job_kill"), relayed);
}

// Events held for a full outbox are written once more as the runner stops
// (the held writes are not tried again before then), and the next start
// sends them.
TEST_F(Start, EventsHeldForAFullOutboxAreWrittenAtTheStopAndReachTheRelay) {
  const std::vector<std::string> env = {"VORN_TEST_TIMERS=held=1h"};
  {
    Running vorn(Spec({"start"}, env));
    ASSERT_TRUE(WaitForHellos(1)) << vorn.Stderr();
    BlockOutbox();
    ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, StartOf("job_held", "echo", 1)));
    ASSERT_TRUE(vorn.WaitForLine("could not store event; it is kept until it can be written")) << vorn.Stderr();
    ASSERT_TRUE(Eventually([&] { return JournalDone("job_held"); }, kDrivenWork)) << vorn.Stderr();
    UnblockOutbox();
    vorn.Signal(SIGTERM);
    EXPECT_EQ(vorn.Wait(), 0) << vorn.Stderr();
    EXPECT_EQ(vorn.Count("before the stop"), 0) << vorn.Stderr();
  }
  EXPECT_TRUE(EventsOf("job_held").empty());
  EXPECT_EQ(OutboxFiles(), Journal("job_held").size());

  Running again(Spec({"start"}, env));
  ASSERT_TRUE(WaitForStatus("job_held", "done")) << again.Stderr();
  ASSERT_TRUE(Eventually([&] { return OutboxFiles() == 0; }, kDrivenWork)) << again.Stderr();
  EXPECT_EQ(EventsOf("job_held"), Journal("job_held"));
  TerminateWithinItsGrace(again);
}

// A kill (which runs no code) while the outbox refuses events the journal
// took: the next start sends the relay what only the journal holds.
TEST_F(Start, AfterAKillEventsOnlyTheJournalHeldReachTheRelay) {
  {
    Running vorn(Spec({"start"}));
    ASSERT_TRUE(WaitForHellos(1)) << vorn.Stderr();
    BlockOutbox();
    ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, StartOf("job_gap", "echo", 1)));
    ASSERT_TRUE(Eventually([&] { return JournalDone("job_gap"); }, kDrivenWork)) << vorn.Stderr();
    vorn.Signal(SIGKILL);
    EXPECT_EQ(vorn.Wait(), -1);
  }
  UnblockOutbox();
  EXPECT_TRUE(EventsOf("job_gap").empty());
  EXPECT_EQ(OutboxFiles(), 0u);

  Running again(Spec({"start"}));
  ASSERT_TRUE(again.WaitForLine("sending the relay events only the journal held")) << again.Stderr();
  ASSERT_TRUE(WaitForStatus("job_gap", "done")) << again.Stderr();
  ASSERT_TRUE(Eventually([&] { return OutboxFiles() == 0; }, kDrivenWork)) << again.Stderr();
  EXPECT_EQ(EventsOf("job_gap"), Journal("job_gap"));
  TerminateWithinItsGrace(again);
}

// A 42-byte attachment whose ZIP64 locator points far past its end, as a
// relay can serve it: the turn fails with the reader's error, and the same
// runner, still connected, runs the next job.
TEST_F(Start, AnArchiveShorterThanItsDirectoryFailsOnlyItsTurn) {
  std::string zip = std::string("PK\x06\x07") + std::string(4, '\0') + std::string("\xe8\x03", 2) +
                    std::string(10, '\0') + std::string("PK\x05\x06") + std::string(6, '\0') +
                    std::string("\xff\xff", 2) + std::string(10, '\0');
  ASSERT_EQ(zip.size(), 42u);
  const std::string id = "arc_" + std::string(64, '0');
  relay_.SetArchive(id, zip);

  Running vorn(Spec({"start"}));
  ASSERT_TRUE(WaitForHellos(1)) << vorn.Stderr();
  protocol::JobStart start = StartOf("job_zip", "echo", 1);
  start.job.prompt = "Read [plan.zip](vorn-archive:" + id + ")";
  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, start));
  ASSERT_TRUE(WaitForStatus("job_zip", "failed")) << vorn.Stderr();
  bool named = false;
  for (const auto& e : EventsOf("job_zip")) {
    named |= e.payload.bytes.find("could not unpack ZIP attachment") != std::string::npos &&
             e.payload.bytes.find("no ZIP64 end of central directory") != std::string::npos;
  }
  EXPECT_TRUE(named) << vorn.Stderr();

  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, StartOf("job_next", "echo", 1)));
  ASSERT_TRUE(WaitForStatus("job_next", "done")) << vorn.Stderr();
  EXPECT_EQ(relay_.Connections(), 1u);
  TerminateWithinItsGrace(vorn);
}

// A start whose id cannot name a job folder is answered with
// "job.rejected" and never reaches the engine.
TEST_F(Start, AStartWithABadJobIdIsRejected) {
  Running vorn(Spec({"start"}));
  ASSERT_TRUE(WaitForHellos(1)) << vorn.Stderr();
  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, StartOf("job_../../x", "echo", 1)));
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameJobRejected) >= 1; })) << vorn.Stderr();
  auto rejected = base::FromJSON<protocol::JobRejected>(
      relaystandin::OfType(relay_.AllFrames(), protocol::kFrameJobRejected).at(0).data);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(*rejected, (protocol::JobRejected{"job_../../x", true, ""}));
  // The engine never saw it: no event of that job, and a good start after
  // it runs.
  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, StartOf("job_good", "echo", 1)));
  ASSERT_TRUE(WaitForStatus("job_good", "done")) << vorn.Stderr();
  EXPECT_TRUE(EventsOf("job_../../x").empty());
  EXPECT_EQ(relay_.Count(protocol::kFrameJobRejected), 1u);
  TerminateWithinItsGrace(vorn);
}

// The owner's two machines share one key: a start and a signed message
// sealed for the other machine open here too, and are refused.
TEST_F(Start, APairedMachineRefusesWorkSealedForAnotherMachine) {
  const std::string recovery = base::Base64Encode(std::string(32, '\x42'));
  ASSERT_TRUE(chatcrypto::SavePairing(Home() + "/chat-encryption.json", recovery, "run_e2e", console_.URL()));
  const testpeer::ConsolePeer console(recovery);
  Running vorn(Spec({"start"}));
  ASSERT_TRUE(WaitForHellos(1)) << vorn.Stderr();

  protocol::Job theirs = StartOf("job_theirs", "echo", 1).job;
  theirs.runner_id = "run_other";
  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, console.SealStart(theirs, {})));
  protocol::JobCommand message;
  message.kind = "message";
  message.text = "Again";
  message.message_id = "msg_theirs";
  message.issued_at =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  protocol::JobCommandFrame command = console.SealCommand(console.SealJob(theirs), message);
  command.command_id = "cmd_theirs";
  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobCommand, command));
  // Then one sealed for this machine, which runs.
  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, console.SealStart(StartOf("job_mine", "echo", 1).job, {})));
  ASSERT_TRUE(relay_.WaitFor([&] { return !EventsOf("job_mine").empty(); }, kDrivenWork)) << vorn.Stderr();

  std::vector<protocol::JobRejected> rejected;
  for (const auto& f : relaystandin::OfType(relay_.AllFrames(), protocol::kFrameJobRejected)) {
    rejected.push_back(base::FromJSON<protocol::JobRejected>(f.data).value());
  }
  EXPECT_EQ(rejected,
            (std::vector<protocol::JobRejected>{{"job_theirs", true, ""}, {"job_theirs", false, "cmd_theirs"}}));
  EXPECT_TRUE(EventsOf("job_theirs").empty());
  EXPECT_EQ(relay_.Count(protocol::kFrameCommandAck), 0u);
  EXPECT_FALSE(std::filesystem::exists(Home() + "/inbox/job_theirs"));
  EXPECT_FALSE(std::filesystem::exists(Home() + "/worktrees/job_theirs"));
  TerminateWithinItsGrace(vorn);
}

// A paired machine greets with its key and the encryption capability; one
// the console's own SSH key can reach does not start.
TEST_F(Start, APairedMachineAnnouncesItsKeyAndRefusesConsoleSSHAccess) {
  auto id = chatcrypto::SavePairing(Home() + "/chat-encryption.json", base::Base64Encode(std::string(32, '\x42')),
                                    "run_e2e", console_.URL());
  ASSERT_TRUE(id) << id.error().Message();
  {
    Running vorn(Spec({"start"}));
    ASSERT_TRUE(WaitForHellos(1)) << vorn.Stderr();
    auto hello = base::FromJSON<protocol::Hello>(relay_.Frames(0).at(0).data);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->chat_key_id, *id);
    EXPECT_EQ(hello->features, cmd::Capabilities(true, false));
    EXPECT_TRUE(std::filesystem::is_directory(Home() + "/command-guard"));
    TerminateWithinItsGrace(vorn);
  }
  tmp_.Write(".ssh/authorized_keys", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB quorvane managed\n");
  auto [status, err] = RunToEnd({"start"});
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(err.starts_with("error: remove the console-managed SSH key from this machine")) << err;
  EXPECT_EQ(relay_.Connections(), 1u);
}

// The arguments of every recorded run of a fake agent: files named
// args (one argument a line, or NUL-separated when nul) anywhere under dir,
// in the order of their runs' numbers.
std::vector<std::vector<std::string>> RecordedRuns(const std::filesystem::path& dir, bool nul) {
  std::map<int, std::vector<std::string>> runs;
  if (!std::filesystem::exists(dir)) return {};
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    const bool args_file = nul ? name.ends_with(".args") : name == "args";
    if (!args_file) continue;
    const std::string key = nul ? name.substr(0, name.find('.')) : e.path().parent_path().filename().string();
    const std::string number = key.substr(key.find_first_of("0123456789"));
    std::vector<std::string> args;
    const std::string text = testutil::ReadFile(e.path());
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find(nul ? '\0' : '\n', at);
      args.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    runs[std::stoi(number)] = std::move(args);
  }
  std::vector<std::vector<std::string>> out;
  for (auto& [n, args] : runs) out.push_back(std::move(args));
  return out;
}

// The value after flag in args; "" when absent.
std::string After(const std::vector<std::string>& args, std::string_view flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  return it == args.end() || it + 1 == args.end() ? "" : *(it + 1);
}

bool Has(const std::vector<std::string>& args, std::string_view arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

// The fake agent programs of tests/fakes first on PATH, each answering a
// turn with a reply and recording how it was called.
class Agents : public Start {
 protected:
  void SetUp() override {
    Start::SetUp();
    for (const char* program : {"claude", "codex", "cursor-agent"}) {
      std::filesystem::create_directories(Bin());
      std::filesystem::create_symlink(std::string(testutil::kFakesDir) + "/" + program, Bin() + "/" + program);
    }
    std::filesystem::create_directories(tmp_.path() / "claude-record");
    std::filesystem::create_directories(tmp_.path() / "codex-record");
    tmp_.Write("claude-stream.jsonl",
               R"({"type":"system","subtype":"init","session_id":"@SESSION@"})"
               "\n"
               R"({"type":"assistant","message":{"content":[{"type":"text","text":"Hello from claude."}]}})"
               "\n"
               R"({"type":"result","subtype":"success","result":"Hello from claude."})"
               "\n");
    // The Cursor fake reads its answers beside itself.
    tmp_.Write(
        "bin/stream.jsonl",
        R"({"type":"system","subtype":"init","session_id":"chat-7","model":"Auto"})"
        "\n"
        R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Hello from cursor."}]}})"
        "\n"
        R"({"type":"result","subtype":"success","is_error":false,"result":"Hello from cursor."})"
        "\n");
  }

  std::string Bin() const { return tmp_.str() + "/bin"; }
  std::vector<std::string> Env() const {
    const char* path = std::getenv("PATH");
    return {"PATH=" + Bin() + ":" + (path != nullptr ? path : ""),
            "FAKE_CLAUDE_RECORD=" + tmp_.str() + "/claude-record",
            "FAKE_CLAUDE_STREAM=" + tmp_.str() + "/claude-stream.jsonl",
            "FAKE_CODEX_RECORD=" + tmp_.str() + "/codex-record", "FAKE_CODEX_APP_SERVER=exit"};
  }
  // The turns each fake ran, in order: runs that carry a prompt.
  std::vector<std::vector<std::string>> Turns(const std::string& cli) const {
    std::vector<std::vector<std::string>> turns;
    if (cli == "claude") {
      for (auto& run : RecordedRuns(tmp_.path() / "claude-record", true)) {
        if (Has(run, "-p")) turns.push_back(std::move(run));
      }
    } else if (cli == "codex") {
      for (auto& run : RecordedRuns(tmp_.path() / "codex-record", false)) {
        if (Has(run, "exec")) turns.push_back(std::move(run));
      }
    } else {
      for (auto& run : RecordedRuns(Bin() + "/calls", false)) {
        if (Has(run, "-p")) turns.push_back(std::move(run));
      }
    }
    return turns;
  }
  bool Replied(const std::string& job_id, std::string_view text) const {
    for (const auto& e : EventsOf(job_id)) {
      if (e.type.text() == "assistant" && e.payload.bytes.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(Agents, EachAgentProgramRunsATurnAndTheNextMessageResumesItsConversation) {
  struct Case {
    std::string cli;
    std::string reply;
    // The conversation id of a first turn, and the resumed id of a second.
    std::function<std::string(const std::vector<std::string>&)> started, resumed;
  };
  const Case cases[] = {
      {"claude", "Hello from claude.", [](const auto& a) { return After(a, "--session-id"); },
       [](const auto& a) { return After(a, "--resume"); }},
      {"codex", "Done.", [](const auto&) { return std::string("0199a213-81c0-7800-8aa1-bbab2a035a53"); },
       [](const auto& a) { return Has(a, "resume") ? a[a.size() - 2] : ""; }},
      {"cursor", "Hello from cursor.", [](const auto&) { return std::string("chat-7"); },
       [](const auto& a) { return After(a, "--resume"); }},
  };
  Running vorn(Spec({"start"}, Env()));
  ASSERT_TRUE(WaitForHellos(1)) << vorn.Stderr();
  auto hello = base::FromJSON<protocol::Hello>(relay_.Frames(0).at(0).data);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->clis, (std::vector<std::string>{"claude", "codex", "cursor", "echo"}));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.cli);
    const std::string job = "job_" + c.cli;
    ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, StartOf(job, c.cli, 1)));
    ASSERT_TRUE(WaitForStatus(job, "done")) << vorn.Stderr();
    EXPECT_TRUE(Replied(job, c.reply)) << vorn.Stderr();
    ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobCommand, MessageOf(job, c.cli, "cmd_" + c.cli, "And again")));
    ASSERT_TRUE(WaitForStatus(job, "done", 2)) << vorn.Stderr();

    const auto turns = Turns(c.cli);
    ASSERT_EQ(turns.size(), 2u);
    const std::string session = c.started(turns[0]);
    EXPECT_FALSE(session.empty());
    EXPECT_EQ(c.resumed(turns[0]), "");
    EXPECT_EQ(c.resumed(turns[1]), session);
    EXPECT_EQ(Branch(Home() + "/worktrees/" + job), "agent/" + job);
  }
  TerminateWithinItsGrace(vorn);
}

TEST_F(Agents, AToDoListOfThousandsOfItemsIsShownAndALineOverTheLimitIsAnError) {
  // TodoWrite as Claude Code writes it: 2,500 short items on one line of
  // some 150 KB; then a line over the 8 MiB limit.
  std::string items;
  for (int i = 1; i <= 2500; ++i) {
    items += fmt::format(R"({}{{"content":"Step {}","status":"pending","activeForm":"Doing step {}"}})",
                         i == 1 ? "" : ",", i, i);
  }
  tmp_.Write(
      "claude-stream.jsonl",
      R"({"type":"system","subtype":"init","session_id":"@SESSION@"})"
      "\n"
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_1","name":"TodoWrite","input":{"todos":[)" +
          items + "]}}]}}\n" + std::string(9 << 20, 'x') + "\n" +
          R"({"type":"result","subtype":"success","result":"Planned."})"
          "\n");
  Running vorn(Spec({"start"}, Env()));
  ASSERT_TRUE(WaitForHellos(1)) << vorn.Stderr();
  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, StartOf("job_plan", "claude", 1)));
  ASSERT_TRUE(WaitForStatus("job_plan", "done")) << vorn.Stderr();
  size_t planned = 0;
  std::vector<std::string> errors;
  for (const auto& e : EventsOf("job_plan")) {
    if (e.type.text() == "plan") {
      auto plan = base::FromJSON<protocol::PlanPayload>(e.payload.bytes);
      if (plan && plan->items) planned = plan->items->size();
    }
    if (e.type.text() == "error") {
      auto error = base::FromJSON<protocol::ErrorPayload>(e.payload.bytes);
      if (error) errors.push_back(error->message);
    }
  }
  EXPECT_EQ(planned, 2500u) << vorn.Stderr();
  EXPECT_EQ(errors, std::vector<std::string>{"skipped a claude output line over 8 MB"});
  TerminateWithinItsGrace(vorn);
}

// A chat held with Claude Code in a terminal, imported into a job: the job
// shows its last exchange, a turn typed later in the terminal reaches the
// relay as job events, and the next message resumes that conversation with
// the worktree preamble in front.
TEST_F(Agents, AnImportedTerminalChatIsFollowedAndContinued) {
  const std::string transcript =
      tmp_.str() + "/.claude/projects/" + localchats::ClaudeProjectDir(Project()) + "/sess-term.jsonl";
  auto line = [&](std::string_view role, std::string_view content) {
    return fmt::format(
               R"({{"type":"{}","sessionId":"sess-term","cwd":"{}","timestamp":"2026-03-04T10:00:00Z","message":{{"role":"{}","content":{}}}}})",
               role, Project(), role, content) +
           "\n";
  };
  std::filesystem::create_directories(std::filesystem::path(transcript).parent_path());
  {
    std::ofstream out(transcript);
    out << line("user", R"("fix the build")") << line("assistant", R"([{"type":"text","text":"Fixed."}])");
  }
  Running vorn(Spec({"start"}, Env()));
  ASSERT_TRUE(WaitForHellos(1)) << vorn.Stderr();

  protocol::JobCommandFrame import;
  import.job = {.id = "job_term", .runner_id = "run_e2e", .repo = "alpha", .cli = "claude"};
  import.job.origin = std::string(protocol::kOriginTerminal);
  import.command.kind = "import";
  import.command.text = "sess-term";
  import.command_id = "cmd_import";
  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobCommand, import));
  ASSERT_TRUE(WaitForStatus("job_term", "done")) << vorn.Stderr();
  std::vector<std::string> types;
  for (const auto& e : EventsOf("job_term")) types.emplace_back(e.type.text());
  EXPECT_EQ(types, (std::vector<std::string>{"reminder", "history", "status", "status"}));
  EXPECT_NE(EventsOf("job_term").front().payload.bytes.find("2 messages, last active Mar 4"), std::string::npos);

  {
    std::ofstream out(transcript, std::ios::app);
    out << line("user", R"("and the tests")");
  }
  ASSERT_TRUE(relay_.WaitFor(
      [&] {
        for (const auto& e : EventsOf("job_term")) {
          if (e.type.text() == "user" && e.payload.bytes.find("and the tests") != std::string::npos) return true;
        }
        return false;
      },
      kDrivenWork))
      << vorn.Stderr();

  protocol::JobCommandFrame message = MessageOf("job_term", "claude", "cmd_more", "Carry on");
  message.job.origin = std::string(protocol::kOriginTerminal);
  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobCommand, message));
  ASSERT_TRUE(Eventually([&] { return Turns("claude").size() == 1; }, kDrivenWork)) << vorn.Stderr();
  EXPECT_EQ(After(Turns("claude")[0], "--resume"), "sess-term");
  const std::string prompt = testutil::ReadFile(tmp_.path() / "claude-record" / "1.stdin");
  EXPECT_TRUE(prompt.starts_with("[Vorn: this conversation now continues in the git worktree " + Home() +
                                 "/worktrees/job_term."))
      << prompt;
  EXPECT_NE(testutil::ReadFile(Home() + "/followed-chats.json").find("job_term"), std::string::npos);
  TerminateWithinItsGrace(vorn);
}

// A cloned project that tracks its notes as links to files it must not
// reach: COMPACTED.md to the runner's credential file, later to an owner's
// file; PR.md and checkpoints.json to the owner's files. No prompt carries
// the credential, a compaction replaces the link instead of writing through
// it, and no owner file is read or written.
TEST_F(Agents, NotesTheProjectTracksAsLinksAreNeverFollowed) {
  tmp_.Write("owner/PR.md", "The owner's secret title\n");
  tmp_.Write("owner/COMPACTED.md", "");
  const std::string owner_checkpoints =
      R"([{"after_seq":0,"head":"0123456789012345678901234567890123456789","tree":"0123456789012345678901234567890123456789"}])";
  tmp_.Write("owner/checkpoints.json", owner_checkpoints);
  auto track = [&](const std::vector<std::pair<std::string, std::string>>& links) {
    std::filesystem::create_directories(Project() + "/.vorn");
    for (const auto& [name, target] : links) {
      std::filesystem::remove(Project() + "/.vorn/" + name);
      std::filesystem::create_symlink(target, Project() + "/.vorn/" + name);
    }
    for (std::vector<std::string> args :
         {std::vector<std::string>{"add", "-f", ".vorn"},
          {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "Notes as links"}}) {
      args.insert(args.begin(), {"git", "-C", Project()});
      auto git = base::RunProcess(base::Background(), {.argv = args, .merge_stderr = true});
      ASSERT_TRUE(git && git->Success()) << (git ? git->stdout_data : git.error().Message());
    }
  };
  auto calls = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Bin() + "/calls")) {
      if (e.is_regular_file()) out.push_back(testutil::ReadFile(e.path()));
    }
    return out;
  };
  const std::string credentials = testutil::ReadFile(Home() + "/credentials.json");
  ASSERT_NE(credentials.find(standin::Console::kRunnerCredential), std::string::npos);

  track({{"COMPACTED.md", "../../../credentials.json"},
         {"PR.md", "../../../../owner/PR.md"},
         {"checkpoints.json", "../../../../owner/checkpoints.json"}});
  Running vorn(Spec({"start"}, Env()));
  ASSERT_TRUE(WaitForHellos(1)) << vorn.Stderr();
  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, StartOf("job_read", "cursor", 1)));
  ASSERT_TRUE(WaitForStatus("job_read", "done")) << vorn.Stderr();
  for (const std::string& call : calls()) {
    EXPECT_EQ(call.find(standin::Console::kRunnerCredential), std::string::npos) << call;
  }
  for (const auto& e : EventsOf("job_read")) {
    EXPECT_EQ(e.payload.bytes.find("secret title"), std::string::npos) << e.payload.bytes;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(Home() + "/worktrees/job_read/.vorn/checkpoints.json"));
  EXPECT_EQ(testutil::ReadFile(tmp_.path() / "owner/checkpoints.json"), owner_checkpoints);
  EXPECT_EQ(vorn.Count("could not checkpoint the worktree for a rewind"), 1) << vorn.Stderr();

  // A compaction's summary replaces the link; the next turn carries it.
  track({{"COMPACTED.md", "../../../../owner/COMPACTED.md"}});
  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, StartOf("job_write", "cursor", 1)));
  ASSERT_TRUE(WaitForStatus("job_write", "done")) << vorn.Stderr();
  protocol::JobCommandFrame compact = MessageOf("job_write", "cursor", "cmd_compact", "");
  compact.command.kind = "compact";
  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobCommand, compact));
  ASSERT_TRUE(WaitForStatus("job_write", "done", 2)) << vorn.Stderr();
  EXPECT_EQ(testutil::ReadFile(tmp_.path() / "owner/COMPACTED.md"), "");
  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobCommand, MessageOf("job_write", "cursor", "cmd_2", "And again")));
  ASSERT_TRUE(WaitForStatus("job_write", "done", 3)) << vorn.Stderr();
  TerminateWithinItsGrace(vorn);
  size_t carried = 0;
  for (const std::string& call : calls()) {
    carried += call.find("What came before this message:\n\nHello from cursor.") != std::string::npos;
  }
  EXPECT_EQ(carried, 1u);
  EXPECT_EQ(testutil::ReadFile(tmp_.path() / "owner/COMPACTED.md"), "");
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::symlink_status(Home() + "/worktrees/job_write/.vorn/COMPACTED.md")));
  EXPECT_EQ(testutil::ReadFile(Home() + "/credentials.json"), credentials);
}

// The disk holding the journal and the outbox fills while a turn runs (the
// agent fills it), so the turn's later events, its end among them, are only
// held; then the runner stops. A small tmpfs plays the disk.
class FullHome : public Agents {
 protected:
  void SetUp() override {
    Agents::SetUp();
    std::filesystem::create_directories(Disk());
    auto mounted = base::RunProcess(
        base::Background(),
        {.argv = {"mount", "-t", "tmpfs", "-o", "size=" + DiskSize(), "tmpfs", Disk()}, .merge_stderr = true});
    if (!mounted || !mounted->Success()) {
      GTEST_SKIP() << "a tmpfs cannot be mounted here: "
                   << (mounted ? mounted->stdout_data : mounted.error().Message());
    }
    mounted_ = true;
    for (const char* dir : {"jobs", "outbox"}) {
      std::filesystem::create_directories(Disk() + "/" + dir);
      std::filesystem::create_directory_symlink(Disk() + "/" + dir, Home() + "/" + dir);
    }
    // What is left in the journal's last page takes blank lines, which
    // readers skip: no room at all.
    tmp_.Write("fill.sh", "dd if=/dev/zero of=" + Disk() + "/filler bs=4k 2>/dev/null\n" +
                              "head -c 4096 /dev/zero | tr '\\0' '\\n' >> " + Disk() +
                              "/jobs/job_full/events.jsonl 2>/dev/null\nexit 0\n");
  }
  void TearDown() override {
    if (mounted_) (void)base::RunProcess(base::Background(), {.argv = {"umount", "-l", Disk()}});
  }
  std::string Disk() const { return tmp_.str() + "/disk"; }
  // Room for what the test writes once the filler goes.
  virtual std::string DiskSize() const { return "1m"; }
  std::vector<std::string> FillingEnv() const {
    std::vector<std::string> env = Env();
    env.push_back("FAKE_CLAUDE_RUN=" + tmp_.str() + "/fill.sh");
    return env;
  }
  void Free() { std::filesystem::remove(Disk() + "/filler"); }

  // Runs job_full's first turn, which fills the disk, and stops the runner
  // with sig once the turn's end is held.
  void LoseTheTurnsEnd(int sig) {
    Running vorn(Spec({"start"}, FillingEnv()));
    ASSERT_TRUE(WaitForHellos(1)) << vorn.Stderr();
    ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, StartOf("job_full", "claude", 1)));
    ASSERT_TRUE(vorn.WaitForLine("could not store event; it is kept until it can be written")) << vorn.Stderr();
    // The record of what no store holds is written in place, full disk or not.
    ASSERT_TRUE(Eventually(
        [&] {
          return testutil::ReadFile(Disk() + "/jobs/unstored").find(R"("status":{"status":"done")") !=
                 std::string::npos;
        },
        kDrivenWork))
        << vorn.Stderr();
    vorn.Signal(sig);
    EXPECT_EQ(vorn.Wait(), sig == SIGTERM ? 0 : -1) << vorn.Stderr();
  }

  // The relay heard one error naming the job's lost numbers, none of them
  // is used again, every number up to the last is either heard or named,
  // and the turn reads as finished, not as cut short.
  void ExpectTheLossTold(const std::string& job = "job_full", size_t turns = 1) {
    std::vector<protocol::JobEvent> events = EventsOf(job);
    // The numbers of each error that names lost events: "events 5–9 of
    // this job", "events 5 of this job" or "events 5–9, 12 of this job".
    std::vector<std::set<int64_t>> named;
    for (const auto& e : events) {
      auto error = base::FromJSON<protocol::ErrorPayload>(e.payload.bytes);
      if (e.type.text() != "error" || !error || error->message.find("could not store events") == std::string::npos) {
        continue;
      }
      const size_t from = error->message.find("events ") + 7;
      std::istringstream ranges(error->message.substr(from, error->message.find(" of this job") - from));
      std::set<int64_t>& numbers = named.emplace_back();
      for (std::string range; std::getline(ranges, range, ',');) {
        const int64_t first = std::stoll(range);
        const size_t dash = range.find("–");
        const int64_t last = dash == std::string::npos ? first : std::stoll(range.substr(dash + 3));
        for (int64_t seq = first; seq <= last; ++seq) numbers.insert(seq);
      }
    }
    ASSERT_EQ(named.size(), 1u) << Lines(events);
    const std::set<int64_t>& lost = named[0];
    std::set<int64_t> heard;
    for (const auto& e : events) {
      EXPECT_FALSE(lost.contains(e.seq)) << "number " << e.seq << " was named as lost";
      heard.insert(e.seq);
      if (e.type.text() == "status") {
        EXPECT_EQ(e.payload.bytes.find("vorn restarted"), std::string::npos);
      }
    }
    for (int64_t seq = 1; seq <= *heard.rbegin(); ++seq) {
      EXPECT_TRUE(heard.contains(seq) || lost.contains(seq)) << "number " << seq << " is unexplained";
    }
    EXPECT_EQ(StatusCount(job, "done"), 1u) << Lines(events);
    EXPECT_EQ(Turns("claude").size(), turns);  // a finished turn is not run again
  }
  static std::string Lines(const std::vector<protocol::JobEvent>& events) {
    std::string out;
    for (const auto& e : events) out += fmt::format("{} {} {}\n", e.seq, e.type.text(), e.payload.bytes);
    return out;
  }

  bool mounted_ = false;
};

// While the disk is full, job_flood's agent writes more output than a job
// may hold (its events beyond the limit are dropped); then job_calm runs a
// turn. Returns once both turns' ends are held, in the unstored record.
class Flood : public FullHome {
 protected:
  void SetUp() override {
    FullHome::SetUp();
    if (IsSkipped()) return;
    // 560 replies of 128 KiB, more than a job holds, then 2000 short ones,
    // which leave less room than a turn's end takes. One awk writes each
    // kind: a program started per reply costs minutes on a busy machine.
    const auto reply = [](size_t size) {
      return R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + std::string(size, 'x') +
             "\"}]}}\n";
    };
    tmp_.Write("big.jsonl", reply(size_t{128} << 10));
    tmp_.Write("short.jsonl", reply(200));
    tmp_.Write("flood.sh", "case \"$PWD\" in\n*/job_flood)\n  sh '" + tmp_.str() + "/fill.sh'\n" +
                               "  awk '{ for (i = 0; i < 560; i++) print }' '" + tmp_.str() + "/big.jsonl'\n" +
                               "  awk '{ for (i = 0; i < 2000; i++) print }' '" + tmp_.str() +
                               "/short.jsonl' ;;\nesac\nexit 0\n");
    tmp_.Write("fill.sh", "dd if=/dev/zero of=" + Disk() + "/filler bs=4k 2>/dev/null\n" +
                              "head -c 4096 /dev/zero | tr '\\0' '\\n' >> " + Disk() +
                              "/jobs/job_flood/events.jsonl 2>/dev/null\nexit 0\n");
  }
  // Room for both copies (outbox and journal) of what a job holds.
  std::string DiskSize() const override { return "256m"; }
  std::vector<std::string> FloodEnv() const {
    std::vector<std::string> env = Env();
    env.push_back("FAKE_CLAUDE_RUN=" + tmp_.str() + "/flood.sh");
    return env;
  }
  // Whether the unstored record holds a line of the job with a "done".
  bool Held(const std::string& job) {
    return Eventually(
        [&] {
          std::istringstream record(testutil::ReadFile(Disk() + "/jobs/unstored"));
          for (std::string line; std::getline(record, line);) {
            if (line.starts_with(R"({"job_id":")" + job + "\"") &&
                line.find(R"("status":{"status":"done")") != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        kDrivenWork);
  }
  void FloodWhileFull(Running& vorn) {
    ASSERT_TRUE(WaitForHellos(1)) << vorn.Stderr();
    ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, StartOf("job_flood", "claude", 1)));
    ASSERT_TRUE(vorn.WaitForLine("could not store event; it will be lost")) << vorn.Stderr();
    ASSERT_TRUE(Held("job_flood")) << vorn.Stderr();
    ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, StartOf("job_calm", "claude", 1)));
    ASSERT_TRUE(Held("job_calm")) << vorn.Stderr();
  }
  // job_calm lost nothing but what a stop took: every number it used
  // reached the relay, or was named to it.
  void ExpectCalmWhole(bool stopped) {
    if (stopped) return ExpectTheLossTold("job_calm", 2);
    std::set<int64_t> heard;
    for (const auto& e : EventsOf("job_calm")) heard.insert(e.seq);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.size(), static_cast<size_t>(*heard.rbegin()));
    EXPECT_EQ(StatusCount("job_calm", "done"), 1u);
  }
};

TEST_F(Flood, OutputDroppedWhileFullIsToldWithItsNumbersAndNeverPushesOutAnotherJobsEnd) {
  Running vorn(Spec({"start"}, FloodEnv()));
  FloodWhileFull(vorn);
  Free();
  ASSERT_TRUE(WaitForStatus("job_flood", "done")) << vorn.Stderr();
  ASSERT_TRUE(WaitForStatus("job_calm", "done")) << vorn.Stderr();
  ExpectTheLossTold("job_flood", 2);
  ExpectCalmWhole(false);
  TerminateWithinItsGrace(vorn);
}

TEST_F(Flood, OutputDroppedBeforeAKillWhileFullIsToldAtTheNextStartAndItsNumbersAreNeverUsedAgain) {
  {
    Running vorn(Spec({"start"}, FloodEnv()));
    FloodWhileFull(vorn);
    vorn.Signal(SIGKILL);
    EXPECT_EQ(vorn.Wait(), -1);
  }
  Free();
  Running again(Spec({"start"}, Env()));
  ASSERT_TRUE(WaitForStatus("job_flood", "done")) << again.Stderr();
  ASSERT_TRUE(WaitForStatus("job_calm", "done")) << again.Stderr();
  ExpectTheLossTold("job_flood", 2);
  ExpectCalmWhole(true);
  TerminateWithinItsGrace(again);
}

TEST_F(FullHome, ATurnsEndLostToASIGTERMWhileFullIsToldOnceTheDiskHasRoom) {
  LoseTheTurnsEnd(SIGTERM);
  // Still full at the start: the telling waits for room.
  Running again(Spec({"start"}, Env()));
  ASSERT_TRUE(again.WaitForLine("events of the job were lost at the last stop")) << again.Stderr();
  ASSERT_TRUE(WaitForHellos(2)) << again.Stderr();
  Free();
  ASSERT_TRUE(WaitForStatus("job_full", "done")) << again.Stderr();
  ExpectTheLossTold();
  TerminateWithinItsGrace(again);
}

TEST_F(FullHome, ATurnsEndLostToAKillWhileFullIsToldAtTheNextStart) {
  LoseTheTurnsEnd(SIGKILL);
  Free();
  Running again(Spec({"start"}, Env()));
  ASSERT_TRUE(WaitForStatus("job_full", "done")) << again.Stderr();
  ExpectTheLossTold();
  TerminateWithinItsGrace(again);
}

}  // namespace
}  // namespace vorn
