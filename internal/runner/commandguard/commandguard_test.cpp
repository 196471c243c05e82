/*
 * Tests the guard around one fixed time, so ages and limits can be hit to the millisecond. The
 * first tests hand Memory values straight to the plain functions. The Guard tests go through Open,
 * Remember and Check on a temporary folder, look at the files left there, and reopen the folder to
 * see what survives. Where the clean-up in Open depends on a file's age, the modification time is
 * set by hand.
 */
#include "internal/runner/commandguard/commandguard.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/testutil/testutil.h"

namespace vorn::commandguard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;

// 1,700,000,000 seconds after the Unix epoch, a whole second, so converting it to milliseconds
// loses nothing.
const base::Time kNow = base::Time::FromUnixNano(1'700'000'000'000'000'000);

// Takes an age, not a time: 1h means issued an hour before kNow, and a negative value such as -12h
// means issued that far ahead of it.
Command Cmd(std::string id, std::string kind, base::Duration ago, int64_t policy = 0) {
  return Command{std::move(id), std::move(kind), kNow.Add(-ago), policy};
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Folder iteration has no fixed order, so the names are sorted before tests compare them.
  std::ranges::sort(out);
  return out;
}

void SetMtime(const fs::path& p, base::Time t) {
  timeval tv[2];
  // The first entry is the access time and the second the modification time, the one Open looks
  // at.
  tv[0].tv_sec = tv[1].tv_sec = t.unix_sec;
  tv[0].tv_usec = tv[1].tv_usec = 0;
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

TEST(Decide, JudgesTheWindowOfEachKind) {
  struct Case {
    std::string name;
    Command command;
    Verdict want;
  };
  // Most limits are tried from both sides, for example 84 hours against 84 hours and 1 ms. At 13
  // hours a "merge" has expired, although a "message" of that age would still be fresh.
  const std::vector<Case> cases = {
      {"message 84 h old", Cmd("m", "message", 84h), Verdict::kFresh},
      {"message 84 h and 1 ms old", Cmd("m", "message", 84h + 1ms), Verdict::kExpired},
      {"merge 12.5 h old", Cmd("m", "merge", 12h + 30min), Verdict::kFresh},
      {"merge 13 h old", Cmd("m", "merge", 13h), Verdict::kExpired},
      {"12 h ahead", Cmd("m", "merge", -12h), Verdict::kFresh},
      {"12 h and 1 ms ahead", Cmd("m", "message", -(12h + 1ms)), Verdict::kExpired},
      {"no issue time", Command{"m", "message", base::Time::FromUnixNano(0), 0}, Verdict::kExpired},
  };
  // With an empty memory no id is seen and the policy is 0, so the window alone decides.
  for (const auto& c : cases) EXPECT_EQ(Decide(Memory{}, kNow, c.command), c.want) << c.name;
}

TEST(Decide, SeenWinsThenPolicy) {
  Memory m = Remember(Memory{}, kNow, Cmd("m1", "message", 1h, 5));
  EXPECT_EQ(m.policy, 5);
  // Seen even once expired, whatever kind it claims now.
  EXPECT_EQ(Decide(m, kNow.Add(90h), Cmd("m1", "merge", 1h)), Verdict::kSeen);
  EXPECT_EQ(Decide(m, kNow, Cmd("m2", "message", 0h, 4)), Verdict::kOldPolicy);
  EXPECT_EQ(Decide(m, kNow, Cmd("m2", "message", 0h, 5)), Verdict::kFresh);
  EXPECT_EQ(Decide(m, kNow, Cmd("m2", "message", 0h, 6)), Verdict::kFresh);
  // This command fails on two counts, 100 hours old and policy 4 below 5; the window is checked
  // before the policy, so it is reported as expired.
  EXPECT_EQ(Decide(m, kNow, Cmd("m2", "message", 100h, 4)), Verdict::kExpired);
  EXPECT_EQ(String(Verdict::kOldPolicy), "old-policy");
}

TEST(Remember, PrunesIdsOlderThanFourDaysAndKeepsTheHighestPolicy) {
  Memory m;
  // "old" lies 1 ms beyond the 96 hours and must go, while "edge" lies exactly on the limit and
  // must stay.
  m.seen = {{"old", (kNow.UnixNano() / 1'000'000) - 96 * 3600 * 1000 - 1},
            {"edge", (kNow.UnixNano() / 1'000'000) - 96 * 3600 * 1000},
            {"recent", (kNow.UnixNano() / 1'000'000) - 1000}};
  m.policy = 7;
  // A copy to compare with later, showing that Remember leaves its argument unchanged.
  const Memory before = m;
  Memory next = Remember(m, kNow, Cmd("new", "message", 2h, 3));
  // The map sorts by id, hence the order edge, new, recent. The new command was issued two hours,
  // or 7,200,000 ms, before kNow.
  EXPECT_THAT(next.seen, ElementsAre(Pair("edge", m.seen["edge"]), Pair("new", (kNow.UnixNano() / 1'000'000) - 7'200'000),
                                     Pair("recent", m.seen["recent"])));
  EXPECT_EQ(next.policy, 7);
  EXPECT_EQ(m, before);
  EXPECT_TRUE(AnyWithin(next, kNow));
  // The youngest id, "recent", was issued one second before kNow, so 97 hours later even that one
  // is past the limit.
  EXPECT_FALSE(AnyWithin(next, kNow.Add(97h)));
}

TEST(Guard, RemembersAcrossReopening) {
  testutil::TempDir tmp;
  const std::string dir = (tmp.path() / "command-guard").string();
  {
    // This guard lives only in the inner block, so the one opened later can know the command only
    // from the disk.
    auto guard = Guard::Open(dir, kNow);
    ASSERT_TRUE(guard) << guard.error().Message();
    const Command c = Cmd("msg_1", "message", 1h, 3);
    EXPECT_EQ((*guard)->Check("job_a", c, kNow), Verdict::kFresh);
    ASSERT_TRUE((*guard)->Remember("job_a", c, kNow));
    EXPECT_EQ((*guard)->Check("job_a", c, kNow), Verdict::kSeen);
    // The same command is still fresh for another job, because each job has its own memory.
    EXPECT_EQ((*guard)->Check("job_b", c, kNow), Verdict::kFresh);
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((fs::path(dir) / "job_a.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One hour before kNow in milliseconds: 1,700,000,000,000 - 3,600,000 = 1,699,996,400,000.
  EXPECT_EQ(testutil::ReadFile(fs::path(dir) / "job_a.json"), R"({"seen":{"msg_1":1699996400000},"policy":3})");
  EXPECT_THAT(Names(dir), ElementsAre("job_a.json"));

  auto again = Guard::Open(dir, kNow.Add(1h));
  ASSERT_TRUE(again) << again.error().Message();
  // The id alone decides: a newer issue time does not make a remembered command fresh. The next
  // line shows that policy 3 was reloaded too.
  EXPECT_EQ((*again)->Check("job_a", Cmd("msg_1", "message", 0h, 3), kNow), Verdict::kSeen);
  EXPECT_EQ((*again)->Check("job_a", Cmd("msg_2", "message", 0h, 2), kNow), Verdict::kOldPolicy);
}

TEST(Guard, AnUndecodableFileStopsTheStart) {
  testutil::TempDir tmp;
  // The name is a valid guard file name, so Open must decode the cut-off JSON instead of passing
  // over it.
  const fs::path file = tmp.Write("job_a.json", "{\"seen\":", 0600);
  auto guard = Guard::Open(tmp.str(), kNow);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().Message(),
            "command guard: " + file.string() + " is unreadable; remove it to accept this job's commands again");
}

TEST(Guard, StartForgetsJobsQuietForFourDaysAndIgnoresOtherEntries) {
  testutil::TempDir tmp;
  const std::string old_ids = R"({"seen":{"m":1699000000000},"policy":1})";  // ~11.6 days before kNow
  const fs::path stale = tmp.Write("job_stale.json", old_ids, 0600);
  // Old ids and an old file together: the only entry here that Open deletes.
  SetMtime(stale, kNow.Add(-97h));
  const fs::path touched = tmp.Write("job_touched.json", old_ids, 0600);
  // The ids are just as old, but the file was written an hour ago, which is enough to keep it.
  SetMtime(touched, kNow.Add(-1h));
  // The reverse case: the file is 100 hours old, but its id was issued only 1,000 seconds before
  // kNow.
  const fs::path recent = tmp.Write("job_recent.json", R"({"seen":{"m":1699999000000},"policy":1})", 0600);
  SetMtime(recent, kNow.Add(-100h));
  tmp.Write("notes.json", "not a guard file");
  tmp.Write("job_ABC.json", "not a guard file either");
  fs::create_directory(tmp.path() / "job_dir.json");

  auto guard = Guard::Open(tmp.str(), kNow);
  ASSERT_TRUE(guard) << guard.error().Message();
  EXPECT_THAT(Names(tmp.path()),
              ElementsAre("job_ABC.json", "job_dir.json", "job_recent.json", "job_touched.json", "notes.json"));
  // Loading does not prune single ids, so this one is still seen although it was issued more than
  // 96 hours ago.
  EXPECT_EQ((*guard)->Check("job_touched", Cmd("m", "message", 0h), kNow), Verdict::kSeen);
  EXPECT_EQ((*guard)->Check("job_recent", Cmd("m", "message", 0h), kNow), Verdict::kSeen);
  EXPECT_EQ((*guard)->Check("job_stale", Cmd("m", "message", 0h), kNow), Verdict::kFresh);
}

TEST(Guard, RefusesBadIdsAndKeepsMemoryWhenTheWriteFails) {
  testutil::TempDir tmp;
  auto guard = Guard::Open(tmp.str(), kNow).value();
  const Command c = Cmd("msg_1", "message", 0h);
  EXPECT_EQ(guard->Remember("job_ABC", c, kNow).error().Message(),
            R"(command guard: bad command "msg_1" for job "job_ABC")");
  EXPECT_EQ(guard->Remember("job_a", Cmd("", "message", 0h), kNow).error().Message(),
            R"(command guard: bad command "" for job "job_a")");
  // The quote and the line break in the job id must come out escaped, which keeps the message on
  // one line.
  EXPECT_EQ(guard->Remember("job_\"x\n", c, kNow).error().Message(),
            R"(command guard: bad command "msg_1" for job "job_\"x\n")");

  // A folder in the way of the job's file: the rename fails.
  tmp.Write("job_a.json/inside", "x");
  EXPECT_FALSE(guard->Remember("job_a", c, kNow));
  // Still fresh, because the map changes only after a successful write. The folder listing below
  // also shows that no temporary file stays behind.
  EXPECT_EQ(guard->Check("job_a", c, kNow), Verdict::kFresh);
  EXPECT_THAT(Names(tmp.path()), ElementsAre("job_a.json"));
}

TEST(Guard, WithoutAFolderRemembersInMemoryOnly) {
  auto guard = Guard::Open("", kNow).value();
  ASSERT_TRUE(guard->Remember("job_a", Cmd("m", "message", 0h), kNow));
  EXPECT_EQ(guard->Check("job_a", Cmd("m", "message", 0h), kNow), Verdict::kSeen);
}

TEST(Guard, ManyJobsAtOnce) {
  testutil::TempDir tmp;
  auto guard = Guard::Open(tmp.str(), kNow).value();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it while the thread runs. Each thread has a
    // job of its own, so the threads share the guard's map and lock but not a job's memory.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string job = "job_" + std::to_string(t);
        const Command c = Cmd("m" + std::to_string(i), "message", 0h);
        EXPECT_TRUE(guard->Remember(job, c, kNow));
        EXPECT_EQ(guard->Check(job, c, kNow), Verdict::kSeen);
      }
    });
  }
  // Destroying the threads joins them, so every write is finished before the folder is opened
  // again.
  threads.clear();
  auto again = Guard::Open(tmp.str(), kNow).value();
  for (int t = 0; t < 4; ++t) {
    // "m19" is the last id recorded for each job, so finding it shows that the final write reached
    // the disk.
    EXPECT_EQ(again->Check("job_" + std::to_string(t), Cmd("m19", "message", 0h), kNow), Verdict::kSeen);
  }
  EXPECT_EQ(Names(tmp.path()).size(), 4u);
}

}  // namespace
}  // namespace vorn::commandguard
