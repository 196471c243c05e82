#include "internal/runner/sysload/procfs.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/base/platform.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/runner/sysload/tables.h"
#include "internal/runner/sysload/text.h"

namespace vorn::sysload {
namespace {

constexpr std::string_view kListenState = "0A";
// Room for a stat line: its numbers, and a command name of at most 64
// bytes as the kernel prints it.
constexpr size_t kStatRoom = 2048;

std::string PathOf(const std::string& root, int64_t pid, std::string_view file) {
  return root + "/" + std::to_string(pid) + "/" + std::string(file);
}

// A whole small file of the tree, or none when it cannot be read (the
// process ended, or the file is not there). Reading stops once `limit`
// bytes are in: a process's command line is as long as the program that
// started it made it.
std::optional<std::string> Slurp(const std::string& path, size_t limit = size_t{16} << 20) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() >= limit) break;
  }
  ::close(fd);
  return out;
}

std::string ReadLink(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The target of a process's exe link, without the mark the kernel adds
// when the file was replaced or removed since the process started.
std::string ExePath(const std::string& root, int64_t pid) {
  std::string path = ReadLink(PathOf(root, pid, "exe"));
  constexpr std::string_view kGone = " (deleted)";
  if (path.ends_with(kGone)) path.resize(path.size() - kGone.size());
  return path;
}

// The arguments of a process when its command name may be cut (they may
// complete it) or names an interpreter (they name the script); none when
// they are not needed, or cannot be read because the process ended.
std::optional<std::vector<std::string>> ArgsFor(const std::string& root, int64_t pid, std::string_view comm) {
  if (!IsInterpreter(comm) && !MayBeCut(comm)) return std::vector<std::string>{};
  // The program's name is in its first words.
  auto cmdline = Slurp(PathOf(root, pid, "cmdline"), 64 << 10);
  if (!cmdline) return std::nullopt;
  return ParseCmdline(*cmdline);
}

// The program's whole name: the last element of its first argument or of
// its executable's path where one completes the command name; the command
// name otherwise.
std::string WholeName(std::string_view comm, const std::vector<std::string>& args, std::string_view exe) {
  for (std::string_view whole : {args.empty() ? std::string_view() : BaseName(args.front()), BaseName(exe)}) {
    if (CutOf(comm, whole)) return std::string(whole);
  }
  return std::string(comm);
}

std::optional<uint64_t> ParseHex(std::string_view s) {
  if (s.empty() || s.size() > 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d = 0;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    v = v * 16 + static_cast<uint64_t>(d);
  }
  return v;
}

// Whether an address of net/tcp (the kernel prints each 32-bit word in the
// machine's byte order) is a loopback or the unspecified address; none when
// it does not read.
std::optional<bool> LocalHexAddress(std::string_view hex) {
  if (hex.size() == 8) {
    auto word = ParseHex(hex);
    if (!word) return std::nullopt;
    in_addr a{};
    const auto w = static_cast<uint32_t>(*word);
    std::memcpy(&a.s_addr, &w, 4);
    return LocalIPv4(ntohl(a.s_addr));
  }
  if (hex.size() != 32) return std::nullopt;
  in6_addr a{};
  for (size_t i = 0; i < 4; ++i) {
    auto word = ParseHex(hex.substr(i * 8, 8));
    if (!word) return std::nullopt;
    const auto w = static_cast<uint32_t>(*word);
    std::memcpy(&a.s6_addr[i * 4], &w, 4);
  }
  return LocalIPv6(a.s6_addr);
}

// Clock ticks as a duration, without overflowing for a machine's total.
base::Duration TicksToDuration(int64_t ticks, int64_t per_second) {
  return base::Duration(ticks / per_second * 1'000'000'000 + ticks % per_second * 1'000'000'000 / per_second);
}

}  // namespace

bool LocalIPv4(uint32_t host_order) { return (host_order >> 24) == 127 || host_order == 0; }

bool LocalIPv6(const unsigned char* bytes) {
  in6_addr a{};
  std::memcpy(a.s6_addr, bytes, 16);
  if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a) &&
         LocalIPv4(static_cast<uint32_t>(bytes[12]) << 24 | static_cast<uint32_t>(bytes[13]) << 16 |
                   static_cast<uint32_t>(bytes[14]) << 8 | bytes[15]);
}

