// What the load monitor sees of the machine: one sample of every process
// with its family, user, memory, CPU time and program name plus the
// machine's memory; the working folders of given processes; the process
// groups recorded for running agents; and the close signal. The defaults
// read the /proc tree on Linux (procfs.h, UseProcFS), else run the system's
// `ps`, `lsof`, `sysctl hw.memsize` and `vm_stat` (on Linux, /proc/meminfo
// stands in for the last two). The parsers are exposed so that recorded
// output can be fed to them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vorn::sysload {

// One process of a sample.
struct Proc {
  int64_t pid = 0;
  int64_t ppid = 0;
  int64_t pgid = 0;
  uint32_t uid = 0;
  int64_t rss = 0;        // resident memory, bytes
  base::Duration cpu{0};  // CPU time used since the process started
  std::string name;       // last element of path, or "<interpreter> <script>"
  std::string path;       // the executable as ps prints it (may hold blanks)
  bool operator==(const Proc&) const = default;
};

// One look at the machine.
struct Sample {
  base::Time at;  // when sampling began
  std::vector<Proc> procs;
  int64_t mem_total = 0;      // bytes
  int64_t mem_available = 0;  // bytes
  // CPU time of all CPUs together since the machine started: busy and in
  // all. Zero when the probe cannot tell; the machine's load then comes
  // from the processes' own times.
  base::Duration cpu_busy{0};
  base::Duration cpu_total{0};
};

// The probes the monitor calls; every one is replaceable.
using SampleReader = std::function<base::Result<Sample>()>;
using Signaller = std::function<base::Status(int64_t pid)>;
using GroupReader = std::function<std::set<int64_t>()>;
using CwdReader = std::function<std::map<int64_t, std::string>(const std::vector<int64_t>& pids)>;
// When each of pids started; processes it could not read are missing.
// The times of one call compare with each other to the probe's precision
// (a clock tick with /proc, a second without), which is what telling an
// older process from a newer one needs.
using StartReader = std::function<std::map<int64_t, base::Time>(const std::vector<int64_t>& pids)>;
// Whether the job-worktree root holds a folder a job may run in (the
// default: one not hidden). While it holds none no process can run in a job
// folder, so no working folder is asked.
using FolderTest = std::function<bool(const std::string& root)>;

// The machine's probes: the /proc tree where UseProcFS (no program is
// started), else the commands below.
SampleReader DefaultReader();
CwdReader DefaultCwds();
StartReader DefaultStarts();
FolderTest DefaultFolderTest();

// The reader on systems without /proc: ps twice, then the machine's memory, all under one
// 4 s limit. A failure of the first ps or of the memory probe fails the
// sample; a failure of the second ps only loses the interpreters' script
// names.
base::Result<Sample> ReadSample();

// Output of `ps -axo pid=,ppid=,pgid=,uid=,rss=,time=,comm=`; malformed
// lines are skipped.
std::vector<Proc> ParsePS(std::string_view out);
// [days-][[hours:]minutes:]seconds, seconds with a fraction.
base::Result<base::Duration> ParseCPUTime(std::string_view text);
// Output of `ps -axo pid=,args=`: process id -> ProgramName of its args;
// ReadSample names interpreters by it, and programs whose name ps cut to
// the kernel's 15 bytes.
std::map<int64_t, std::string> ParseArgs(std::string_view out);
// The name a process is shown by: the program's last path element, or for
// a script interpreter the interpreter, a blank and the script's name.
std::string ProgramName(const std::vector<std::string>& args);
// Free, inactive and speculative pages of `vm_stat` output, in bytes.
int64_t ParseVMStat(std::string_view out);
// MemTotal and MemAvailable of /proc/meminfo, in bytes; 0 when missing.
std::pair<int64_t, int64_t> ParseMeminfo(std::string_view out);

// The working-folder probe without /proc: one `lsof` call (3 s) for all pids.
// Never fails; processes it could not read are missing from the map.
std::map<int64_t, std::string> ReadCwds(const std::vector<int64_t>& pids);
std::map<int64_t, std::string> ParseLsofCwds(std::string_view out);

// The start probe without /proc: one `ps -o pid=,etime= -p <pids>` call
// (3 s) for all pids; a start is the time of the call less the time the
// process has run. Never fails; processes it could not read are missing.
std::map<int64_t, base::Time> ReadStarts(const std::vector<int64_t>& pids);
// Output of `ps -o pid=,etime=` ([[days-]hours:]minutes:seconds run) read
// against now; malformed lines are skipped.
std::map<int64_t, base::Time> ParsePSStarts(std::string_view out, base::Time now);

// SIGTERM to that one process (not its group).
base::Status Terminate(int64_t pid);

// A reader of the agent process records in folder (one "<pid> <program>"
// file per running agent, ending in ".pid"): the recorded process ids, which
// are also the agents' process groups. A missing folder gives no set.
GroupReader RecordedGroups(std::string folder);

}  // namespace vorn::sysload
