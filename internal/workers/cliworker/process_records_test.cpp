#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "internal/base/process.h"
#include "internal/testutil/testutil.h"
#include "internal/workers/cliworker/process_records.h"
#include "internal/workers/cliworker/test_fakes.h"

namespace vorn::cliworker {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeAgent;
using testing::GroupGone;
using ::testing::IsEmpty;
using testing::LiveMembers;

TEST(ParseProcessRecord, TwoFieldsAndAProcessIdAboveOne) {
  struct Case {
    const char* content;
    pid_t pid;  // 0: refused
  };
  const Case cases[] = {
      {"4242 claude\n", 4242},
      {"  4242\tcodex  ", 4242},
      {"1 claude\n", 0},
      {"abc claude\n", 0},
      {"4242\n", 0},
      {"4242 claude x\n", 0},
      {"-5 claude", 0},
      {"42x claude", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    auto rec = ParseProcessRecord(c.content);
    EXPECT_EQ(rec ? rec->pid : 0, c.pid) << c.content;
  }
  EXPECT_EQ(ParseProcessRecord("4242 claude")->program, "claude");
}

TEST(ProcessRecords, StartedAndEnded) {
  testutil::TempDir tmp;
  ProcessRecords records((tmp.path() / "agent-processes").string());
  records.Started("job_1", 4242, "/opt/bin/claude");
  EXPECT_EQ(testutil::ReadFile(tmp.path() / "agent-processes/job_1.pid"), "4242 claude\n");
  records.Ended("job_1");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "agent-processes/job_1.pid"));
  records.Ended("job_1");  // nothing to remove: ignored

  ProcessRecords none("");
  none.Started("job_1", 4242, "claude");  // no folder: nothing written, no failure
  EXPECT_THAT(none.KillLeftovers(), IsEmpty());
}

// Starts the fake agent with steps as the leader of a group of its own,
// detached from this test process (as an agent of an earlier runner would
// be), and returns its process id once it runs.
pid_t StartLeftover(const testutil::TempDir& tmp, const std::vector<std::string>& steps) {
  static int n = 0;
  const std::string ready = (tmp.path() / fmt::format("ready-{}", ++n)).string();
  base::ProcessSpec spec;
  spec.argv = {"sh", "-c", "setsid \"$@\" >/dev/null 2>&1 </dev/null & echo $!", "sh", FakeAgent(), "touch", ready};
  spec.argv.insert(spec.argv.end(), steps.begin(), steps.end());
  auto r = base::RunProcess(base::Background(), spec);
  EXPECT_TRUE(r && r->Success());
  const auto deadline = std::chrono::steady_clock::now() + testutil::kDrivenWait;
  while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::exists(ready));
  return r ? static_cast<pid_t>(std::stol(r->stdout_data)) : 0;
}

// The id of a process that has come and gone.
pid_t DeadPid() {
  base::ProcessSpec spec;
  spec.argv = {"true"};
  auto proc = base::Process::Start(spec);
  EXPECT_TRUE(proc.has_value());
  pid_t pid = (*proc)->Pid();
  (void)(*proc)->Wait(base::Background());
  return pid;
}

TEST(ProcessRecords, KillLeftoversStopsLiveAgentsAndDropsEveryRecord) {
  testutil::TempDir tmp;
  const pid_t polite = StartLeftover(tmp, {"sleep", "1000"});
  const pid_t stubborn = StartLeftover(tmp, {"ignore-term", "spawn", "sleep", "1000"});
  const pid_t unrelated = StartLeftover(tmp, {"sleep", "1000"});
  ASSERT_GT(polite, 0);
  ASSERT_GT(stubborn, 0);
  ASSERT_GT(unrelated, 0);
  tmp.Write("agent-processes/job_a.pid", fmt::format("{} fake-agent\n", polite));
  tmp.Write("agent-processes/job_b.pid", fmt::format("{} fake-agent\n", stubborn));
  tmp.Write("agent-processes/job_c.pid", fmt::format("{} claude\n", unrelated));      // id reused by another program
  tmp.Write("agent-processes/job_d.pid", fmt::format("{} fake-agent\n", DeadPid()));  // stale
  tmp.Write("agent-processes/job_e.pid", "1 claude\n");
  tmp.Write("agent-processes/job_f.pid", "abc claude\n");
  tmp.Write("agent-processes/notes.txt", "kept");

  ProcessRecords records((tmp.path() / "agent-processes").string(), std::chrono::milliseconds(300));
  EXPECT_THAT(records.KillLeftovers(), ElementsAre("job_a", "job_b"));

  EXPECT_TRUE(GroupGone(polite));
  EXPECT_TRUE(GroupGone(stubborn));
  EXPECT_THAT(LiveMembers(unrelated), Contains(unrelated));  // left alone
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path() / "agent-processes")) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_THAT(left, ElementsAre("notes.txt"));
  ::kill(-unrelated, SIGKILL);
  EXPECT_TRUE(GroupGone(unrelated));
}

TEST(ProcessRecords, KillLeftoversWithoutAFolderFindsNothing) {
  testutil::TempDir tmp;
  EXPECT_THAT(ProcessRecords((tmp.path() / "missing").string()).KillLeftovers(), IsEmpty());
}

}  // namespace
}  // namespace vorn::cliworker
