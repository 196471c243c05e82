// vorn-bench: measures the built runner against the local relay stand-in
// with a throw-away home, several runs, and prints one line per figure with
// the minimum, median and maximum of the runs. bench/run builds and starts it.
//
// Environment: BENCH_RUNS (default 3), BENCH_IDLE_SECONDS (default 60),
// BENCH_COMMANDS (default 1000), BENCH_STORE_EVENTS (default 2000),
// BENCH_DRAIN_EVENTS (default 20000), BENCH_LOG_DIR (keeps the runners' logs).
//
// Every job the driver starts must end "done" and every event and command
// must be acknowledged: a run where one does not is reported as failed, and
// its figure is left out rather than timed.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/events.h"
#include "internal/protocol/frames.h"
#include "internal/protocol/job.h"
#include "internal/runner/journal/journal.h"
#include "internal/runner/outbox/outbox.h"
#include "internal/testutil/testutil.h"
#include "tests/demo/throwaway_home.h"
#include "tests/relay_standin/relay_standin.h"
#include "tests/standin/console_standin.h"

namespace vorn {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The echo worker pauses 400 ms three times in a turn on purpose (it stands
// in for an agent that thinks); that time is the worker's, not the runner's.
constexpr double kEchoPausesMs = 3 * 400.0;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Figures of every run, by name, in the order first seen.
struct Table {
  std::vector<std::string> order;
  std::map<std::string, std::vector<double>> values;
  std::map<std::string, std::string> units;
  void Add(const std::string& name, double v, const std::string& unit) {
    if (!values.contains(name)) order.push_back(name);
    values[name].push_back(v);
    units[name] = unit;
    std::cerr << "vorn-bench:   " << name << " = " << v << " " << unit << "\n";
  }
  void Print() const {
    fmt::print("{:<52} {:>10} {:>10} {:>10}  {}\n", "figure", "min", "median", "max", "unit (runs)");
    for (const auto& name : order) {
      std::vector<double> v = values.at(name);
      std::sort(v.begin(), v.end());
      fmt::print("{:<52} {:>10.3f} {:>10.3f} {:>10.3f}  {} ({})\n", name, v.front(), v[v.size() / 2], v.back(),
                 units.at(name), v.size());
    }
  }
};

bool Fail(const std::string& what) {
  std::cerr << "vorn-bench: FAILED: " << what << "\n";
  return false;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The number after "key:" in a /proc status-like text, or -1.
double Field(const std::string& text, const std::string& key) {
  const size_t at = text.find("\n" + key + ":");
  const size_t from = at == std::string::npos ? (text.rfind(key + ":", 0) == 0 ? 0 : std::string::npos) : at + 1;
  if (from == std::string::npos) return -1;
  return std::atof(text.c_str() + from + key.size() + 1);
}

// User plus system CPU seconds of a process.
double CpuSeconds(pid_t pid) {
  const std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) in >> skip;  // state .. cmajflt (fields 3-13)
  double utime = 0, stime = 0;
  in >> utime >> stime;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

size_t CountFds(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// The machine's own crash-safe write rate, files per second: the way the
// runner's state files are written (temporary file in the same folder,
// write, fsync, rename, fsync the folder), one after another, in dir.
double CrashSafeWriteRate(const std::string& dir, size_t size, int count) {
  std::filesystem::create_directories(dir);
  const std::string data(size, 'x');
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string tmp = fmt::format("{}/.bench-{}.tmp", dir, i);
    const std::string final_path = fmt::format("{}/bench-{}.json", dir, i);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) return -1;
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), final_path.c_str());
    ::fsync(dfd);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(dfd);
  for (int i = 0; i < count; ++i) std::filesystem::remove(fmt::format("{}/bench-{}.json", dir, i));
  return count / secs;
}

// The status a "status" event carries when it ends a turn; empty otherwise.
std::string FinalStatusOf(const protocol::JobEvent& e) {
  const auto status = protocol::StatusOf(e);
  if (!status || status->text() == protocol::kStatusRunning) return "";
  return std::string(status->text());
}

// The job's events among frames, decoded.
std::vector<protocol::JobEvent> EventsOf(const std::vector<relaystandin::Frame>& frames, const std::string& job) {
  std::vector<protocol::JobEvent> out;
  for (const auto& f : relaystandin::OfType(frames, protocol::kFrameJobEvent)) {
    auto e = base::FromJSON<protocol::JobEvent>(f.data);
    if (e && e->job_id == job) out.push_back(std::move(*e));
  }
  return out;
}

// One git run as the timer logged it.
struct GitRun {
  Clock::time_point start, end;
};

std::vector<GitRun> ReadGitLog(const std::string& path) {
  std::vector<GitRun> runs;
  std::ifstream in(path);
  long long s = 0, e = 0;
  std::string rest;
  while (in >> s >> e && std::getline(in, rest)) {
    runs.push_back({Clock::time_point(std::chrono::nanoseconds(s)), Clock::time_point(std::chrono::nanoseconds(e))});
  }
  return runs;
}

// Milliseconds within [from, to] when at least one git run was going.
double GitMs(std::vector<GitRun> runs, Clock::time_point from, Clock::time_point to) {
  std::sort(runs.begin(), runs.end(), [](const GitRun& a, const GitRun& b) { return a.start < b.start; });
  double ms = 0;
  Clock::time_point covered = from;
  for (const GitRun& r : runs) {
    const auto s = std::max(r.start, covered);
    const auto e = std::min(r.end, to);
    if (e > s) {
      ms += Ms(e - s);
      covered = e;
    }
  }
  return ms;
}

// What putting the git timer between the runner and git adds to one git
// run, in ms: the median of starting the timer on /bin/true, less starting
// /bin/true itself (process starts are slow on some virtual machines, and
// this must not count as the runner's own time).
double TimerOverheadMs() {
  static const double overhead = [] {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    std::vector<std::string> env = base::CurrentEnviron();
    base::SetEnv(env, "BENCH_REAL_GIT", "/bin/true");
    base::SetEnv(env, "BENCH_GIT_LOG", "");
    auto median_ms = [&](const std::string& program) {
      std::vector<double> ms;
      for (int i = 0; i < 21; ++i) {
        const auto t0 = Clock::now();
        (void)base::RunProcess(base::Background(), {.argv = {program}, .env = env});
        ms.push_back(Ms(Clock::now() - t0));
      }
      std::sort(ms.begin(), ms.end());
      return ms[ms.size() / 2];
    };
    return std::max(0.0, median_ms(self + "/vorn-bench-git") - median_ms("/bin/true"));
  }();
  return overhead;
}

// A runner under test: a throw-away home and project, the console and relay
// stand-ins, the fake claude and the git timer first on PATH, and the
// running `vorn start`.
class Rig {
 public:
  Rig(std::string vorn, std::string name) : vorn_(std::move(vorn)), name_(std::move(name)) {}
  ~Rig() { Stop(); }

