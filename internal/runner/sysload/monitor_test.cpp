/*
 * Drives the monitor by hand against a scripted machine, so no real process is read or signalled.
 * The Monitor tests queue samples, call Sample themselves instead of Run, and check what Snapshot,
 * Folders or Close return; the remaining tests feed the free functions directly. Readings are
 * taken from the queue in order, and Close can use one as well, so the number queued has to fit
 * the calls made. The samples carry no machine CPU counters, which means the CPU figures here come
 * from the summed process times.
 */
#include "internal/runner/sysload/monitor.h"

#include <deque>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/fake_clock.h"

namespace vorn::sysload {
namespace {

using std::chrono::seconds;

constexpr int64_t kGiB = 1073741824;
constexpr uint32_t kUid = 501;
constexpr int64_t kSelf = 100;

// A machine whose samples the test scripts: each Sample() takes the next.
struct Machine {
  std::deque<base::Result<Sample>> samples;
  // Pids passed to the signal probe, in call order.
  std::vector<int64_t> signalled;
  std::set<int64_t> groups;
  std::map<int64_t, std::string> cwds;
  // Counts calls to the cwds probe, not pids, so one batch of six adds 1.
  int cwd_calls = 0;
  bool folders = true;  // whether the worktree root holds a folder

  // The lambdas hold this, so the Machine must outlive the Monitor and must not be moved. Fields
  // changed between two steps take effect at the next probe call.
  Probes probes() {
    return Probes{
        .read = [this]() -> base::Result<Sample> {
          // Running out of samples acts as a failed reading, which some tests use on purpose.
          if (samples.empty()) return base::Failf("no more samples");
          auto s = samples.front();
          samples.pop_front();
          return s;
        },
        .signal =
            [this](int64_t pid) {
              signalled.push_back(pid);
              return base::Ok();
            },
        .groups = [this] { return groups; },
        .cwds =
            [this](const std::vector<int64_t>& pids) {
              ++cwd_calls;
              std::map<int64_t, std::string> out;
              for (int64_t p : pids) {
                // Pids without a folder are left out of the answer, so the monitor has to cope
                // with gaps.
                if (auto it = cwds.find(p); it != cwds.end()) out[p] = it->second;
              }
              return out;
            },
        .folders = [this](const std::string&) { return folders; },
    };
  }
};

// sec is the sample's own time and sets the interval between samples; it is independent of any
// clock given to the Monitor.
Sample At(int64_t sec, std::vector<Proc> procs, int64_t total = 16 * kGiB, int64_t available = 8 * kGiB) {
  return Sample{.at = base::Time::FromUnixNano(sec * 1'000'000'000),
                .procs = std::move(procs),
                .mem_total = total,
                .mem_available = available};
}

// With pgid 0 the process leads its own group, so it belongs to a recorded agent group only where
// a test says so. Passing uid 0 makes it another user's: it still adds to the machine's CPU figure
// but is never listed.
Proc P(int64_t pid, int64_t ppid, std::string name, int64_t cpu_sec = 0, int64_t rss = 1024 * 1024, uint32_t uid = kUid,
       int64_t pgid = 0) {
  return Proc{.pid = pid,
              .ppid = ppid,
              .pgid = pgid != 0 ? pgid : pid,
              .uid = uid,
              .rss = rss,
              .cpu = seconds(cpu_sec),
              .name = name,
              .path = "/opt/bin/" + name};
}

const localconfig::LoadLimits kLimits{.cpu_percent = 90, .memory_percent = 90, .max_wait_minutes = 30};

// Writes name@job for entries with a job id and the bare name otherwise, so one comparison checks
// names, jobs and order.
std::vector<std::string> Names(const std::vector<protocol::LoadProcess>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.name + (p.job_id.empty() ? "" : "@" + p.job_id));
  return out;
}

TEST(Monitor, TheSecondSampleGivesCPUOverTheIntervalAndAFailureHidesIt) {
  Machine m;
  // The process belongs to uid 0, which shows that the machine figure includes programs that are
  // not the owner's.
  m.samples = {At(0, {P(2, 1, "worker", 10, 1024, 0)}), At(5, {P(2, 1, "worker", 15, 1024, 0)}),
               base::Failf("ps: timed out"), At(15, {P(2, 1, "worker", 20, 1024, 0)})};
  Monitor mon(m.probes(), kLimits, "", {.pid = kSelf, .uid = kUid, .cpus = 2});
  mon.Sample();
  // One sample gives no interval to measure over.
  EXPECT_FALSE(mon.Snapshot());
  mon.Sample();
  auto s = mon.Snapshot();
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(s->cpu_percent, 50.0);  // 5 s of one process over 5 s on 2 CPUs
  EXPECT_EQ(s->cpus, 2);
  EXPECT_EQ(s->memory_total, 16 * kGiB);
  EXPECT_EQ(s->sampled_at, base::Time::FromUnixNano(5'000'000'000));
  EXPECT_EQ(s->cpu_limit, 90);
  // The failed reading hides the snapshot but keeps the 5 s sample as the base for the next one.
  mon.Sample();
  EXPECT_FALSE(mon.Snapshot());
  mon.Sample();
  s = mon.Snapshot();
  ASSERT_TRUE(s);
  // 5 s more over the 10 s since the last good sample: 25 %, averaged with 50.
  EXPECT_DOUBLE_EQ(s->cpu_percent, 37.5);
}

TEST(Monitor, TheMachineCPUIsTheMeanOfTheLastThree) {
  Machine m;
  int64_t cpu = 0;
  m.samples.push_back(At(0, {P(2, 1, "w", cpu, 1024, 0)}));
  for (int64_t pct : {30, 60, 90, 0}) {
    // 3 s of CPU over a 10 s step on one CPU is 30 %, so dividing the percentage by ten gives the
    // seconds to add.
    cpu += pct / 10;  // over 10 s on one CPU
    // The queue's length sets the time: the first sample is at 0, so these land at 10, 20, 30 and
    // 40 s.
    m.samples.push_back(At(10 * (static_cast<int64_t>(m.samples.size())), {P(2, 1, "w", cpu, 1024, 0)}));
  }
  Monitor mon(m.probes(), kLimits, "", {.pid = kSelf, .uid = kUid, .cpus = 1});
  mon.Sample();
  for (int i = 0; i < 3; ++i) mon.Sample();
  // (30 + 60 + 90) / 3.
  EXPECT_DOUBLE_EQ(mon.Snapshot()->cpu_percent, 60.0);
  mon.Sample();
  // The 30 has dropped out: (60 + 90 + 0) / 3. Averaging all four would give 45.
  EXPECT_DOUBLE_EQ(mon.Snapshot()->cpu_percent, 50.0);
}

TEST(Monitor, ListsOnlyTheOwnersProgramsAndCountsTheRunnersOwnUse) {
  Machine m;
  m.groups = {12345};
  // Each row but one should be kept off the list by some rule, leaving only pid 500.
  const std::vector<Proc> procs = {
      P(1, 0, "launchd", 0, 1, 0),
      P(80, 1, "Terminal"),      // the runner's grandparent
      P(90, 80, "login-shell"),  // its parent
      P(kSelf, 90, "vorn", 0, 50 * 1024 * 1024),
      P(101, kSelf, "git", 0, 2 * 1024 * 1024),  // the runner's child
      P(12345, kSelf, "claude", 0, 4 * 1024 * 1024),
      P(12346, 1, "node", 0, 8 * 1024 * 1024, kUid, 12345),  // in the agent's group
      P(200, 1, "node claude"),
      P(201, 1, "Finder"),
      P(300, 1, "vorn"),  // another runner
      P(301, 300, "node"),
      P(400, 1, "postgres", 0, 300 * 1024 * 1024, 70),  // another user
      P(500, 1, "postgres", 0, 100 * 1024 * 1024),
      P(501, 1, "zero", 0, 0),
  };
  m.samples = {At(0, procs), At(5, procs)};
  Monitor mon(m.probes(), kLimits, "", {.pid = kSelf, .uid = kUid, .cpus = 1});
  mon.Sample();
  mon.Sample();
  auto s = mon.Snapshot();
  ASSERT_TRUE(s);
  // The other user's postgres has three times the memory and the same name, yet neither appears
  // nor adds to this entry.
  EXPECT_EQ(Names(s->processes), std::vector<std::string>{"postgres"});
  EXPECT_EQ(s->processes[0].pids, (std::vector<int64_t>{500}));
  // Pids 100, 101 and 12345 count by descent; 12346 has parent 1 and counts only through its
  // process group.
  EXPECT_EQ(s->vorn_memory, (50 + 2 + 4 + 8) * 1024 * 1024);
  EXPECT_TRUE(s->session_programs.empty());
}

TEST(Monitor, KeepsEightProgramsOfAtMostTwelvePidsByWeight) {
  Machine m;
  std::vector<Proc> before, after;
  // 20 processes of 1 to 20 MiB add up to 210 MiB, about 1.3 % of the 16 GiB, which is well above
  // the 1 MiB of each prog.
  for (int64_t i = 0; i < 20; ++i) {  // one program of 20 processes, rss rising with the id
    before.push_back(P(1000 + i, 1, "chrome", 0, (i + 1) * 1024 * 1024));
  }
  for (int64_t i = 0; i < 10; ++i) {
    before.push_back(P(2000 + i, 1, "prog" + std::to_string(i), 0, 1024 * 1024));
  }
  before.push_back(P(3000, 1, "busy", 0, 1024));
  // At 1 KiB and no CPU this weighs least of the 13 groups and falls outside the eight.
  before.push_back(P(3001, 1, std::string(61, 'x'), 0, 1024));
  after = before;
  // Relies on the order above: busy was added next to last.
  after[after.size() - 2].cpu = seconds(5);  // busy: one whole CPU over 5 s
  m.samples = {At(0, before), At(5, after)};
  Monitor mon(m.probes(), kLimits, "", {.pid = kSelf, .uid = kUid, .cpus = 1});
  mon.Sample();
  mon.Sample();
  auto s = mon.Snapshot();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->processes.size(), 8u);
  // busy weighs 1.0 by CPU alone although it holds only 1 KiB, so either measure can put a program
  // first.
  EXPECT_EQ(s->processes[0].name, "busy");
  EXPECT_DOUBLE_EQ(s->processes[0].cpu_percent, 100.0);
  EXPECT_EQ(s->processes[1].name, "chrome");
  EXPECT_EQ(s->processes[1].count, 20);
  // The twelve largest, biggest first. Taking the first twelve of the sample would give 1000 to
  // 1011 instead.
  EXPECT_EQ(s->processes[1].pids,
            (std::vector<int64_t>{1019, 1018, 1017, 1016, 1015, 1014, 1013, 1012, 1011, 1010, 1009, 1008}));
  // Equal weights by name.
  EXPECT_EQ(s->processes[2].name, "prog0");
  // After busy and chrome six places remain, so prog6 to prog9 are cut.
  EXPECT_EQ(s->processes[7].name, "prog5");
}

TEST(Monitor, SessionProgramsRunInJobFoldersAndTheCacheIsRebuiltEveryThirdSample) {
  Machine m;
  const std::string root = "/w";
  // Pid 11 sits deeper inside job_a and still belongs to that job, while the root itself and
  // /elsewhere belong to none.
  m.cwds = {{10, "/w/job_a"}, {11, "/w/job_a/site"}, {12, "/w/job_b"},
            {13, "/w"},       {14, "/w/job_a"},      {15, "/elsewhere"}};
  // The two node processes share one heavy entry without a job. Its 2 MiB equals that of python3
  // http@job_a, so the name decides their order.
  const std::vector<Proc> procs = {P(10, 1, "python3 http"), P(11, 1, "python3 http"), P(12, 1, "python3 http"),
                                   P(13, 1, "node"),         P(14, 1, "zsh"),          P(15, 1, "node")};
  for (int i = 0; i < 4; ++i) m.samples.push_back(At(5 * i, procs));
  Monitor mon(m.probes(), kLimits, root, {.pid = kSelf, .uid = kUid, .cpus = 1});
  mon.Sample();
  mon.Sample();
  auto s = mon.Snapshot();
  ASSERT_TRUE(s);
  // The shell in job_a gets no entry of its own and does not raise the count of another.
  EXPECT_EQ(Names(s->session_programs), (std::vector<std::string>{"python3 http@job_a", "python3 http@job_b"}));
  EXPECT_EQ(s->session_programs[0].count, 2);
  EXPECT_EQ(s->session_programs[0].pids, (std::vector<int64_t>{10, 11}));
  // The same program in two job folders forms two heavy entries too.
  EXPECT_EQ(Names(s->processes), (std::vector<std::string>{"node", "python3 http@job_a", "python3 http@job_b"}));
  EXPECT_EQ(m.cwd_calls, 1);  // everything known after the first ask
  mon.Sample();
  mon.Sample();  // the third sample after the first rebuilds the cache
  EXPECT_EQ(m.cwd_calls, 2);
}

TEST(Monitor, TheFoldersInUseAreKnownFromTheFirstSampleAndAFailureHidesThem) {
  Machine m;
  m.cwds = {{10, "/w/job_a"}, {11, "/w/job_b"}, {12, "/w/job_c"}};
  // Three jobs with one process each: an ordinary program, a shell and an agent.
  m.samples = {At(0, {P(10, 1, "node"), P(11, 1, "zsh"), P(12, 1, "claude")}), base::Failf("ps: timed out"),
               At(10, {P(12, 1, "claude")})};
  Monitor mon(m.probes(), kLimits, "/w", {.pid = kSelf, .uid = kUid, .cpus = 1});
  EXPECT_FALSE(mon.Folders());
  mon.Sample();
  EXPECT_FALSE(mon.Snapshot());  // no load figures from one sample
  auto f = mon.Folders();
  ASSERT_TRUE(f);
  // A shell or an agent alone does not hold a folder; any other program does.
  EXPECT_EQ(f->jobs, std::set<std::string>{"job_a"});
  EXPECT_EQ(f->sampled_at, base::Time::FromUnixNano(0));
  mon.Sample();
  // The answer from before the failure must not be handed out as current.
  EXPECT_FALSE(mon.Folders());
  mon.Sample();
  f = mon.Folders();
  ASSERT_TRUE(f);
  // An empty set means that no folder is in use, which callers can tell apart from no answer at
  // all.
  EXPECT_TRUE(f->jobs.empty());
  EXPECT_EQ(f->sampled_at, base::Time::FromUnixNano(10'000'000'000));
}

TEST(Monitor, EveryJobFolderInUseIsKnownPastTheListedPrograms) {
  Machine m;
  std::vector<Proc> procs;
  for (int64_t i = 0; i < 150; ++i) {
    procs.push_back(P(1000 + i, 1, "server"));
    // The zero padding makes text order match number order, so job_149 surely lies past the 100
    // programs that are listed.
    m.cwds[1000 + i] = fmt::format("/w/job_{:03}", i);
  }
  m.samples = {At(0, procs), At(5, procs)};
  Monitor mon(m.probes(), kLimits, "/w", {.pid = kSelf, .uid = kUid, .cpus = 1});
  mon.Sample();
  mon.Sample();
  EXPECT_EQ(mon.Snapshot()->session_programs.size(), 100u);
  // The jobs are gathered before the list is cut, so all 150 remain.
  EXPECT_EQ(mon.Folders()->jobs.size(), 150u);
  EXPECT_TRUE(mon.Folders()->jobs.contains("job_149"));
}

TEST(Monitor, NoWorkingFolderIsAskedWhileTheRootHoldsNoFolder) {
  Machine m;
  // Pid 10 has a job folder on record, but the monitor may not ask for it while the root is
  // reported empty.
  m.folders = false;
  m.cwds = {{10, "/w/job_a"}};
  const std::vector<Proc> procs = {P(10, 1, "devserver")};
  for (int i = 0; i < 4; ++i) m.samples.push_back(At(5 * i, procs));
  Monitor mon(m.probes(), kLimits, "/w", {.pid = kSelf, .uid = kUid, .cpus = 1});
  mon.Sample();
  mon.Sample();
  EXPECT_EQ(m.cwd_calls, 0);
  EXPECT_TRUE(mon.Snapshot()->session_programs.empty());
  // The first sample after a folder appears asks at once.
  m.folders = true;
  mon.Sample();
  // The cache was dropped while the root was empty, so this step starts a new one instead of
  // waiting for the regular rebuild.
  EXPECT_EQ(m.cwd_calls, 1);
  EXPECT_EQ(Names(mon.Snapshot()->session_programs), std::vector<std::string>{"devserver@job_a"});
}

TEST(Monitor, CloseSignalsOnlyListedProgramsOfTheOwner) {
  Machine m;
  m.groups = {12345};
  m.cwds = {{90, "/w/job_a"}};
  // Pid 90 is the runner's parent and also works in job_a; the other servers start out as ordinary
  // programs of the owner.
  const std::vector<Proc> listed = {P(90, 1, "devserver"), P(kSelf, 90, "vorn"), P(500, 1, "server"),
                                    P(501, 1, "server"),   P(502, 1, "server"),  P(503, 1, "server")};
  m.samples = {At(0, listed), At(5, listed)};
  // Sets the age of the last close result, so the two minutes can pass without waiting.
  base::FakeClock clock;
  Monitor mon(m.probes(), kLimits, "/w", {.pid = kSelf, .uid = kUid, .cpus = 1}, clock);
  mon.Sample();
  mon.Sample();
  // The runner's parent is listed only as a program of a job folder.
  EXPECT_EQ(Names(mon.Snapshot()->processes), std::vector<std::string>{"server"});
  EXPECT_EQ(Names(mon.Snapshot()->session_programs), std::vector<std::string>{"devserver@job_a"});

  // Now: 501 went away, 502 became someone else's, 503 joined an agent group;
  // 777 is a real process that was never listed.
  m.samples.push_back(
      At(6, {P(90, 1, "devserver"), P(kSelf, 90, "vorn"), P(500, 1, "server"), P(502, 1, "server", 0, 1024, 0),
             P(503, 1, "server", 0, 1024, kUid, 12345), P(777, 1, "server")}));
  // Each pid meets a different outcome: 500 is signalled, 501 has already ended, 502 and 503 no
  // longer qualify, and 777 was not in the listing.
  protocol::CloseResult r = mon.Close("server", {500, 501, 502, 503, 777});
  EXPECT_EQ(r.name, "server");
  // 500 and the already ended 501 both count as closed, though only 500 gets a signal.
  EXPECT_EQ(r.closed, 2);
  EXPECT_EQ(r.error, "not closed: 502 is no longer server; 503 is no longer server; 777 is not listed");
  EXPECT_EQ(m.signalled, std::vector<int64_t>{500});
  EXPECT_EQ(r.at, clock.Now().UTC());

  auto s = mon.Snapshot();
  ASSERT_TRUE(s && s->last_close);
  EXPECT_EQ(*s->last_close, r);
  // 121 s is just past the two minutes for which a snapshot carries the result.
  clock.SetNow(base::Time::FromUnixNano(clock.Now().UnixNano() + 121LL * 1'000'000'000));
  EXPECT_FALSE(mon.Snapshot()->last_close);

  // The runner's parent, a name no longer listed, and a failed fresh sample.
  m.samples.push_back(At(7, listed));
  // Being listed is not enough: 90 is among the session programs but is refused as the runner's
  // ancestor. 100 is the runner itself and was never listed.
  r = mon.Close("devserver", {90, kSelf});
  EXPECT_EQ(r.error, "not closed: 90 is no longer devserver; 100 is not listed");
  EXPECT_EQ(r.closed, 0);
  // The queue is empty by now, yet the error is about the name, so an unlisted name is turned down
  // before any reading is needed.
  r = mon.Close("gone", {500});
  EXPECT_EQ(r.error, "gone is no longer among the programs listed for this machine");
  r = mon.Close("server", {500});
  EXPECT_EQ(r.error, "could not read the machine's programs: no more samples");
  m.samples.push_back(At(8, listed));
  // Naming no pids is not an error; the result simply reports nothing closed.
  r = mon.Close("server", {});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.closed, 0);
}

TEST(Judge, ReasonsAndLimits) {
  struct Case {
    std::string name;
    double cpu;
    int64_t total, available;
    localconfig::LoadLimits limits;
    bool loaded;
    std::string reason;
  } cases[] = {
      {"calm", 10, 16 * kGiB, 8 * kGiB, kLimits, false, ""},
      {"cpu at the limit after rounding", Round1(89.95), 16 * kGiB, 8 * kGiB, kLimits, true,
       "the CPUs are 90% busy (limit 90%)"},
      {"memory", 10, 16 * kGiB, static_cast<int64_t>(1.1 * kGiB), kLimits, true,
       "93% of the memory is in use, 1.1 GB free (limit 90%)"},
      {"both", 95, 16 * kGiB, static_cast<int64_t>(1.1 * kGiB), kLimits, true,
       "the CPUs are 95% busy (limit 90%) and 93% of the memory is in use, 1.1 GB free (limit 90%)"},
      {"no memory total", 10, 0, 0, kLimits, false, ""},
      {"off", 100, 16 * kGiB, 0, {.off = true}, false, ""},
  };
  for (const Case& c : cases) {
    // Starts with an old verdict in place, so the calm cases pass only if Judge clears it.
    protocol::RunnerLoad load{.cpu_percent = c.cpu,
                              .memory_total = c.total,
                              .memory_available = c.available,
                              .loaded = true,
                              .reason = "stale"};
    Judge(load, c.limits);
    EXPECT_EQ(load.loaded, c.loaded) << c.name;
    EXPECT_EQ(load.reason, c.reason) << c.name;
    // With off the reported limits are 0, even for a load at 100 % CPU with no memory left.
    EXPECT_EQ(load.cpu_limit, c.limits.off ? 0 : 90) << c.name;
    EXPECT_EQ(load.memory_limit, c.limits.off ? 0 : 90) << c.name;
  }
}

TEST(FormatBytes, MegabytesBelowAGibibyte) {
  EXPECT_EQ(FormatBytes(500LL * 1048576), "500 MB");
  // Whole megabytes are rounded down, so the text never reads "1024 MB".
  EXPECT_EQ(FormatBytes(kGiB - 1), "1023 MB");
  EXPECT_EQ(FormatBytes(kGiB), "1.0 GB");
  EXPECT_EQ(FormatBytes(static_cast<int64_t>(1.1 * kGiB)), "1.1 GB");
}

// Covers cleaning of doubled and trailing slashes, a ".." that leads out of the root, a sibling
// that only shares the root's first letters, and a relative folder. ".vorn-state" is returned like
// any other element, so the function does not check that it names a job.
TEST(JobOfDir, FirstElementBelowTheRoot) {
  struct Case {
    std::string root, folder, want;
  } cases[] = {
      {"/w", "/w/job_a", "job_a"},
      {"/w", "/w/job_a/site/public", "job_a"},
      {"/w/", "/w//job_a/", "job_a"},
      {"/w", "/w/.vorn-state", ".vorn-state"},
      {"/w", "/w", ""},
      {"/w", "/other/job_a", ""},
      {"/w", "/w/../job_a", ""},
      {"/w", "/wx/job_a", ""},
      {"", "/w/job_a", ""},
      {"/w", "", ""},
      {"/w", "w/job_a", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(JobOfDir(c.root, c.folder), c.want) << c.root << " " << c.folder;
}

TEST(Shorten, CutsLongNamesByCharacters) {
  // Exactly 60 characters is still allowed; the cut starts at 61.
  EXPECT_EQ(Shorten(std::string(60, 'x')), std::string(60, 'x'));
  EXPECT_EQ(Shorten(std::string(61, 'x')), std::string(59, 'x') + "…");
  std::string accents;
  // Each é takes two bytes, so counting bytes would cut in the wrong place; the expected text
  // keeps 59 characters, which is 118 bytes.
  for (int i = 0; i < 61; ++i) accents += "é";
  std::string want;
  for (int i = 0; i < 59; ++i) want += "é";
  EXPECT_EQ(Shorten(accents), want + "…");
}

}  // namespace
}  // namespace vorn::sysload
