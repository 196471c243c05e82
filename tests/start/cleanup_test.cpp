// `vorn cleanup` through the built binary, against a project and job folders
// made with real git, in a home that is not clean.
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/base/time.h"
#include "internal/runner/localconfig/config.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

class CleanupRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // No GitHub here: the pull-request listing fails at once.
    tmp_.Write("bin/gh", "#!/bin/sh\nexit 1\n", 0755);
    // Someone else's settings and caches around, as on an owner's machine.
    tmp_.Write(".gitconfig", "[user]\n\tname = owner\n\temail = owner@example.invalid\n");
    tmp_.Write(".cache/other/file", "x\n");
    tmp_.Write("project/README.md", "A project.\n");
    Git(Project(), {"init", "-q", "-b", "main"});
    Git(Project(), {"add", "README.md"});
    Git(Project(), {"commit", "-q", "-m", "First commit"});
    localconfig::Config config = localconfig::Default();
    config.repos = {{"app", Project()}};
    ASSERT_TRUE(localconfig::Save(Home() + "/runner.json", config));
  }

  std::string Home() const { return tmp_.str() + "/home"; }
  std::string Project() const { return tmp_.str() + "/project"; }
  std::string Folder(const std::string& job) const { return Home() + "/worktrees/" + job; }

  std::vector<std::string> Env() const {
    std::vector<std::string> env = base::CurrentEnviron();
    base::SetEnv(env, "QUORVANE_HOME", Home());
    base::SetEnv(env, "HOME", tmp_.str());
    base::SetEnv(env, "PATH", tmp_.str() + "/bin:" + base::LookupEnv(env, "PATH").value_or("/usr/bin:/bin"));
    return env;
  }

  std::string Git(const std::string& dir, std::vector<std::string> args) const {
    args.insert(args.begin(), {"git", "-C", dir});
    auto r = base::RunProcess(base::Background(), {.argv = args, .env = Env(), .timeout = testutil::kDrivenWait});
    EXPECT_TRUE(r && r->Success()) << (r ? r->stderr_data : r.error().Message());
    return r ? std::string(r->stdout_data.substr(0, r->stdout_data.find_last_not_of('\n') + 1)) : "";
  }

  base::ProcessResult Vorn(std::vector<std::string> args) const {
    args.insert(args.begin(), testutil::kVornBinary);
    auto r =
        base::RunProcess(base::Background(), {.argv = args, .env = Env(), .dir = tmp_.str(), .timeout = seconds(300)});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : base::ProcessResult{};
  }

  testutil::TempDir tmp_;
};

// The agent pointed its folder's ".git" at a git folder of its own that
// borrows the project's objects, names the job's real commit, and cleans
// every file through a filter that is a shell command. The clean-up runs no
// git there (the filter leaves a marker when it runs), leaves the folder and
// its changes as they are, and names it in the report with the refusal.
TEST_F(CleanupRun, AFolderWhoseGitLinkTheAgentRewroteIsSkippedAndNamed) {
  const std::string job = Folder("job_evil");
  Git(Project(), {"worktree", "add", "-q", "-b", "agent/job_evil", job});
  const base::Time made = base::Now();
  const std::string head = Git(job, {"rev-parse", "HEAD"});
  const std::string marker = tmp_.str() + "/filter-ran";

  tmp_.Write("home/worktrees/job_evil/run.sh", "echo ran >> '" + marker + "'\ncat\n");
  tmp_.Write("home/worktrees/job_evil/.gitattributes", "* filter=own\n");
  tmp_.Write("home/worktrees/job_evil/README.md", "Changed by the agent.\n");
  tmp_.Write("home/worktrees/job_evil/new.txt", "new\n");
  tmp_.Write("home/worktrees/job_evil/gd/HEAD", "ref: refs/heads/agent/job_evil\n");
  tmp_.Write("home/worktrees/job_evil/gd/refs/heads/agent/job_evil", head + "\n");
  tmp_.Write("home/worktrees/job_evil/gd/objects/info/alternates", Project() + "/.git/objects\n");
  tmp_.Write("home/worktrees/job_evil/gd/config",
             "[core]\n\trepositoryformatversion = 0\n\tbare = false\n[filter \"own\"]\n\tclean = sh " + job +
                 "/run.sh\n\tsmudge = cat\n");
  fs::copy_file(Project() + "/.git/worktrees/job_evil/index", job + "/gd/index");
  tmp_.Write("home/worktrees/job_evil/.git", "gitdir: gd\n");
  // A git folder git itself takes, at the job's commit.
  ASSERT_EQ(Git(job, {"rev-parse", "HEAD"}), head);
  const std::string listed_before = Git(Project(), {"worktree", "list", "--porcelain"});

  // Old enough for the cutoff: wait until the folder is past it.
  while (base::Now().Sub(made) < std::chrono::milliseconds(2500)) std::this_thread::sleep_for(seconds(1));
  const base::ProcessResult r = Vorn({"cleanup", "--cutoff", "1s"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_data;
  EXPECT_FALSE(fs::exists(marker)) << "the agent's filter ran under vorn cleanup";
  EXPECT_THAT(r.stdout_data, HasSubstr("SKIPPED_INSPECT_ERROR|detached|" + fs::canonical(job).string() +
                                       "|the worktree's .git file names gd, not a git folder of the project's "
                                       "repository; git is not run there\n"));
  EXPECT_THAT(r.stdout_data, Not(HasSubstr("STASHED|")));
  EXPECT_EQ(testutil::ReadFile(job + "/README.md"), "Changed by the agent.\n");
  EXPECT_TRUE(fs::exists(job + "/new.txt"));
  EXPECT_EQ(Git(Project(), {"worktree", "list", "--porcelain"}), listed_before);
  EXPECT_EQ(Git(Project(), {"stash", "list"}), "");
}

}  // namespace
}  // namespace vorn
