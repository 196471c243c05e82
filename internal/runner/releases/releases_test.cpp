/*
 * Tests the releases Service against a fake Git and a fake clock, so that fetch intervals and CI
 * waits are stepped by hand instead of slept through. The service calls the fake, the fake records
 * each request under its mutex, and the tests read back the recorded lists, the service's Snapshot
 * and the count of change signals. Refresh, RefreshCI and Release are called directly on the test
 * thread, except in one test that runs the service's loop on a second thread and uses the fake's
 * gate to catch a refresh half way.
 */
#include "internal/runner/releases/releases.h"

#include <condition_variable>

#include <gtest/gtest.h>

#include "internal/base/fake_clock.h"
#include "internal/base/process.h"
#include "internal/testutil/testutil.h"

namespace vorn::releases {
namespace {

using namespace std::chrono_literals;

// A Git whose answers the test sets, counting the calls; ProjectStatus can
// be held at a gate.
class FakeGit final : public Git {
 public:
  protocol::ProjectRelease ProjectStatus(const base::Context&, const publish::StatusRequest& req) override {
    std::unique_lock lock(mu);
    statuses.push_back(req);
    cv.notify_all();
    // The request is recorded before this wait, so a test can see that a refresh has begun while
    // its answer is still held back. The answer is built after the gate opens, from the head and
    // latest_tag set by then.
    cv.wait(lock, [&] { return !held; });
    protocol::ProjectRelease r;
    r.repo = req.Repo;
    r.head = head;
    r.checked_at = base::Now();
    if (!latest_tag.empty()) r.latest = protocol::ReleaseTag{.version = "x", .tag = latest_tag};
    return r;
  }
  base::Result<publish::ReleaseResult> Release(const base::Context&, const publish::ReleaseRequest& req) override {
    std::lock_guard lock(mu);
    releases.push_back(req);
    return release_result;
  }
  std::string ReleasePage(const base::Context&, const std::string& dir, const release::Version& v) override {
    std::lock_guard lock(mu);
    pages.push_back(dir + " " + v.Tag());
    cv.notify_all();
    return page_note;
  }
  std::optional<protocol::ReleaseCI> TagCI(const base::Context&, const std::string&, const std::string& tag,
                                           base::Time) override {
    std::lock_guard lock(mu);
    ci_calls.push_back(tag);
    // An empty ci_state stands for a tag without CI, which is a different answer from a pending
    // one.
    if (ci_state.empty()) return std::nullopt;
    return protocol::ReleaseCI{.state = ci_state, .checked_at = base::Now()};
  }

