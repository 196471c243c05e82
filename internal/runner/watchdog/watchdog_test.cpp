#include "internal/runner/watchdog/watchdog.h"

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/runner/joblock/joblock.h"
#include "internal/testutil/testutil.h"

namespace vorn::watchdog {
namespace {

using std::chrono::seconds;

// Project, status folder and helper files all live under tmp_, so each test starts without any
// status file. The one configured project is "proj", whose check is "exit 0" until a test calls
// SetCheck.
class WatchdogTest : public ::testing::Test {
 protected:
  WatchdogTest() {
    std::filesystem::create_directories(Project());
    config_.repos["proj"] = Project();
    SetCheck("exit 0");
  }

  std::string Project() const { return tmp_.str() + "/proj"; }
  std::string Dir() const { return tmp_.str() + "/watchdogs"; }
  std::string StatusFile() const { return Dir() + "/" + Key("proj") + ".json"; }

  // Replaces the whole settings value of "proj". The default interval of one hour matters to the
  // tests of due checks, which place their start times around it.
  void SetCheck(std::string command, std::string every = "1h", std::string timeout = "10m") {
    config_.repo_settings["proj"].watchdog =
        localconfig::WatchdogSettings{.command = std::move(command), .every = every, .timeout = timeout};
  }

  // The callbacks capture this, so the Manager must not outlive the fixture, and a later change to
  // config_, secrets_ or config_broken_ reaches a Manager made earlier. execute stays unset, which
  // selects Shell.
  Manager Make() {
    Manager m;
    m.dir = Dir();
    m.config = [this]() -> base::Result<localconfig::Config> {
      if (config_broken_) return base::Failf("broken");
      return config_;
    };
    m.secrets = [this](const base::Context&, const std::string&) -> base::Result<std::map<std::string, std::string>> {
      // Counted before the result is given, so a test can read fetches_ as the number of runs that
      // got past the configuration, the due time and the lock.
      ++fetches_;
      return secrets_;
    };
    m.log = base::Logger(base::LogFormat::kText, base::LogLevel::kInfo, [this](std::string_view r) {
      // The sink takes the same mutex as Logs(), so text can be read while another thread is still
      // logging.
      std::lock_guard lock(mu_);
      logs_ += r;
    });
    m.notify = [this] { ++notified_; };
    return m;
  }

  // Puts a status file in place without going through the Manager. The folder is created first
  // because several tests remove it or call this before any run has made it.
  void WriteStatus(const Status& s) {
    ASSERT_TRUE(base::MkdirAll(Dir()));
    tmp_.Write("watchdogs/" + Key("proj") + ".json", *base::ToJSONIndent(s, "  "));
  }
  // A file that cannot be parsed marks the test as failed and yields an empty Status, so the
  // caller's later comparisons still run without dereferencing an error.
  Status ReadBack() {
    auto s = base::FromJSON<Status>(testutil::ReadFile(StatusFile()));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : Status{};
  }
  std::string Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

