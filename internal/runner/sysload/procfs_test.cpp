/*
 * Checks the /proc readers against small recorded trees: a temporary folder is filled with stat,
 * status, cmdline and link entries, and its root is passed where the machine would pass "/proc".
 * The text parsers are given literal lines instead. Some tests go one step further and feed a
 * ProcReader into a Monitor through its read probe, so that process shares and names are checked
 * as the monitor reports them. Two tests look at the running machine and skip themselves when it
 * cannot answer. Because a tree is plain files, a process "ends" or "restarts" when a test removes
 * or rewrites them between reads.
 */
#include "internal/runner/sysload/procfs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/platform.h"
#include "internal/runner/sysload/monitor.h"
#include "internal/testutil/testutil.h"

namespace vorn::sysload {
namespace {

namespace fs = std::filesystem;

// A recorded /proc tree: the machine's files and a few process folders.
class ProcTree {
 public:
  // A sample needs both stat and meminfo, so each tree starts with them. MemFree is far from
  // MemAvailable so that reading the wrong line shows up in the numbers.
  ProcTree() {
    SetMachine(1000, 4000);
    tmp.Write("meminfo", "MemTotal:       16384000 kB\nMemFree:  100 kB\nMemAvailable:    8192000 kB\n");
  }

  std::string root() const { return tmp.str(); }

  // The "cpu" line with busy and idle ticks.
  void SetMachine(int64_t busy, int64_t idle) {
    // All busy ticks go into the first column (user) and the idle ones into the fourth. The boot
    // time of 1 is what the start-time test counts from; it is written again on each call because
    // the whole file is replaced.
    tmp.Write("stat", fmt::format("cpu  {} 0 0 {} 0 0 0 0 0 0\ncpu0 1 0 0 1 0 0 0 0 0 0\nbtime 1\n", busy, idle));
  }

  // A process with its stat line (ticks of CPU, pages of memory).
  void Process(int64_t pid, int64_t ppid, const std::string& comm, int64_t ticks, int64_t pages = 10,
               int64_t start = 500) {
    // The process leads its own group and session, all its CPU ticks are user time, and start is
    // the 22nd field. Rewriting a pid with the same start means the same process has gone on; a
    // different start means a new process under that id.
    tmp.Write(
        fmt::format("{}/stat", pid),
        fmt::format("{} ({}) S {} {} {} 0 -1 4194304 100 0 0 0 {} 0 0 0 20 0 1 0 {} 1000000 {} 184467 1 1 0 0 0\n", pid,
                    comm, ppid, pid, pid, ticks, start, pages));
    // The columns are the real, effective, saved and filesystem ids. Just the effective one is the
    // tester's, so a reader taking another column would report 7.
    tmp.Write(fmt::format("{}/status", pid), fmt::format("Name:\t{}\nUid:\t{}\t{}\t{}\t{}\n", comm, 7, getuid(), 7, 7));
  }

  // Each argument ends with a NUL, the last one included, as the kernel writes them. An empty list
  // still creates an empty file, which the reader treats differently from a missing one.
  void Cmdline(int64_t pid, const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args) text += a + '\0';
    tmp.Write(fmt::format("{}/cmdline", pid), text);
  }

  // The target need not exist, as the link is read and not followed. Creating a link where one
  // already stands throws, so a test that changes it removes the old one first.
  void Exe(int64_t pid, const std::string& target) {
    fs::create_directories(tmp.path() / std::to_string(pid));
    fs::create_symlink(target, tmp.path() / std::to_string(pid) / "exe");
  }

  void Cwd(int64_t pid, const std::string& dir) {
    fs::create_directories(tmp.path() / std::to_string(pid));
    fs::create_symlink(dir, tmp.path() / std::to_string(pid) / "cwd");
  }

  void Socket(int64_t pid, int fd, uint64_t inode) {
    fs::create_directories(tmp.path() / std::to_string(pid) / "fd");
    fs::create_symlink(fmt::format("socket:[{}]", inode), tmp.path() / std::to_string(pid) / "fd" / std::to_string(fd));
  }

