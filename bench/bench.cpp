// vorn-bench: measures the built runner against the local relay stand-in
// with a throw-away home, several runs, and prints one line per figure with
// the minimum, median and maximum of the runs. bench/run builds and starts it.
//
// Environment: BENCH_RUNS (default 3), BENCH_IDLE_SECONDS (default 60),
// BENCH_COMMANDS (default 1000), BENCH_STORE_EVENTS (default 2000),
// BENCH_DRAIN_EVENTS (default 20000), BENCH_LOAD_JOBS (default 8),
// BENCH_LOAD_MB (megabytes of output per load job, default 10),
// BENCH_SETTLE_SECONDS (the wait after the load before memory is read again,
// default 30), BENCH_LOG_DIR (keeps the runners' logs), BENCH_ONLY (some of
// idle, reconnect, store, drain, load, delivery and rest, separated by
// commas). "rest" watches the runner at rest for 10 minutes (or
// BENCH_IDLE_SECONDS when shorter) after a settled start, set up as a user's
// machine is (GitHub origins, gh signed in, the agents and the user's PATH),
// with one project and with 20, each figure beside its goal, and its load
// figure on a machine kept busy.
//
// Every job the driver starts must end "done" and every event and command
// must be acknowledged: a run where one does not is reported as failed, and
// its figure is left out rather than timed.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/events.h"
#include "internal/protocol/frames.h"
#include "internal/protocol/job.h"
#include "internal/runner/journal/journal.h"
#include "internal/runner/outbox/outbox.h"
#include "internal/testutil/build_paths.h"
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
  std::map<std::string, double> goals;  // the most a figure should be
  void Add(const std::string& name, double v, const std::string& unit) {
    if (!values.contains(name)) order.push_back(name);
    values[name].push_back(v);
    units[name] = unit;
    std::cerr << "vorn-bench:   " << name << " = " << v << " " << unit << "\n";
  }
  // Add, for a figure with a goal: printed beside it, with whether the
  // median meets it.
  void Add(const std::string& name, double v, const std::string& unit, double goal) {
    Add(name, v, unit);
    goals[name] = goal;
  }
  void Print() const {
    fmt::print("{:<60} {:>10} {:>10} {:>10}  {}\n", "figure", "min", "median", "max", "unit (runs)");
    for (const auto& name : order) {
      std::vector<double> v = values.at(name);
      std::sort(v.begin(), v.end());
      const double median = v[v.size() / 2];
      std::string goal;
      if (auto it = goals.find(name); it != goals.end()) {
        goal = fmt::format("  goal <= {:g}: {}", it->second, median <= it->second ? "met" : "NOT MET");
      }
      fmt::print("{:<60} {:>10.3f} {:>10.3f} {:>10.3f}  {} ({}){}\n", name, v.front(), median, v.back(), units.at(name),
                 v.size(), goal);
    }
  }
};

// Texts printed after the table, by topic; a later run replaces an earlier
// run's text of the same topic.
std::map<std::string, std::string> notes;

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

// User plus system CPU seconds of a process (own: fields 14 and 15 of its
// stat; children: 16 and 17, the programs it ran and waited for).
double CpuSeconds(pid_t pid, bool children = false) {
  const std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) in >> skip;  // state .. cmajflt (fields 3-13)
  double utime = 0, stime = 0;
  in >> utime >> stime;
  if (children) in >> utime >> stime;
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

// One mapping of /proc/<pid>/smaps: its file (empty for anonymous memory)
// and its resident and private (not shared with any other process) kB.
struct Mapping {
  std::string path;
  double rss_kb = 0, private_kb = 0;
};

std::vector<Mapping> Mappings(pid_t pid) {
  std::vector<Mapping> out;
  std::istringstream in(ReadFile(fmt::format("/proc/{}/smaps", pid)));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first.empty()) continue;
    if (first.back() != ':') {  // "start-end perms offset dev inode [path]"
      std::string skip, path;
      fields >> skip >> skip >> skip >> skip;
      std::getline(fields >> std::ws, path);
      out.push_back({.path = path});
      continue;
    }
    if (out.empty()) continue;
    double kb = 0;
    fields >> kb;
    if (first == "Rss:") out.back().rss_kb += kb;
    if (first == "Private_Clean:" || first == "Private_Dirty:") out.back().private_kb += kb;
  }
  return out;
}

// Resident and private MiB of the mappings of files in paths.
std::pair<double, double> MappedMiB(const std::vector<Mapping>& maps, const std::set<std::string>& paths) {
  double rss = 0, priv = 0;
  for (const Mapping& m : maps) {
    if (!paths.contains(m.path)) continue;
    rss += m.rss_kb;
    priv += m.private_kb;
  }
  return {rss / 1024.0, priv / 1024.0};
}

// Standard output of a program, or "" when it cannot run.
std::string OutputOf(std::vector<std::string> argv) {
  auto r = base::RunProcess(base::Background(), {.argv = std::move(argv)});
  return r && r->Success() ? r->stdout_data : "";
}

// The shared libraries ldd lists for file ("name => path"), by name, with
// their paths resolved as the process's mappings name them.
std::map<std::string, std::string> LddOf(const std::string& file) {
  std::map<std::string, std::string> libs;
  std::istringstream in(OutputOf({"ldd", file}));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string name, arrow, path;
    fields >> name >> arrow >> path;
    if (arrow != "=>" || path.empty() || path[0] != '/') continue;
    std::error_code ec;
    const auto real = std::filesystem::canonical(path, ec);
    libs[name] = ec ? path : real.string();
  }
  return libs;
}

