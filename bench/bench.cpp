// vorn-bench: measures the built runner against the local relay stand-in
// with a throw-away home, several runs, and prints one line per figure with
// the minimum, median and maximum of the runs. bench/run builds and starts it.
//
// Environment: BENCH_RUNS (default 3), BENCH_IDLE_SECONDS (default 60),
// BENCH_COMMANDS (default 1000).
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
#include "internal/runner/credentials/credentials.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/outbox/outbox.h"
#include "internal/testutil/testutil.h"
#include "tests/demo/throwaway_home.h"
#include "tests/relay_standin/relay_standin.h"
#include "tests/standin/console_standin.h"

namespace vorn {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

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
    fmt::print("{:<44} {:>12} {:>12} {:>12}  {}\n", "figure", "min", "median", "max", "unit (runs)");
    for (const auto& name : order) {
      std::vector<double> v = values.at(name);
      std::sort(v.begin(), v.end());
      fmt::print("{:<44} {:>12.3f} {:>12.3f} {:>12.3f}  {} ({})\n", name, v.front(), v[v.size() / 2], v.back(),
                 units.at(name), v.size());
    }
  }
};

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

// The machine's own crash-safe write rate: temp file, write, fsync, rename,
// one after another, in dir; files per second.
double CrashSafeWriteRate(const std::string& dir, size_t size, int count) {
  std::filesystem::create_directories(dir);
  const std::string data(size, 'x');
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string tmp = fmt::format("{}/.bench-{}.tmp", dir, i);
    const std::string final_path = fmt::format("{}/bench-{}.json", dir, i);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) return -1;
    ::fsync(fd);
    ::close(fd);
    std::filesystem::rename(tmp, final_path);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  for (int i = 0; i < count; ++i) std::filesystem::remove(fmt::format("{}/bench-{}.json", dir, i));
  return count / secs;
}

bool IsFinal(const protocol::JobEvent& e) {
  return e.type.text() == "status" && e.payload.bytes.find("\"running\"") == std::string::npos;
}