  testutil::TempDir tmp;
};

constexpr std::string_view kTCPHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// A net/tcp line (addresses as the kernel prints them on this machine).
std::string TCPLine(int n, const std::string& local, const std::string& state, uint64_t inode) {
  // Local is the hexadecimal address and port, state "0A" means listening, and the inode is the
  // tenth column.
  return fmt::format(
      "  {}: {} 00000000:0000 {} 00000000:00000000 00:00000000 00000000  1000        0 {} 1 0 100 0 0 10 0\n", n, local,
      state, inode);
}

// The command name may hold blanks and parentheses itself, so the fields can be counted only from
// the last closing parenthesis. Stopping at the first one would cut the name to "my (odd" and
// shift every number after it.
TEST(ParsePidStat, ReadsTheFieldsAroundACommandWithBlanksAndParentheses) {
  const std::string line =
      "4242 (my (odd) srv) R 1 4200 4200 0 -1 4194304 1 0 0 0 250 150 0 0 20 0 4 0 77 123456 300 18446744073709551615 "
      "1 1 0 0 0 0 0\n";
  auto p = ParsePidStat(line, 4096, 100);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pid, 4242);
  EXPECT_EQ(p->ppid, 1);
  EXPECT_EQ(p->pgid, 4200);
  EXPECT_EQ(p->rss, 300 * 4096);
  EXPECT_EQ(p->cpu, std::chrono::milliseconds(4000));  // 400 ticks at 100 a second
  EXPECT_EQ(p->name, "my (odd) srv");
  // In turn: no text, a name never closed, too few fields after the name, and a line complete up
  // to its memory pages whose pid is not a number.
  for (std::string_view cut :
       {"", "4242 (srv", "4242 (srv) R 1 2 3", "x (srv) R 1 1 1 0 -1 0 1 0 0 0 2 1 0 0 20 0 1 0 7 1 3"}) {
    EXPECT_FALSE(ParsePidStat(cut, 4096, 100)) << cut;
  }
}

TEST(ParseProcStat, BusyLeavesOutIdleAndIOWait) {
  auto t = ParseProcStat("cpu  100 5 20 800 40 3 2 1 9 9\ncpu0 1 1 1 1 1 1 1 1\n");
  ASSERT_TRUE(t);
  // Busy comes to 131 ticks and the total to 971, the difference being 800 idle and 40 waiting for
  // I/O. The two trailing 9s are guest time, which the kernel already counts within user and nice
  // time; adding them would count it twice.
  EXPECT_EQ(t->first, 100 + 5 + 20 + 3 + 2 + 1);
  EXPECT_EQ(t->second, 100 + 5 + 20 + 800 + 40 + 3 + 2 + 1);
  EXPECT_FALSE(ParseProcStat("intr 1 2 3\n"));
}

TEST(ParseNetTCP, KeepsListeningSocketsAndTellsLoopbackAndUnspecifiedFromOthers) {
  const std::string v4 = std::string(kTCPHeader) + TCPLine(0, "0100007F:0BB8", "0A", 101) +  // 127.0.0.1:3000
                         TCPLine(1, "00000000:0BB9", "0A", 102) +                            // 0.0.0.0:3001
                         TCPLine(2, "0501A8C0:0BBA", "0A", 103) +                            // 192.168.1.5:3002
                         TCPLine(3, "0100007F:0BBB", "01", 104) +                            // established
                         TCPLine(4, "0100007F:0000", "0A", 105) +                            // port 0
                         "garbage line\n";
  EXPECT_EQ(ParseNetTCP(v4), (std::vector<TCPListener>{{101, 3000, true}, {102, 3001, true}, {103, 3002, false}}));
  // An IPv6 address is printed as four 32-bit words, each with its bytes swapped on a
  // little-endian machine: the last word of ::1 becomes 01000000, and 2001:db8 becomes B80D0120.
  const std::string v6 = std::string(kTCPHeader) +
                         TCPLine(0, "00000000000000000000000001000000:0BB8", "0A", 201) +  // ::1
                         TCPLine(1, "00000000000000000000000000000000:0BB9", "0A", 202) +  // ::
                         TCPLine(2, "0000000000000000FFFF00000100007F:0BBA", "0A", 203) +  // ::ffff:127.0.0.1
                         TCPLine(3, "B80D0120000000000000000001000000:0BBB", "0A", 204);   // 2001:db8::1
  EXPECT_EQ(ParseNetTCP(v6),
            (std::vector<TCPListener>{{201, 3000, true}, {202, 3001, true}, {203, 3002, true}, {204, 3003, false}}));
}