// The libraries that vorn loads only because it links the library whose
// name starts with prefix (that library included): what the process would
// not map without it. Empty when vorn does not link it.
std::set<std::string> LoadedOnlyFor(const std::string& vorn, const std::string& prefix) {
  const auto all = LddOf(vorn);
  std::vector<std::string> direct;
  std::istringstream in(OutputOf({"objdump", "-p", vorn}));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key, name;
    fields >> key >> name;
    if (key == "NEEDED" && all.contains(name)) direct.push_back(name);
  }
  std::set<std::string> only, others;
  for (const std::string& name : direct) {
    std::set<std::string>& into = name.rfind(prefix, 0) == 0 ? only : others;
    into.insert(all.at(name));
    for (const auto& [dep, path] : LddOf(all.at(name))) into.insert(path);
  }
  for (const std::string& p : others) only.erase(p);
  return only;
}

std::string Basenames(const std::set<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) out += (out.empty() ? "" : " ") + std::filesystem::path(p).filename().string();
  return out;
}

// What a thread blocked in a system call waits on, from the call's number
// (x86-64 numbering; others are shown by number).
std::string SyscallName(const std::string& syscall_file) {
  if (syscall_file.rfind("running", 0) == 0) return "running";
  static const std::map<int, std::string> names = {
      {0, "read"},           {7, "poll"},          {23, "select"},           {34, "pause"},
      {35, "nanosleep"},     {45, "recvfrom"},     {47, "recvmsg"},          {61, "wait4"},
      {128, "sigtimedwait"}, {202, "futex"},       {230, "clock_nanosleep"}, {232, "epoll_wait"},
      {247, "waitid"},       {270, "pselect6"},    {271, "ppoll"},           {281, "epoll_pwait"},
      {288, "accept4"},      {441, "epoll_pwait2"}};
  if (syscall_file.empty()) return "?";
  const int nr = std::atoi(syscall_file.c_str());
  const auto it = names.find(nr);
  return it != names.end() ? it->second : fmt::format("syscall {}", nr);
}

// The process's threads grouped by name, state and what they wait in:
// "<count> x <name>: <state>, <system call> (<kernel wait channel>)".
std::string ThreadsAndWaits(pid_t pid) {
  std::map<std::string, int> groups;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string dir = it->path().string();
    std::string comm = ReadFile(dir + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    const std::string stat = ReadFile(dir + "/stat");
    const size_t close = stat.rfind(')');
    const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    std::string wchan = ReadFile(dir + "/wchan");
    if (wchan.empty() || wchan == "0") wchan = "-";
    groups[fmt::format("{}: {}, {} ({})", comm, state, SyscallName(ReadFile(dir + "/syscall")), wchan)]++;
  }
  std::string out;
  for (const auto& [what, n] : groups) out += fmt::format("  {:>2} x {}\n", n, what);
  return out;
}

// Memory of a process from /proc/<pid>/status, in MiB.
struct Memory {
  double rss = 0, anon = 0, hwm = 0;
};

Memory MemoryOf(pid_t pid) {
  const std::string status = ReadFile(fmt::format("/proc/{}/status", pid));
  return {Field(status, "VmRSS") / 1024.0, Field(status, "RssAnon") / 1024.0, Field(status, "VmHWM") / 1024.0};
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
  std::string first_arg;  // the command's first word ("remote", "pr")
  std::string command;    // its first words as the timer logged them
  double cpu_s = 0;       // the program's and its waited-for children's CPU
};

