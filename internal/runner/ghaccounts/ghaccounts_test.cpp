#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/runner/ghaccounts/clone_folder.h"
#include "internal/runner/ghaccounts/ghaccounts.h"
#include "internal/runner/projects/projects.h"
#include "internal/testutil/testutil.h"

namespace vorn::ghaccounts {
namespace {

using ghauth::Access;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Shows the order in which candidates win: the login asked for, the repo's owner, the remembered
// account, then the active one. A non-null access map narrows the candidates before the owner is
// considered; with a null map the names alone decide.
TEST(ChooseLogin, Rules) {
  const ghauth::Status two{{"R", "W"}, "R"};
  const AccessMap read_write{{"R", Access::kRead}, {"W", Access::kWrite}};
  // Only the write group is considered, so W wins over the owner R.
  EXPECT_EQ(ChooseLogin(two, "", "r", "", false, &read_write), "W");
  EXPECT_EQ(ChooseLogin(two, "w", "r", "", false, &read_write), "w");  // asked, as typed
  EXPECT_EQ(ChooseLogin(two, "", "w", "", false, nullptr), "W");       // the owner, in gh's spelling
  EXPECT_EQ(ChooseLogin(two, "", "x", "w", false, nullptr), "W");      // the remembered account
  EXPECT_EQ(ChooseLogin(two, "", "x", "", false, nullptr), "R");       // the active one
  // A lone login gives an empty answer while the flag is false, even though it is also the owner
  // here; with the flag true the same login is returned by name.
  EXPECT_EQ(ChooseLogin({{"solo"}, "solo"}, "", "solo", "", false, nullptr), "");
  EXPECT_EQ(ChooseLogin({{"solo"}, "solo"}, "", "", "", true, nullptr), "solo");
  // An empty answer from RepairLogin means the binding stays. With no access anywhere there is
  // nothing better than R; "gone" is not among the signed-in logins, so W, which can write, takes
  // its place.
  const AccessMap none{{"R", Access::kNone}, {"W", Access::kNone}};
  EXPECT_EQ(RepairLogin(two, "R", "x", "", &none), "");
  EXPECT_EQ(RepairLogin(two, "gone", "x", "", &read_write), "W");
  EXPECT_EQ(RepairLogin(two, "r", "x", "", &read_write), "");  // still signed in and can read
}

// A home with runner.json and two projects; gh, git and the clock faked.
class SyncerTest : public ::testing::Test {
 protected:
  // The lambdas capture the fixture and read its fields when called, so a test may change them
  // between two passes of the same Syncer. The settings are saved to disk as well because the
  // syncer writes the remembered account back to that path.
  SyncerTest() {
    config_.repos = {{"app", (tmp_.path() / "app").string()}, {"lab", (tmp_.path() / "lab").string()}};
    EXPECT_TRUE(localconfig::Save(Path(), config_));
    deps_.accounts = [this](const base::Context&) { return signed_in_; };
    // Counting the probes is how the tests tell a cached answer from a fresh one. A login absent
    // from access_ gets a value-initialised Access, so tests that probe list their logins
    // explicitly.
    deps_.access = [this](const base::Context&, const std::string& login, const std::string&) {
      ++probes_;
      return access_[login];
    };
    // Only app has a GitHub repo; the empty string for lab stands for a project without one, which
    // the syncer has to leave out of its snapshot.
    deps_.repo = [](const base::Context&, const std::string& dir) {
      return dir.ends_with("app") ? std::string("octo/app") : std::string();
    };
    deps_.bound = [this](const base::Context&, const std::string& dir) { return bound_[dir]; };
    deps_.bind = [this](const base::Context&, const std::string& dir, const std::string& login) {
      bound_[dir] = login;
      return base::Ok();
    };
    deps_.ssh_over_https = [](const std::string&) { return base::Ok(); };
    deps_.now = [this] { return now_; };
  }
  std::string Path() const { return (tmp_.path() / "runner.json").string(); }
  std::string App() const { return (tmp_.path() / "app").string(); }
  Syncer Make() {
    return Syncer(
        base::Logger(base::LogFormat::kText, base::LogLevel::kInfo,
                     [this](std::string_view r) { log_ += std::string(r); }),
        [this] { ++notified_; }, Path(), deps_);
  }
  // Counts occurrences in the whole log since the test began, so a later pass that stays silent
  // leaves the number unchanged.
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (size_t at = log_.find(text); at != std::string::npos; at = log_.find(text, at + 1)) ++n;
    return n;
  }

