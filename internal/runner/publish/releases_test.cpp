#include "internal/runner/publish/releases.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/runner/publish/testenv_test.h"

namespace vorn::publish {
namespace {

using testenv::Commit;
using testenv::Err;
using testenv::MustGit;

base::Time At(int64_t unix_sec) { return base::Time{.unix_sec = unix_sec}; }

TEST(TagCIOf, ReadsTheRunsNewestFirst) {
  const base::Time now = At(1'700'000'000);
  TagRun queued{"queued", "", "u/queued", "CI"};
  TagRun failed{"completed", "failure", "u/failed", "Lint"};
  TagRun ok1{"completed", "success", "u/ok1", "CI"};
  TagRun skipped{"completed", "skipped", "u/skipped", "Docs"};
  struct Case {
    const char* name;
    std::vector<TagRun> runs;
    base::Duration age;
    std::optional<protocol::ReleaseCI> want;
  };
  const Case cases[] = {
      {"a failure behind a queued run", {queued, failed}, std::chrono::hours(1),
       protocol::ReleaseCI{"failing", "u/failed", "Lint", now}},
      {"a run still going", {ok1, queued}, std::chrono::hours(1),
       protocol::ReleaseCI{"pending", "u/queued", "CI", now}},
      {"only finished good runs", {ok1, skipped}, std::chrono::hours(1),
       protocol::ReleaseCI{"passing", "u/ok1", "CI", now}},
      {"no runs for a young tag", {}, std::chrono::minutes(1), protocol::ReleaseCI{"pending", "", "", now}},
      {"no runs for an older tag", {}, std::chrono::minutes(3), std::nullopt},
      {"no runs at exactly two minutes", {}, std::chrono::minutes(2), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(TagCIOf(c.runs, c.age, now), c.want) << c.name;
}

TEST(KeepsLatest, OnlyNoReleaseOrARunnerTag) {
  struct Case {
    const char* current;
    bool want;
  };
  for (const Case& c : {Case{"", true}, Case{"  \n", true}, Case{"v1.2.3", true}, Case{"1.2.3", false},
                        Case{"app/v9.0.0", false}, Case{"unknown", false}, Case{"nightly", false}}) {
    EXPECT_EQ(KeepsLatest(c.current), c.want) << c.current;
  }
}

TEST(ReleaseURLs, OnlyForTheThreeKnownHosts) {
  struct Case {
    Host host;
    const char* releases;
    const char* tag;
  };
  const Case cases[] = {
      {{kGitHub, "github.com", "o/r"}, "https://github.com/o/r/releases", "https://github.com/o/r/releases/tag/v1.0.0"},
      {{kGitLab, "gitlab.example.com", "g/s/r"}, "https://gitlab.example.com/g/s/r/-/tags",
       "https://gitlab.example.com/g/s/r/-/tags/v1.0.0"},
      {{kBitbucket, "bitbucket.org", "o/r"}, "https://bitbucket.org/o/r/downloads/?tab=tags",
       "https://bitbucket.org/o/r/src/v1.0.0"},
      {{kOtherHost, "git.example.com", "o/r"}, "", ""},
      {{}, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReleasesURL(c.host), c.releases) << c.host.kind.value;
    EXPECT_EQ(ReleaseURL(c.host, "v1.0.0"), c.tag) << c.host.kind.value;
  }
}

TEST(OwnReleaseScheme, FindsTheNewestTagOfAPrefixScheme) {
  EXPECT_EQ(OwnReleaseScheme({"app/v1.2.0", "app/v1.10.0", "v3.0.0"}), "app/v1.10.0");
  EXPECT_EQ(OwnReleaseScheme({"v1.0.0", "nightly"}), "");
  EXPECT_EQ(OwnReleaseScheme({"release/1.0.0"}), "release/1.0.0");
  EXPECT_EQ(OwnReleaseScheme({"tools/cli/v0.4.2", "x/v01.2.3"}), "tools/cli/v0.4.2");
  EXPECT_EQ(OwnReleaseScheme({"x/v01.2.3", "a b/v1.0.0"}), "");
}

TEST(NextVersions, WithoutReleasesAllAreTheFirst) {
  EXPECT_EQ(NextVersions({}), (protocol::ReleaseNext{"0.1.0", "0.1.0", "0.1.0"}));
  EXPECT_EQ(NextVersions({"v1.3.0"}), (protocol::ReleaseNext{"1.3.1", "1.4.0", "2.0.0"}));
}

// A checkout whose origin is a bare repository behind a GitHub address.
class ReleaseOrigin : public ::testing::Test {
 protected:
  // Every push of a tag first plants that same tag on origin's main~1, as
  // another machine releasing meanwhile would, times times.
  void PlantOnPush(int times) {
    env.tmp.Write("plants", std::to_string(times));
    std::string hook = env.project + "/.git/hooks/pre-push";
    std::ofstream(hook) << "#!/bin/sh\n"
                        << "n=$(cat '" << env.tmp.str() << "/plants')\n"
                        << "[ \"$n\" -gt 0 ] || exit 0\n"
                        << "echo $((n - 1)) > '" << env.tmp.str() << "/plants'\n"
                        << "while read lref lsha rref rsha; do\n"
                        << "  t=${rref#refs/tags/}\n"
                        << "  git --git-dir='" << env.bare << "' tag \"$t\" main~1\n"
                        << "done\n";
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  }
  void PushedCommit(const std::string& file) {
    Commit(env.project, file, file, "add " + file);
    MustGit(env.project, {"push", "-q", "origin", "main"});
  }
  std::string OriginTag(const std::string& tag) {
    auto out = gitx::Run(base::Background(), env.bare, {"cat-file", "-p", tag});
    return out ? *out : "";
  }

  testenv::Env env;
  base::Context ctx = base::Background();
};

TEST_F(ReleaseOrigin, FirstReleaseTagsOriginsTrunkAndMakesTheGitHubPage) {
  Commit(env.project, "local.txt", "x", "not pushed");
  auto r = Release(ctx, {.RepoPath = env.project, .Bump = ""});
  ASSERT_TRUE(r) << Err(r);
  EXPECT_EQ(r->Version.Tag(), "v0.1.0");
  EXPECT_EQ(r->Base, "main");
  EXPECT_EQ(r->Commits, 1);
  EXPECT_EQ(r->URL, "https://github.com/owner/repo/releases/tag/v0.1.0");
  EXPECT_TRUE(r->GitHub);
  EXPECT_EQ(r->Conflict, "");
  EXPECT_EQ(r->Commit, MustGit(env.project, {"rev-parse", "--short", "origin/main"}));
  // An annotated tag on what origin holds, not on the unpushed commit.
  std::string tag = OriginTag("v0.1.0");
  EXPECT_NE(tag.find("Release 0.1.0"), std::string::npos) << tag;
  EXPECT_NE(tag.find("object " + MustGit(env.project, {"rev-parse", "origin/main"})), std::string::npos) << tag;

  EXPECT_EQ(ReleasePage(ctx, env.project, r->Version), "");
  auto calls = env.Args();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"release", "create", "v0.1.0", "--verify-tag", "--generate-notes",
                                                    "--title", "v0.1.0"}));

  auto again = Release(ctx, {.RepoPath = env.project});
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrAlreadyReleased()));
  EXPECT_EQ(again.error().Message(), "already released: main at " + r->Commit + " is v0.1.0; merge new work first");