// One run: starts the runner, measures, stops it. False on a failure.
bool OneRun(const std::string& vorn, Table& table, int run) {
  testutil::TempDir tmp;
  standin::Console console;
  relaystandin::RelayStandin relay;
  if (auto st = throwaway::Prepare(tmp, console, relay, "bench", "Bench"); !st) {
    std::cerr << "vorn-bench: " << st.error().Message() << "\n";
    return false;
  }
  std::vector<std::string> env = base::CurrentEnviron();
  base::SetEnv(env, "QUORVANE_HOME", tmp.str() + "/home");
  const auto exec_at = Clock::now();
  auto runner = base::Process::Start({.argv = {vorn, "start"}, .env = env, .dir = tmp.str(), .keep_output = false,
                                      .on_stderr_line = [](std::string_view) {}});
  if (!runner) {
    std::cerr << "vorn-bench: " << runner.error().Message() << "\n";
    return false;
  }
  const pid_t pid = (*runner)->Pid();
  bool ok = true;
  auto stop = [&] {
    (void)(*runner)->Signal(SIGTERM);
    (void)(*runner)->Wait(base::Background());
  };
  if (!relay.WaitFor([&] { return relay.Count(protocol::kFrameHello) > 0; })) {
    std::cerr << "vorn-bench: the runner never greeted the relay\n";
    stop();
    return false;
  }
  table.Add("start: exec -> hello", Ms(Clock::now() - exec_at), "ms");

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

  // Job start on the echo worker: first event and final status.
  {
    protocol::JobStart start;
    start.job = {.id = fmt::format("job_start_{}", run), .runner_id = "run_bench", .repo = "bench", .cli = "echo",
                 .prompt = "Say hello"};
    start.next_seq = 1;
    const size_t before = relay.Count(protocol::kFrameJobEvent);
    const auto sent = Clock::now();
    (void)relay.SendFrame(protocol::kFrameJobStart, start);
    if (relay.WaitFor([&] { return relay.Count(protocol::kFrameJobEvent) > before; }, milliseconds(30000))) {
      table.Add("start: job.start -> first job.event", Ms(Clock::now() - sent), "ms");
    } else {
      std::cerr << "vorn-bench: no job.event after job.start\n";
      ok = false;
    }
    bool done = false;
    const auto limit = Clock::now() + std::chrono::seconds(60);
    while (!done && Clock::now() < limit) {
      (void)relay.WaitFor([&] { return relay.Count(protocol::kFrameJobEvent) > before; }, milliseconds(100));
      for (const auto& f : relaystandin::OfType(relay.AllFrames(), protocol::kFrameJobEvent)) {
        auto e = base::FromJSON<protocol::JobEvent>(f.data);
        if (e && e->job_id == start.job.id && IsFinal(*e)) done = true;
      }
      if (!done) std::this_thread::sleep_for(milliseconds(1));
    }
    if (done) {
      table.Add("start: job.start -> final status", Ms(Clock::now() - sent), "ms");
    } else {
      std::cerr << "vorn-bench: no final status for the echo job\n";
      ok = false;
    }
  }

  // Command path: commands with ids, one at a time, send -> "command.ack".
  {
    const int n = EnvInt("BENCH_COMMANDS", 1000);
    std::vector<double> lat;
    lat.reserve(n);
    for (int i = 0; i < n; ++i) {
      protocol::JobCommandFrame frame;
      frame.job = {.id = fmt::format("job_start_{}", run), .runner_id = "run_bench", .repo = "bench", .cli = "echo"};
      frame.command.kind = "cleanup";
      frame.command_id = fmt::format("cmd_{}_{}", run, i);
      const size_t before = relay.Count(protocol::kFrameCommandAck);
      const auto sent = Clock::now();
      if (!relay.SendFrame(protocol::kFrameJobCommand, frame) ||
          !relay.WaitFor([&] { return relay.Count(protocol::kFrameCommandAck) > before; }, milliseconds(10000))) {
        std::cerr << "vorn-bench: no command.ack for command " << i << "\n";
        ok = false;
        break;
      }
      lat.push_back(Ms(Clock::now() - sent));
    }
    if (!lat.empty()) {
      std::sort(lat.begin(), lat.end());
      table.Add("command: send -> command.ack median", lat[lat.size() / 2], "ms");
      table.Add("command: send -> command.ack p99", lat[std::min(lat.size() - 1, lat.size() * 99 / 100)], "ms");
    }
  }

  // Reconnect: events in flight when the stand-in closes the socket; time
  // from the close until every one of them has arrived again (and been
  // acknowledged at once), none lost.
  {
    relay.SetAckEvents(false);
    const size_t conn = relay.Connections() - 1;
    auto in_flight = [&] {
      std::set<std::pair<std::string, int64_t>> seen;
      for (const auto& f : relaystandin::OfType(relay.Frames(conn), protocol::kFrameJobEvent)) {
        auto e = base::FromJSON<protocol::JobEvent>(f.data);
        if (e && e->job_id.starts_with("job_flight_")) seen.insert({e->job_id, e->seq});
      }
      return seen;
    };
    for (int j = 0; j < 64 && in_flight().size() < 64; ++j) {
      protocol::JobStart start;
      start.job = {.id = fmt::format("job_flight_{}_{}", run, j), .runner_id = "run_bench", .repo = "bench",
                   .cli = "echo", .prompt = "Say hello"};
      start.next_seq = 1;
      (void)relay.SendFrame(protocol::kFrameJobStart, start);
      (void)relay.WaitFor([&] { return in_flight().size() >= static_cast<size_t>(4 * (j + 1)) || in_flight().size() >= 64; },
                          milliseconds(5000));
    }
    const auto flight = in_flight();
    relay.SetAckEvents(true);
    const auto closed = Clock::now();
    relay.CloseLatest(1001, "bench");
    auto all_again = [&] {
      if (relay.Connections() <= conn + 1) return false;
      std::set<std::pair<std::string, int64_t>> again;
      for (const auto& f : relaystandin::OfType(relay.Frames(relay.Connections() - 1), protocol::kFrameJobEvent)) {
        auto e = base::FromJSON<protocol::JobEvent>(f.data);
        if (e) again.insert({e->job_id, e->seq});
      }
      return std::includes(again.begin(), again.end(), flight.begin(), flight.end());
    };
    if (flight.size() >= 64 && relay.WaitFor(all_again, milliseconds(60000))) {
      table.Add(fmt::format("reconnect: close -> {} in flight acked again", flight.size()), Ms(Clock::now() - closed),
                "ms");
    } else {
      std::cerr << "vorn-bench: reconnect: " << flight.size() << " events in flight, not all sent again\n";
      ok = false;
    }
  }

  stop();
  return ok;
}


