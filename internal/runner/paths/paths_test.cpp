/*
 * Checks how the runner's home folder and the names below it are worked out, and how an older home
 * is moved to the new place. Apart from Join, the functions tested read the environment, which the
 * tests set through ScopedEnv objects before calling them. The plain tests compare strings, while
 * the LegacyMoveTest fixture points XDG_CONFIG_HOME at a temporary folder and lets MoveLegacyHome
 * work on real files there.
 */
#include "internal/runner/paths/paths.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace vorn::paths {
namespace {

namespace fs = std::filesystem;
using testutil::ScopedEnv;
using testutil::TempDir;

TEST(PathsTest, HomeFollowsTheEnvironment) {
  struct Case {
    const char* quorvane_home;
    const char* xdg;
    const char* home;
    std::string want_home;
    std::string want_legacy;
  };
  // QUORVANE_HOME steers Home but not LegacyHome: in the last row Home is "rel/h/" while
  // LegacyHome still follows XDG to /x/quorvane. An empty value counts as unset, as the second row
  // shows.
  const Case cases[] = {
      {nullptr, "/x/cfg", "/u", "/x/cfg/vorn", "/x/cfg/quorvane"},
      {"", "/x/cfg/", "/u", "/x/cfg/vorn", "/x/cfg/quorvane"},
      {nullptr, "", "/u", "/u/.config/vorn", "/u/.config/quorvane"},  // blank XDG is unset
      {nullptr, nullptr, "/u//", "/u/.config/vorn", "/u/.config/quorvane"},
      {nullptr, nullptr, nullptr, ".config/vorn", ".config/quorvane"},  // no user home at all
      {"rel/h/", "/x", "/u", "rel/h/", "/x/quorvane"},                   // used exactly as given
  };
  for (const Case& c : cases) {
    ScopedEnv q("QUORVANE_HOME", c.quorvane_home);
    ScopedEnv x("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(Home(), c.want_home) << c.want_home;
    EXPECT_EQ(LegacyHome(), c.want_legacy) << c.want_legacy;
  }
}

TEST(PathsTest, FixedNamesAreJoinedAndCleaned) {
  // Unlike Home, these names are cleaned: the leading "./" and the doubled slash go, "x/.."
  // cancels out and the last slash is dropped, which leaves state/h.
  ScopedEnv q("QUORVANE_HOME", "./state//x/../h/");
  EXPECT_EQ(ConfigFile(), "state/h/runner.json");
  EXPECT_EQ(CredentialsFile(), "state/h/credentials.json");
  EXPECT_EQ(SessionsDir(), "state/h/sessions");
  EXPECT_EQ(WorktreesDir(), "state/h/worktrees");
  EXPECT_EQ(OutboxDir(), "state/h/outbox");
  EXPECT_EQ(InboxDir(), "state/h/inbox");
  EXPECT_EQ(CommandGuardDir(), "state/h/command-guard");
  EXPECT_EQ(JobsDir(), "state/h/jobs");
  EXPECT_EQ(LocksDir(), "state/h/locks");
  EXPECT_EQ(AgentProcessesDir(), "state/h/agent-processes");
  EXPECT_EQ(SSHKeysFile(), "state/h/ssh-keys.json");
}

TEST(PathsTest, JoinCleansLikeAPathLibrary) {
  // A ".." that climbs past the start is kept in a relative path ("a" and "../../b" give "../b")
  // but dropped at the root ("/" and "../x" give "/x").
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"/a/b", "c"}, "/a/b/c"},     {{"/a/b/", "/c/"}, "/a/b/c"}, {{"a", "../b"}, "b"},
      {{"a", "../../b"}, "../b"},    {{"/", "../x"}, "/x"},        {{"", "x/"}, "x"},
      {{"a/./b", "."}, "a/b"},       {{"..", ".."}, "../.."},      {{"a", ".."}, "."},
      {{"", ""}, ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Join(in.first, in.second), want) << in.first << " + " << in.second;
}

class LegacyMoveTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv quorvane_{"QUORVANE_HOME", nullptr};
  // dir_ has to stay declared above this member: members are initialised in declaration order, and
  // the path comes from it.
  ScopedEnv xdg_{"XDG_CONFIG_HOME", dir_.str().c_str()};
  fs::path legacy_ = dir_.path() / "quorvane";
  fs::path home_ = dir_.path() / "vorn";
};

TEST_F(LegacyMoveTest, MovesOnceAndLeavesALink) {
  dir_.Write("quorvane/runner.json", "{}");
  LegacyMove m = MoveLegacyHome();
  ASSERT_TRUE(m.status) << m.status.error().Message();
  EXPECT_TRUE(m.moved);
  EXPECT_EQ(m.from, legacy_.string());
  EXPECT_EQ(m.to, home_.string());
  EXPECT_EQ(testutil::ReadFile(home_ / "runner.json"), "{}");
  ASSERT_TRUE(fs::is_symlink(legacy_));
  EXPECT_EQ(fs::read_symlink(legacy_), home_);

  // The old path is now a link to the new home, which a second call must take as done, not as an
  // error or another move.
  LegacyMove again = MoveLegacyHome();
  EXPECT_TRUE(again.status);
  EXPECT_FALSE(again.moved);
}

TEST_F(LegacyMoveTest, LeavesThingsAloneWhenNothingToMove) {
  // Both present: nothing moves.
  dir_.Write("quorvane/a", "old");
  dir_.Write("vorn/b", "new");
  LegacyMove m = MoveLegacyHome();
  EXPECT_TRUE(m.status);
  EXPECT_FALSE(m.moved);
  EXPECT_TRUE(fs::is_directory(legacy_));
  EXPECT_FALSE(fs::exists(home_ / "a"));
}

TEST_F(LegacyMoveTest, PlainFileOrMissingLegacyIsNotMoved) {
  LegacyMove missing = MoveLegacyHome();
  EXPECT_TRUE(missing.status);
  EXPECT_FALSE(missing.moved);

  dir_.Write("quorvane", "a file");
  LegacyMove file = MoveLegacyHome();
  EXPECT_TRUE(file.status);
  EXPECT_FALSE(file.moved);
  EXPECT_TRUE(fs::is_regular_file(legacy_));
  EXPECT_FALSE(fs::exists(home_));
}

TEST_F(LegacyMoveTest, QuorvaneHomeDisablesTheMove) {
  dir_.Write("quorvane/x", "");
  // An explicit home switches the migration off before any path is chosen, so from and to stay
  // empty too.
  ScopedEnv q("QUORVANE_HOME", "rel/home");
  LegacyMove m = MoveLegacyHome();
  EXPECT_TRUE(m.status);
  EXPECT_FALSE(m.moved);
  EXPECT_EQ(m.from, "");
  EXPECT_EQ(m.to, "");
  EXPECT_TRUE(fs::is_directory(legacy_));
}

TEST_F(LegacyMoveTest, InspectionFailureIsReported) {
  // A configuration folder below a plain file cannot be looked into.
  dir_.Write("file", "");
  ScopedEnv xdg("XDG_CONFIG_HOME", (dir_.path() / "file" / "cfg").c_str());
  LegacyMove m = MoveLegacyHome();
  ASSERT_FALSE(m.status);
  EXPECT_FALSE(m.moved);
  // The path in the message is the new home, so a failure to inspect the target is reported and
  // not taken as "target missing".
  EXPECT_EQ(m.status.error().Message(), "lstat " + (dir_.path() / "file/cfg/vorn").string() + ": Not a directory");
}

}  // namespace
}  // namespace vorn::paths