  auto status = ProjectStatus(ctx, {.Repo = "proj", .RepoPath = env.project, .Fetch = true});
  EXPECT_EQ(status.error, "");
  ASSERT_TRUE(status.latest);
  EXPECT_EQ(status.latest->tag, "v0.1.0");
  EXPECT_EQ(status.latest->commit, r->Commit);
  EXPECT_FALSE(status.latest->at.IsZero());
  EXPECT_EQ(status.latest->url, "https://github.com/owner/repo/releases/tag/v0.1.0");
  EXPECT_EQ(status.unreleased, 0);
  EXPECT_EQ(status.next, (protocol::ReleaseNext{"0.1.1", "0.2.0", "1.0.0"}));
  EXPECT_EQ(status.releases_url, "https://github.com/owner/repo/releases");
}

TEST_F(ReleaseOrigin, AVersionTakenMeanwhileMovesABumpOnButFailsAnExplicitVersion) {
  ASSERT_TRUE(Release(ctx, {.RepoPath = env.project}));
  PushedCommit("two.txt");

  PlantOnPush(1);
  auto explicit_version = Release(ctx, {.RepoPath = env.project, .Bump = "0.1.1"});
  ASSERT_FALSE(explicit_version);
  EXPECT_TRUE(base::Is(explicit_version.error(), ErrVersionTaken()));
  EXPECT_EQ(explicit_version.error().Message(),
            "version taken: v0.1.1 was released elsewhere while this release was being made; the next free one is "
            "v0.1.2");
  // The local tag was deleted, origin's fetched.
  EXPECT_NE(MustGit(env.project, {"rev-parse", "v0.1.1^{commit}"}), MustGit(env.project, {"rev-parse", "origin/main"}));

  PlantOnPush(1);
  auto bump = Release(ctx, {.RepoPath = env.project, .Bump = "build"});
  ASSERT_TRUE(bump) << Err(bump);
  EXPECT_EQ(bump->Version.Tag(), "v0.1.3");
  EXPECT_EQ(bump->Conflict, "v0.1.2 was released elsewhere meanwhile, so this release takes the next version.");
  EXPECT_NE(OriginTag("v0.1.3").find("Release 0.1.3"), std::string::npos);
  EXPECT_EQ(bump->Commits, 1);

  PushedCommit("three.txt");
  PlantOnPush(3);
  auto tired = Release(ctx, {.RepoPath = env.project});
  ASSERT_FALSE(tired);
  EXPECT_EQ(tired.error().Message(), "v0.1.6 was released elsewhere meanwhile, 3 times in a row; try again");
}

