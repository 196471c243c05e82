// vorn cleanup: its flags, its targets, and whole runs of the built binary.
#include "cmd/vorn/cleanup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/process.h"
#include "internal/gitx/gitx.h"
#include "internal/runner/workspace/worktrees.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"

namespace vorn::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string Err(const base::Result<CleanupOptions>& r) { return r ? "" : r.error().Message(); }

TEST(ParseCleanupArgs, ErrorsAndValues) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{"extra"}, "unexpected argument \"extra\""},
           {{"--help"}, "flag: help requested"},
           {{"-h"}, "flag: help requested"},
           {{"--nope"}, "unknown flag --nope"},
           {{"--repo"}, "flag --repo needs a value"},
           {{"--dry-run=maybe"}, "invalid value \"maybe\" for --dry-run: use true or false"},
           {{"--cutoff", "-1h"}, "invalid --cutoff \"-1h\": use a positive duration such as 24h"},
           {{"--cutoff=3d"}, "invalid --cutoff \"3d\": use a positive duration such as 24h"},
           {{"--docker", "images,bogus"},
            "unknown --docker target \"bogus\" (choose from build_cache, images, volumes)"},
       }) {
    EXPECT_EQ(Err(ParseCleanupArgs(c.args)), c.error) << c.args[0];
  }
  auto o = ParseCleanupArgs(std::vector<std::string>{"-dry-run", "--adaptive=false", "--cutoff", "0", "--docker",
                                                     "images,images, build_cache", "--repo=p", "--", "rest"});
  EXPECT_EQ(Err(o), "unexpected argument \"rest\"");
  o = ParseCleanupArgs(std::vector<std::string>{"-dry-run", "--adaptive=false", "--cutoff", "0", "--docker",
                                                "images,images, build_cache", "--repo=p"});
  ASSERT_TRUE(o) << Err(o);
  EXPECT_EQ(*o, (CleanupOptions{.dry_run = true,
                                .adaptive = false,
                                .repo = "p",
                                .has_cutoff = true,
                                .docker = {"images", "build_cache"},
                                .has_docker = true}));
  o = ParseCleanupArgs(std::vector<std::string>{"--docker", ","});
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->has_docker);
  EXPECT_TRUE(o->docker.empty());
}

TEST(BuildCleanupTargets, ProjectsDiscoveriesPipelinesAndDocker) {
  testutil::ScopedEnv home("HOME", "/home/u");
  localconfig::Config config;
  config.repos = {{"b", "/src/b"}, {"a", "/src/a"}, {"gone", ""}};
  CleanupOptions o;
  // Repositories found in the job folders (an agent's own) are no targets.
  auto targets =
      BuildCleanupTargets({"/src/b/", "/wt/job_a", "/other/r", "/wt/job_b/sub", "/wtx/r2"}, "/wt", config, o);
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->size(), 4u);
  EXPECT_EQ((*targets)[0].name, "a");
  EXPECT_EQ((*targets)[1].name, "b");
  EXPECT_EQ((*targets)[2].name, "r");
  EXPECT_EQ((*targets)[2].repo_path, "/other/r");
  EXPECT_EQ((*targets)[3].repo_path, "/wtx/r2");
  EXPECT_EQ((*targets)[0].residue_dirs, (std::vector<std::string>{"/src/a/.worktrees", "/src/a/.claude/worktrees",
                                                                  "/wt", "/home/u/.codex/worktrees"}));
  const systemcleanup::Policy& base = (*targets)[0].policy;
  EXPECT_EQ(base.cutoff, 24h);
  EXPECT_TRUE(base.auxiliary_worktrees && base.clean_merged && base.watermarks.enabled && base.stash_dirty &&
              base.prune_registrations && base.generated_residue);

  o.repo = "b";
  o.clean_merged = false;
  o.has_cutoff = true;
  o.cutoff = 2h;
  targets = BuildCleanupTargets({"/other/r"}, "/wt", config, o);
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->size(), 1u);
  EXPECT_FALSE((*targets)[0].policy.clean_merged);
  EXPECT_EQ((*targets)[0].policy.cutoff, 2h);
  o.repo = "nope";
  EXPECT_THAT(BuildCleanupTargets({}, "/wt", config, o).error().Message(),
              HasSubstr("repo is not in this runner's allowlist"));

  CleanupOptions docker{.dry_run = true, .docker = {"build_cache"}, .has_docker = true};
  targets = BuildCleanupTargets({}, "/wt", localconfig::Config{}, docker);
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->size(), 1u);
  EXPECT_EQ((*targets)[0],
            (systemcleanup::RepoTarget{.name = "docker", .policy = {.docker = {"build_cache"}, .dry_run = true}}));
  EXPECT_TRUE(BuildCleanupTargets({}, "/wt", localconfig::Config{}, CleanupOptions{})->empty());
}