  testutil::TempDir tmp_;
  localconfig::Config config_;
  Deps deps_;
  ghauth::Status signed_in_;
  std::map<std::string, Access> access_;
  std::map<std::string, std::string> bound_;
  base::Time now_{.unix_sec = 1'700'000'000};
  int probes_ = 0;
  int notified_ = 0;
  std::string log_;
};

TEST_F(SyncerTest, OneSignedInLoginIsRememberedAndNothingIsRebound) {
  signed_in_ = {{"octo"}, "octo"};
  Syncer s = Make();
  s.Sync(base::Background(), config_);
  EXPECT_EQ(localconfig::Load(Path())->github_account, "octo");
  // With one login there is nothing to choose between, so access is not probed, the project gets
  // no binding and the access entry keeps an empty level.
  EXPECT_EQ(probes_, 0);
  EXPECT_TRUE(bound_[App()].empty());
  ASSERT_EQ(s.Snapshot().size(), 1u);  // lab has no GitHub origin
  EXPECT_EQ(*s.Snapshot()[0].access, (std::vector<protocol::AccountAccess>{{"octo", ""}}));
  EXPECT_EQ(notified_, 1);
  // The second pass gets the settings as the first one saved them, with the account already
  // remembered. Nothing differs, so no second notice goes out.
  s.Sync(base::Background(), *localconfig::Load(Path()));
  EXPECT_EQ(notified_, 1);
}

TEST_F(SyncerTest, ABindingWhoseLoginLeftMovesToOneWithAccess) {
  signed_in_ = {{"alice", "bob"}, "alice"};
  access_ = {{"alice", Access::kNone}, {"bob", Access::kWrite}};
  // carol is bound but not signed in. Of the two logins left, alice is the active one yet sees
  // nothing, so access outranks being active and bob is bound.
  bound_[App()] = "carol";
  Syncer s = Make();
  s.Sync(base::Background(), config_);
  EXPECT_EQ(bound_[App()], "bob");
  EXPECT_THAT(log_, HasSubstr("project moved to a GitHub account that can see its repo"));
  EXPECT_THAT(log_, HasSubstr("from=carol"));
  EXPECT_EQ(s.Snapshot()[0].account, "bob");
  EXPECT_EQ(*s.Snapshot()[0].access, (std::vector<protocol::AccountAccess>{{"alice", "none"}, {"bob", "write"}}));
}

TEST_F(SyncerTest, NoAccessAnywhereKeepsTheBindingAndWarnsOnceAnHour) {
  signed_in_ = {{"alice", "bob"}, "alice"};
  access_ = {{"alice", Access::kNone}, {"bob", Access::kNone}};
  bound_[App()] = "alice";
  Syncer s = Make();
  // Passes run at minutes 0, 3, 53 and 63. The first probes both logins and warns; those at 3 and
  // 53 reuse the answers, so the counts stay at 2 probes and 1 warning; at 63 the hour is over and
  // both counts double.
  const std::string warning = "no logged-in GitHub account can see the project's repo";
  s.Sync(base::Background(), config_);
  EXPECT_EQ(bound_[App()], "alice");
  EXPECT_EQ(Count(warning), 1u);
  now_ = now_.Add(std::chrono::minutes(3));
  s.Sync(base::Background(), config_);
  now_ = now_.Add(std::chrono::minutes(50));
  s.Sync(base::Background(), config_);
  EXPECT_EQ(Count(warning), 1u);
  EXPECT_EQ(probes_, 2);
  now_ = now_.Add(std::chrono::minutes(10));
  s.Sync(base::Background(), config_);
  EXPECT_EQ(Count(warning), 2u);
  EXPECT_EQ(probes_, 4);
}

TEST_F(SyncerTest, AnUnknownAnswerIsAskedAgainNextPass) {
  signed_in_ = {{"alice", "bob"}, "alice"};
  access_ = {{"alice", Access::kWrite}, {"bob", Access::kUnknown}};
  bound_[App()] = "alice";
  Syncer s = Make();
  s.Sync(base::Background(), config_);
  s.Sync(base::Background(), config_);
  // Two passes times two logins make four probes though the clock never moved: one unknown answer
  // keeps the project's result from being reused, so alice is asked again too. The unknown level
  // alone does not move the binding.
  EXPECT_EQ(probes_, 4);
  EXPECT_THAT(log_, Not(HasSubstr("moved")));
}

TEST_F(SyncerTest, SetAccountChecksThenBindsAsTyped) {
  // gh spells the login "Alice" while the request says "alice". The sign-in check ignores case,
  // but the probe and the binding use the typed spelling, which is why access_ is keyed in lower
  // case.
  signed_in_ = {{"Alice", "bob"}, "bob"};
  access_ = {{"alice", Access::kWrite}, {"bob", Access::kNone}};
  Syncer s = Make();
  std::vector<std::string> lines;
  auto progress = [&](const std::string& l) { lines.push_back(l); };
  EXPECT_EQ(s.SetAccount(base::Background(), "app", "carol", progress).error().Message(),
            "this machine is not signed in to GitHub as carol; add the account on the machine's page first");
  EXPECT_EQ(s.SetAccount(base::Background(), "app", "bob", progress).error().Message(),
            "GitHub does not show this project's repo to bob; give that account access to it, then try again");
  // Both refusals, for a login not signed in and for one without access, come before anything is
  // bound.
  EXPECT_TRUE(bound_[App()].empty());
  ASSERT_TRUE(s.SetAccount(base::Background(), "app", "alice", progress));
  EXPECT_EQ(bound_[App()], "alice");
  // A single line in total proves the two refused attempts reported no progress. The snapshot
  // below is filled in although no Sync has run.
  EXPECT_THAT(lines, ElementsAre("app now fetches, pushes, opens pull requests and commits as alice."));
  EXPECT_EQ(s.Snapshot()[0].account, "alice");
  EXPECT_FALSE(s.SetAccount(base::Background(), "nope", "alice", progress));
}

TEST_F(SyncerTest, BindProjectKeepsAnExistingBindingAndChoosesOtherwise) {
  signed_in_ = {{"alice", "bob"}, "alice"};
  access_ = {{"alice", Access::kRead}, {"bob", Access::kWrite}};
  bound_[App()] = "alice";
  // An existing binding wins without a probe, even though bob has the stronger access. The "?"
  // fallback separates a failed call from a successful empty answer, which matters for lab below,
  // where success without a login is expected.
  EXPECT_EQ(BindProject(base::Background(), App(), "", false, Path(), deps_).value_or("?"), "alice");
  EXPECT_EQ(probes_, 0);
  bound_.clear();
  EXPECT_EQ(BindProject(base::Background(), App(), "", false, Path(), deps_).value_or("?"), "bob");
  EXPECT_EQ(BindProject(base::Background(), (tmp_.path() / "lab").string(), "", false, Path(), deps_).value_or("?"),
            "");
}

// Clone with gh faked: every call recorded, the clone root a folder of tmp_.
class CloneTest : public ::testing::Test {
 protected:
  CloneTest() {
    // gh makes the folder and its .git as it starts, so a failed or cut
    // clone leaves them.
    deps_.gh_clone = [this](const std::string& login, const std::string& repo, const std::string& dest) {
      calls_.push_back(login + " " + repo + " " + dest);
      std::filesystem::create_directories(dest + "/.git");
      return gh_result_;
    };
    deps_.clone_root = [this]() -> base::Result<std::string> { return Root(); };
  }
  std::string Root() const { return tmp_.str() + "/dev"; }