  // Waits until pred holds and returns false on timeout. pred runs with mu held, so it may read
  // the recorded lists directly but must not call a method that locks mu. ProjectStatus,
  // ReleasePage and Hold wake the wait; Release and TagCI record without notifying, so wait on
  // statuses or pages.
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, testutil::kDrivenWait, pred);
  }
  void Hold(bool on) {
    std::lock_guard lock(mu);
    held = on;
    // One condition variable serves both the gate and WaitFor, hence notify_all: waking a single
    // waiter could pick the wrong one.
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  std::string head = "abc1234";
  std::string latest_tag;
  std::string ci_state;
  publish::ReleaseResult release_result;
  std::string page_note;
  std::vector<publish::StatusRequest> statuses;
  std::vector<publish::ReleaseRequest> releases;
  std::vector<std::string> pages;
  std::vector<std::string> ci_calls;
};

localconfig::Config Projects(std::initializer_list<const char*> names) {
  localconfig::Config c;
  // Each name gets a made-up path, such as "/src/a" for "a"; the fake never opens it.
  for (const char* n : names) c.repos[n] = std::string("/src/") + n;
  return c;
}

struct Fixture : ::testing::Test {
  // The members up to clock come before service because its initializer uses them, and since
  // members are destroyed in reverse order they also outlive it.
  std::shared_ptr<FakeGit> git = std::make_shared<FakeGit>();
  std::atomic<int> notified{0};
  base::FakeClock clock;
  Service service{git, [this] { ++notified; }, Projects({"b", "a"}), clock};
  base::Context ctx = base::Background();
};

// A project whose branches and tags did not change is not read again
// between fetches; a new commit, tag or branch makes it read.
TEST_F(Fixture, AnUnchangedRepositoryIsNotReadAgain) {
  testutil::TempDir tmp;
  const std::string dir = tmp.str();
  // This lambda runs the real git in the temporary folder and hides the fixture's fake of the same
  // name, which is why the fake is reached through this->git below. The service watches a real
  // repository here while its answers still come from the fake.
  auto git = [&](std::vector<std::string> args) {
    // The identity is passed on the command line so that commits and annotated tags work on a
    // machine without git settings.
    args.insert(args.begin(), {"git", "-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.invalid"});
    auto r = base::RunProcess(base::Background(), {.argv = args});
    ASSERT_TRUE(r && r->Success()) << args[5];
  };
  git({"init", "-q", "-b", "main"});
  git({"commit", "-q", "--allow-empty", "-m", "one"});
  localconfig::Config c;
  c.repos["p"] = dir;
  service.SetConfig(c);
  size_t reads = 0;
  // Refreshes one second later and tells whether the fake was asked for a status meanwhile. The
  // step is far below the fetch interval, so after the first refresh a read can only come from a
  // change in the repository.
  auto refresh = [&] {
    clock.Advance(1s);
    service.Refresh(ctx);
    const size_t now = this->git->statuses.size();
    const bool read = now > reads;
    reads = now;
    return read;
  };
  EXPECT_TRUE(refresh());   // the first read, with its fetch
  EXPECT_TRUE(refresh());   // the first read without a fetch notes the files
  EXPECT_FALSE(refresh());  // nothing changed
  ASSERT_EQ(service.Snapshot().size(), 1u);
  EXPECT_EQ(service.Snapshot()[0].head, "abc1234");
  // The refresh that skipped the read still moved the check time to the present.
  EXPECT_EQ(service.Snapshot()[0].checked_at, clock.Now().UTC());
  const std::function<void()> changes[] = {
      [&] {
        git({"commit", "-q", "--allow-empty", "-m", "two"});
      },
      [&] {
        git({"tag", "v1.0.0"});
      },
      [&] {
        git({"tag", "-a", "app/v2.0.0", "-m", "app"});
      },
      [&] {
        git({"branch", "feature"});
      },
      [&] {
        // Packing moves no branch or tag, but it rewrites the files that hold them, so it counts
        // as a change and costs one read.
        git({"pack-refs", "--all"});
      },
  };
  // Each change must bring one read and then none, which shows that the new state is noted by the
  // very read it caused.
  for (size_t i = 0; i < std::size(changes); ++i) {
    changes[i]();
    EXPECT_TRUE(refresh()) << "change " << i;
    EXPECT_FALSE(refresh()) << "change " << i;
  }
}

TEST_F(Fixture, RefreshListsEveryProjectInNameOrderAndFetchesEveryTwoMinutes) {
  localconfig::Config c = Projects({"b", "a"});
  // A project with an empty path is still listed, with an error, but Git is not asked about it.
  // Each refresh therefore adds two requests, not three: 0 and 1, then 2 and 3, then 4 and 5.
  c.repos["gone"] = "";
  c.repo_settings["a"].base_branch = "develop";
  service.SetConfig(c);
  service.Refresh(ctx);
  Statuses list = service.Snapshot();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].repo, "a");
  EXPECT_EQ(list[1].repo, "b");
  EXPECT_EQ(list[2].repo, "gone");
  EXPECT_EQ(list[2].error, "repo is not in this runner's allowlist: \"gone\"");
  ASSERT_EQ(git->statuses.size(), 2u);
  EXPECT_EQ(git->statuses[0].RepoPath, "/src/a");
  EXPECT_EQ(git->statuses[0].BaseBranch, "develop");
  EXPECT_TRUE(git->statuses[0].Fetch);

  // The first refresh fetched at 0 s. At 119 s the interval has not passed, and at exactly 120 s
  // it has.
  clock.Advance(119s);
  service.Refresh(ctx);
  EXPECT_FALSE(git->statuses[2].Fetch);
  clock.Advance(1s);
  service.Refresh(ctx);
  EXPECT_TRUE(git->statuses[4].Fetch);
}

