/*
 * Gathers facts about processes and memory by running system commands and turning their text into
 * values. ReadSample is the main path: one ps listing becomes the process list, a second one
 * refines the names, and ReadMemory adds the machine's memory. ReadCwds, ReadStarts and
 * RecordedGroups stand apart from it and return whatever could be read, where ReadSample reports
 * an error. The line parsers pass over lines they cannot use, so one odd line does not lose the
 * rest.
 */
#include "internal/runner/sysload/probes.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/runner/sysload/tables.h"
#include "internal/runner/sysload/text.h"

namespace vorn::sysload {
namespace {

// The limit covers the commands of a sample together, so a slow first ps leaves less time for the
// later ones.
constexpr auto kSampleLimit = std::chrono::seconds(4);
constexpr auto kCwdLimit = std::chrono::seconds(3);
constexpr const char* kMeminfo = "/proc/meminfo";

// Runs a probe command under ctx; its standard output, or an error naming
// the command and how it ended.
base::Result<std::string> Output(const base::Context& ctx, std::vector<std::string> argv) {
  const std::string name = argv.front();
  base::ProcessSpec spec{.argv = std::move(argv), .kill_grace = base::Duration(0)};
  VORN_ASSIGN_OR_RETURN(base::ProcessResult r, base::RunProcess(ctx, spec));
  if (!r.Success()) {
    const std::string_view err = base::TrimSpace(r.stderr_data);
    if (r.timed_out || r.canceled) return base::Failf("{}: timed out", name);
    return base::Failf("{}: {}{}{}", name, r.StatusText(), err.empty() ? "" : ": ", err);
  }
  return std::move(r.stdout_data);
}

// The number has to fill the whole part, so "5x" is refused, as are an empty part and a negative
// number; time only serves the error text. Rounding keeps "34.56" at 34,560,000,000 ns even if the
// product of doubles falls slightly short.
base::Result<int64_t> ParseSeconds(std::string_view part, std::string_view time) {
  double v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (part.empty() || ec != std::errc() || end != part.data() + part.size() || v < 0) {
    return base::Failf("cpu time {}: invalid seconds {}", base::GoQuote(time), base::GoQuote(part));
  }
  return std::llround(v * 1e9);
}

// The machine's memory: /proc/meminfo where the system has it, else
// `sysctl -n hw.memsize` and `vm_stat`.
base::Status ReadMemory(const base::Context& ctx, Sample& s) {
  if (std::filesystem::exists(kMeminfo)) {
    VORN_ASSIGN_OR_RETURN(std::string info, base::ReadFile(kMeminfo));
    std::tie(s.mem_total, s.mem_available) = ParseMeminfo(info);
    // ParseMeminfo gives 0 for a missing or unreadable figure, so zero is a failed read here.
    if (s.mem_total <= 0 || s.mem_available <= 0) return base::Failf("unexpected {} output", kMeminfo);
    return base::Ok();
  }
  VORN_ASSIGN_OR_RETURN(std::string total, Output(ctx, {"sysctl", "-n", "hw.memsize"}));
  auto n = ParseInt(base::TrimSpace(total));
  if (!n) return base::Failf("sysctl hw.memsize: unexpected output {}", base::GoQuote(base::TrimSpace(total)));
  s.mem_total = *n;
  VORN_ASSIGN_OR_RETURN(std::string vm, Output(ctx, {"vm_stat"}));
  s.mem_available = ParseVMStat(vm);
  if (s.mem_available <= 0) return base::Failf("unexpected vm_stat output");
  return base::Ok();
}

}  // namespace

base::Result<Sample> ReadSample() {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kSampleLimit);
  Sample s;
  s.at = base::Now();
  // The "=" after each column drops its heading. ParsePS goes by position, and comm stands last
  // because it may hold blanks.
  VORN_ASSIGN_OR_RETURN(std::string ps, Output(ctx, {"ps", "-axo", "pid=,ppid=,pgid=,uid=,rss=,time=,comm="}));
  s.procs = ParsePS(ps);
  // comm and args can both hold blanks, so one line with both could not be split reliably.
  // Processes come and go between the two listings, hence the match by pid and the unchanged name
  // where there is none.
  if (auto args = Output(ctx, {"ps", "-axo", "pid=,args="})) {
    const std::map<int64_t, std::string> names = ParseArgs(*args);
    for (Proc& p : s.procs) {
      // An interpreter is named by its script; a name that ps cut to the
      // kernel's 15 bytes by the program's first argument.
      auto it = names.find(p.pid);
      if (it == names.end() || it->second.empty()) continue;
      if (IsInterpreter(p.name) || CutOf(p.name, it->second)) p.name = it->second;
    }
  }
  VORN_RETURN_IF_ERROR(ReadMemory(ctx, s));
  cancel();
  return s;
}

