// The machine read through a /proc tree (Linux), without starting a
// program: the same sample records and working folders that the ps- and
// lsof-based probes fill, and the listening TCP sockets with the processes
// holding them. Every reader takes the tree's folder ("/proc" on the
// machine) so that recorded trees can be read instead.
//
// A process may end while it is being read; it is then left out, never an
// error.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/runner/sysload/probes.h"

namespace vorn::sysload {

// The /proc tree of the machine.
inline constexpr std::string_view kProcRoot = "/proc";

// Whether root is a readable /proc tree (it has a stat file).
bool HasProcFS(const std::string& root);

// Whether the machine is read through its own /proc tree: where Linux's
// own calls are in use and the tree is there. Otherwise the ps- and
// lsof-based probes of probes.h read it.
bool UseProcFS();

// Busy and total clock ticks of all CPUs from the first "cpu" line of a
// /proc/stat text; busy leaves out idle and I/O wait.
std::optional<std::pair<int64_t, int64_t>> ParseProcStat(std::string_view text);

// A process from its /proc/<pid>/stat text: pid, ppid, pgid, rss (pages of
// page_bytes), cpu (user plus system ticks at ticks_per_second) and name
// and path (the command name). uid is left 0. None when the text is cut or
// malformed. start_ticks, when given, receives the process's start time
// (clock ticks after boot), which tells a process from a later one under
// the same id.
std::optional<Proc> ParsePidStat(std::string_view text, int64_t page_bytes, int64_t ticks_per_second,
                                 int64_t* start_ticks = nullptr);

// The effective user id of a /proc/<pid>/status text.
std::optional<uint32_t> ParseStatusUid(std::string_view text);

// The arguments of a /proc/<pid>/cmdline text (NUL-separated).
std::vector<std::string> ParseCmdline(std::string_view text);

// The load sample read from a /proc tree: every process's stat, its owner,
// for script interpreters the program name from its arguments, the
// machine's memory from meminfo and its CPU ticks from stat.
//
// Programs are named by their executable: the kernel's command name holds
// only its first 15 bytes, so a name of that length is completed from the
// first argument or the executable's path when either begins with it; the
// path is the target of the exe link, the command name when that cannot be
// read.
//
// The reader keeps the stat files of up to `keep` processes open between
// samples, so that a sample costs one read per process rather than a path
// lookup; a process's file that stops reading means that it ended. Safe for
// concurrent use: the load loop's sample and a close request's fresh look
// share one reader, and reads take turns.
class ProcReader {
 public:
  explicit ProcReader(std::string root, size_t keep = kKeep);
  ~ProcReader();
  ProcReader(const ProcReader&) = delete;
  ProcReader& operator=(const ProcReader&) = delete;

  base::Result<Sample> Read();

  // The default number of stat files kept open, lowered to a quarter of
  // the process's file limit.
  static constexpr size_t kKeep = 384;

 private:
  struct Entry {
    int fd = -1;                  // the open stat file, or -1 when not kept
    int64_t start = -1;           // the process's start time, in clock ticks after boot
    std::optional<uint32_t> uid;  // the owner when it was read from status
    std::string comm;             // the command name that name and path were read for
    std::string name;             // the program's name, before an interpreter's script
    std::string path;             // the executable
    std::string script_name;      // ProgramName of the arguments, for interpreters
  };
  std::optional<Proc> ReadOne(int64_t pid, Entry& e);
  bool Name(int64_t pid, Entry& e, const std::string& comm);
  void Drop(Entry& e);

  const std::string root_;
  size_t keep_;
  const int64_t page_bytes_;
  const int64_t ticks_;
  std::mutex mu_;                     // held for a whole Read
  size_t kept_ = 0;                   // guarded by mu_
  std::map<int64_t, Entry> entries_;  // guarded by mu_
};

// The process ids of the tree, ascending.
std::vector<int64_t> ProcPids(const std::string& root);

// The working folders of pids (the targets of their cwd links); processes
// whose link cannot be read are missing.
std::map<int64_t, std::string> ReadProcCwds(const std::string& root, const std::vector<int64_t>& pids);

// The machine's boot time, in seconds since the epoch, from the "btime"
// line of a /proc/stat text.
std::optional<int64_t> ParseBootTime(std::string_view text);

// When pids started: their stat files' start ticks after the tree's boot
// time. Processes whose stat cannot be read are missing; none at all when
// the boot time cannot be read.
std::map<int64_t, base::Time> ReadProcStarts(const std::string& root, const std::vector<int64_t>& pids);

// One listening TCP socket of /proc/net/tcp or tcp6.
struct TCPListener {
  uint64_t inode = 0;
  int port = 0;
  bool local = false;  // bound to a loopback or the unspecified address
  bool operator==(const TCPListener&) const = default;
};

// The sockets in the listening state of a /proc/net/tcp or tcp6 text.
std::vector<TCPListener> ParseNetTCP(std::string_view text);

// Whether an IPv4 address (in host order) or an IPv6 address (16 bytes in
// network order) is a loopback or the unspecified address, IPv4 ones mapped
// into IPv6 included: reachable through the loopback address when bound.
bool LocalIPv4(uint32_t host_order);
bool LocalIPv6(const unsigned char* bytes);

// The listening TCP sockets of the machine as its kernel lists them
// through the socket-diagnostics interface, which walks only the
// listeners; none when that cannot be asked, or where Linux's own calls
// are not in use.
std::optional<std::vector<TCPListener>> KernelListeners();

// The listening TCP sockets of the tree's net/tcp and net/tcp6; for the
// machine's own tree those of KernelListeners when it answers, since each
// read of net/tcp makes the kernel walk its whole connection table.
std::vector<TCPListener> ReadListeners(const std::string& root);

// The inodes of the sockets the process holds open (its fd links of the
// form "socket:[inode]").
std::set<uint64_t> SocketInodes(const std::string& root, int64_t pid);

// The process's command name (its stat's, completed from its first
// argument or executable as ProcReader does; an interpreter keeps its own
// name), or "" when it ended.
std::string CommandName(const std::string& root, int64_t pid);

// The target of the process's cwd link, or "" when it cannot be read.
std::string ProcCwd(const std::string& root, int64_t pid);

}  // namespace vorn::sysload