// Store: one busy job (the fake claude of tests/fakes answering with a long
// stream of replies), events per second from its first event to its final
// status; then, with the runner stopped, the machine's crash-safe write rate
// for files of the same size in the outbox folder.
bool StoreRun(const std::string& vorn, Table& table, int run) {
  testutil::TempDir tmp;
  standin::Console console;
  relaystandin::RelayStandin relay;
  if (auto st = throwaway::Prepare(tmp, console, relay, "bench", "Bench"); !st) {
    std::cerr << "vorn-bench: " << st.error().Message() << "\n";
    return false;
  }
  const int n = EnvInt("BENCH_STORE_EVENTS", 2000);
  std::filesystem::create_directories(tmp.path() / "bin");
  std::filesystem::create_symlink(std::string(VORN_FAKES_DIR) + "/claude", tmp.str() + "/bin/claude");
  std::string stream = R"({"type":"system","subtype":"init","session_id":"@SESSION@"})" "\n";
  for (int i = 0; i < n; ++i) {
    stream += fmt::format(
        R"({{"type":"assistant","message":{{"content":[{{"type":"text","text":"Reply {} of a busy job."}}]}}}})"
        "\n",
        i);
  }
  stream += R"({"type":"result","subtype":"success","result":"Done."})" "\n";
  tmp.Write("claude-stream.jsonl", stream);
  std::vector<std::string> env = base::CurrentEnviron();
  base::SetEnv(env, "QUORVANE_HOME", tmp.str() + "/home");
  const char* path = std::getenv("PATH");
  base::SetEnv(env, "PATH", tmp.str() + "/bin:" + (path != nullptr ? path : ""));
  base::SetEnv(env, "FAKE_CLAUDE_STREAM", tmp.str() + "/claude-stream.jsonl");
  auto runner = base::Process::Start({.argv = {vorn, "start"}, .env = env, .dir = tmp.str(), .keep_output = false,
                                      .on_stderr_line = [](std::string_view) {}});
  if (!runner) {
    std::cerr << "vorn-bench: " << runner.error().Message() << "\n";
    return false;
  }
  bool ok = relay.WaitFor([&] { return relay.Count(protocol::kFrameHello) > 0; });
  if (ok) {
    protocol::JobStart start;
    start.job = {.id = fmt::format("job_store_{}", run), .runner_id = "run_bench", .repo = "bench", .cli = "claude",
                 .prompt = "Talk a lot"};
    start.next_seq = 1;
    (void)relay.SendFrame(protocol::kFrameJobStart, start);
    ok = relay.WaitFor([&] { return relay.Count(protocol::kFrameJobEvent) > 0; }, milliseconds(30000));
    const auto first = Clock::now();
    const size_t first_count = relay.Count(protocol::kFrameJobEvent);
    ok = ok && relay.WaitFor(
                   [&] {
                     if (relay.Count(protocol::kFrameJobEvent) < static_cast<size_t>(n)) return false;
                     const auto events = relaystandin::OfType(relay.AllFrames(), protocol::kFrameJobEvent);
                     auto e = base::FromJSON<protocol::JobEvent>(events.back().data);
                     return e && IsFinal(*e);
                   },
                   milliseconds(300000));
    if (ok) {
      const double secs = std::chrono::duration<double>(Clock::now() - first).count();
      const auto events = relaystandin::OfType(relay.AllFrames(), protocol::kFrameJobEvent);
      table.Add(fmt::format("store: one busy job ({} events)", events.size()),
                static_cast<double>(events.size() - first_count) / secs, "events/s");
      size_t total = 0;
      for (const auto& e : events) total += e.data.size();
      const size_t size = total / events.size();
      (void)(*runner)->Signal(SIGTERM);
      (void)(*runner)->Wait(base::Background());
      table.Add(fmt::format("machine: crash-safe writes ({} B files)", size),
                CrashSafeWriteRate(tmp.str() + "/home/outbox", size, 1000), "files/s");
      return true;
    }
    std::cerr << "vorn-bench: store: " << relay.Count(protocol::kFrameJobEvent) << " events, no final status\n";
  }
  (void)(*runner)->Signal(SIGTERM);
  (void)(*runner)->Wait(base::Background());
  return false;
}