TEST_F(Fixture, OnlyRealChangesRaiseTheSignal) {
  git->latest_tag = "v1.0.0";
  git->ci_state = "pending";
  service.Refresh(ctx);
  // One refresh raises one signal, although two projects and their CI states are new.
  EXPECT_EQ(notified, 1);
  // New check times alone (the fake stamps each answer afresh).
  clock.Advance(1s);
  service.Refresh(ctx);
  service.RefreshCI(ctx);
  EXPECT_EQ(notified, 1);
  // The pending answer is now 9 s old, past the 7.5 s wait, so CI is asked again and its new state
  // raises the signal once for both projects.
  clock.Advance(8s);
  git->ci_state = "passing";
  service.RefreshCI(ctx);
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(service.Snapshot()[0].latest->ci->state, "passing");
}

// Both projects share the fake's latest_tag and ci_state, so each round of questions adds two
// calls.
TEST_F(Fixture, TagCIIsCachedByState) {
  git->latest_tag = "v1.0.0";
  git->ci_state = "pending";
  service.Refresh(ctx);
  EXPECT_EQ(git->ci_calls.size(), 2u);  // a and b
  // A pending CI asked less than 7.5 s ago is not asked again.
  clock.Advance(7s);
  service.RefreshCI(ctx);
  EXPECT_EQ(git->ci_calls.size(), 2u);
  // At exactly 7.5 s the pending answer is old enough to be asked again.
  clock.Advance(500ms);
  service.RefreshCI(ctx);
  EXPECT_EQ(git->ci_calls.size(), 4u);
  // Passing is final for that tag.
  git->ci_state = "passing";
  clock.Advance(8s);
  service.RefreshCI(ctx);
  EXPECT_EQ(git->ci_calls.size(), 6u);
  clock.Advance(1h);
  service.RefreshCI(ctx);
  service.Refresh(ctx);
  EXPECT_EQ(git->ci_calls.size(), 6u);
  // A new latest tag is asked at the next refresh; without CI, again only
  // after 10 minutes.
  git->latest_tag = "v1.1.0";
  git->ci_state = "";
  service.Refresh(ctx);
  EXPECT_EQ(git->ci_calls.size(), 8u);
  // Nine minutes after an answer of no CI nothing is asked; the minute after that completes the
  // ten and brings the next two calls.
  clock.Advance(9min);
  service.Refresh(ctx);
  EXPECT_EQ(git->ci_calls.size(), 8u);
  clock.Advance(1min);
  service.Refresh(ctx);
  EXPECT_EQ(git->ci_calls.size(), 10u);
}

// The gate holds a refresh at its first read while the settings change three times. Once it opens,
// a single further read follows, for the last settings; "two" and "three" are never read.
TEST_F(Fixture, SettingsChangedDuringARefreshBringExactlyOneMore) {
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  std::jthread loop([&, c = run_ctx] { (void)service.Run(c); });
  git->Hold(true);
  service.SetConfig(Projects({"one"}));
  ASSERT_TRUE(git->WaitFor([&] { return git->statuses.size() == 1; }));
  service.SetConfig(Projects({"two"}));
  service.SetConfig(Projects({"three"}));
  service.SetConfig(Projects({"four"}));
  git->Hold(false);
  ASSERT_TRUE(git->WaitFor([&] { return git->statuses.size() == 2; }));
  EXPECT_EQ(git->statuses[1].Repo, "four");
  // One more settings change: the next refresh is the third, so no other
  // came in between.
  service.SetConfig(Projects({"five"}));
  ASSERT_TRUE(git->WaitFor([&] { return git->statuses.size() == 3; }));
  EXPECT_EQ(git->statuses[2].Repo, "five");
  // The jthread joins when it goes out of scope and its lambda takes no stop token, so Run has to
  // be ended through its context first.
  cancel();
}