  // Prepares the home; claude_replies > 0 gives the fake claude a stream of
  // that many replies.
  bool Prepare(int claude_replies = 0) {
    if (auto st = throwaway::Prepare(tmp, console, relay, "bench", "Bench"); !st) {
      return Fail(st.error().Message());
    }
    const std::string bin = tmp.str() + "/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(std::string(VORN_FAKES_DIR) + "/claude", bin + "/claude");
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    std::filesystem::create_symlink(self + "/vorn-bench-git", bin + "/git");
    env = base::CurrentEnviron();
    const char* path = std::getenv("PATH");
    base::SetEnv(env, "BENCH_REAL_GIT", RealGit(path != nullptr ? path : ""));
    base::SetEnv(env, "BENCH_GIT_LOG", GitLogPath());
    base::SetEnv(env, "QUORVANE_HOME", tmp.str() + "/home");
    base::SetEnv(env, "PATH", bin + ":" + (path != nullptr ? path : ""));
    if (claude_replies > 0) {
      std::string stream = R"({"type":"system","subtype":"init","session_id":"@SESSION@"})" "\n";
      for (int i = 0; i < claude_replies; ++i) {
        stream += fmt::format(
            R"({{"type":"assistant","message":{{"content":[{{"type":"text","text":"Reply {} of a busy job."}}]}}}})"
            "\n",
            i);
      }
      stream += R"({"type":"result","subtype":"success","result":"Done."})" "\n";
      tmp.Write("claude-stream.jsonl", stream);
      base::SetEnv(env, "FAKE_CLAUDE_STREAM", tmp.str() + "/claude-stream.jsonl");
    }
    return true;
  }