bool HasProcFS(const std::string& root) { return ::access((root + "/stat").c_str(), R_OK) == 0; }

std::optional<std::pair<int64_t, int64_t>> ParseProcStat(std::string_view text) {
  const std::string_view line = text.substr(0, text.find('\n'));
  const std::vector<std::string_view> f = Fields(line);
  if (f.size() < 5 || f[0] != "cpu") return std::nullopt;
  int64_t busy = 0, total = 0;
  // user nice system idle iowait irq softirq steal; guest time is already
  // in user and nice.
  for (size_t i = 1; i < f.size() && i <= 8; ++i) {
    auto v = ParseInt(f[i]);
    if (!v || *v < 0) return std::nullopt;
    total += *v;
    if (i != 4 && i != 5) busy += *v;
  }
  return std::pair{busy, total};
}

std::optional<Proc> ParsePidStat(std::string_view text, int64_t page_bytes, int64_t ticks_per_second,
                                 int64_t* start_ticks) {
  const size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  auto pid = ParseInt(base::TrimSpace(text.substr(0, open)));
  const std::vector<std::string_view> f = Fields(text.substr(close + 1));
  // f[0] is the state (field 3 of the line); rss is field 24.
  if (!pid || f.size() < 22 || ticks_per_second <= 0) return std::nullopt;
  auto ppid = ParseInt(f[1]), pgid = ParseInt(f[2]), utime = ParseInt(f[11]), stime = ParseInt(f[12]),
       rss = ParseInt(f[21]), start = ParseInt(f[19]);
  if (!ppid || !pgid || !utime || !stime || !rss || !start) return std::nullopt;
  if (start_ticks != nullptr) *start_ticks = *start;
  const int64_t ticks = *utime + *stime;
  Proc p{.pid = *pid,
         .ppid = *ppid,
         .pgid = *pgid,
         .rss = std::max<int64_t>(*rss, 0) * page_bytes,
         .cpu = TicksToDuration(ticks, ticks_per_second)};
  p.name = std::string(text.substr(open + 1, close - open - 1));
  p.path = p.name;
  return p;
}

std::optional<uint32_t> ParseStatusUid(std::string_view text) {
  for (std::string_view line : Lines(text)) {
    if (!line.starts_with("Uid:")) continue;
    const std::vector<std::string_view> f = Fields(line.substr(4));
    if (f.size() < 2) return std::nullopt;
    auto uid = ParseInt(f[1]);
    if (!uid || *uid < 0 || *uid > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*uid);
  }
  return std::nullopt;
}

std::vector<std::string> ParseCmdline(std::string_view text) {
  std::vector<std::string> args;
  while (!text.empty()) {
    const size_t nul = text.find('\0');
    args.emplace_back(text.substr(0, nul));
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  return args;
}

ProcReader::ProcReader(std::string root, size_t keep)
    : root_(std::move(root)),
      keep_(keep),
      page_bytes_(std::max<long>(::sysconf(_SC_PAGESIZE), 1)),
      ticks_(std::max<long>(::sysconf(_SC_CLK_TCK), 1)) {
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    keep_ = std::min<size_t>(keep_, lim.rlim_cur / 4);
  }
}

ProcReader::~ProcReader() {
  for (auto& [pid, e] : entries_) Drop(e);
}

void ProcReader::Drop(Entry& e) {
  if (e.fd < 0) return;
  ::close(e.fd);
  e.fd = -1;
  --kept_;
}