TEST_F(Fixture, ReleaseWritesItsLinesAndFollowsWithStatusAndPage) {
  std::vector<std::string> lines;
  auto progress = [&](std::string_view l) { lines.emplace_back(l); };

  // An unknown bump is refused before a progress line is written or Git is called; an unknown
  // project fails as well.
  auto bad = service.Release(ctx, "a", "patch", progress);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown release bump \"patch\"");
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(git->releases.empty());
  EXPECT_FALSE(service.Release(ctx, "nope", "", progress));

  git->release_result = {.Version = {1, 4, 0},
                         .Base = "main",
                         .Commit = "abc1234",
                         .Commits = 3,
                         .URL = "https://github.com/o/r/releases/tag/v1.4.0",
                         .Conflict = "v1.3.9 was released elsewhere meanwhile, so this release takes the next version.",
                         .GitHub = true};
  git->latest_tag = "v1.4.0";
  ASSERT_TRUE(service.Release(ctx, "a", "1.4.0", progress));
  // The conflict note comes before the tag line because it explains why the version differs from
  // the one expected.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Fetching the trunk and its tags\u2026",
                       "v1.3.9 was released elsewhere meanwhile, so this release takes the next version.",
                       "Tagged main at abc1234 as v1.4.0.",
                       "3 commits in this release.",
                       "Release page: https://github.com/o/r/releases/tag/v1.4.0",
                   }));
  EXPECT_EQ(git->releases.back().Bump, "1.4.0");
  // The page is waited for rather than read at once, since it may be written after Release has
  // returned.
  ASSERT_TRUE(git->WaitFor([&] { return !git->pages.empty(); }));
  EXPECT_EQ(git->pages[0], "/src/a v1.4.0");
  Statuses list = service.Snapshot();
  // No Refresh has run in this test, so the list holds just the released project, whose status was
  // read without another fetch.
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(list[0].latest);
  EXPECT_EQ(list[0].latest->tag, "v1.4.0");
  EXPECT_FALSE(git->statuses.back().Fetch);

  lines.clear();
  git->release_result = {.Version = {0, 1, 0},
                         .Base = "main",
                         .Commit = "def",
                         .Commits = 1,
                         .Note = "this repo has no origin remote, so the tag stays on this machine"};
  ASSERT_TRUE(service.Release(ctx, "b", "", progress));
  // With one commit the line is in the singular, without a URL there is no page line, and the note
  // comes last.
  EXPECT_EQ(lines, (std::vector<std::string>{"Fetching the trunk and its tags\u2026", "Tagged main at def as v0.1.0.",
                                             "1 commit in this release.",
                                             "this repo has no origin remote, so the tag stays on this machine"}));
}

TEST(WithStatus, ReplacesOrAppends) {
  Statuses list = {{.repo = "a", .head = "1"}, {.repo = "b", .head = "1"}};
  Statuses replaced = WithStatus(list, {.repo = "a", .head = "2"});
  EXPECT_EQ(replaced[0].head, "2");
  EXPECT_EQ(replaced.size(), 2u);
  EXPECT_EQ(WithStatus(list, {.repo = "c"}).back().repo, "c");
  // The same entries in another order do not count as the same list.
  EXPECT_FALSE(SameStatuses(list, {list[1], list[0]}));
}

}  // namespace
}  // namespace vorn::releases