  testutil::TempDir tmp_;
  localconfig::Config config_;
  bool config_broken_ = false;
  std::map<std::string, std::string> secrets_;
  std::atomic<int> fetches_ = 0, notified_ = 0;
  std::mutex mu_;
  std::string logs_;
};

// Whether the process has ended: no longer there, or a zombie waiting for
// its new parent to reap it.
bool Gone(pid_t pid) {
  // The kill signal reaches a process asynchronously, so the state is polled up to a deadline
  // instead of being read once.
  const auto deadline = std::chrono::steady_clock::now() + testutil::kDrivenWait;
  while (std::chrono::steady_clock::now() < deadline) {
    // The stat line reads like "123 (sleep) Z 1 ...". The program name may itself contain a
    // parenthesis, so the last one is searched for, and the state letter stands two characters
    // after it.
    const std::string stat = testutil::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still answers that
    // call, which is why its state letter is looked at as well.
    if (::kill(pid, 0) != 0 || (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z")) return true;
    std::this_thread::yield();
  }
  return false;
}

// Dereferences the parse result without a check, so the text must be a valid RFC 3339 time.
base::Time At(std::string_view text) { return *base::ParseRFC3339(text); }

// Each command runs in a real shell: a clean exit, an exit code of its own, and a program that
// does not exist, which sh reports as 127.
TEST_F(WatchdogTest, OutcomesAreRecordedAndFailuresNameTheStatusCommand) {
  struct Case {
    std::string command;
    std::string result;
    std::string cause;  // named in the error only; the file keeps the word
  } cases[] = {{"exit 0", "passed", ""},
               {"exit 3", "command_failed", "exit status 3"},
               {"no-such-program-here", "command_failed", "exit status 127"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Clears the previous case's history; otherwise recent would grow to two and then three
    // entries and the size check below would fail.
    std::filesystem::remove_all(Dir());
    SetCheck(c.command);
    const base::Status st = Make().RunOnce(base::Background(), "proj");
    if (c.result == "passed") {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "watchdog " + c.result + ": " + c.cause + "; use vorn watchdog status proj");
    }
    const Status s = ReadBack();
    EXPECT_EQ(s.result, c.result);
    ASSERT_EQ(s.recent.size(), 1u);
    EXPECT_EQ(s.recent[0].result, c.result);
    EXPECT_EQ(s.recent[0].started_at, s.started_at);
    EXPECT_FALSE(s.finished_at.IsZero());
  }
  // The first write marks the run as running and the second stores its outcome, so three cases
  // give 3 * 2 = 6 notifications, failed runs included.
  EXPECT_EQ(notified_, 6);  // two writes per run
  // The file is named by the key and nothing else was left behind.
  EXPECT_EQ(base::SortedNames(Dir()),
            (std::vector<std::string>{Key("proj") + ".json", "job_" + Key("proj") + ".lock"}));
}

// Starts from a full history, so one more run has to push out exactly the oldest entry. That
// oldest entry carries the unknown word "weird", to show that the file keeps text which the
// catalog would turn into "unknown".
TEST_F(WatchdogTest, TwentyRunsAreKeptAndTheRunningFileHoldsTheEarlierOnes) {
  Status old{.started_at = At("2024-01-01T10:00:00Z"), .finished_at = At("2024-01-01T10:00:01Z"), .result = "passed"};
  for (int i = 0; i < 20; ++i) {
    old.recent.push_back({.started_at = At("2024-01-01T10:00:00Z").Add(std::chrono::minutes(i)),
                          .finished_at = At("2024-01-01T10:00:01Z"),
                          .result = i == 0 ? "weird" : "passed"});
  }
  WriteStatus(old);
  Manager m = Make();
  Status during;
  // execute is called between the two status writes, so reading the file from inside it captures
  // the state that a reader sees during a run.
  m.execute = [&](const base::Context&, const std::string& folder, const std::string& command,
                  const std::map<std::string, std::string>&) {
    EXPECT_EQ(folder, Project());
    EXPECT_EQ(command, "exit 0");
    during = ReadBack();
    return base::Status(base::Failf("boom"));
  };
  ASSERT_FALSE(m.RunOnce(base::Background(), "proj"));
  EXPECT_EQ(during.result, "running");
  EXPECT_TRUE(during.finished_at.IsZero());
  EXPECT_EQ(during.recent, old.recent);  // copied unchanged, unknown text included
  const Status after = ReadBack();
  ASSERT_EQ(after.recent.size(), 20u);
  // 20 old entries and 1 new one make 21; the entry at index 0 drops out and the former index 1
  // becomes the front.
  EXPECT_EQ(after.recent.front(), old.recent[1]);
  EXPECT_EQ(after.recent.back().result, "command_failed");
  // The file is indented JSON with one final newline and the zero time written out.
  const std::string running = *base::ToJSONIndent(Status{.result = "running"}, "  ");
  EXPECT_NE(running.find("\"finished_at\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_TRUE(testutil::ReadFile(StatusFile()).ends_with("}\n"));
}

// The interval is one hour and is measured from started_at. A start 59 minutes 50 seconds ago is
// not yet due, while one 61 minutes ago is. The word "running" in an old file does not hold a
// check back, since a runner that died in mid-run would otherwise block it for good.
TEST_F(WatchdogTest, APassRunsOnlyDueChecksAndAStaleRunningNeverBlocks) {
  const base::Time now = base::Now();
  struct Case {
    std::string name;
    Status status;
    bool runs;
  } cases[] = {
      {"never ran", Status{}, true},
      {"ten seconds short", Status{.started_at = now.Add(-std::chrono::minutes(60) + seconds(10)), .result = "passed"},
       false},
      {"an interval ago", Status{.started_at = now.Add(-std::chrono::minutes(61)), .result = "passed"}, true},
      {"stale running", Status{.started_at = now.Add(-std::chrono::hours(2)), .result = "running"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Dir());
    // A zero start time stands for a project that has no status file at all, so nothing is written
    // for it.
    if (!c.status.started_at.IsZero()) WriteStatus(c.status);
    // The counter belongs to the fixture and would carry over from the case before.
    fetches_ = 0;
    Make().Pass(base::Background());
    EXPECT_EQ(fetches_, c.runs ? 1 : 0);
  }
  // A stale "running" without history keeps nothing from the unfinished run.
  EXPECT_EQ(ReadBack().recent.size(), 1u);
}

// The old file has a finished run but no recent list. The catalog shows that run as the only
// history entry, and the next run saves it ahead of its own, so no outcome is lost.
TEST_F(WatchdogTest, AnOlderFileWithoutHistoryKeepsItsRunAsTheFirstEntry) {
  const Status old{
      .started_at = At("2024-01-01T10:00:00Z"), .finished_at = At("2024-01-01T10:00:02.5Z"), .result = "timed_out"};
  WriteStatus(old);
  const protocol::WatchdogCatalog before = Make().Snapshot();
  ASSERT_EQ(before.items->size(), 1u);
  EXPECT_EQ(before.items->at(0).last, RunRecord(old));
  EXPECT_EQ(before.items->at(0).recent, (std::vector<protocol::WatchdogRun>{RunRecord(old)}));
  ASSERT_TRUE(Make().RunOnce(base::Background(), "proj"));
  const Status after = ReadBack();
  ASSERT_EQ(after.recent.size(), 2u);
  EXPECT_EQ(after.recent[0], RunRecord(old));
}

TEST_F(WatchdogTest, TheTimeLimitKillsTheWholeGroupAndCountsAsTimedOut) {
  const std::string pids = tmp_.str() + "/pids";
  // Two background sleeps write their pids to a file, and wait keeps the shell itself alive until
  // the one-second limit. Killing only the shell would leave both sleeps running, which the pid
  // checks below would notice.
  SetCheck("sleep 30 & echo $! > " + pids + "; sleep 30 & echo $! >> " + pids + "; wait", "1m", "1s");
  const auto started = std::chrono::steady_clock::now();
  const base::Status st = Make().RunOnce(base::Background(), "proj");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "watchdog timed_out; use vorn watchdog status proj");
  // The bound lies well under the 30 seconds of the sleeps, so passing it shows that the run was
  // cut short and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(20));
  EXPECT_EQ(ReadBack().result, "timed_out");
  std::istringstream list(testutil::ReadFile(pids));
  int count = 0;
  for (pid_t pid; list >> pid; ++count) EXPECT_TRUE(Gone(pid)) << "sleep " << pid << " still runs";
  // Guards the loop above, which would pass without checking anything if the pid file were empty.
  EXPECT_EQ(count, 2);
}

// Three ways of getting no secrets: the fetch fails, there is no fetch function, and the fetch is
// still waiting when the time limit ends. The command would create the marker file, so its absence
// at the end shows that none of the three runs started it.
TEST_F(WatchdogTest, SecretsDecideBetweenUnavailableAndTimedOut) {
  Manager m = Make();
  m.secrets = [](const base::Context&, const std::string&) -> base::Result<std::map<std::string, std::string>> {
    return base::Failf("HTTP 500");
  };
  const std::string marker = tmp_.str() + "/ran";
  SetCheck("touch " + marker, "1m", "1s");
  EXPECT_EQ(m.RunOnce(base::Background(), "proj").error().Message(),
            "watchdog secrets_unavailable: HTTP 500; use vorn watchdog status proj");
  EXPECT_EQ(ReadBack().result, "secrets_unavailable");
  m.secrets = nullptr;
  EXPECT_EQ(m.RunOnce(base::Background(), "proj").error().Message(),
            "watchdog secrets_unavailable: this runner cannot fetch project secrets; use vorn watchdog status proj");
  EXPECT_EQ(ReadBack().result, "secrets_unavailable");
  // A fetch that outlasts the time limit is the time limit's.
  m.secrets = [](const base::Context& ctx, const std::string&) -> base::Result<std::map<std::string, std::string>> {
    // Returns only once the run's own context ends, here after the limit of one second. The error
    // that follows must not be recorded as "secrets_unavailable".
    ctx.Done().Wait();
    return base::Failf("interrupted");
  };
  EXPECT_FALSE(m.RunOnce(base::Background(), "proj"));
  EXPECT_EQ(ReadBack().result, "timed_out");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A pass goes in name order, so "proj" runs before "second". Cancelling during the first project's
// fetch must end that run as "cancelled" and keep the pass from starting the next one.
TEST_F(WatchdogTest, AnEndedContextIsCancelledAndStopsThePass) {
  config_.repos["second"] = Project();
  config_.repo_settings["second"].watchdog = localconfig::WatchdogSettings{.command = "exit 0"};
  SetCheck("sleep 30");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Manager m = Make();
  m.secrets = [&](const base::Context&,
                  const std::string& project) -> base::Result<std::map<std::string, std::string>> {
    if (project == "second") ADD_FAILURE() << "the pass went on after the stop";
    cancel();
    return std::map<std::string, std::string>{};
  };
  m.Pass(ctx);
  // The outcome is still written although the context has already ended; otherwise the file would
  // go on saying "running".
  EXPECT_EQ(ReadBack().result, "cancelled");
}

TEST_F(WatchdogTest, TheLockTheSettingsAndTheAllowlistComeBeforeAnyRun) {
  ASSERT_TRUE(base::MkdirAll(Dir()));
  // Takes the check lock under the name a Manager uses, through a separate Locks value, as another
  // process would. Calling the returned function releases it.
  auto held = joblock::Locks{Dir()}.TryLock("job_" + Key("proj"));
  ASSERT_TRUE(held);
  base::Status st = Make().RunOnce(base::Background(), "proj");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), joblock::ErrJobInUse()));
  (*held)();
  // The loop passes over a held lock silently.
  held = joblock::Locks{Dir()}.TryLock("job_" + Key("proj"));
  // RunOnce reports a held lock as an error, but for a pass it only means that someone else is
  // doing the work, so no warning is logged.
  Make().Pass(base::Background());
  EXPECT_EQ(Logs(), "");
  (*held)();

  // "other" is not among the configured repos, so it is refused before its settings matter.
  EXPECT_FALSE(Make().RunOnce(base::Background(), "other"));
  config_.repo_settings["proj"].watchdog.reset();
  st = Make().RunOnce(base::Background(), "proj");
  EXPECT_TRUE(base::Is(st.error(), ErrWatchdogDisabled()));
  config_broken_ = true;
  // The caller gets a fixed sentence; the underlying text "broken" is not part of it.
  EXPECT_EQ(Make().RunOnce(base::Background(), "proj").error().Message(), "could not load watchdog configuration");
  Make().Pass(base::Background());
  EXPECT_NE(Logs().find("could not load watchdog configuration"), std::string::npos);
  // Covers every attempt above: the lock, the allowlist, missing settings and an unreadable
  // configuration each stopped the work before secrets were fetched.
  EXPECT_EQ(fetches_, 0);
}

TEST_F(WatchdogTest, ThePassWarnsWithTheProjectButNotTheCause) {
  // An interval of 30 seconds is rejected as invalid, so the first pass warns about settings and
  // the second about a failed command. Both use the same sentence.
  SetCheck("exit 0", "30s");
  Make().Pass(base::Background());
  SetCheck("exit 3");
  Make().Pass(base::Background());
  const std::string logs = Logs();
  // One line for each of the two passes, so a failure is not logged twice on its way up.
  EXPECT_EQ(std::count(logs.begin(), logs.end(), '\n'), 2) << logs;
  EXPECT_NE(logs.find("watchdog check failed; use vorn watchdog status"), std::string::npos);
  EXPECT_NE(logs.find("repo=proj"), std::string::npos);
  EXPECT_EQ(logs.find("interval"), std::string::npos);
  EXPECT_EQ(logs.find("command_failed"), std::string::npos);
}

// Sets up three projects in different states of disrepair and expects one catalog item for each,
// in name order: "a b/c", "proj", "quiet". A problem with one project must not remove it or the
// others from the list.
TEST_F(WatchdogTest, TheCatalogReadsEveryFileAndKeepsTheLastErrorOfTheTable) {
  config_.repos["a b/c"] = Project();
  config_.repos["quiet"] = Project();
  SetCheck("exit 0", "30s");  // invalid_configuration
  WriteStatus(Status{.started_at = At("2024-01-01T10:00:00Z"),
                     .result = "running",
                     .recent = {{At("2024-01-01T09:00:00Z"), At("2024-01-01T09:00:01Z"), "exploded"}}});
  Manager m = Make();
  ASSERT_TRUE(m.RecordRepair("quiet", "job_abcdefghijklmnop"));
  EXPECT_EQ(m.RecordRepair("quiet", "job_short").error().Message(), "invalid repair job id");
  // Both files of this project are unusable: the status is not JSON and the repair id is too
  // short. An item has room for one error, and the repair reference, being the later of the two,
  // is the one reported.
  tmp_.Write("watchdogs/" + Key("a b/c") + ".json", "{not json");
  tmp_.Write("watchdogs/" + Key("a b/c") + ".repair.json", "{\"job_id\":\"job_abc\"}\n");

  const protocol::WatchdogCatalog c = m.Snapshot();
  ASSERT_EQ(c.items->size(), 3u);
  const protocol::ProjectWatchdog& ab = c.items->at(0);
  EXPECT_EQ(ab.repo, "a b/c");
  EXPECT_EQ(ab.error, "repair_reference_unavailable");
  EXPECT_EQ(ab.repair_job_id, "");
  const protocol::ProjectWatchdog& proj = c.items->at(1);
  EXPECT_TRUE(proj.configured);
  EXPECT_EQ(proj.error, "invalid_configuration");
  EXPECT_EQ(proj.every, "");
  ASSERT_TRUE(proj.last);
  EXPECT_EQ(proj.last->result, "running");
  EXPECT_TRUE(proj.last->finished_at.IsZero());
  ASSERT_EQ(proj.recent->size(), 1u);
  // The stored word "exploded" is not one of the known results, so the catalog replaces it; the
  // file itself is not rewritten.
  EXPECT_EQ(proj.recent->at(0).result, "unknown");
  const protocol::ProjectWatchdog& quiet = c.items->at(2);
  EXPECT_FALSE(quiet.configured);
  EXPECT_EQ(quiet.repair_job_id, "job_abcdefghijklmnop");
  // Pins the wire form: empty error, interval and last run are left out, while recent stays as an
  // empty list.
  EXPECT_EQ(*base::ToJSON(quiet),
            R"({"repo":"quiet","configured":false,"recent":[],"repair_job_id":"job_abcdefghijklmnop"})");

  // The same Manager sees this change because it loads the configuration again for each snapshot.
  config_broken_ = true;
  EXPECT_EQ(*base::ToJSON(m.Snapshot()), R"({"items":[],"error":"configuration_unavailable"})");
}

// Leading zero units are dropped but zeros after the first unit are written, so one hour is
// "1h0m0s". 60500 ms is one minute and half a second, giving "1m0.5s".
TEST(DurationText, WritesGoForms) {
  EXPECT_EQ(DurationText(std::chrono::hours(1)), "1h0m0s");
  EXPECT_EQ(DurationText(std::chrono::minutes(10)), "10m0s");
  EXPECT_EQ(DurationText(seconds(90)), "1m30s");
  EXPECT_EQ(DurationText(std::chrono::milliseconds(60500)), "1m0.5s");
}

// The default way a check runs: the environment it sees.
class ShellTest : public ::testing::Test {
 protected:
  ShellTest() {
    // This gh answers only when its first two arguments are "auth token" and its sixth is "octo".
    // For another account it fails, which stands for an account that is not signed in.
    tmp_.Write("bin/gh",
               "#!/bin/sh\n[ \"$1 $2\" = 'auth token' ] && [ \"$6\" = octo ] && { echo tok-octo; exit 0; }\n"
               "echo 'no token' >&2; exit 1\n",
               0755);
    std::filesystem::create_directories(Folder());
    Git({"init", "-q"});
  }
  std::string Folder() const { return tmp_.str() + "/proj"; }
  // Puts "git -C <folder>" before the arguments, so configuration lands in the project's own
  // repository and not in the one the tests run from.
  void Git(std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", Folder()});
    ASSERT_TRUE(base::RunProcess(base::Background(), {.argv = args})->Success());
  }

  // Must stay above path_, whose initialiser uses it: members are built in declaration order.
  testutil::TempDir tmp_;
  testutil::PathPrepend path_{tmp_.path() / "bin"};
  // Set in the test process itself, so that a check inheriting the environment unfiltered would
  // show it.
  testutil::ScopedEnv relay_{"RELAY_URL", "ws://leak"};
};

TEST_F(ShellTest, TheCheckSeesSecretsAndTheBoundTokenButNoRelaySetting) {
  const std::string out = tmp_.str() + "/env";
  Git({"config", "quorvane.account", "octo"});
  const std::string command = "env > " + out;
  ASSERT_TRUE(Shell(base::Background(), Folder(), command, {{"API_KEY", "k1"}}));
  const std::string env = testutil::ReadFile(out);
  EXPECT_NE(env.find("API_KEY=k1\n"), std::string::npos);
  EXPECT_NE(env.find("GH_TOKEN=tok-octo\n"), std::string::npos);
  EXPECT_EQ(env.find("RELAY_"), std::string::npos);

  // Removes the first run's output, so the last line can show that neither of the two refused
  // calls started the command.
  std::filesystem::remove(out);
  // A name with a space cannot be a shell variable; the call is refused as a whole instead of
  // running without that secret.
  EXPECT_EQ(Shell(base::Background(), Folder(), command, {{"bad name", "x"}}).error().Message(),
            "invalid watchdog environment");
  Git({"config", "quorvane.account", "nobody"});
  EXPECT_EQ(Shell(base::Background(), Folder(), command, {}).error().Message(),
            "project GitHub account is unavailable");
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace vorn::watchdog