TEST(BuildCleanupTargets, PipelineCleanupSectionGivesOnlyWhatItNames) {
  localconfig::Config config;
  config.repos = {{"a", "/src/a"}};
  auto parsed = base::FromJSON<protocol::PluginManifest>(R"({"name":"p","version":"1","description":"d",
    "extensions":{"com.vorn":{"schema_version":1,"action":"delivery.pipeline",
    "pipeline":{"conventions":{},"steps":[],"cleanup":{"cutoff_hours":48}}}}})");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  config = config.WithPipeline("a", *parsed);
  ASSERT_TRUE(config.PipelineFor("a").spec.cleanup.has_value());
  auto targets = BuildCleanupTargets({}, "/wt", config, CleanupOptions{});
  ASSERT_TRUE(targets);
  const systemcleanup::Policy& p = (*targets)[0].policy;
  EXPECT_EQ(p.cutoff, 48h);
  EXPECT_FALSE(p.auxiliary_worktrees || p.stash_dirty || p.prune_registrations || p.generated_residue);
  EXPECT_FALSE(p.clean_merged);  // the section's false stays under the default switch
}

// Whole runs of the binary with a temporary home.
class CleanupCommandTest : public ::testing::Test {
 protected:
  base::ProcessResult Vorn(std::vector<std::string> args) {
    base::ProcessSpec spec;
    spec.argv = {testutil::kVornBinary, "cleanup"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = std::vector<std::string>{"PATH=" + bin_.str() + ":/usr/bin:/bin", "HOME=" + tmp_.str() + "/user",
                                        "QUORVANE_HOME=" + tmp_.str() + "/home",
                                        "GIT_CONFIG_GLOBAL=" + tmp_.str() + "/gitconfig", "GIT_CONFIG_NOSYSTEM=1"};
    spec.timeout = testutil::kDrivenWait;
    auto r = base::RunProcess(base::Background(), spec);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : base::ProcessResult{};
  }
  void Git(const std::string& dir, const gitx::Args& args) {
    base::ProcessSpec spec{.argv = {"git", "-C", dir}};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + tmp_.str(),
                                        "GIT_CONFIG_GLOBAL=" + tmp_.str() + "/gitconfig", "GIT_CONFIG_NOSYSTEM=1"};
    auto r = base::RunProcess(base::Background(), spec);
    ASSERT_TRUE(r && r->Success()) << (r ? r->stderr_data : r.error().Message());
  }
  void SetUp() override {
    tmp_.Write("gitconfig", "[user]\n\tname = T\n\temail = t@example.com\n[init]\n\tdefaultBranch = main\n");
    bin_.Write("gh", "#!/bin/sh\nexit 1\n", 0755);
    fs::create_directories(tmp_.path() / "user");
  }
  testutil::TempDir tmp_;
  testutil::TempDir bin_;
};