std::vector<Proc> ParsePS(std::string_view out) {
  std::vector<Proc> procs;
  for (std::string_view line : Lines(out)) {
    const std::vector<std::string_view> f = Fields(line);
    if (f.size() < 7) continue;
    auto pid = ParseInt(f[0]), ppid = ParseInt(f[1]), pgid = ParseInt(f[2]), uid = ParseInt(f[3]), kib = ParseInt(f[4]);
    auto cpu = ParseCPUTime(f[5]);
    // The range of uid is checked before the cast to 32 bits, which would otherwise wrap a bad
    // value into some other user's id.
    if (!pid || !ppid || !pgid || !uid || *uid < 0 || *uid > UINT32_MAX || !kib || !cpu) continue;
    Proc p{
        .pid = *pid, .ppid = *ppid, .pgid = *pgid, .uid = static_cast<uint32_t>(*uid), .rss = *kib * 1024, .cpu = *cpu};
    for (size_t i = 6; i < f.size(); ++i) {
      if (i > 6) p.path += ' ';
      p.path += f[i];
    }
    p.name = std::string(BaseName(p.path));
    procs.push_back(std::move(p));
  }
  return procs;
}

// Also reads the elapsed times in ParsePSStarts. "1-02:03:04" gives one day and the parts 02, 03
// and 04: 86400 + 7200 + 180 whole seconds, plus 4 s held as nanoseconds, 93784 s in all.
base::Result<base::Duration> ParseCPUTime(std::string_view text) {
  int64_t days = 0;
  std::string_view time = text;
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    auto d = ParseInt(text.substr(0, dash));
    if (!d)
      return base::Failf("cpu time {}: invalid day count {}", base::GoQuote(text), base::GoQuote(text.substr(0, dash)));
    days = *d;
    time = text.substr(dash + 1);
  }
  std::vector<std::string_view> parts;
  // Empty pieces are kept, so even "" yields one part: parts.back() below has something to return,
  // and ParseSeconds refuses the empty text.
  for (size_t start = 0;;) {
    const size_t colon = time.find(':', start);
    parts.push_back(time.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() > 3) return base::Failf("cpu time {}", base::GoQuote(time));
  VORN_ASSIGN_OR_RETURN(int64_t nanos, ParseSeconds(parts.back(), time));
  int64_t whole = days * 86400;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto v = ParseInt(parts[i]);
    if (!v) return base::Failf("cpu time {}: invalid number {}", base::GoQuote(time), base::GoQuote(parts[i]));
    // The unit follows from the distance to the seconds at the end: two places away is hours, one
    // is minutes. In "12:34.56" the 12 is one place away and adds 720 s.
    const int64_t unit = parts.size() - 1 - i == 2 ? 3600 : 60;
    whole += *v * unit;
  }
  return base::Duration(whole * 1'000'000'000 + nanos);
}

std::map<int64_t, std::string> ParseArgs(std::string_view out) {
  std::map<int64_t, std::string> names;
  for (std::string_view line : Lines(out)) {
    const std::vector<std::string_view> f = Fields(line);
    if (f.size() < 2) continue;
    auto pid = ParseInt(f[0]);
    if (!pid) continue;
    names[*pid] = ProgramName(std::vector<std::string>(f.begin() + 1, f.end()));
  }
  return names;
}

// For node with /opt/tools/lib/node_modules/site-kit/dist/cli.js, "cli" is a generic name, so the
// walk goes up past dist to site-kit and the result is "node site-kit".
std::string ProgramName(const std::vector<std::string>& args) {
  if (args.empty() || args.front().empty()) return "";
  const std::string program(BaseName(args.front()));
  if (!IsInterpreter(program)) return program;
  // Options are known by their leading dash alone, so a value after an option counts as the
  // script: "-m http.server" picks http.server, which loses its last extension and becomes "http".
  auto script_arg =
      std::find_if(args.begin() + 1, args.end(), [](const std::string& a) { return !a.starts_with("-"); });
  if (script_arg == args.end()) return program;
  std::string_view script = BaseName(*script_arg);
  if (const size_t dot = script.rfind('.'); dot != std::string_view::npos) script = script.substr(0, dot);
  std::string name(script);
  if (IsGenericScript(name)) {
    std::string_view dir = DirName(*script_arg);
    while (IsGenericScript(BaseName(dir))) dir = DirName(dir);
    // Reaching "." or "/" means that no folder on the way has a telling name, and the generic
    // script name stays: "./index.js" gives "index".
    if (const std::string_view elem = BaseName(dir); elem != "." && elem != "/") name = elem;
  }
  return program + " " + name;
}