  // Starts `vorn start`; with BENCH_LOG_DIR set its log goes to
  // <BENCH_LOG_DIR>/<name>.log.
  bool Start() {
    std::shared_ptr<std::ofstream> log;
    if (const char* d = std::getenv("BENCH_LOG_DIR"); d != nullptr && *d != 0) {
      std::filesystem::create_directories(d);
      log = std::make_shared<std::ofstream>(fmt::format("{}/{}.log", d, name_));
    }
    exec_at = Clock::now();
    auto p = base::Process::Start({.argv = {vorn_, "start"}, .env = env, .dir = tmp.str(), .keep_output = false,
                                   .on_stderr_line = [log](std::string_view line) {
                                     if (log) *log << line << "\n" << std::flush;
                                   }});
    if (!p) return Fail(p.error().Message());
    runner_ = std::move(*p);
    return true;
  }

  bool WaitHello() {
    if (!relay.WaitFor([&] { return relay.Count(protocol::kFrameHello) > 0; })) {
      return Fail(name_ + ": the runner never greeted the relay");
    }
    return true;
  }

  void Stop() {
    if (!runner_) return;
    (void)runner_->Signal(SIGTERM);
    (void)runner_->Wait(base::Background());
    runner_.reset();
  }

  pid_t Pid() const { return runner_->Pid(); }
  std::string GitLogPath() const { return tmp.str() + "/git-runs.log"; }

  // Sends a "job.start" for id on cli.
  void StartJob(const std::string& id, const std::string& cli, const std::string& prompt) {
    protocol::JobStart start;
    start.job = {.id = id, .runner_id = "run_bench", .repo = "bench", .cli = cli, .prompt = prompt};
    start.next_seq = 1;
    (void)relay.SendFrame(protocol::kFrameJobStart, start);
  }

  // Waits for the job's final status and returns it ("" after limit).
  std::string WaitFinal(const std::string& job, milliseconds limit) {
    std::string final_status;
    size_t checked = 0;
    (void)relay.WaitFor(
        [&] {
          const auto frames = relay.AllFrames();
          for (; checked < frames.size(); ++checked) {
            if (frames[checked].type != protocol::kFrameJobEvent) continue;
            auto e = base::FromJSON<protocol::JobEvent>(frames[checked].data);
            if (e && e->job_id == job && !FinalStatusOf(*e).empty()) final_status = FinalStatusOf(*e);
          }
          return !final_status.empty();
        },
        limit);
    return final_status;
  }

  testutil::TempDir tmp;
  standin::Console console;
  relaystandin::RelayStandin relay;
  std::vector<std::string> env;
  Clock::time_point exec_at;

 private:
  static std::string RealGit(const std::string& path) {
    std::istringstream dirs(path);
    for (std::string d; std::getline(dirs, d, ':');) {
      if (!d.empty() && ::access((d + "/git").c_str(), X_OK) == 0) return d + "/git";
    }
    return "/usr/bin/git";
  }