TEST_F(CleanupCommandTest, NothingToCleanAndArgumentErrors) {
  base::ProcessResult r = Vorn({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_data,
            "No repositories configured or discovered; pass --root <dir> or register a project with `vorn repo "
            "add`.\n");
  const std::string usage =
      "usage:\n  vorn cleanup [--dry-run] [--repo <name>] [--root <dir>] [--cutoff 24h] [--docker TARGETS]\n\nflags:\n";
  r = Vorn({"extra"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.stderr_data.starts_with("error: unexpected argument \"extra\"\n" + usage)) << r.stderr_data;
  EXPECT_NE(r.stderr_data.find("  --adaptive\n"), std::string::npos) << r.stderr_data;
  // Help, alone or among other flags, is the usage line and the flag list.
  for (const std::vector<std::string>& help : {std::vector<std::string>{"--help"}, {"--dry-run", "-h"}}) {
    r = Vorn(help);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stderr_data, "");
    EXPECT_TRUE(r.stdout_data.starts_with(usage)) << r.stdout_data;
  }
  r = Vorn({"--cutoff", "3d"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(
      r.stderr_data.starts_with("error: invalid --cutoff \"3d\": use a positive duration such as 24h\n" + usage))
      << r.stderr_data;
}

TEST_F(CleanupCommandTest, DockerOnlyTargetWithAFakeDocker) {
  bin_.Write("docker",
             "#!/bin/sh\necho \"$*\" >> " + tmp_.str() +
                 "/docker.log\n"
                 "case \"$1\" in system) echo 'TYPE';; ps) echo web;; esac\n",
             0755);
  base::ProcessResult r = Vorn({"--docker", "build_cache,volumes"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
  EXPECT_THAT(r.stdout_data, HasSubstr("DOCKER_PRUNED|build_cache\nDOCKER_PRUNED|volumes\n"
                                       "VERIFIED|running_containers_before=1|running_containers_after=1|"));
  EXPECT_THAT(testutil::ReadFile(tmp_.path() / "docker.log"),
              HasSubstr("buildx prune --all --force\nvolume prune --all --force\n"));
  r = Vorn({"--dry-run", "--docker", "images"});
  EXPECT_THAT(r.stdout_data, HasSubstr("DOCKER|images|daemon_available=true\n"));
}

TEST_F(CleanupCommandTest, KeptJobFolderUnderAMovedRootIsReportedAndLeft) {
  const std::string repo = tmp_.str() + "/proj";
  const std::string root = tmp_.str() + "/elsewhere";
  fs::create_directories(repo);
  Git(repo, {"init", "-q"});
  Git(repo, {"commit", "-q", "--allow-empty", "-m", "first"});
  Git(repo, {"worktree", "add", "-q", "-b", "agent/job_k", root + "/job_k"});
  workspace::FolderRecord record;
  record.kept = true;
  ASSERT_TRUE(workspace::GitWorktrees(root).SaveRecord("job_k", record));
  tmp_.Write("home/runner.json",
             R"({"repos":{"proj":")" + repo + R"("},"default_cli":"echo","work_dir":")" + root + R"("})");
  base::ProcessResult r = Vorn({});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
  EXPECT_THAT(r.stdout_data, HasSubstr("SKIPPED_KEPT|agent/job_k|" + root + "/job_k\n"));
  EXPECT_TRUE(fs::exists(root + "/job_k/.git"));
  r = Vorn({"--dry-run", "--root", tmp_.str()});
  EXPECT_THAT(r.stdout_data, HasSubstr("decision=SKIPPED_KEPT|" + root + "/job_k\n"));
  // After the report's lines, the sentence; progress while it measures.
  EXPECT_TRUE(r.stdout_data.ends_with("|remaining_old=0\nNothing to clean.\n")) << r.stdout_data;
  EXPECT_THAT(r.stderr_data, HasSubstr("Checking the worktrees of " + repo + "\u2026\n"));
}

TEST(DryRunSentences, WhatWouldBeRemovedAndWhy) {
  using namespace systemcleanup;
  Report report{.dry_run = true};
  EXPECT_EQ(DryRunSentences(report), std::vector<std::string>{"Nothing to clean."});
  report.worktrees = {
      {.facts = {.path = "/w/a", .branch = "agent/a"}, .decision = {WorktreeAction::kRemove, "merged, nothing after"}},
      {.facts = {.path = "/w/b"}, .decision = {WorktreeAction::kStashAndRemove, ""}},
      {.facts = {.path = "/w/c", .branch = "c"}, .decision = {WorktreeAction::kSkippedKept, "kept"}},
  };
  report.residue = {{.path = "/w/left", .decision = {ResidueAction::kRemoveEmptyResidue, "empty"}},
                    {.path = "/w/busy", .decision = {ResidueAction::kSkippedActive, "in use"}}};
  report.docker_prunes = {{.target = "build_cache"}};
  EXPECT_EQ(DryRunSentences(report), (std::vector<std::string>{
                                         "Would remove the worktree /w/a (agent/a): merged, nothing after.",
                                         "Would remove the worktree /w/b (detached).",
                                         "Would remove the leftover folder /w/left: empty.",
                                         "Would prune Docker's build_cache.",
                                     }));
  report.dry_run = false;
  EXPECT_TRUE(DryRunSentences(report).empty());
}

}  // namespace
}  // namespace vorn::cmd