TEST(ProcReader, ReadsEveryProcessAndSkipsOneThatEndedMidRead) {
  ProcTree tree;
  tree.Process(1, 0, "init", 5);
  tree.Process(100, 1, "vorn", 250, 20);
  tree.Process(200, 100, "node", 40);
  tree.Cmdline(200, {"node", "/srv/site-kit/dist/cli.js", "--port", "3000"});
  tree.Process(201, 100, "python3", 1);
  tree.Cmdline(201, {});                            // no arguments left, as for a zombie
  // With an empty cmdline there is no script to name, so the interpreter is listed under its own
  // name. Pid 202 below has no cmdline file at all and is left out of the sample.
  tree.Process(202, 100, "node", 1);                // ended before its arguments were read
  fs::create_directories(tree.tmp.path() / "300");  // ended: the folder is empty
  tree.Process(400, 1, "bash", 0);
  fs::remove(tree.tmp.path() / "400" / "stat");  // ended between listing and reading
  ProcReader reader(tree.root());
  auto s = reader.Read();
  ASSERT_TRUE(s) << s.error().Message();
  std::vector<std::pair<int64_t, std::string>> got;
  for (const Proc& p : s->procs) got.emplace_back(p.pid, p.name);
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, std::string>>{
                     {1, "init"}, {100, "vorn"}, {200, "node site-kit"}, {201, "python3"}}));
  const Proc& vorn = s->procs[1];
  EXPECT_EQ(vorn.ppid, 1);
  EXPECT_EQ(vorn.pgid, 100);
  EXPECT_EQ(vorn.uid, getuid());
  EXPECT_EQ(vorn.rss, 20 * sysconf(_SC_PAGESIZE));
  // 250 ticks at 100 a second would be 2.5 s. The rate and the page size are asked of the system,
  // since the reader uses the machine's own values even for a recorded tree.
  EXPECT_EQ(vorn.cpu, base::Duration(int64_t{250} * 1'000'000'000 / sysconf(_SC_CLK_TCK)));
  EXPECT_EQ(s->mem_total, int64_t{16384000} * 1024);
  EXPECT_EQ(s->mem_available, int64_t{8192000} * 1024);
  EXPECT_GT(s->cpu_total.count(), 0);

  // A kept process that ends is dropped; one that appears is read.
  fs::remove_all(tree.tmp.path() / "200");
  tree.Process(500, 100, "vite", 3);
  // An unlinked file can still be read through an open descriptor, so here, unlike in a real
  // /proc, the end of 200 does not show as a failed read of its kept stat file. Its folder being
  // gone from the tree has to be enough.
  s = reader.Read();
  ASSERT_TRUE(s);
  got.clear();
  for (const Proc& p : s->procs) got.emplace_back(p.pid, p.name);
  EXPECT_EQ(
      got, (std::vector<std::pair<int64_t, std::string>>{{1, "init"}, {100, "vorn"}, {201, "python3"}, {500, "vite"}}));

  // Memory is a required part of the sample: without it the whole read fails, rather than
  // returning processes beside a total of zero.
  fs::remove(tree.tmp.path() / "meminfo");
  EXPECT_FALSE(reader.Read());
}

TEST(ProcReader, CPUShareAndMachineLoadComeFromTickDifferences) {
  ProcTree tree;
  const int64_t hz = sysconf(_SC_CLK_TCK);
  tree.Process(1, 0, "init", 0);
  tree.Process(100, 1, "vorn", 0);
  tree.Process(300, 1, "cc1plus", 0);
  tree.SetMachine(1000, 9000);
  auto reader = std::make_shared<ProcReader>(tree.root());
  base::Time at = base::Time::FromUnixNano(1'000'000'000);
  // The lambda holds the time by reference, so assigning to it later moves the clock for the next
  // sample without any waiting.
  Probes probes{.read = [&]() -> base::Result<Sample> {
                  auto s = reader->Read();
                  if (s) s->at = at;  // a 10 s interval between the two samples
                  return s;
                },
                .signal = [](int64_t) { return base::Ok(); },
                .cwds = nullptr};
  Monitor m(probes, {}, "", {.pid = 100, .uid = getuid(), .cpus = 4});
  m.Sample();
  // 10 s later: the runner used 0.5 s, the compiler 15 s (150 % of a CPU);
  // the machine counted 30 of 40 CPU-seconds busy, with programs that came
  // and went between the samples.
  at = base::Time::FromUnixNano(11'000'000'000);
  tree.Process(100, 1, "vorn", hz / 2);
  tree.Process(300, 1, "cc1plus", 15 * hz);
  // The counters are cumulative, so the new values are the old ones plus the interval's ticks.
  // Four CPUs over 10 s give 40 CPU-seconds, here 30 busy and 10 idle.
  tree.SetMachine(1000 + 30 * hz, 9000 + 10 * hz);
  m.Sample();
  auto load = m.Snapshot();
  ASSERT_TRUE(load);
  // 30 of 40 gives 75 %. The two processes account for 15.5 CPU-seconds, which would give 38.75 %,
  // so the figure has to come from the machine's counters. A process's share is of one CPU
  // instead: 0.5 s in 10 s is 5 %, and 15 s is 150 %.
  EXPECT_DOUBLE_EQ(load->cpu_percent, 75.0);
  EXPECT_DOUBLE_EQ(load->vorn_cpu_percent, 5.0);
  ASSERT_FALSE(load->processes.empty());
  EXPECT_EQ(load->processes.front().name, "cc1plus");
  EXPECT_DOUBLE_EQ(load->processes.front().cpu_percent, 150.0);
}

// The kernel keeps 15 bytes of a command name; programs sharing them stay
// apart, named by their first argument or their executable, and their path
// is the executable's, so that the system folders protect them.
TEST(ProcReader, NamesProgramsWholeAndTheirPathsByTheirExecutables) {
  // Its first 15 bytes are "a-tool-with-a-l", shared with the executable of 601, and its 62
  // characters are more than the monitor shows.
  const std::string long_name = "a-tool-with-a-long-name-that-runs-past-sixty-characters-in-all";
  ProcTree tree;
  tree.Process(1, 0, "init", 0);
  tree.Process(600, 1, "a-tool-with-a-l", 0);
  tree.Cmdline(600, {"/opt/a/" + long_name, "--watch"});
  // The kernel adds " (deleted)" to the link's target once the file is gone; the expected path is
  // without it.
  tree.Exe(600, "/opt/a/" + long_name + " (deleted)");  // replaced since it started
  tree.Process(601, 1, "a-tool-with-a-l", 0);
  // The first argument does not begin with the command name, so it cannot complete it, and the
  // executable's file name is used.
  tree.Cmdline(601, {"worker: renamed itself"});
  tree.Exe(601, "/opt/b/a-tool-with-a-lean-second-name");
  tree.Process(602, 1, "cut-but-unknown", 0);
  tree.Cmdline(602, {"other"});  // no exe link: another user's process
  tree.Process(603, 1, "daemon", 0);
  tree.Exe(603, "/usr/libexec/daemon");
  // The name fills all 15 bytes and there is no cmdline file, so the process is missing from the
  // sample. Pids 1 and 603 have no cmdline either but are listed, their names being short.
  tree.Process(604, 1, "nodejs-custom-b", 0);  // ended before its arguments were read
  auto reader = std::make_shared<ProcReader>(tree.root());
  auto s = reader->Read();
  ASSERT_TRUE(s) << s.error().Message();
  std::vector<std::tuple<int64_t, std::string, std::string>> got;
  for (const Proc& p : s->procs) got.emplace_back(p.pid, p.name, p.path);
  EXPECT_EQ(got, (std::vector<std::tuple<int64_t, std::string, std::string>>{
                     {1, "init", "init"},
                     {600, long_name, "/opt/a/" + long_name},
                     {601, "a-tool-with-a-lean-second-name", "/opt/b/a-tool-with-a-lean-second-name"},
                     {602, "cut-but-unknown", "cut-but-unknown"},
                     {603, "daemon", "/usr/libexec/daemon"}}));
  EXPECT_EQ(CommandName(tree.root(), 600), long_name);
  EXPECT_EQ(CommandName(tree.root(), 601), "a-tool-with-a-lean-second-name");

  base::Time at = base::Time::FromUnixNano(1'000'000'000);
  Probes probes{.read = [&]() -> base::Result<Sample> {
                  auto next = reader->Read();
                  if (next) next->at = at;
                  return next;
                },
                .signal = [](int64_t) { return base::Ok(); },
                .cwds = nullptr};
  Monitor m(probes, {}, "", {.pid = 100, .uid = getuid(), .cpus = 1});
  m.Sample();
  at = base::Time::FromUnixNano(6'000'000'000);
  m.Sample();
  const auto load = m.Snapshot();
  ASSERT_TRUE(load);
  std::set<std::string> names;
  for (const protocol::LoadProcess& p : load->processes) names.insert(p.name);
  // The long name is cut to 59 characters plus an ellipsis, 60 in all. The daemon is not offered
  // because its path lies in a system folder, which its bare name would not have told.
  EXPECT_EQ(names, (std::set<std::string>{long_name.substr(0, 59) + "…", "a-tool-with-a-lean-second-name",
                                          "cut-but-unknown"}));
}

TEST(ProcReader, AProcessIsNamedOnceEvenWhenItsStatFileIsNotKept) {
  ProcTree t;
  t.Process(10, 1, "server", 0);
  t.Exe(10, "/opt/a/server");
  ProcReader reader(t.root(), 0);  // keeps no stat file open
  auto path_of_10 = [&] {
    auto s = reader.Read();
    EXPECT_TRUE(s.has_value());
    // A failed read gives an empty list here, so the helper returns "missing" and the comparison
    // fails with a readable value.
    for (const Proc& p : s ? s->procs : std::vector<Proc>{}) {
      if (p.pid == 10) return p.path;
    }
    return std::string("missing");
  };
  EXPECT_EQ(path_of_10(), "/opt/a/server");
  fs::remove(t.tmp.path() / "10" / "exe");
  t.Exe(10, "/opt/b/server");
  EXPECT_EQ(path_of_10(), "/opt/a/server");  // the same process: not read again
  // Pid, command name and memory are unchanged and only the start ticks go from 500 to 600, so the
  // start time alone must make the reader look up the path again.
  t.Process(10, 1, "server", 0, 10, 600);    // a new process under the same id
  EXPECT_EQ(path_of_10(), "/opt/b/server");
}

// The load loop samples while a close request takes its own fresh look
// through the same reader (run under ThreadSanitizer, this shows a race
// between the two; without it, a kept file closed twice).
TEST(ProcReader, SamplesAndClosesShareOneReader) {
  if (!HasProcFS(std::string(kProcRoot))) GTEST_SKIP() << "no /proc tree here";
  // Few kept files: most reads open and close their files.
  auto reader = std::make_shared<ProcReader>(std::string(kProcRoot), 4);
  Probes probes{.read = [reader] { return reader->Read(); },
                .signal = [](int64_t) { return base::Ok(); },  // nothing is signalled for real
                .cwds = nullptr};
  // Seen as by another runner, this test is one of the owner's programs.
  Monitor m(probes, {}, "", {.pid = INT32_MAX, .uid = getuid(), .cpus = 1});
  // Shares are worked out from the difference between two samples, hence two before the snapshot
  // is used.
  m.Sample();
  m.Sample();
  auto load = m.Snapshot();
  ASSERT_TRUE(load);
  ASSERT_FALSE(load->processes.empty());
  const protocol::LoadProcess listed = load->processes.front();
  {
    // The thread is joined at the end of the inner block, so the last snapshot is taken after both
    // loops are done, and the monitor outlives the thread that uses it.
    std::jthread sampler([&m] {
      for (int i = 0; i < 40; ++i) m.Sample();
    });
    for (int i = 0; i < 40; ++i) {
      const protocol::CloseResult r = m.Close(listed.name, listed.pids.value_or(std::vector<int64_t>{}));
      // Only a failed read of the process list counts here. Since nothing is really signalled, the
      // program goes on running, and other errors that Close may report about that are let
      // through.
      EXPECT_EQ(r.error.find("could not read"), std::string::npos) << r.error;
    }
  }
  EXPECT_TRUE(m.Snapshot());
}

TEST(ReadProcCwds, GivesTheFoldersOfLiveProcessesOnly) {
  ProcTree tree;
  tree.Cwd(10, "/work/job_a");
  tree.Cwd(11, "/home/me");
  // Pid 12 has no folder, and it is absent from the result rather than present with an empty path.
  EXPECT_EQ(ReadProcCwds(tree.root(), {10, 11, 12}),
            (std::map<int64_t, std::string>{{10, "/work/job_a"}, {11, "/home/me"}}));
}

TEST(ReadProcStarts, CountsStartTicksFromTheBootTime) {
  ProcTree tree;  // booted one second after the epoch
  const int64_t hz = ::sysconf(_SC_CLK_TCK);
  tree.Process(10, 1, "git", 0, 10, 3 * hz);
  // Half a second is added to show that ticks are not rounded to whole seconds: at 100 ticks a
  // second, 550 ticks are 5.5 s after boot.
  tree.Process(11, 1, "sleep", 0, 10, 5 * hz + hz / 2);
  const base::Time boot = base::Time::FromUnixNano(1'000'000'000);
  EXPECT_EQ(ReadProcStarts(tree.root(), {10, 11, 12}),
            (std::map<int64_t, base::Time>{{10, boot.Add(std::chrono::seconds(3))},
                                           {11, boot.Add(std::chrono::milliseconds(5500))}}));
  // The stat file of pid 10 is still readable, but its ticks mean nothing without the boot time
  // they count from.
  tree.tmp.Write("stat", "cpu  1 0 0 1 0 0 0 0 0 0\n");
  EXPECT_TRUE(ReadProcStarts(tree.root(), {10}).empty()) << "without a boot time nothing is known";
}

TEST(SocketInodes, ReadsTheSocketDescriptorsOfAProcess) {
  ProcTree tree;
  tree.Socket(10, 3, 555);
  tree.Socket(10, 4, 556);
  fs::create_symlink("/dev/null", tree.tmp.path() / "10" / "fd" / "0");
  // A pipe's link has the same bracketed number as a socket's, so the "socket:" prefix must be
  // checked; otherwise 557 would be taken for a socket's inode.
  fs::create_symlink("pipe:[557]", tree.tmp.path() / "10" / "fd" / "5");
  EXPECT_EQ(SocketInodes(tree.root(), 10), (std::set<uint64_t>{555, 556}));
  EXPECT_TRUE(SocketInodes(tree.root(), 11).empty());
}

// The kernel's own list of listeners, where the machine answers: it holds
// this process's listening sockets with their ports and addresses, agrees
// with net/tcp, and leaves out a socket that only connects.
TEST(KernelListeners, ListsTheListenersThatNetTCPShows) {
  // Binds to port 0 so that the kernel picks a free port, then asks for the one chosen. Returns
  // the open descriptor with that port in host order.
  auto socket_on = [](uint32_t address, bool listen) {
    const int fd = base::OpenSocket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(address);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    if (listen) {
      EXPECT_EQ(::listen(fd, 4), 0);
    }
    socklen_t size = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
    return std::pair{fd, static_cast<int>(ntohs(at.sin_port))};
  };
  const auto [loopback, loopback_port] = socket_on(INADDR_LOOPBACK, true);
  const auto [any, any_port] = socket_on(INADDR_ANY, true);
  const auto [bound, bound_port] = socket_on(INADDR_LOOPBACK, false);
  auto asked = KernelListeners();
  if (!asked) {
    GTEST_SKIP() << "the kernel's socket diagnostics cannot be asked here";
  }

  std::vector<TCPListener> mine, listed;
  // The kernel lists the whole machine's listeners; the inodes this process holds pick out its
  // own. They must be read after the sockets are opened.
  const std::set<uint64_t> held = SocketInodes("/proc", ::getpid());
  for (const TCPListener& l : *asked) {
    if (held.contains(l.inode)) mine.push_back(l);
  }
  // The two sources need not list sockets in the same order, and vectors compare in order, so both
  // are sorted by port first.
  std::sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) { return a.port < b.port; });
  EXPECT_EQ(mine.size(), 2U);
  for (const TCPListener& l : mine) {
    EXPECT_TRUE(l.port == loopback_port || l.port == any_port) << l.port;
    EXPECT_NE(l.port, bound_port);
    EXPECT_TRUE(l.local);
  }
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = base::ReadFile(file);
    // A machine without IPv6 has no tcp6 file, which is no failure, as the test's sockets are all
    // IPv4.
    if (!text) continue;
    for (const TCPListener& l : ParseNetTCP(*text)) {
      if (held.contains(l.inode)) listed.push_back(l);
    }
  }
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.port < b.port; });
  EXPECT_EQ(mine, listed);
  for (int fd : {loopback, any, bound}) ::close(fd);
}

}  // namespace
}  // namespace vorn::sysload