std::vector<GitRun> ReadGitLog(const std::string& path) {
  std::vector<GitRun> runs;
  std::ifstream in(path);
  long long s = 0, e = 0, cpu = 0;
  std::string rest;
  while (in >> s >> e >> cpu && std::getline(in, rest)) {
    const size_t from = rest.find_first_not_of(' ');
    const std::string command = from == std::string::npos ? "" : rest.substr(from);
    runs.push_back({Clock::time_point(std::chrono::nanoseconds(s)), Clock::time_point(std::chrono::nanoseconds(e)),
                    command.substr(0, command.find(' ')), command, static_cast<double>(cpu) / 1e9});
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
    const std::string self = std::filesystem::path(*base::ExecutablePath()).parent_path().string();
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

// The program name on the search path path, or "" when it is not there.
std::string OnPath(const std::string& name, const std::string& path) {
  std::istringstream dirs(path);
  for (std::string d; std::getline(dirs, d, ':');) {
    if (!d.empty() && ::access((d + "/" + name).c_str(), X_OK) == 0) return d + "/" + name;
  }
  return "";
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
    // The shared machine may be busy: jobs must not wait for it to calm
    // down (the load figures are still reported with the limits off).
    auto config = localconfig::Load(tmp.str() + "/home/runner.json");
    if (!config) return Fail(config.error().Message());
    config->load = localconfig::LoadLimits{.off = true};
    if (auto st = localconfig::Save(tmp.str() + "/home/runner.json", *config); !st) return Fail(st.error().Message());
    const std::string bin = tmp.str() + "/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(std::string(testutil::kFakesDir) + "/claude", bin + "/claude");
    env = base::CurrentEnviron();
    const char* path = std::getenv("PATH");
    base::SetEnv(env, "QUORVANE_HOME", tmp.str() + "/home");
    base::SetEnv(env, "PATH", bin + ":" + (path != nullptr ? path : ""));
    Time("git", RealGit(path != nullptr ? path : ""));
    if (claude_replies > 0) {
      std::string stream;
      for (int i = 0; i < claude_replies; ++i) {
        stream += fmt::format(
            R"({{"type":"assistant","message":{{"content":[{{"type":"text","text":"Reply {} of a busy job."}}]}}}})"
            "\n",
            i);
      }
      SetStream(stream);
    }
    return true;
  }

  // The fake claude's turns print body between the stream's start and its
  // result.
  void SetStream(const std::string& body) {
    tmp.Write("claude-stream.jsonl", R"({"type":"system","subtype":"init","session_id":"@SESSION@"})"
                                     "\n" +
                                         body +
                                         R"({"type":"result","subtype":"success","result":"Done."})"
                                         "\n");
    base::SetEnv(env, "FAKE_CLAUDE_STREAM", tmp.str() + "/claude-stream.jsonl");
  }

  // Puts the timer first on the runner's PATH as name, running real and
  // logging every run to LogPath(name).
  void Time(const std::string& name, const std::string& real) {
    const std::string self = std::filesystem::path(*base::ExecutablePath()).parent_path().string();
    const std::string link = tmp.str() + "/bin/" + name;
    std::error_code ec;
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(self + "/vorn-bench-git", link);
    std::string upper = name;
    for (char& c : upper)
      c = std::isalnum(static_cast<unsigned char>(c)) ? std::toupper(static_cast<unsigned char>(c)) : '_';
    base::SetEnv(env, "BENCH_REAL_" + upper, real);
    base::SetEnv(env, "BENCH_" + upper + "_LOG", LogPath(name));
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
    auto p = base::Process::Start({.argv = {vorn_, "start"},
                                   .env = env,
                                   .dir = tmp.str(),
                                   .keep_output = false,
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
  std::string LogPath(const std::string& program) const { return tmp.str() + "/" + program + "-runs.log"; }
  std::string GitLogPath() const { return LogPath("git"); }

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
    std::string git = OnPath("git", path);
    return git.empty() ? "/usr/bin/git" : git;
  }

  std::string vorn_, name_;
  std::unique_ptr<base::Process> runner_;
};

// The libraries only libcurl, and only libarchive, bring into the runner.
std::set<std::string> curl_only, archive_only;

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
  const double cpu0 = CpuSeconds(pid), child0 = CpuSeconds(pid, true);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double cpu1 = CpuSeconds(pid), child1 = CpuSeconds(pid, true);
  const std::string status = ReadFile(fmt::format("/proc/{}/status", pid));
  const std::string rollup = ReadFile(fmt::format("/proc/{}/smaps_rollup", pid));
  table.Add("idle: VmRSS", Field(status, "VmRSS") / 1024.0, "MiB");
  table.Add("idle: PSS (smaps_rollup)", Field(rollup, "Pss") / 1024.0, "MiB");
  table.Add("idle:   shared with other processes",
            (Field(rollup, "Shared_Clean") + Field(rollup, "Shared_Dirty")) / 1024.0, "MiB");
  table.Add("idle:   private (USS)", (Field(rollup, "Private_Clean") + Field(rollup, "Private_Dirty")) / 1024.0, "MiB");
  table.Add("idle:   anonymous", Field(rollup, "Anonymous") / 1024.0, "MiB");
  {
    const auto maps = Mappings(pid);
    std::error_code ec;
    const auto [own_rss, own_private] = MappedMiB(maps, {std::filesystem::canonical(vorn, ec).string()});
    table.Add("idle:   the vorn file's own pages", own_rss, "MiB");
    for (const auto& [label, libs] : {std::pair{"libcurl", &curl_only}, std::pair{"libarchive", &archive_only}}) {
      const auto [rss, priv] = MappedMiB(maps, *libs);
      table.Add(fmt::format("idle:   {} and what only it loads, RSS", label), rss, "MiB");
      table.Add(fmt::format("idle:   {} and what only it loads, private", label), priv, "MiB");
    }
  }
  table.Add(fmt::format("idle: CPU over {} s", idle_seconds), cpu1 - cpu0, "s");
  table.Add("idle: CPU per hour (extrapolated)", (cpu1 - cpu0) * 3600.0 / idle_seconds, "s/h");
  table.Add("idle: CPU of the programs it ran, per hour", (child1 - child0) * 3600.0 / idle_seconds, "s/h");
  table.Add("idle: threads", Field(status, "Threads"), "");
  notes["threads"] =
      "Threads at rest (count x name: state, system call (kernel wait channel)):\n" + ThreadsAndWaits(pid);
  table.Add("idle: open fds", static_cast<double>(CountFds(pid)), "");

  // Job start on the echo worker: first event and "done", with the time
  // spent in git runs beside each.
  const std::string job = fmt::format("job_start{}", run);
  {
    auto events = [&] { return rig.relay.Count(protocol::kFrameJobEvent); };
    const size_t before = events();
    const double cpu_before = CpuSeconds(pid);
    const auto sent = Clock::now();
    rig.StartJob(job, "echo", "Say hello");
    if (!rig.relay.WaitFor([&] { return events() > before; }, milliseconds(30000))) {
      return Fail("echo job: no job.event after job.start");
    }
    const auto first = Clock::now();
    const std::string final_status = rig.WaitFinal(job, milliseconds(60000));
    const auto done = Clock::now();
    const double cpu_ms = (CpuSeconds(pid) - cpu_before) * 1000.0;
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
    table.Add("job start: runner's CPU (to \"done\", in clock ticks)", cpu_ms, "ms");
  }

  // Command path: "message" commands with ids on the finished job, one at a
  // time, from sending each to its "command.ack".
  {
    const int n = EnvInt("BENCH_COMMANDS", 1000);
    std::vector<double> lat;
    lat.reserve(n);
    const double cpu_before = CpuSeconds(pid);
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
      table.Add("command: runner's CPU per command", (CpuSeconds(pid) - cpu_before) * 1e6 / n, "us");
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

// The fake claude's output for one load job, about mb megabytes: rounds of
// two tool calls with 4 KiB results and a 16 KiB reply, and three 1 MiB
// replies at a quarter, half and three quarters of the way.
std::string LoadStream(int mb) {
  const std::string result(4 * 1024, 'r'), reply(16 * 1024, 'w'), huge(1024 * 1024, 'h');
  const size_t target = static_cast<size_t>(mb) * 1000 * 1000;
  auto text = [](const std::string& t) {
    return fmt::format(R"({{"type":"assistant","message":{{"content":[{{"type":"text","text":"{}"}}]}}}})"
                       "\n",
                       t);
  };
  std::string out;
  int tool = 0, huge_left = 3;
  while (out.size() < target) {
    for (int i = 0; i < 2; ++i, ++tool) {
      out += fmt::format(
          R"({{"type":"assistant","message":{{"content":[{{"type":"tool_use","id":"toolu_{}","name":"Bash","input":{{"command":"grep -rn 'pattern {}' src/ | head -50"}}}}]}}}})"
          "\n",
          tool, tool);
      out += fmt::format(
          R"({{"type":"user","message":{{"content":[{{"type":"tool_result","tool_use_id":"toolu_{}","content":"{}"}}]}}}})"
          "\n",
          tool, result);
    }
    out += text(reply);
    if (huge_left > 0 && out.size() >= target * static_cast<size_t>(4 - huge_left) / 4) {
      out += text(huge);
      --huge_left;
    }
  }
  return out;
}

// Memory under load: BENCH_LOAD_JOBS jobs at once, each on a fake claude
// streaming about BENCH_LOAD_MB megabytes; the runner's peak resident and
// anonymous memory while they run (sampled every 10 ms, and the kernel's
// high-water mark), then both again BENCH_SETTLE_SECONDS after the last job
// ended, beside the figures at rest before the jobs.
bool Load(const std::string& vorn, Table& table, int run) {
  Rig rig(vorn, fmt::format("load-{}", run));
  const int jobs = EnvInt("BENCH_LOAD_JOBS", 8), mb = EnvInt("BENCH_LOAD_MB", 10);
  const int settle = EnvInt("BENCH_SETTLE_SECONDS", 30);
  if (!rig.Prepare()) return false;
  rig.SetStream(LoadStream(mb));
  if (!rig.Start() || !rig.WaitHello()) return false;
  const pid_t pid = rig.Pid();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the start-up work settles
  const Memory before = MemoryOf(pid);
  const double cpu_before = CpuSeconds(pid);

  const double threads_before = Field(ReadFile(fmt::format("/proc/{}/status", pid)), "Threads");
  // Every 10 ms the memory; every 50 ms the events waiting in the outbox
  // (files and bytes), the backlog the runner holds in memory as well.
  Memory peak = before;
  double peak_waiting = 0, peak_waiting_mib = 0;
  std::jthread sampler([&](std::stop_token stop) {
    for (int tick = 0; !stop.stop_requested(); ++tick) {
      const Memory m = MemoryOf(pid);
      peak.rss = std::max(peak.rss, m.rss);
      peak.anon = std::max(peak.anon, m.anon);
      if (tick % 5 == 0) {
        double files = 0, bytes = 0;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(rig.tmp.str() + "/home/outbox", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
          if (it->path().extension() != ".json") continue;
          const auto size = it->file_size(ec);
          if (ec) continue;  // sent and deleted meanwhile
          files += 1;
          bytes += static_cast<double>(size);
        }
        peak_waiting = std::max(peak_waiting, files);
        peak_waiting_mib = std::max(peak_waiting_mib, bytes / 1048576.0);
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  const auto t0 = Clock::now();
  for (int i = 0; i < jobs; ++i) rig.StartJob(fmt::format("job_load{}x{}", run, i), "claude", "Stream a lot");

  // Every job's final status. Decoding the stand-in's frames again after
  // every one would cost more than the runner under test, so they are read
  // after every 500 events, or when none came for 300 ms.
  std::map<std::string, std::string> finals;
  size_t checked = 0, events = 0;
  const auto limit = Clock::now() + std::chrono::seconds(600);
  while (static_cast<int>(finals.size()) < jobs && Clock::now() < limit &&
         rig.relay.Count(protocol::kFrameJobRejected) == 0) {
    const size_t target = events + 500;
    (void)rig.relay.WaitFor([&] { return rig.relay.Count(protocol::kFrameJobEvent) >= target; }, milliseconds(300));
    const auto frames = rig.relay.AllFrames();
    for (; checked < frames.size(); ++checked) {
      if (frames[checked].type != protocol::kFrameJobEvent) continue;
      ++events;
      auto e = base::FromJSON<protocol::JobEvent>(frames[checked].data);
      if (e && e->job_id.rfind("job_load", 0) == 0 && !FinalStatusOf(*e).empty()) finals[e->job_id] = FinalStatusOf(*e);
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  sampler.request_stop();
  sampler.join();
  const Memory end = MemoryOf(pid);
  const double cpu = CpuSeconds(pid) - cpu_before;
  for (int i = 0; i < jobs; ++i) {
    const std::string id = fmt::format("job_load{}x{}", run, i);
    if (finals[id] != protocol::kStatusDone) {
      // What the job said besides its output, to tell why.
      std::string said;
      for (const auto& e : EventsOf(rig.relay.AllFrames(), id)) {
        if (e.type == "log" || e.type == "error" || e.type == "status") said += "\n  " + e.payload.bytes.substr(0, 300);
      }
      return Fail(fmt::format("load: {} ended {:?}, not \"done\"; its log, error and status events:{}", id,
                              finals[id].empty() ? "never" : finals[id], said));
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  const Memory after = MemoryOf(pid);
  size_t unsent = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(rig.tmp.str() + "/home/outbox", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    unsent += it->path().extension() == ".json" ? 1 : 0;
  }

  const std::string what = fmt::format("load: {} jobs x {} MB", jobs, mb);
  table.Add(what + ", all \"done\" after", secs, "s");
  table.Add(what + ", events", static_cast<double>(events), "");
  table.Add(what + ", runner's CPU", cpu, "s");
  table.Add(what + ", events left in the outbox after", static_cast<double>(unsent), "");
  table.Add("load: peak events waiting in the outbox", peak_waiting, "");
  table.Add("load: peak bytes waiting in the outbox", peak_waiting_mib, "MiB");
  table.Add("load: at rest before, VmRSS", before.rss, "MiB");
  table.Add("load: at rest before, anonymous", before.anon, "MiB");
  table.Add("load: peak VmRSS (VmHWM)", std::max(peak.rss, end.hwm), "MiB");
  table.Add("load: peak anonymous (sampled every 10 ms)", peak.anon, "MiB");
  table.Add(fmt::format("load: {} s after the last job, VmRSS", settle), after.rss, "MiB");
  table.Add(fmt::format("load: {} s after the last job, anonymous", settle), after.anon, "MiB");
  table.Add("load: VmRSS kept (after - before)", after.rss - before.rss, "MiB");
  table.Add("load: anonymous kept (after - before)", after.anon - before.anon, "MiB");
  notes["threads after load"] = fmt::format("Threads {} s after the load:\n{}", settle, ThreadsAndWaits(pid));
  table.Add("load: threads kept (after - before)",
            Field(ReadFile(fmt::format("/proc/{}/status", pid)), "Threads") - threads_before, "");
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
  const double rate =
      static_cast<double>(events.size() - first_count) / std::chrono::duration<double>(done - first).count();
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

// The delivery road: one turn of an agent that changes a file, delivered
// through commit, push to a local bare origin behind a GitHub address (git
// pushes there through pushInsteadOf; the origin's address, which the runner
// reads to find the repository, stays GitHub's), and the fake gh opening the
// pull request. The time from
// "job.start" to the final status, less the time git, gh and the agent ran
// (each through the timer), is the runner's own share. A runner without
// the per-turn flow never logs that it delivers; the figure is then left
// out with a note, not failed.
bool Delivery(const std::string& vorn, Table& table, int run) {
  Rig rig(vorn, fmt::format("delivery-{}", run));
  if (!rig.Prepare()) return false;
  rig.SetStream(R"({"type":"assistant","message":{"content":[{"type":"text","text":"I changed the file."}]}})"
                "\n");
  const std::string tmp = rig.tmp.str(), project = tmp + "/project", address = "https://github.com/bench/bench.git";
  for (const auto& [dir, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {tmp, {"init", "-q", "--bare", "-b", "main", tmp + "/origin.git"}},
           {project, {"push", "-q", tmp + "/origin.git", "main"}},
           {project, {"remote", "add", "origin", address}}}) {
    if (auto st = throwaway::Git(dir, args); !st) return Fail("delivery: " + st.error().Message());
  }
  rig.tmp.Write("gitconfig", fmt::format("[user]\n\tname = vorn\n\temail = vorn@example.invalid\n"
                                         "[url \"file://{}/origin.git\"]\n\tpushInsteadOf = {}\n",
                                         tmp, address));
  base::SetEnv(rig.env, "GIT_CONFIG_GLOBAL", tmp + "/gitconfig");
  std::filesystem::create_directories(tmp + "/gh-state");
  base::SetEnv(rig.env, "FAKE_GH_STATE", tmp + "/gh-state");
  rig.tmp.Write("agent/claude",
                fmt::format("#!/bin/sh\nprintf 'A change of the delivery benchmark.\\n' >> bench-change.txt\n"
                            "exec {}/claude \"$@\"\n",
                            testutil::kFakesDir),
                0755);
  rig.Time("claude", tmp + "/agent/claude");
  rig.Time("gh", std::string(testutil::kFakesDir) + "/gh");
  if (!rig.Start() || !rig.WaitHello()) return false;
  const pid_t pid = rig.Pid();

  const std::string job = fmt::format("job_deliver{}", run);
  const double cpu_before = CpuSeconds(pid);
  const auto sent = Clock::now();
  rig.StartJob(job, "claude", "Change the file");
  const std::string final_status = rig.WaitFinal(job, milliseconds(120000));
  const auto done = Clock::now();
  const double cpu_ms = (CpuSeconds(pid) - cpu_before) * 1000.0;
  // The flow says so in a "log" event of the job.
  const auto job_events = EventsOf(rig.relay.AllFrames(), job);
  if (std::none_of(job_events.begin(), job_events.end(), [](const protocol::JobEvent& e) {
        return e.payload.bytes.find("delivering the work") != std::string::npos;
      })) {
    notes["delivery"] = "delivery: not measured: no per-turn flow\n";
    std::cerr << "vorn-bench: delivery: not measured: no per-turn flow\n";
    return true;
  }
  if (final_status != protocol::kStatusDone) {
    return Fail(
        fmt::format("delivery: the turn ended {:?}, not \"done\"", final_status.empty() ? "never" : final_status));
  }
  const auto git = ReadGitLog(rig.LogPath("git")), gh = ReadGitLog(rig.LogPath("gh"));
  const auto agent = ReadGitLog(rig.LogPath("claude"));
  if (std::none_of(gh.begin(), gh.end(), [](const GitRun& r) { return r.first_arg == "pr"; })) {
    std::string said;
    for (const auto& e : job_events) said += fmt::format("\n  {} {}", e.type, e.payload.bytes.substr(0, 300));
    return Fail("delivery: the turn delivered, but gh was never asked about a pull request; the job's events:" + said);
  }
  auto waiting_ms = [&](const std::vector<GitRun>& runs) {
    size_t n = 0;
    for (const GitRun& r : runs) n += r.start >= sent && r.start < done ? 1 : 0;
    return GitMs(runs, sent, done) + static_cast<double>(n) * TimerOverheadMs();
  };
  std::vector<GitRun> all = git;
  all.insert(all.end(), gh.begin(), gh.end());
  all.insert(all.end(), agent.begin(), agent.end());
  const double total = Ms(done - sent), outside = waiting_ms(all);
  table.Add("delivery: job.start -> \"done\"", total, "ms");
  table.Add("delivery:   of which git", waiting_ms(git), "ms");
  table.Add("delivery:   of which gh", waiting_ms(gh), "ms");
  table.Add("delivery:   of which the agent", waiting_ms(agent), "ms");
  table.Add("delivery:   runner's own share", total - outside, "ms");
  table.Add("delivery: runner's CPU (in clock ticks)", cpu_ms, "ms");
  return true;
}

// The outside programs the runner may start while it waits for work; each
// one found on the user's PATH (or stood in for) runs through the timer,
// which counts its runs and CPU.
constexpr const char* kRestPrograms[] = {"git",   "gh",         "ps",  "lsof",   "gcloud", "claude",
                                         "codex", "ssh-keygen", "ssh", "sysctl", "vm_stat"};

// The user's PATH: BENCH_USER_PATH (bench/run passes its own PATH), else the
// PATH this process was started with. The test helpers linked in replace
// the process's PATH with one that leaves out gh, gcloud and the agents.
std::string UserPath() {
  if (const char* p = std::getenv("BENCH_USER_PATH"); p != nullptr && *p != 0) return p;
  std::istringstream environ(ReadFile("/proc/self/environ"));
  for (std::string kv; std::getline(environ, kv, '\0');) {
    if (kv.starts_with("PATH=")) return kv.substr(5);
  }
  return "/usr/bin:/bin";
}

// The set-up most users have around the rig's runner: count projects whose
// origins are GitHub addresses (git@github.com:bench/bench-<i>.git, served
// by the ssh stand-in from one bare repository), gh (the stand-in) signed
// in to an account that sees them, with its hosts file in the user's home,
// the agents' stand-ins, and the user's own PATH behind them, every
// program of kRestPrograms on it timed. Returns the timed programs.
std::optional<std::vector<std::string>> UserSetUp(Rig& rig, int count) {
  const std::string root = rig.tmp.str(), github = root + "/github/bench", fakes = testutil::kFakesDir;
  const std::string first = github + "/bench-1.git", project = root + "/project";
  std::filesystem::create_directories(github);
  auto git = [](const std::string& dir, const std::vector<std::string>& args) {
    auto st = throwaway::Git(dir, args);
    return st ? true : Fail(st.error().Message());
  };
  auto address = [](int i) { return fmt::format("git@github.com:bench/bench-{}.git", i); };
  // The first project as a clone leaves it: an origin, its remote-tracking
  // branches and origin's HEAD, its trunk following origin's.
  if (!git(root, {"clone", "-q", "--bare", project, first}) || !git(project, {"remote", "add", "origin", address(1)}) ||
      !git(project, {"fetch", "-q", first, "+refs/heads/*:refs/remotes/origin/*"}) ||
      !git(project, {"remote", "set-head", "origin", "main"}) ||
      !git(project, {"branch", "-q", "--set-upstream-to=origin/main", "main"})) {
    return std::nullopt;
  }
  auto config = localconfig::Load(root + "/home/runner.json");
  if (!config) return Fail(config.error().Message()), std::nullopt;
  std::string repos = "bench/bench-1\n";
  for (int i = 2; i <= count; ++i) {
    const std::string dir = fmt::format("{}/project-{}", root, i);
    std::filesystem::create_symlink(first, fmt::format("{}/bench-{}.git", github, i));
    if (!git(root, {"clone", "-q", first, dir}) || !git(dir, {"remote", "set-url", "origin", address(i)})) {
      return std::nullopt;
    }
    config->repos[fmt::format("bench-{}", i)] = dir;
    repos += fmt::format("bench/bench-{}\n", i);
  }
  if (auto st = localconfig::Save(root + "/home/runner.json", *config); !st)
    return Fail(st.error().Message()), std::nullopt;
  rig.tmp.Write("gh-state/logins", "bench *\n");
  rig.tmp.Write("gh-state/repos-bench", repos);
  rig.tmp.Write("user/.config/gh/hosts.yml",
                "github.com:\n    users:\n        bench:\n    git_protocol: ssh\n    user: bench\n");
  base::SetEnv(rig.env, "HOME", root + "/user");
  base::SetEnv(rig.env, "FAKE_GH_STATE", root + "/gh-state");
  base::SetEnv(rig.env, "FAKE_SSH_ROOT", root + "/github");
  const std::string path = UserPath();
  base::SetEnv(rig.env, "PATH", root + "/bin:" + path);
  std::vector<std::string> timed;
  for (const std::string name : kRestPrograms) {
    std::string real = OnPath(name, path);
    if (name == "gh" || name == "ssh" || name == "claude" || name == "codex") real = fakes + "/" + name;
    if (real.empty()) continue;
    if (name != "git") rig.Time(name, real);
    timed.push_back(name);
  }
  return timed;
}

// Waits until the runner's start has settled: at least 30 s after now, then
// until no timed program has been running for 20 s (at most 5 minutes).
void Settle(const Rig& rig, const std::vector<std::string>& timed) {
  const auto from = Clock::now(), until = from + std::chrono::minutes(5);
  std::this_thread::sleep_for(std::chrono::seconds(30));
  while (Clock::now() < until) {
    Clock::time_point last = from;
    for (const std::string& name : timed) {
      for (const GitRun& r : ReadGitLog(rig.LogPath(name))) last = std::max(last, r.end);
    }
    if (Clock::now() - last >= std::chrono::seconds(20)) return;
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

// The busy (not idle, not waiting on disk) and total clock ticks of all
// CPUs so far, from the "cpu" line of /proc/stat.
std::pair<double, double> MachineTicks() {
  std::istringstream in(ReadFile("/proc/stat"));
  std::string label;
  in >> label;
  double busy = 0, total = 0;
  for (int i = 0; i < 8; ++i) {  // user nice system idle iowait irq softirq steal
    double v = 0;
    in >> v;
    total += v;
    if (i != 3 && i != 4) busy += v;
  }
  return {busy, total};
}

// The mean cpu_percent of the "runner.load" frames from the index from on.
std::pair<double, size_t> MeanLoad(const relaystandin::RelayStandin& relay, size_t from) {
  double sum = 0;
  size_t n = 0;
  const auto frames = relaystandin::OfType(relay.AllFrames(), protocol::kFrameRunnerLoad);
  for (size_t i = from; i < frames.size(); ++i) {
    auto load = base::FromJSON<protocol::RunnerLoad>(frames[i].data);
    if (!load) continue;
    sum += load->cpu_percent;
    ++n;
  }
  return {n > 0 ? sum / static_cast<double>(n) : -1, n};
}

// The runner at rest with projects allowed projects, set up as a user's
// (UserSetUp): a first start on a fresh home (its CPU and its programs'
// until its first probes are done), then a later start on that home, from
// the moment it has settled (Settle), for the window: its own CPU, the CPU
// of the programs it started (all it waited for, and per timed program and
// command with their runs), per hour, each beside its goal. With busy,
// afterwards the machine's CPUs are kept busy by low-priority spinning
// threads and the cpu_percent of "runner.load" is compared with /proc/stat
// over the same span.
bool AtRest(const std::string& vorn, Table& table, int run, int projects, bool busy) {
  Rig rig(vorn, fmt::format("rest{}-{}", projects, run));
  if (!rig.Prepare()) return false;
  const auto set_up = UserSetUp(rig, projects);
  if (!set_up) return false;
  const std::vector<std::string>& timed = *set_up;
  // The first start on this home: what its probes of the first seconds
  // cost, until the Google Cloud answer is saved for later starts (or a
  // minute without one, when the machine has no gcloud).
  const auto first0 = Clock::now();
  if (!rig.Start() || !rig.WaitHello()) return false;
  const pid_t first = rig.Pid();
  const std::string saved = rig.tmp.str() + "/home/gcloud-state.json";
  const auto first_until =
      Clock::now() + std::chrono::seconds(std::find(timed.begin(), timed.end(), "gcloud") != timed.end() ? 120 : 60);
  while (Clock::now() < first_until && !std::filesystem::exists(saved)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::this_thread::sleep_for(std::chrono::seconds(10));  // the other first probes end
  const double first_cpu = CpuSeconds(first), first_children = CpuSeconds(first, true);
  rig.Stop();
  const auto first1 = Clock::now();
  // At rest: a later start on the same home, from its hello on.
  const size_t hellos = rig.relay.Count(protocol::kFrameHello);
  if (!rig.Start()) return false;
  if (!rig.relay.WaitFor([&] { return rig.relay.Count(protocol::kFrameHello) > hellos; })) {
    return Fail("rest: the restarted runner never greeted the relay");
  }
  Settle(rig, timed);
  const pid_t pid = rig.Pid();
  const int idle = EnvInt("BENCH_IDLE_SECONDS", 600);
  const int window = std::min(600, idle > 0 ? idle : 600);
  const auto t0 = Clock::now();
  const double cpu0 = CpuSeconds(pid), child0 = CpuSeconds(pid, true);
  std::this_thread::sleep_for(std::chrono::seconds(window));
  const auto t1 = Clock::now();
  const double cpu1 = CpuSeconds(pid), child1 = CpuSeconds(pid, true);
  const double per_hour = 3600.0 / window;
  const std::string label = fmt::format("rest, {} project{}", projects, projects == 1 ? "" : "s");
  table.Add(fmt::format("{}: first start, runner's own CPU", label), first_cpu, "s");
  table.Add(fmt::format("{}: first start, programs' CPU", label), first_children, "s");
  const double own = (cpu1 - cpu0) * per_hour, programs = (child1 - child0) * per_hour;
  if (projects == 1) {
    table.Add(fmt::format("{}: runner's own CPU per hour", label), own, "s/h", 4);
    table.Add(fmt::format("{}: programs' CPU per hour", label), programs, "s/h", 10);
  } else {
    table.Add(fmt::format("{}: runner's own CPU per hour", label), own, "s/h");
    table.Add(fmt::format("{}: programs' CPU per hour", label), programs, "s/h");
  }
  if (projects > 1)
    table.Add(fmt::format("{}: runner and programs together per hour", label), own + programs, "s/h", 60);
  std::string note = fmt::format(
      "Programs started, {}: at rest ({} s window after a settled start, per hour); first start (runs, CPU s)\n", label,
      window);
  note +=
      fmt::format("  {:<34} {:>8} {:>10} {:>8} {:>10}\n", "program / command", "runs/h", "CPU s/h", "first", "CPU s");
  double timed_cpu = 0, first_timed = 0;
  for (const std::string& name : timed) {
    struct Sum {
      double runs = 0, cpu = 0, first_runs = 0, first_cpu = 0;
    };
    Sum all;
    std::map<std::string, Sum> by_command;
    for (const GitRun& r : ReadGitLog(rig.LogPath(name))) {
      Sum& c = by_command[r.command];
      if (r.start >= t0 && r.start < t1) {
        all.runs += 1, all.cpu += r.cpu_s, c.runs += 1, c.cpu += r.cpu_s;
      } else if (r.start >= first0 && r.start < first1) {
        all.first_runs += 1, all.first_cpu += r.cpu_s, c.first_runs += 1, c.first_cpu += r.cpu_s;
      }
    }
    timed_cpu += all.cpu;
    first_timed += all.first_cpu;
    note += fmt::format("  {:<34} {:>8.0f} {:>10.2f} {:>8.0f} {:>10.2f}\n", name, all.runs * per_hour,
                        all.cpu * per_hour, all.first_runs, all.first_cpu);
    // The commands that ran at rest, the costliest first.
    std::vector<std::pair<std::string, Sum>> rest(by_command.begin(), by_command.end());
    std::erase_if(rest, [](const auto& c) { return c.second.runs == 0; });
    std::sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.second.cpu > b.second.cpu; });
    for (size_t i = 0; i < rest.size() && i < 8; ++i) {
      note += fmt::format("    {:<32} {:>8.0f} {:>10.2f}\n", rest[i].first.substr(0, 32),
                          rest[i].second.runs * per_hour, rest[i].second.cpu * per_hour);
    }
  }
  note += fmt::format("  {:<34} {:>8} {:>10.2f} {:>8} {:>10.2f}\n", "other", "",
                      (child1 - child0 - timed_cpu) * per_hour, "", first_children - first_timed);
  notes["rest-" + std::to_string(projects)] = note;
  if (!busy) return true;

  // The busy machine: every CPU spinning at the lowest priority.
  const int busy_seconds = std::min(120, std::max(30, window / 4));
  std::atomic<bool> stop{false};
  std::vector<std::jthread> burners;
  for (long i = 0; i < ::sysconf(_SC_NPROCESSORS_ONLN); ++i) {
    burners.emplace_back([&stop] {
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
      volatile uint64_t x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  }
  // The runner's figure is the mean of its last three 5 s samples: it
  // follows the machine after 15 s.
  std::this_thread::sleep_for(std::chrono::seconds(20));
  const size_t from = relaystandin::OfType(rig.relay.AllFrames(), protocol::kFrameRunnerLoad).size();
  const auto [busy0, total0] = MachineTicks();
  std::this_thread::sleep_for(std::chrono::seconds(busy_seconds));
  const auto [busy1, total1] = MachineTicks();
  const auto [mean, frames] = MeanLoad(rig.relay, from);
  stop = true;
  burners.clear();
  if (frames == 0) return Fail("busy: no runner.load frame while the machine was busy");
  const double real = total1 > total0 ? (busy1 - busy0) * 100 / (total1 - total0) : 0;
  table.Add("busy: cpu_percent of runner.load (mean)", mean, "%");
  table.Add("busy: /proc/stat over the same span", real, "%");
  table.Add("busy: difference", std::abs(mean - real), "points");
  return true;
}

bool Rest(const std::string& vorn, Table& table, int run) {
  return AtRest(vorn, table, run, 1, true) && AtRest(vorn, table, run, 20, false);
}

using Measure = bool (*)(const std::string&, Table&, int);
const std::pair<std::string_view, Measure> kMeasures[] = {{"idle", IdleStartCommands},
                                                          {"reconnect", Reconnect},
                                                          {"store", Store},
                                                          {"drain", Drain},
                                                          {"load", Load},
                                                          {"delivery", Delivery},
                                                          {"rest", Rest}};

// Whether BENCH_ONLY (names separated by commas; all when unset) names the
// measurement.
bool Chosen(std::string_view name) {
  const char* only = std::getenv("BENCH_ONLY");
  if (only == nullptr || *only == 0) return true;
  std::istringstream in(only);
  for (std::string n; std::getline(in, n, ',');) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace
}  // namespace vorn

int main(int argc, char** argv) {
  const std::string self = argc > 0 ? argv[0] : "vorn-bench";
  const std::string vorn =
      argc > 1 ? argv[1] : std::filesystem::absolute(std::filesystem::path(self).parent_path() / "vorn").string();
  const int runs = std::max(1, vorn::EnvInt("BENCH_RUNS", 3));
  vorn::Table table;
  vorn::curl_only = vorn::LoadedOnlyFor(vorn, "libcurl.so");
  vorn::archive_only = vorn::LoadedOnlyFor(vorn, "libarchive.so");
  vorn::notes["libs"] = fmt::format("Loaded only for libcurl: {}\nLoaded only for libarchive: {}\n",
                                    vorn::Basenames(vorn::curl_only), vorn::Basenames(vorn::archive_only));
  int failed = 0;
  for (int run = 0; run < runs; ++run) {
    std::cerr << "vorn-bench: run " << (run + 1) << " of " << runs << "\n";
    for (const auto& [name, measure] : vorn::kMeasures) {
      if (vorn::Chosen(name)) failed += measure(vorn, table, run) ? 0 : 1;
    }
  }
  table.Print();
  for (const auto& [topic, text] : vorn::notes) fmt::print("\n{}", text);
  if (failed > 0) {
    fmt::print("{} measurement(s) FAILED; their figures are left out (see the messages above)\n", failed);
    return 1;
  }
  return 0;
}