std::optional<Proc> ProcReader::ReadOne(int64_t pid, Entry& e) {
  char buf[kStatRoom];
  ssize_t n = -1;
  if (e.fd >= 0) {
    n = ::pread(e.fd, buf, sizeof buf, 0);
    // The kept file belongs to a process that ended; the id may have been
    // given to a new one since.
    if (n <= 0) Drop(e);
  }
  int fd = e.fd;
  if (fd < 0) {
    fd = ::open(PathOf(root_, pid, "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    n = ::pread(fd, buf, sizeof buf, 0);
    if (n > 0 && kept_ < keep_) {
      e.fd = fd;
      ++kept_;
    }
  }
  struct stat st {};
  const bool owned = n > 0 && ::fstat(fd, &st) == 0;
  if (fd != e.fd) ::close(fd);
  if (!owned) return std::nullopt;
  const std::string_view text(buf, static_cast<size_t>(n));
  int64_t start = 0;
  std::optional<Proc> p = ParsePidStat(text, page_bytes_, ticks_, &start);
  if (!p) return std::nullopt;
  // What was read for the process under this id holds while it is the same
  // process: an id given to a new one starts again.
  if (e.start != start) e = Entry{.fd = e.fd, .start = start};
  p->uid = st.st_uid;
  // The files of a process that made itself undumpable belong to root;
  // its status still names its user. Kernel threads (children of 2) are
  // root's.
  if (st.st_uid == 0 && ::getuid() != 0 && p->pid != 2 && p->ppid != 2) {
    if (!e.uid) {
      auto status = Slurp(PathOf(root_, pid, "status"));
      if (!status) return std::nullopt;
      e.uid = ParseStatusUid(*status).value_or(0);
    }
    p->uid = *e.uid;
  }
  if (e.comm != p->name && !Name(pid, e, p->name)) return std::nullopt;
  p->name = e.script_name.empty() ? e.name : e.script_name;
  p->path = e.path;
  return p;
}

// Names the process for its command name comm; false when it ended. Read
// once per program the process runs: a process that starts another
// program gets another command name.
bool ProcReader::Name(int64_t pid, Entry& e, const std::string& comm) {
  std::optional<std::vector<std::string>> args = ArgsFor(root_, pid, comm);
  if (!args) return false;
  const std::string exe = ExePath(root_, pid);
  e.comm = comm;
  e.name = WholeName(comm, *args, exe);
  e.path = exe.empty() ? e.name : exe;
  e.script_name = IsInterpreter(comm) ? ProgramName(*args) : "";
  return true;
}

base::Result<Sample> ProcReader::Read() {
  std::lock_guard lock(mu_);
  Sample s;
  s.at = base::Now();
  const std::vector<int64_t> pids = ProcPids(root_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (std::binary_search(pids.begin(), pids.end(), it->first)) {
      ++it;
      continue;
    }
    Drop(it->second);
    it = entries_.erase(it);
  }
  for (int64_t pid : pids) {
    Entry& e = entries_[pid];
    if (auto p = ReadOne(pid, e)) {
      s.procs.push_back(std::move(*p));
      continue;
    }
    Drop(e);
    entries_.erase(pid);
  }
  auto info = Slurp(root_ + "/meminfo");
  if (info) std::tie(s.mem_total, s.mem_available) = ParseMeminfo(*info);
  if (!info || s.mem_total <= 0 || s.mem_available <= 0) return base::Failf("unexpected {}/meminfo output", root_);
  if (auto stat = Slurp(root_ + "/stat")) {
    if (auto ticks = ParseProcStat(*stat)) {
      s.cpu_busy = TicksToDuration(ticks->first, ticks_);
      s.cpu_total = TicksToDuration(ticks->second, ticks_);
    }
  }
  return s;
}

std::vector<int64_t> ProcPids(const std::string& root) {
  std::vector<int64_t> pids;
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return pids;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (auto pid = ParseInt(name); pid && *pid > 0) pids.push_back(*pid);
  }
  ::closedir(dir);
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::map<int64_t, std::string> ReadProcCwds(const std::string& root, const std::vector<int64_t>& pids) {
  std::map<int64_t, std::string> cwds;
  for (int64_t pid : pids) {
    if (std::string dir = ProcCwd(root, pid); !dir.empty()) cwds[pid] = std::move(dir);
  }
  return cwds;
}

std::optional<int64_t> ParseBootTime(std::string_view text) {
  for (std::string_view line : Lines(text)) {
    const std::vector<std::string_view> f = Fields(line);
    if (f.size() != 2 || f[0] != "btime") continue;
    auto at = ParseInt(f[1]);
    if (!at || *at <= 0) return std::nullopt;
    return at;
  }
  return std::nullopt;
}

std::map<int64_t, base::Time> ReadProcStarts(const std::string& root, const std::vector<int64_t>& pids) {
  std::map<int64_t, base::Time> starts;
  if (pids.empty()) return starts;
  // Read once for all: the kernel works the boot time out afresh on every
  // read, and two reads may differ by a second.
  auto stat = Slurp(root + "/stat");
  const std::optional<int64_t> boot = stat ? ParseBootTime(*stat) : std::nullopt;
  if (!boot) return starts;
  const int64_t ticks = std::max<long>(::sysconf(_SC_CLK_TCK), 1);
  for (int64_t pid : pids) {
    auto text = Slurp(PathOf(root, pid, "stat"), kStatRoom);
    int64_t start = 0;
    if (!text || !ParsePidStat(*text, 1, ticks, &start) || start < 0) continue;
    starts[pid] = base::Time::FromUnixNano(*boot * 1'000'000'000).Add(TicksToDuration(start, ticks));
  }
  return starts;
}

std::string ProcCwd(const std::string& root, int64_t pid) { return ReadLink(PathOf(root, pid, "cwd")); }

std::vector<TCPListener> ParseNetTCP(std::string_view text) {
  std::vector<TCPListener> out;
  for (std::string_view line : Lines(text)) {
    const std::vector<std::string_view> f = Fields(line);
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (f.size() < 10 || f[3] != kListenState) continue;
    const size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    auto port = ParseHex(f[1].substr(colon + 1));
    auto local = LocalHexAddress(f[1].substr(0, colon));
    auto inode = ParseInt(f[9]);
    if (!port || *port < 1 || *port > 65535 || !local || !inode || *inode <= 0) continue;
    out.push_back({.inode = static_cast<uint64_t>(*inode), .port = static_cast<int>(*port), .local = *local});
  }
  return out;
}

std::vector<TCPListener> ReadListeners(const std::string& root) {
  if (root == kProcRoot) {
    if (auto asked = KernelListeners()) return *std::move(asked);
  }
  std::vector<TCPListener> out;
  for (const char* file : {"/net/tcp", "/net/tcp6"}) {
    if (auto text = Slurp(root + file)) {
      std::vector<TCPListener> found = ParseNetTCP(*text);
      out.insert(out.end(), found.begin(), found.end());
    }
  }
  return out;
}

std::set<uint64_t> SocketInodes(const std::string& root, int64_t pid) {
  std::set<uint64_t> inodes;
  const std::string dir = PathOf(root, pid, "fd");
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return inodes;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string target = ReadLink(dir + "/" + e->d_name);
    constexpr std::string_view kSocket = "socket:[";
    if (!target.starts_with(kSocket) || !target.ends_with(']')) continue;
    const std::string_view number = std::string_view(target).substr(kSocket.size(), target.size() - kSocket.size() - 1);
    if (auto inode = ParseInt(number); inode && *inode > 0) inodes.insert(static_cast<uint64_t>(*inode));
  }
  ::closedir(d);
  return inodes;
}

std::string CommandName(const std::string& root, int64_t pid) {
  auto stat = Slurp(PathOf(root, pid, "stat"));
  if (!stat) return "";
  auto p = ParsePidStat(*stat, 1, 1);
  if (!p || !MayBeCut(p->name)) return p ? p->name : "";
  auto cmdline = Slurp(PathOf(root, pid, "cmdline"), 64 << 10);
  return WholeName(p->name, cmdline ? ParseCmdline(*cmdline) : std::vector<std::string>{}, ExePath(root, pid));
}

bool UseProcFS() { return base::kLinuxCalls && HasProcFS(std::string(kProcRoot)); }

SampleReader DefaultReader() {
  if (!UseProcFS()) return ReadSample;
  auto reader = std::make_shared<ProcReader>(std::string(kProcRoot));
  return [reader] { return reader->Read(); };
}

CwdReader DefaultCwds() {
  if (!UseProcFS()) return ReadCwds;
  return [](const std::vector<int64_t>& pids) { return ReadProcCwds(std::string(kProcRoot), pids); };
}

StartReader DefaultStarts() {
  if (!UseProcFS()) return ReadStarts;
  return [](const std::vector<int64_t>& pids) { return ReadProcStarts(std::string(kProcRoot), pids); };
}

}  // namespace vorn::sysload