TEST_F(ReleaseOrigin, AProjectWithItsOwnSchemeIsNotReleased) {
  MustGit(env.project, {"tag", "app/v1.2.3"});
  auto r = Release(ctx, {.RepoPath = env.project});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrOwnReleases()));
  EXPECT_EQ(r.error().Message(),
            "the project has its own releases: it is released with tags such as app/v1.2.3; release it the way it is "
            "released, not from Vorn");
  EXPECT_EQ(ProjectStatus(ctx, {.RepoPath = env.project}).own_scheme, "app/v1.2.3");
}

TEST_F(ReleaseOrigin, ReleasePageLeavesTheLatestMarkOfAnotherScheme) {
  release::Version v{0, 1, 0};
  for (const char* current : {"app/v9.0.0\n", ""}) {
    std::string state = env.tmp.str() + "/gh/latest-release";
    std::ofstream(state) << current;
    EXPECT_EQ(ReleasePage(ctx, env.project, v), "");
    auto args = env.Args().back();
    EXPECT_EQ(args.back() == "--latest=false", std::string(current) != "") << current;
  }
  env.SetMode("signed-out");
  EXPECT_EQ(ReleasePage(ctx, env.project, v),
            "the tag is pushed, but the GitHub release page was not created: the GitHub CLI is not logged in on this "
            "machine; run gh auth login there");
}

TEST_F(ReleaseOrigin, TagCIReadsTheTagsRuns) {
  env.tmp.Write("gh/runs-v0.1.0.json",
                R"([{"status":"in_progress","conclusion":"","url":"u1","workflowName":"CI"}])");
  auto ci = TagCI(ctx, env.project, "v0.1.0", base::Now());
  ASSERT_TRUE(ci);
  EXPECT_EQ(ci->state, "pending");
  EXPECT_EQ(ci->url, "u1");
  EXPECT_EQ(env.Args().back(), (std::vector<std::string>{"run", "list", "--branch", "v0.1.0", "--limit", "20", "--json",
                                                         "status,conclusion,url,workflowName"}));
  env.tmp.Write("gh/runs-v0.1.0.json", "not json");
  EXPECT_EQ(TagCI(ctx, env.project, "v0.1.0", base::Now()), std::nullopt);
}

TEST(ReleaseLocal, WithoutOriginTagsTheLocalTrunkAndResolvesAgainstEveryTag) {
  testenv::Env env;
  std::string dir = env.tmp.str() + "/local";
  std::filesystem::create_directories(dir);
  MustGit(dir, {"init", "-q"});
  Commit(dir, "a", "a", "one");
  MustGit(dir, {"tag", "-a", "v1.3.0", "-m", "Release 1.3.0"});
  MustGit(dir, {"checkout", "-q", "-b", "side"});
  Commit(dir, "s", "s", "side");
  MustGit(dir, {"tag", "-a", "v2.0.0", "-m", "Release 2.0.0"});
  MustGit(dir, {"checkout", "-q", "main"});
  Commit(dir, "b", "b", "two");
  Commit(dir, "c", "c", "three");
  auto ctx = base::Background();

  auto status = ProjectStatus(ctx, {.Repo = "local", .RepoPath = dir, .Fetch = true});
  EXPECT_EQ(status.base, "main");
  ASSERT_TRUE(status.latest);
  EXPECT_EQ(status.latest->tag, "v1.3.0");
  EXPECT_EQ(status.latest->url, "");
  EXPECT_EQ(status.next.build, "1.3.1");
  EXPECT_EQ(status.unreleased, 2);
  ASSERT_TRUE(status.commits);
  ASSERT_EQ(status.commits->size(), 2u);
  EXPECT_EQ((*status.commits)[0].subject, "three");
  EXPECT_EQ(status.releases_url, "");

  auto r = Release(ctx, {.RepoPath = dir, .BaseBranch = "main"});
  ASSERT_TRUE(r) << Err(r);
  EXPECT_EQ(r->Version.Tag(), "v2.0.1");
  EXPECT_EQ(r->Commits, 2);
  EXPECT_EQ(r->URL, "");
  EXPECT_FALSE(r->GitHub);
  EXPECT_EQ(r->Note, "this repo has no origin remote, so the tag stays on this machine");
  EXPECT_EQ(MustGit(dir, {"rev-parse", "v2.0.1^{commit}"}), MustGit(dir, {"rev-parse", "main"}));

  std::string empty = env.tmp.str() + "/empty";
  std::filesystem::create_directories(empty);
  MustGit(empty, {"init", "-q"});
  EXPECT_EQ(ProjectStatus(ctx, {.RepoPath = empty, .BaseBranch = "main"}).error, "main has no commits yet");
}

}  // namespace
}  // namespace vorn::publish
