#include "internal/runner/autoupdate/autoupdate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>

#include <gtest/gtest.h>

#include "internal/base/fake_clock.h"
#include "internal/chatcrypto/testpeer/http_standin.h"
#include "internal/testutil/testutil.h"

namespace vorn::autoupdate {
namespace {

using namespace std::chrono_literals;

// The updater's callbacks capture the fixture, so each test's updater must go before the fixture
// does; as a local variable it does. The restart and log callbacks also run on the background
// thread, so logs and restarts are guarded by mu.
struct Fixture : ::testing::Test {
  Fixture()
      : server([this](const testpeer::HttpRequest& r) -> testpeer::HttpReply {
          if (r.target == "/downloads/vorn-test") return {.body = "new build"};
          if (r.target == "/downloads/vorn-test.sha256") return {.body = published};
          return {.status = 404};
        }) {
    exe = tmp.Write("bin/vorn", "old build");
    // The real checksum of the served bytes, so the published value agrees with the download.
    published = *selfupdate::FileChecksum(tmp.Write("served", "new build"));
  }
  std::unique_ptr<Updater> Make(const std::string& path) {
    return std::make_unique<Updater>(
        selfupdate::Source{.ServerURL = server.URL(), .Asset = "vorn-test"}, path, [this] { return busy.load(); },
        base::Logger(base::LogFormat::kText, base::LogLevel::kInfo,
                     [this](std::string_view r) {
                       std::lock_guard lock(mu);
                       logs += r;
                     }),
        base::Background(),
        [this](const std::string& path) {
          std::lock_guard lock(mu);
          restarts.push_back(path);
          restarted.notify_all();
          // Fails as a real restart would when the process cannot be replaced, so the background
          // thread goes on to its error record and ends.
          return base::Failf("exec {}: not in a test", path);
        },
        clock);
  }
  bool WaitRestarts(size_t n) {
    std::unique_lock lock(mu);
    // A real time limit, not the fake clock's; it keeps a restart that never comes from hanging
    // the test.
    return restarted.wait_for(lock, testutil::kDrivenWait, [&] { return restarts.size() >= n; });
  }
  std::vector<std::string> Restarts() {
    std::lock_guard lock(mu);
    return restarts;
  }
  base::Status Update(Updater& u) {
    // Progress is called on the test's own thread, so lines needs no lock.
    return u.Update(base::Background(), [this](std::string_view l) { lines.emplace_back(l); });
  }

  testutil::TempDir tmp;
  std::string exe, published;
  testpeer::HttpStandin server;
  std::atomic<bool> busy{false};
  base::FakeClock clock;
  std::mutex mu;
  std::condition_variable restarted;
  std::string logs;
  std::vector<std::string> restarts;
  std::vector<std::string> lines;
};

TEST_F(Fixture, InstallsThenRestartsOnceNoJobIsBusy) {
  busy = true;
  auto u = Make(exe);
  ASSERT_TRUE(Update(*u));
  std::string was = *selfupdate::FileChecksum(tmp.Write("old", "old build"));
  EXPECT_EQ(lines, (std::vector<std::string>{"Checking the console for a new vorn build\u2026",
                                             "Installed build " + published.substr(0, 12) + " (was " +
                                                 was.substr(0, 12) + ").",
                                             "vorn restarts as soon as no session is running."}));
  EXPECT_EQ(testutil::ReadFile(exe), "new build");

  // A second install while the restart waits starts no second waiter.
  tmp.Write("bin/vorn", "old build");
  // The old bytes were put back, so this call really installs again instead of finding the build
  // up to date.
  ASSERT_TRUE(Update(*u));

  // The clock moves only once the thread is asleep. It wakes after 3 s, finds a busy job and
  // sleeps 30 s; still busy, it sleeps again; after busy turns false, the next 30 s lead to the
  // restart, 63 s in all.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(3s);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(30s);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_TRUE(Restarts().empty());
  busy = false;
  clock.Advance(30s);
  ASSERT_TRUE(WaitRestarts(1));
  u.reset();  // joins the waiter
  EXPECT_EQ(Restarts(), std::vector<std::string>{exe});
  // The failure record is written after the restart call that WaitRestarts saw, so the log is read
  // only once the thread has been joined; that also makes the lock unnecessary.
  EXPECT_NE(logs.find("msg=\"restarting into the updated vorn\""), std::string::npos) << logs;
  EXPECT_NE(logs.find("msg=\"restart failed; the new build runs after the next restart\""), std::string::npos);
}

TEST_F(Fixture, AnEqualChecksumIsUpToDateWithoutDownload) {
  tmp.Write("bin/vorn", "new build");
  auto u = Make(exe);
  ASSERT_TRUE(Update(*u));
  EXPECT_EQ(lines.back(), "vorn is up to date (" + published.substr(0, 12) + ").");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, "/downloads/vorn-test.sha256");
  // No sleeper means no restart was scheduled, since nothing was installed.
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST_F(Fixture, AFolderItMayNotWriteGivesThePermissionSentence) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  ::chmod((tmp.path() / "bin").c_str(), 0555);
  auto u = Make(exe);
  // The folder's mode is restored before any assertion can leave the test, so the temporary
  // directory can still be deleted.
  auto st = Update(*u);
  ::chmod((tmp.path() / "bin").c_str(), 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "vorn may not replace " + exe + "; reinstall it with the install command");
}

TEST(InBuildTree, ACMakeCacheAboveMarksADevelopmentBuild) {
  testutil::TempDir tmp;
  tmp.Write("build/CMakeCache.txt", "");
  // The marker lies two folders above this executable; bin below is a sibling of build, so its
  // walk upwards does not pass the marker.
  EXPECT_TRUE(InBuildTree(tmp.Write("build/internal/x/vorn", "")));
  EXPECT_FALSE(InBuildTree(tmp.Write("bin/vorn", "")));
  EXPECT_EQ(Short("0123456789abcdef"), "0123456789ab");
  EXPECT_EQ(Short("abc"), "abc");
}

}  // namespace
}  // namespace vorn::autoupdate