// Drain: events stored in the outbox before the start; events per second
// from exec until the stand-in has received (and acknowledged) all of them.
bool DrainRun(const std::string& vorn, Table& table) {
  testutil::TempDir tmp;
  standin::Console console;
  relaystandin::RelayStandin relay;
  if (auto st = throwaway::Prepare(tmp, console, relay, "bench", "Bench"); !st) {
    std::cerr << "vorn-bench: " << st.error().Message() << "\n";
    return false;
  }
  const int n = EnvInt("BENCH_DRAIN_EVENTS", 20000);
  {
    auto box = outbox::Outbox::Open(tmp.str() + "/home/outbox");
    if (!box) {
      std::cerr << "vorn-bench: " << box.error().Message() << "\n";
      return false;
    }
    for (int i = 1; i <= n; ++i) {
      protocol::JobEvent e;
      e.job_id = "job_drain";
      e.seq = i;
      e.type = "log";
      e.payload.bytes = fmt::format(R"({{"text":"stored event {} of the drain figure"}})", i);
      if (auto st = (*box)->Put(std::move(e)); !st) {
        std::cerr << "vorn-bench: " << st.error().Message() << "\n";
        return false;
      }
    }
  }
  std::vector<std::string> env = base::CurrentEnviron();
  base::SetEnv(env, "QUORVANE_HOME", tmp.str() + "/home");
  const auto exec_at = Clock::now();
  auto runner = base::Process::Start({.argv = {vorn, "start"}, .env = env, .dir = tmp.str(), .keep_output = false,
                                      .on_stderr_line = [](std::string_view) {}});
  if (!runner) {
    std::cerr << "vorn-bench: " << runner.error().Message() << "\n";
    return false;
  }
  const bool ok = relay.WaitFor([&] { return relay.Count(protocol::kFrameJobEvent) >= static_cast<size_t>(n); },
                                milliseconds(300000));
  if (ok) {
    const double secs = std::chrono::duration<double>(Clock::now() - exec_at).count();
    table.Add(fmt::format("drain: {} stored events, exec -> all acked", n), n / secs, "events/s");
  } else {
    std::cerr << "vorn-bench: drain: " << relay.Count(protocol::kFrameJobEvent) << " of " << n << " arrived\n";
  }
  (void)(*runner)->Signal(SIGTERM);
  (void)(*runner)->Wait(base::Background());
  return ok;
}

}  // namespace
}  // namespace vorn

int main(int argc, char** argv) {
  const std::string self = argc > 0 ? argv[0] : "vorn-bench";
  const std::string vorn = argc > 1 ? argv[1]
                                    : std::filesystem::absolute(std::filesystem::path(self).parent_path() / "vorn").string();
  const int runs = std::max(1, vorn::EnvInt("BENCH_RUNS", 3));
  vorn::Table table;
  bool ok = true;
  for (int run = 0; run < runs; ++run) {
    std::cerr << "vorn-bench: run " << (run + 1) << " of " << runs << "\n";
    ok = vorn::OneRun(vorn, table, run) && ok;
    ok = vorn::StoreRun(vorn, table, run) && ok;
    ok = vorn::DrainRun(vorn, table) && ok;
  }
  table.Print();
  return ok ? 0 : 1;
}