  std::string vorn_, name_;
  std::unique_ptr<base::Process> runner_;
};

// Idle footprint, the echo job's start and the command path, on one runner.
bool IdleStartCommands(const std::string& vorn, Table& table, int run) {
  Rig rig(vorn, fmt::format("idle-{}", run));
  if (!rig.Prepare() || !rig.Start() || !rig.WaitHello()) return false;
  table.Add("start: exec -> hello", Ms(Clock::now() - rig.exec_at), "ms");
  const pid_t pid = rig.Pid();
  bool ok = true;

  // Idle: connected, no job. Let the start-up work settle first.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int idle_seconds = EnvInt("BENCH_IDLE_SECONDS", 60);
  const double cpu0 = CpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double cpu1 = CpuSeconds(pid);
  const std::string status = ReadFile(fmt::format("/proc/{}/status", pid));
  const std::string rollup = ReadFile(fmt::format("/proc/{}/smaps_rollup", pid));
  table.Add("idle: VmRSS", Field(status, "VmRSS") / 1024.0, "MiB");
  table.Add("idle: PSS (smaps_rollup)", Field(rollup, "Pss") / 1024.0, "MiB");
  table.Add(fmt::format("idle: CPU over {} s", idle_seconds), cpu1 - cpu0, "s");
  table.Add("idle: CPU per hour (extrapolated)", (cpu1 - cpu0) * 3600.0 / idle_seconds, "s/h");
  table.Add("idle: threads", Field(status, "Threads"), "");
  table.Add("idle: open fds", static_cast<double>(CountFds(pid)), "");

  // Job start on the echo worker: first event and "done", with the time
  // spent in git runs beside each.
  const std::string job = fmt::format("job_start{}", run);
  {
    auto events = [&] { return rig.relay.Count(protocol::kFrameJobEvent); };
    const size_t before = events();
    const auto sent = Clock::now();
    rig.StartJob(job, "echo", "Say hello");
    if (!rig.relay.WaitFor([&] { return events() > before; }, milliseconds(30000))) {
      return Fail("echo job: no job.event after job.start");
    }
    const auto first = Clock::now();
    const std::string final_status = rig.WaitFinal(job, milliseconds(60000));
    const auto done = Clock::now();
    if (final_status != protocol::kStatusDone) {
      return Fail(fmt::format("echo job ended {:?}, not \"done\"", final_status.empty() ? "never" : final_status));
    }
    const auto git = ReadGitLog(rig.GitLogPath());
    // The git runs on the job's time line, for finding where the rest went.
    std::string line = "vorn-bench:   git runs of the job start (ms after job.start):";
    for (const GitRun& g : git) {
      if (g.end > sent) line += fmt::format(" {:.1f}-{:.1f}", Ms(g.start - sent), Ms(g.end - sent));
    }
    std::cerr << line << fmt::format("; first event {:.1f}, done {:.1f}\n", Ms(first - sent), Ms(done - sent));
    // Waiting on git: the time git runs were going, plus what the timer
    // itself added to each run (it is not there without the benchmark).
    auto git_ms = [&](Clock::time_point to) {
      size_t runs = 0;
      for (const GitRun& g : git) runs += g.start >= sent && g.start < to ? 1 : 0;
      return GitMs(git, sent, to) + static_cast<double>(runs) * TimerOverheadMs();
    };
    const double to_first = Ms(first - sent), git_first = git_ms(first);
    const double to_done = Ms(done - sent), git_done = git_ms(done);
    table.Add("job start: git timer's own start, taken off", TimerOverheadMs(), "ms per git run");
    table.Add("job start: job.start -> first job.event", to_first, "ms");
    table.Add("job start:   of which waiting on git (to first)", git_first, "ms");
    table.Add("job start:   runner's own share (to first)", to_first - git_first, "ms");
    table.Add("job start: job.start -> \"done\"", to_done, "ms");
    table.Add("job start:   of which waiting on git (to \"done\")", git_done, "ms");
    table.Add("job start:   of which the echo worker's pauses", kEchoPausesMs, "ms");
    table.Add("job start:   runner's own share (to \"done\")", to_done - git_done - kEchoPausesMs, "ms");
  }

  // Command path: "message" commands with ids on the finished job, one at a
  // time, from sending each to its "command.ack".
  {
    const int n = EnvInt("BENCH_COMMANDS", 1000);
    std::vector<double> lat;
    lat.reserve(n);
    for (int i = 0; i < n; ++i) {
      protocol::JobCommandFrame frame;
      frame.job = {.id = job, .runner_id = "run_bench", .repo = "bench", .cli = "echo"};
      frame.command.kind = protocol::CommandKind(protocol::kCommandMessage);
      frame.command.text = fmt::format("Message {}", i);
      frame.command_id = fmt::format("cmd_{}_{}", run, i);
      const size_t before = rig.relay.Count(protocol::kFrameCommandAck);
      const auto sent = Clock::now();
      if (!rig.relay.SendFrame(protocol::kFrameJobCommand, frame) ||
          !rig.relay.WaitFor([&] { return rig.relay.Count(protocol::kFrameCommandAck) > before; },
                             milliseconds(10000))) {
        ok = Fail(fmt::format("no command.ack for command {}", i));
        break;
      }
      lat.push_back(Ms(Clock::now() - sent));
    }
    std::set<std::string> acked;
    for (const auto& f : relaystandin::OfType(rig.relay.AllFrames(), protocol::kFrameCommandAck)) {
      if (auto a = base::FromJSON<protocol::CommandAck>(f.data)) acked.insert(a->command_id);
    }
    for (int i = 0; ok && i < n; ++i) {
      if (!acked.contains(fmt::format("cmd_{}_{}", run, i))) ok = Fail(fmt::format("command {} never acked", i));
    }
    if (ok) {
      std::sort(lat.begin(), lat.end());
      table.Add("command: send -> command.ack median", lat[lat.size() / 2], "ms");
      table.Add("command: send -> command.ack p99", lat[std::min(lat.size() - 1, lat.size() * 99 / 100)], "ms");
    }
  }
  return ok;
}

// Reconnect: a busy job's events in flight (unacknowledged) when the
// stand-in closes the socket; time from the close until every one of them
// has arrived again on the next connection (and been acknowledged at once),
// then the job must end "done" with no sequence number missing.
bool Reconnect(const std::string& vorn, Table& table, int run) {
  Rig rig(vorn, fmt::format("reconnect-{}", run));
  if (!rig.Prepare(400) || !rig.Start() || !rig.WaitHello()) return false;
  const std::string job = fmt::format("job_flight{}", run);
  rig.relay.SetAckEvents(false);
  const size_t conn = rig.relay.Connections() - 1;
  auto in_flight = [&] {
    std::set<int64_t> seqs;
    for (const auto& e : EventsOf(rig.relay.Frames(conn), job)) seqs.insert(e.seq);
    return seqs;
  };
  rig.StartJob(job, "claude", "Talk a lot");
  if (!rig.relay.WaitFor([&] { return in_flight().size() >= 64; }, milliseconds(30000))) {
    return Fail(fmt::format("reconnect: only {} events in flight", in_flight().size()));
  }
  const std::set<int64_t> flight = in_flight();
  rig.relay.SetAckEvents(true);
  const auto closed = Clock::now();
  rig.relay.CloseLatest(1001, "bench");
  auto all_again = [&] {
    if (rig.relay.Connections() <= conn + 1) return false;
    std::set<int64_t> again;
    for (const auto& e : EventsOf(rig.relay.Frames(rig.relay.Connections() - 1), job)) again.insert(e.seq);
    return std::includes(again.begin(), again.end(), flight.begin(), flight.end());
  };
  if (!rig.relay.WaitFor(all_again, milliseconds(60000))) {
    return Fail(fmt::format("reconnect: the {} events in flight were not all sent again", flight.size()));
  }
  const double ms = Ms(Clock::now() - closed);
  const std::string final_status = rig.WaitFinal(job, milliseconds(120000));
  if (final_status != protocol::kStatusDone) {
    return Fail(fmt::format("reconnect: busy job ended {:?}, not \"done\"", final_status));
  }
  std::set<int64_t> seen;
  int64_t last = 0;
  for (const auto& e : EventsOf(rig.relay.AllFrames(), job)) {
    seen.insert(e.seq);
    last = std::max(last, e.seq);
  }
  if (static_cast<int64_t>(seen.size()) != last) {
    return Fail(fmt::format("reconnect: {} of {} events arrived", seen.size(), last));
  }
  table.Add(fmt::format("reconnect: close -> {} in flight acked again", flight.size()), ms, "ms");
  return true;
}

// The last store rate measured, for comparing the drain rate with.
double last_store_rate = 0;

// Store: one busy job (the fake claude answering with a long stream of
// replies), events per second from its first event to its final status at
// the relay (every event goes through the outbox, then the journal); then,
// with the runner stopped, the machine's crash-safe write rate for files of
// the same size in the outbox folder.
bool Store(const std::string& vorn, Table& table, int run) {
  Rig rig(vorn, fmt::format("store-{}", run));
  const int n = EnvInt("BENCH_STORE_EVENTS", 2000);
  if (!rig.Prepare(n) || !rig.Start() || !rig.WaitHello()) return false;
  const std::string job = fmt::format("job_store{}", run);
  rig.StartJob(job, "claude", "Talk a lot");
  if (!rig.relay.WaitFor([&] { return rig.relay.Count(protocol::kFrameJobEvent) > 0; }, milliseconds(30000))) {
    return Fail("store: no event");
  }
  const auto first = Clock::now();
  const size_t first_count = rig.relay.Count(protocol::kFrameJobEvent);
  const std::string final_status = rig.WaitFinal(job, milliseconds(300000));
  const auto done = Clock::now();
  if (final_status != protocol::kStatusDone) {
    return Fail(fmt::format("store: busy job ended {:?}, not \"done\"", final_status));
  }
  const auto events = EventsOf(rig.relay.AllFrames(), job);
  if (events.size() < static_cast<size_t>(n)) {
    return Fail(fmt::format("store: {} events for {} replies", events.size(), n));
  }
  const double rate = static_cast<double>(events.size() - first_count) / std::chrono::duration<double>(done - first).count();
  size_t total = 0;
  for (const auto& e : events) total += base::ToJSON(e).value_or("").size();
  const size_t size = total / events.size();
  rig.Stop();
  const double machine = CrashSafeWriteRate(rig.tmp.str() + "/home/outbox", size, 1000);
  table.Add(fmt::format("store: one busy job ({} events)", events.size()), rate, "events/s");
  table.Add(fmt::format("machine: crash-safe writes ({} B files)", size), machine, "files/s");
  table.Add("store / machine's crash-safe write rate", 100.0 * rate / machine, "%");
  last_store_rate = rate;
  return true;
}

// Drain: events stored in the outbox before the start; events per second
// from exec until the stand-in has received (and acknowledged) every one.
bool Drain(const std::string& vorn, Table& table, int run) {
  Rig rig(vorn, fmt::format("drain-{}", run));
  if (!rig.Prepare()) return false;
  const int n = EnvInt("BENCH_DRAIN_EVENTS", 20000);
  {
    auto box = outbox::Outbox::Open(rig.tmp.str() + "/home/outbox");
    if (!box) return Fail(box.error().Message());
    // As the runner's own sink stores them: in the job's journal and in the
    // outbox, so the start has nothing to restore and the figure is the drain.
    journal::Journal journal{rig.tmp.str() + "/home/jobs"};
    for (int i = 1; i <= n; ++i) {
      protocol::JobEvent e;
      e.job_id = "job_drain";
      e.seq = i;
      e.type = "log";
      e.payload.bytes = fmt::format(R"({{"text":"stored event {} of the drain figure"}})", i);
      if (auto st = journal.Append(e); !st) return Fail(st.error().Message());
      if (auto st = (*box)->Put(std::move(e)); !st) return Fail(st.error().Message());
    }
  }
  if (!rig.Start()) return false;
  // Counting frames is cheap; decoding them all is done only once enough
  // have arrived (an event sent twice counts once).
  auto arrived = [&] {
    std::set<int64_t> seqs;
    for (const auto& e : EventsOf(rig.relay.AllFrames(), "job_drain")) seqs.insert(e.seq);
    return seqs.size();
  };
  const auto limit = Clock::now() + std::chrono::seconds(300);
  size_t want = static_cast<size_t>(n), got = 0;
  while (Clock::now() < limit) {
    const auto left = std::chrono::duration_cast<milliseconds>(limit - Clock::now());
    if (!rig.relay.WaitFor([&] { return rig.relay.Count(protocol::kFrameJobEvent) >= want; }, left)) break;
    got = arrived();
    if (got == static_cast<size_t>(n)) break;
    want = rig.relay.Count(protocol::kFrameJobEvent) + (static_cast<size_t>(n) - got);
  }
  if (got != static_cast<size_t>(n)) return Fail(fmt::format("drain: {} of {} events arrived", got, n));
  const double rate = n / std::chrono::duration<double>(Clock::now() - rig.exec_at).count();
  table.Add(fmt::format("drain: {} stored events, exec -> all acked", n), rate, "events/s");
  if (last_store_rate > 0) table.Add("drain / store", rate / last_store_rate, "x");
  return true;
}

}  // namespace
}  // namespace vorn

int main(int argc, char** argv) {
  const std::string self = argc > 0 ? argv[0] : "vorn-bench";
  const std::string vorn = argc > 1 ? argv[1]
                                    : std::filesystem::absolute(std::filesystem::path(self).parent_path() / "vorn").string();
  const int runs = std::max(1, vorn::EnvInt("BENCH_RUNS", 3));
  vorn::Table table;
  int failed = 0;
  for (int run = 0; run < runs; ++run) {
    std::cerr << "vorn-bench: run " << (run + 1) << " of " << runs << "\n";
    failed += vorn::IdleStartCommands(vorn, table, run) ? 0 : 1;
    failed += vorn::Reconnect(vorn, table, run) ? 0 : 1;
    failed += vorn::Store(vorn, table, run) ? 0 : 1;
    failed += vorn::Drain(vorn, table, run) ? 0 : 1;
  }
  table.Print();
  if (failed > 0) {
    fmt::print("{} measurement(s) FAILED; their figures are left out (see the messages above)\n", failed);
    return 1;
  }
  return 0;
}