int64_t ParseVMStat(std::string_view out) {
  int64_t page = 4096;
  for (size_t at = out.find("page size of "); at != std::string_view::npos; at = out.find("page size of ", at + 1)) {
    std::string_view rest = out.substr(at + 13);
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits > 0 && rest.substr(digits).starts_with(" bytes")) {
      page = ParseInt(rest.substr(0, digits)).value_or(4096);
      break;
    }
  }
  int64_t pages = 0;
  for (std::string_view line : Lines(out)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = base::TrimSpace(line.substr(0, colon));
    if (key != "Pages free" && key != "Pages inactive" && key != "Pages speculative") continue;
    std::string_view value = base::TrimSpace(line.substr(colon + 1));
    if (value.ends_with('.')) value.remove_suffix(1);
    pages += ParseInt(value).value_or(0);
  }
  // With 16384-byte pages and counts of 10, 20 and 5 this is 573440 bytes.
  return page * pages;
}

std::pair<int64_t, int64_t> ParseMeminfo(std::string_view out) {
  int64_t total = 0, available = 0;
  for (std::string_view line : Lines(out)) {
    const std::vector<std::string_view> f = Fields(line);
    if (f.size() < 2) continue;
    // The file's kB are units of 1024 bytes, so "16000 kB" becomes 16384000. A figure without that
    // unit is taken as it stands.
    const int64_t unit = f.size() >= 3 && f[2] == "kB" ? 1024 : 1;
    if (f[0] == "MemTotal:") total = ParseInt(f[1]).value_or(0) * unit;
    if (f[0] == "MemAvailable:") available = ParseInt(f[1]).value_or(0) * unit;
  }
  return {total, available};
}

std::map<int64_t, std::string> ReadCwds(const std::vector<int64_t>& pids) {
  if (pids.empty()) return {};
  std::string list;
  for (int64_t pid : pids) list += (list.empty() ? "" : ",") + std::to_string(pid);
  // -a joins the conditions with "and"; without it lsof would list other processes' working
  // folders and the given processes' other files too. -Fn prints one field per line, the form
  // ParseLsofCwds reads.
  base::ProcessSpec spec{
      .argv = {"lsof", "-a", "-d", "cwd", "-Fn", "-p", list}, .timeout = kCwdLimit, .kill_grace = base::Duration(0)};
  // lsof fails when some of the processes have ended; what it printed for
  // the others still counts.
  auto r = base::RunProcess(base::Background(), spec);
  return r ? ParseLsofCwds(r->stdout_data) : std::map<int64_t, std::string>{};
}

std::map<int64_t, std::string> ParseLsofCwds(std::string_view out) {
  std::map<int64_t, std::string> cwds;
  int64_t current = 0;
  for (std::string_view line : Lines(out)) {
    if (line.starts_with('p')) {
      // An unreadable id resets current to 0, so the name lines after it are dropped instead of
      // overwriting the previous process's folder.
      current = ParseInt(line.substr(1)).value_or(0);
    } else if (line.starts_with('n') && current > 0) {
      cwds[current] = std::string(line.substr(1));
    }
  }
  return cwds;
}

std::map<int64_t, base::Time> ReadStarts(const std::vector<int64_t>& pids) {
  if (pids.empty()) return {};
  std::string list;
  for (int64_t pid : pids) list += (list.empty() ? "" : ",") + std::to_string(pid);
  base::ProcessSpec spec{
      .argv = {"ps", "-o", "pid=,etime=", "-p", list}, .timeout = kCwdLimit, .kill_grace = base::Duration(0)};
  const base::Time now = base::Now();
  // ps fails when some of the processes have ended; its lines for the
  // others still count.
  auto r = base::RunProcess(base::Background(), spec);
  return r ? ParsePSStarts(r->stdout_data, now) : std::map<int64_t, base::Time>{};
}

std::map<int64_t, base::Time> ParsePSStarts(std::string_view out, base::Time now) {
  std::map<int64_t, base::Time> starts;
  for (std::string_view line : Lines(out)) {
    const std::vector<std::string_view> f = Fields(line);
    if (f.size() != 2) continue;
    auto pid = ParseInt(f[0]);
    auto ran = ParseCPUTime(f[1]);
    if (!pid || *pid <= 0 || !ran) continue;
    starts[*pid] = now.Add(-*ran);
  }
  return starts;
}

// pid must be positive, because kill takes zero and negative numbers as process groups. Success
// means that the signal was sent, not that the process has ended.
base::Status Terminate(int64_t pid) {
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) return base::Failf("{}", std::strerror(errno));
  return base::Ok();
}

GroupReader RecordedGroups(std::string folder) {
  return [folder = std::move(folder)] {
    std::set<int64_t> groups;
    std::error_code ec;
    // With an error_code the iterator does not throw: a folder that cannot be opened skips the
    // loop, and an error midway ends it with the groups found so far.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".pid") continue;
      auto content = base::ReadFile(it->path());
      if (!content) continue;
      const std::vector<std::string_view> f = Fields(*content);
      if (f.empty()) continue;
      if (auto pid = ParseInt(f.front()); pid && *pid > 1) groups.insert(*pid);
    }
    return groups;
  };
}

}  // namespace vorn::sysload
