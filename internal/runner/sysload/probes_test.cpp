/*
 * Checks the parsers and name rules on fixed input, and the probes on real processes. The fixed
 * cases compare exact results and mix good input with malformed lines that must drop out.
 * RecordedGroups reads files written to a temporary folder. The remaining tests look at the live
 * machine, with this process and sleeping children as known subjects; two of them try the
 * command-based probe and the default one in turn, which are the same function where /proc is not
 * used.
 */
#include "internal/runner/sysload/probes.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/runner/sysload/procfs.h"
#include "internal/runner/sysload/tables.h"
#include "internal/runner/sysload/text.h"
#include "internal/testutil/testutil.h"

namespace vorn::sysload {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The last three lines each break one rule: six fields where seven are needed, a pid that is no
// number, and a time of four parts. They have to vanish without disturbing the good lines.
TEST(ParsePS, ReadsMacAndProcpsLinesAndSkipsMalformedOnes) {
  const std::string out =
      "    1     0     1     0  13000   1-02:03:04 /sbin/launchd\n"
      "  501     1   501   501   2048      0:01.50 /Applications/Some App.app/Contents/MacOS/Some App\n"
      "  777   501   777  1000    100     00:00:02 tmux: server\n"
      "  778   501   778  1000    100     00:00:02\n"       // too few fields
      "  x     501   778  1000    100     00:00:02 node\n"  // bad pid
      "  779   501   778  1000    100     1:2:3:4 node\n";  // bad time
  const std::vector<Proc> procs = ParsePS(out);
  ASSERT_EQ(procs.size(), 3u);
  // Comparing whole Proc values covers the unit changes too: 13000 KiB become 13312000 bytes, and
  // "1-02:03:04" is 93784 s.
  EXPECT_EQ(procs[0], (Proc{.pid = 1,
                            .ppid = 0,
                            .pgid = 1,
                            .uid = 0,
                            .rss = 13000 * 1024,
                            .cpu = seconds(86400 + 2 * 3600 + 3 * 60 + 4),
                            .name = "launchd",
                            .path = "/sbin/launchd"}));
  EXPECT_EQ(procs[1].path, "/Applications/Some App.app/Contents/MacOS/Some App");
  EXPECT_EQ(procs[1].name, "Some App");
  EXPECT_EQ(procs[1].cpu, nanoseconds(1'500'000'000));
  EXPECT_EQ(procs[2].name, "tmux: server");
  EXPECT_EQ(procs[2].uid, 1000u);
}

TEST(ParseCPUTime, TakesEveryFormAndNamesTheBadOnes) {
  struct Case {
    std::string text;
    int64_t want_ns;
  } ok[] = {
      {"0:01.50", 1'500'000'000},
      {"12:34.56", 754'560'000'000},
      {"1:02:03.00", 3723'000'000'000},
      {"3-00:00:00", 3 * 86400'000'000'000},
      {"1-02:03:04", (86400 + 7384) * 1'000'000'000LL},
      {"00:00:02", 2'000'000'000},
      {"7", 7'000'000'000},
  };
  // Exact nanoseconds are expected even for fractions: "12:34.56" is 720 s plus 34.56 s, or
  // 754,560,000,000 ns. A bare "7" means seconds.
  for (const Case& c : ok) {
    auto d = ParseCPUTime(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.want_ns) << c.text;
  }
  struct Bad {
    std::string text, prefix;
  } bad[] = {
      {"1:2:3:4", R"(cpu time "1:2:3:4")"},
      {"x-00:01", R"(cpu time "x-00:01": )"},
      {"a:01", R"(cpu time "a:01": )"},
      {"01:zz", R"(cpu time "01:zz": )"},
      {"", R"(cpu time "": )"},
  };
  // Only the start of each message is compared. Too many parts is reported by the quoted time
  // alone, while the other cases have a reason after the colon.
  for (const Bad& c : bad) {
    auto d = ParseCPUTime(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_TRUE(d.error().Message().starts_with(c.prefix)) << d.error().Message();
  }
}

TEST(ProgramName, NamesInterpretedScriptsByTheirScriptOrProject) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"node", "/opt/tools/lib/node_modules/site-kit/dist/cli.js", "--port", "3000"}, "node site-kit"},
      {{"python3", "manage.py", "runserver"}, "python3 manage"},
      {{"node", "dist/index.js"}, "node index"},
      {{"node", "./index.js"}, "node index"},
      {{"node"}, "node"},
      {{"node", "--inspect", "-e"}, "node"},
      {{"/usr/bin/python3", "-m", "http.server", "8000"}, "python3 http"},
      {{"node", "/opt/app/src/server.js"}, "node server"},
      {{"/usr/local/bin/postgres", "-D", "/data"}, "postgres"},
      {{"node", "/index.js"}, "node index"},
      {{""}, ""},
      {{}, ""},
  };
  // Arguments that start with a dash are passed over, so "--inspect -e" leaves plain "node".
  // "/opt/app/src/server.js" keeps "server", because the folders are looked at only when the
  // script's own name is generic.
  for (const Case& c : cases) EXPECT_EQ(ProgramName(c.args), c.want) << testing::PrintToString(c.args);
}

TEST(ParseArgs, MapsEachPidToItsProgramName) {
  // "index" is generic, so pid 12 is named by the folder, app. The third line has no numeric id
  // and the fourth no program, so neither makes an entry.
  const auto names = ParseArgs(" 12 node /srv/app/index.js\n 13 bash\nbad line here\n14\n");
  EXPECT_EQ(names, (std::map<int64_t, std::string>{{12, "node app"}, {13, "bash"}}));
}

TEST(ParseVMStat, CountsFreeInactiveAndSpeculativePages) {
  const std::string mac =
      "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n"
      "Pages free:                               10.\n"
      "Pages active:                           9999.\n"
      "Pages inactive:                           20.\n"
      "Pages speculative:                         5.\n"
      "Pages wired down:                         77.\n";
  EXPECT_EQ(ParseVMStat(mac), 16384 * 35);
  // Without a heading the page size is 4096, and a count that is no number adds nothing instead of
  // failing the parse.
  EXPECT_EQ(ParseVMStat("Pages free: 3.\nPages inactive: junk.\n"), 4096 * 3);
  EXPECT_EQ(ParseVMStat("nothing useful\n"), 0);
}

TEST(ParseMeminfo, ReadsTotalAndAvailable) {
  const auto [total, available] = ParseMeminfo("MemTotal:       16000 kB\nMemFree:  10 kB\nMemAvailable:    4000 kB\n");
  EXPECT_EQ(total, 16000 * 1024);
  EXPECT_EQ(available, 4000 * 1024);
}

TEST(ParseLsofCwds, KeepsWhatWasPrintedBeforeAFailure) {
  // "pbad" has to clear the current process; otherwise "/ignored" would replace the folder kept
  // for 12.
  const auto cwds = ParseLsofCwds("p12\nfcwd\nn/work/job_a\npbad\nn/ignored\np13\nfcwd\nn/tmp\n");
  EXPECT_EQ(cwds, (std::map<int64_t, std::string>{{12, "/work/job_a"}, {13, "/tmp"}}));
}

TEST(Tables, AgentsAndProtectedPrograms) {
  for (std::string_view n : {"claude", "node claude", "codex", "bun codex", "cursor-agent", "agent"}) {
    EXPECT_TRUE(IsAgent(n)) << n;
  }
  // The match is on the whole name and minds case: a longer name, a third word or a capital letter
  // is enough to miss.
  for (std::string_view n : {"claude-code", "node", "node claude x", "Claude", ""}) EXPECT_FALSE(IsAgent(n)) << n;

  struct Case {
    Proc p;
    bool want;
  } cases[] = {
      {{.name = "tmux: server", .path = "tmux: server"}, true},
      {{.name = "gnome-shell", .path = "/usr/bin/gnome-shell"}, true},
      {{.name = "Helper", .path = "/System/Library/Helper"}, true},
      {{.name = "Finder", .path = "/x/Finder"}, true},
      {{.name = "bash script", .path = "/bin/bash"}, true},
      {{.name = "com.apple.WebKit", .path = "/x"}, true},
      {{.name = "python3 http", .path = "/usr/bin/python3"}, false},
      {{.name = "node", .path = "/usr/bin/node"}, false},
      {{.name = "my-systemd", .path = "/opt/my-systemd"}, false},
  };
  // Name and path vary independently: Finder counts even under /x, and my-systemd shows that
  // containing a protected name is not enough.
  for (const Case& c : cases) EXPECT_EQ(Protected(c.p), c.want) << c.p.name;
}

TEST(Tables, GitIsToldByTheExecutableItRuns) {
  struct Case {
    std::string path;
    bool git;
  } cases[] = {
      {"/usr/bin/git", true},
      {"/usr/lib/git-core/git-remote-http", true},
      {"/opt/homebrew/Cellar/git/2.43.0/libexec/git-core/git-upload-pack", true},
      {"/Library/Developer/CommandLineTools/usr/libexec/git-core/git-remote-https", true},
      {"git", true},
      {"/usr/bin/git-lfs", false},  // a program of its own, not one of git's
      {"/usr/lib/git-core/helper", false},
      {"/bin/dash", false},  // a script named git: its interpreter runs
      {"/w/job_a/bin/gitx", false},
      {"/usr/bin/sleep", false},
  };
  // The name is derived from the path, as ParsePS does it, so the two fields agree. Lying in
  // git-core does not suffice, as the helper case shows.
  for (const Case& c : cases)
    EXPECT_EQ(IsGit({.name = std::string(BaseName(c.path)), .path = c.path}), c.git) << c.path;
}

TEST(ParsePSStarts, TakesTheTimeEachProcessHasRunFromNow) {
  // A fixed now makes the expected starts exact: "1-02:00:00" is 86400 + 7200 = 93600 s before it.
  const base::Time now = base::Time::FromUnixNano(int64_t{1'000'000} * 1'000'000'000);
  const auto starts = ParsePSStarts("  12     00:05\n 13 1-02:00:00\nbad 00:01\n14\n 15 x\n", now);
  EXPECT_EQ(starts, (std::map<int64_t, base::Time>{{12, now.Add(-seconds(5))}, {13, now.Add(-seconds(93600))}}));
}

// This process and a child started after it, read by ps and by the probe
// this build reads by default.
TEST(DefaultStarts, AProcessStartedLaterStartsLater) {
  auto child = base::Process::Start({.argv = {"sleep", "1000"}});
  ASSERT_TRUE(child) << child.error().Message();
  const int64_t self = ::getpid(), later = (*child)->Pid();
  for (const StartReader& read : {StartReader(ReadStarts), DefaultStarts()}) {
    const base::Time before = base::Now();
    const std::map<int64_t, base::Time> starts = read({self, later});
    ASSERT_TRUE(starts.contains(self) && starts.contains(later));
    // Equal starts are accepted, because ps gives the elapsed time in whole seconds and both
    // processes may have started within the same one.
    EXPECT_FALSE(starts.at(later).Before(starts.at(self)));
    EXPECT_TRUE(starts.at(later).After(before.Add(-seconds(120))));
    // The margin of two seconds leaves room for starts that are known only to the second.
    EXPECT_TRUE(starts.at(later).Before(before.Add(seconds(2))));
  }
}

TEST(RecordedGroups, ReadsTheAgentRecords) {
  testutil::TempDir dir;
  dir.Write("agent-processes/job_a.pid", "12345 claude\n");
  dir.Write("agent-processes/job_b.pid", "1 claude\n");
  dir.Write("agent-processes/job_c.pid", "0 codex\n");
  dir.Write("agent-processes/job_d.pid", "abc\n");
  dir.Write("agent-processes/job_e.txt", "777 claude\n");
  dir.Write("agent-processes/job_f.pid", "4242\n");
  // Only two records count: ids 1 and 0 are not above 1, "abc" is no number, and job_e has another
  // extension. The second pair of parentheses runs the reader that RecordedGroups returned.
  EXPECT_EQ(RecordedGroups((dir.path() / "agent-processes").string())(), (std::set<int64_t>{4242, 12345}));
  EXPECT_TRUE(RecordedGroups((dir.path() / "missing").string())().empty());
}

// The default probes on this machine: procps's ps and the memory probe.
TEST(ReadSample, SeesThisProcessAndTheMachinesMemory) {
  auto s = ReadSample();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_GT(s->mem_total, 0);
  EXPECT_GT(s->mem_available, 0);
  bool self = false;
  for (const Proc& p : s->procs) self |= p.pid == ::getpid();
  EXPECT_TRUE(self);
}

// Two programs running here whose names share the kernel's 15 bytes: ps
// and the probe this build reads by default each name them whole and apart,
// and the /proc probe gives their executables' paths.
TEST(DefaultReader, NamesProgramsWholeWhereTheKernelCutsTheirNames) {
  namespace fs = std::filesystem;
  testutil::TempDir dir;
  auto sleep = base::FindExecutable("sleep", std::getenv("PATH"));
  ASSERT_TRUE(sleep) << sleep.error().Message();
  std::map<int64_t, std::string> want;
  std::vector<std::unique_ptr<base::Process>> running;
  for (const char* tail : {"one", "two"}) {
    // Both names begin with "a-sleeper-with-", which is exactly 15 bytes, so the kernel's name
    // cannot tell them apart; the arguments or the executable's path have to.
    const fs::path copy = dir.path() / (std::string("a-sleeper-with-a-long-name-") + tail);
    fs::copy_file(*sleep, copy);
    auto p = base::Process::Start({.argv = {copy.string(), "1000"}});
    ASSERT_TRUE(p) << p.error().Message();
    want[(*p)->Pid()] = copy.filename().string();
    // p goes out of scope at the end of each pass; moving it here keeps both process handles until
    // the test is over.
    running.push_back(std::move(*p));
  }
  for (const SampleReader& read : {SampleReader(ReadSample), DefaultReader()}) {
    std::map<int64_t, std::string> got;
    // Sampling is repeated, since a child that was just started may not be running the copied
    // program yet.
    const bool named = testutil::Eventually([&] {
      // Cleared for every try, so that a name seen earlier cannot stand in for a process missing
      // from this sample.
      got.clear();
      auto s = read();
      for (const Proc& p : s ? s->procs : std::vector<Proc>{}) {
        if (!want.contains(p.pid)) continue;
        got[p.pid] = p.name;
      }
      return got == want;
    });
    EXPECT_TRUE(named) << (got.empty() ? "" : got.begin()->second);
  }
  // Paths are checked for the /proc reader alone: ReadSample completes only the name and leaves
  // the path as ps printed it, which on Linux may be the cut name.
  if (UseProcFS()) {
    auto s = ProcReader(std::string(kProcRoot)).Read();
    ASSERT_TRUE(s);
    for (const Proc& p : s->procs) {
      if (want.contains(p.pid)) {
        // The exe link holds a resolved path, so a temporary folder reached through a symbolic
        // link has to be resolved before the two are compared.
        EXPECT_EQ(p.path, fs::canonical(dir.path() / want[p.pid]).string());
      }
    }
  }
}

}  // namespace
}  // namespace vorn::sysload