  testutil::TempDir tmp_;
  Deps deps_;
  std::vector<std::string> calls_;
  base::Status gh_result_ = base::Ok();
};

// Either form of .git is enough, a directory or a worktree's file, and gh is not called in either
// case.
TEST_F(CloneTest, AFolderThatHoldsGitAlreadyCountsAsClonedWithoutGh) {
  std::filesystem::create_directories(Root() + "/site/.git");
  tmp_.Write("dev/work/.git", "gitdir: /somewhere/else\n");  // a worktree's .git file
  EXPECT_TRUE(Clone("acme/site", Root() + "/site", "octo", deps_));
  EXPECT_TRUE(Clone("acme/work", Root() + "/work", "octo", deps_));
  EXPECT_TRUE(calls_.empty());
}

TEST_F(CloneTest, MakesTheParentsAndReturnsGhsErrorUnchanged) {
  // Fixing the mask makes the expected modes certain: 0777 without 022 is 0755. It is put back
  // straight after the clone, before an ASSERT could leave the test early.
  const mode_t old = ::umask(022);
  const std::string dest = Root() + "/team/site";
  EXPECT_TRUE(Clone("acme/site", dest, "octo", deps_));
  ::umask(old);
  ASSERT_EQ(calls_.size(), 1u);
  // Cutting off the login and repo leaves the folder gh was given. It is a sibling of the
  // destination under an unfinished-clone name, so an interrupted gh does not leave something that
  // looks like a finished clone at dest.
  const std::string used = calls_[0].substr(std::string("octo acme/site ").size());
  EXPECT_EQ(std::filesystem::path(used).parent_path(), Root() + "/team");
  EXPECT_TRUE(projects::UnfinishedCloneOf(dest, std::filesystem::path(used).filename().string())) << used;
  EXPECT_TRUE(std::filesystem::exists(dest + "/.git"));
  EXPECT_THAT(base::SortedNames(Root() + "/team"), ElementsAre("site"));
  for (const std::string& dir : {Root(), Root() + "/team", dest}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
  }

  gh_result_ = base::Failf("gh repo clone: GraphQL: Could not resolve to a Repository");
  auto failed = Clone("acme/gone", Root() + "/gone", "octo", deps_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "gh repo clone: GraphQL: Could not resolve to a Repository");
  // The fake made a folder before failing, so finding just "team" proves the failed try's folder
  // was removed and the destination was not created.
  EXPECT_THAT(base::SortedNames(Root()), ElementsAre("team"));
}

TEST_F(CloneTest, EachTryHasAFolderOfItsOwnAndLeftoversNoRunningTryHoldsAreCleared) {
  const std::string dest = Root() + "/site";
  std::filesystem::create_directories(Root());
  // A try still running (a gh a killed runner left behind, say) holds its
  // folder; earlier tries that ended without a word left theirs.
  std::optional<CloneFolder> running;
  // The folder is moved into an optional so that the test can end this try later with reset(), at
  // a moment of its choosing.
  if (auto made = CloneFolder::Make(dest)) running.emplace(std::move(*made));
  ASSERT_TRUE(running);
  // Write takes a path relative to the temporary folder, so the absolute prefix and its slash are
  // cut off.
  tmp_.Write(running->path().substr(tmp_.str().size() + 1) + "/.git/HEAD", "running\n");
  tmp_.Write("dev/.site.vorn-clone/.git/HEAD", "half\n");
  tmp_.Write("dev/.site.vorn-clone-Ab12Cd/.git/HEAD", "half\n");
  tmp_.Write("elsewhere/keep", "linked\n");
  // The link bears a try's name but points at a folder elsewhere. Clearing must remove the link
  // itself and not follow it, which the surviving "linked" file shows.
  std::filesystem::create_symlink(tmp_.str() + "/elsewhere", Root() + "/.site.vorn-clone-LnK123");
  tmp_.Write("dev/.site.vorn-clone-toolong/keep", "");  // not a try's name
  tmp_.Write("dev/.web.vorn-clone-Ab12Cd/keep", "");    // another clone's

  gh_result_ = base::Failf("gh repo clone: stopped by signal: killed");
  EXPECT_FALSE(Clone("acme/site", dest, "octo", deps_));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_NE(calls_[0], "octo acme/site " + running->path());
  EXPECT_EQ(testutil::ReadFile(running->path() + "/.git/HEAD"), "running\n");
  EXPECT_FALSE(std::filesystem::exists(dest));
  EXPECT_EQ(testutil::ReadFile(tmp_.path() / "elsewhere/keep"), "linked\n");
  // Gone are the two abandoned folders, the link and the failed try's own folder. "toolong" stays
  // because its suffix has seven characters where a try's has six.
  EXPECT_THAT(base::SortedNames(Root()),
              UnorderedElementsAre(std::filesystem::path(running->path()).filename().string(),
                                   ".site.vorn-clone-toolong", ".web.vorn-clone-Ab12Cd"));

  // Once that try has ended, its folder goes with the next try.
  running.reset();
  gh_result_ = base::Ok();
  EXPECT_TRUE(Clone("acme/site", dest, "octo", deps_));
  EXPECT_THAT(base::SortedNames(Root()), ElementsAre(".site.vorn-clone-toolong", ".web.vorn-clone-Ab12Cd", "site"));
  // The fake gh writes no HEAD, so its absence shows the finished clone came from a new folder and
  // not from one of the half-done ones.
  EXPECT_FALSE(std::filesystem::exists(dest + "/.git/HEAD"));
}

TEST_F(CloneTest, RefusesNamesAndFoldersFromOutsideWithoutRunningGh) {
  // The first seven rows break the repo name: a leading dash, dot segments, a missing owner or
  // name, an added option, a whole URL, a newline. The rest break the destination: the root
  // itself, escapes through "..", a relative path, a folder outside the root, and control bytes.
  // The last row passes its length of 6 so that the zero byte does not end the string.
  struct Case {
    std::string repo, dest;
  } cases[] = {
      {"-oops/site", Root() + "/site"},
      {"acme/..", Root() + "/site"},
      {"../site", Root() + "/site"},
      {"acme", Root() + "/site"},
      {"acme/site --upload-pack=x", Root() + "/site"},
      {"https://github.com/acme/site", Root() + "/site"},
      {"acme/si\nte", Root() + "/site"},
      {"acme/site", Root()},
      {"acme/site", Root() + "/../site"},
      {"acme/site", Root() + "/a/../../site"},
      {"acme/site", "dev/site"},
      {"acme/site", tmp_.str() + "/elsewhere/site"},
      {"acme/site", Root() + "/si\nte"},
      {"acme/site", Root() + std::string("/si\0te", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo + " -> " + c.dest);
    EXPECT_FALSE(Clone(c.repo, c.dest, "octo", deps_));
  }
  EXPECT_TRUE(calls_.empty());
  // Even the clone root is missing, so the checks run before any folder is made.
  EXPECT_FALSE(std::filesystem::exists(Root()));
}

}  // namespace
}  // namespace vorn::ghaccounts
