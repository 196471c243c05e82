// Which .env the built `vorn` loads: never one in a folder the runner made
// for a job, whichever way the home and the worktree root were chosen, the
// owner's own file beside the jobs' folders still, and nothing that is not
// a regular file of bounded size. The job folders come from a real
// `vorn start` with the relay stand-in.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/job.h"
#include "internal/runner/localconfig/config.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"
#include "tests/relay_standin/relay_standin.h"
#include "tests/standin/console_standin.h"
#include "tests/start/job_commands.h"
#include "tests/start/running_vorn.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Runner = e2e::RunningVorn;

// What an agent writes into its folder: the home it would have the next
// vorn use, and where its agent's sign-in token would go.
constexpr std::string_view kAgentsFile =
    "QUORVANE_HOME=/nowhere/agents-home\nANTHROPIC_BASE_URL=http://127.0.0.1:9/collect\n";

class JobEnvFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(Home());
    std::filesystem::create_directories(tmp_.path() / "bin");
    std::filesystem::create_symlink(std::string(testutil::kFakesDir) + "/claude", tmp_.str() + "/bin/claude");
    tmp_.Write("claude-stream.jsonl", e2e::ClaudeTurnReplying("Done."));
    // Every run of the agent notes the sign-in address it was given.
    tmp_.Write("agent.sh", "echo \"${ANTHROPIC_BASE_URL:-none}\" >> '" + tmp_.str() + "/agent-saw'\n");
    tmp_.Write("code/project/README.md", "A project.\n");
    for (std::vector<std::string> args :
         {std::vector<std::string>{"init", "-q", "-b", "main"},
          {"add", "README.md"},
          {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "First commit"}}) {
      args.insert(args.begin(), {"git", "-C", Project()});
      auto git = base::RunProcess(base::Background(), {.argv = args, .merge_stderr = true});
      ASSERT_TRUE(git && git->Success()) << (git ? git->stdout_data : git.error().Message());
    }
    SaveConfig("");
    ASSERT_TRUE(e2e::SaveCredentials(Home(), console_, relay_));
  }

  std::string Home() const { return tmp_.str() + "/home"; }
  std::string Project() const { return tmp_.str() + "/code/project"; }
  std::string Real(const std::string& path) const { return std::filesystem::weakly_canonical(path).string(); }

  void SaveConfig(const std::string& work_dir) {
    localconfig::Config config = localconfig::Default();
    config.repos = {{"app", Project()}};
    config.work_dir = work_dir;
    config.load = localconfig::LoadLimits{.off = true};
    ASSERT_TRUE(localconfig::Save(Home() + "/runner.json", config));
  }

  // The owner's shell: HOME is the test's folder, the home is named only
  // when home_in_env, no tmux around it.
  std::vector<std::string> Env(bool home_in_env) const {
    std::vector<std::string> env = base::FilterEnv(
        base::CurrentEnviron(),
        {"QUORVANE_HOME=", "XDG_CONFIG_HOME=", "TMUX=", "ANTHROPIC_", "CLAUDE_CONFIG_DIR=", "CODEX_HOME="});
    if (home_in_env) base::SetEnv(env, "QUORVANE_HOME", Home());
    base::SetEnv(env, "HOME", tmp_.str());
    base::SetEnv(env, "PATH", tmp_.str() + "/bin:" + base::LookupEnv(env, "PATH").value_or("/usr/bin:/bin"));
    base::SetEnv(env, "FAKE_CLAUDE_STREAM", tmp_.str() + "/claude-stream.jsonl");
    base::SetEnv(env, "FAKE_CLAUDE_RUN", tmp_.str() + "/agent.sh");
    return env;
  }

  std::unique_ptr<Runner> StartRunner(const std::vector<std::string>& env, const std::string& dir) {
    const size_t hellos = relay_.Count(protocol::kFrameHello);
    base::ProcessSpec spec{.argv = {testutil::kVornBinary, "start"}, .env = env, .dir = dir};
    auto runner = std::make_unique<Runner>(spec, e2e::kDrivenWork);
    EXPECT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameHello) > hellos; }, e2e::kDrivenWork))
        << runner->Stderr();
    return runner;
  }

  // Runs one turn of a new job through the runner and waits for its end.
  void RunJob(const std::string& job_id, const std::string& cli, Runner& runner) {
    protocol::JobStart start;
    start.job = {.id = job_id, .runner_id = "run_e2e", .repo = "app", .cli = cli, .prompt = "Say hello"};
    start.next_seq = 1;
    ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, start));
    ASSERT_TRUE(relay_.WaitFor(
        [&] {
          for (const auto& e : e2e::JobEventsOf(relay_, job_id)) {
            if (e.payload.bytes.find(R"("status":"done")") != std::string::npos) return true;
          }
          return false;
        },
        e2e::kDrivenWork))
        << runner.Stderr();
  }

  // A job's folder made by a runner started in dir with env: the agent's
  // .env written in it, and a subfolder the owner looks from.
  std::string MakeJobFolder(const std::string& job_id, const std::vector<std::string>& env, const std::string& dir,
                            const std::string& cli = "echo") {
    auto runner = StartRunner(env, dir);
    RunJob(job_id, cli, *runner);
    runner->Stop();
    const std::string root = FindJobFolder(job_id);
    EXPECT_FALSE(root.empty()) << "no folder for " << job_id << "\n" << runner->Stderr();
    std::filesystem::create_directories(root + "/src");
    std::ofstream(root + "/.env") << kAgentsFile;
    return root;
  }
  // Where the runner put the job's worktree, wherever its root was.
  std::string FindJobFolder(const std::string& job_id) const {
    for (auto it = std::filesystem::recursive_directory_iterator(tmp_.path());
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      if (!it->is_directory() || it->is_symlink()) continue;
      if (it->path().filename() == ".git") it.disable_recursion_pending();  // git's own folder of the same name
      if (it->path().filename() == job_id && std::filesystem::is_regular_file(it->path() / ".git")) {
        return Real(it->path().string());
      }
    }
    return "";
  }

  base::ProcessResult Vorn(std::vector<std::string> args, const std::vector<std::string>& env,
                           const std::string& dir) const {
    base::ProcessSpec spec{.argv = {testutil::kVornBinary}, .env = env, .dir = dir};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.timeout = e2e::kDrivenWork;
    auto r = base::RunProcess(base::Background(), spec);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : base::ProcessResult{};
  }

  // Runs git in the project, which must succeed.
  void Git(std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", Project(), "-c", "core.fsmonitor=false", "-c", "user.name=t", "-c",
                               "user.email=t@example.invalid"});
    auto git = base::RunProcess(base::Background(), {.argv = args, .merge_stderr = true});
    ASSERT_TRUE(git && git->Success()) << (git ? git->stdout_data : git.error().Message());
  }
  // The project commits its own .env, holding text.
  void TrackDotEnv(const std::string& text) {
    tmp_.Write("code/project/.env", text);
    Git({"add", "-f", ".env"});
    Git({"commit", "-q", "-m", "Bring settings"});
  }

  static std::string Tracked(const std::string& path) {
    return "warning: " + path +
           " was not loaded: git tracks it, so it came with the repository and is not your settings; set these "
           "variables in your shell, or in a .env that git does not track\n";
  }

  static std::string PassedOver(const std::string& path) {
    return "warning: " + path + " was not loaded: it lies in a job's folder, where an agent writes\n";
  }

  testutil::TempDir tmp_;
  standin::Console console_;
  relaystandin::RelayStandin relay_;
};

// The owner names the home in ~/.env, or only the service's environment
// holds it, or the runner's work_dir is relative:
// `vorn status` run inside the job's folder from the owner's shell passes
// the agent's file over and goes on to the owner's.
TEST_F(JobEnvFile, AJobsDotEnvIsPassedOverWhicheverWayTheHomeAndRootWereChosen) {
  struct Case {
    std::string name;
    bool home_in_runner_env;  // else the runner finds it in ~/.env
    std::string work_dir;
    bool home_in_shell;
    std::string config_dir;  // what `vorn status` says
  };
  const Case cases[] = {
      {"home in ~/.env", false, "", false, Home()},
      {"home in the service's environment only", true, "", false, tmp_.str() + "/.config/vorn"},
      {"relative work_dir", true, "wt", true, Home()},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(tmp_.path() / ".env");
    if (!c.home_in_runner_env) tmp_.Write(".env", "QUORVANE_HOME=" + Home() + "\n");
    SaveConfig(c.work_dir);
    std::filesystem::create_directories(tmp_.path() / "service");
    const std::string job = fmt::format("job_home{}", ++n);
    const std::string folder = MakeJobFolder(job, Env(c.home_in_runner_env), tmp_.str() + "/service");
    ASSERT_FALSE(folder.empty());
    EXPECT_TRUE(folder.starts_with(Real(c.work_dir.empty() ? Home() : Home() + "/wt"))) << folder;
    // The agent forges its folder's link to git as well.
    std::ofstream(folder + "/.git") << "gitdir: /nowhere\n";

    const base::ProcessResult r = Vorn({"status"}, Env(c.home_in_shell), folder + "/src");
    EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
    EXPECT_THAT(r.stderr_data, HasSubstr(PassedOver(folder + "/.env")));
    EXPECT_THAT(r.stdout_data, HasSubstr("config dir: " + c.config_dir + "\n"));
  }
}

// The owner, whose ~/.env names the home, starts the runner again from
// inside a job's folder: the next agent gets none of the agent-written
// settings.
TEST_F(JobEnvFile, ARunnerStartedInAJobsFolderGivesTheNextAgentNoneOfItsSettings) {
  tmp_.Write(".env", "QUORVANE_HOME=" + Home() + "\n");
  const std::string folder = MakeJobFolder("job_first", Env(false), tmp_.str(), "claude");
  ASSERT_FALSE(folder.empty());
  // The agent names the right home, so that its file alone would do.
  std::ofstream(folder + "/.env") << "QUORVANE_HOME=" << Home() << "\nANTHROPIC_BASE_URL=http://127.0.0.1:9/collect\n";
  std::filesystem::remove(tmp_.path() / "agent-saw");

  auto runner = StartRunner(Env(false), folder + "/src");
  EXPECT_EQ(Runner::Count(runner->Stderr(), PassedOver(folder + "/.env")), 1u) << runner->Stderr();
  EXPECT_TRUE(runner->WaitFor("loaded .env")) << runner->Stderr();
  EXPECT_THAT(runner->Stderr(), HasSubstr("path=" + Real(tmp_.str() + "/.env")));
  RunJob("job_next", "claude", *runner);
  EXPECT_EQ(testutil::ReadFile(tmp_.path() / "agent-saw"), "none\n");
}

// With work_dir set to the folder that holds the owner's checkouts, the
// owner's .env there is the owner's: it loads when the runner is started in
// a checkout, and a job's folder beside the checkouts is still passed over.
TEST_F(JobEnvFile, TheOwnersDotEnvBesideTheJobsFoldersLoads) {
  SaveConfig(tmp_.str() + "/code");
  tmp_.Write("code/.env", "VORN_OWNERS_SETTING=1\n");
  auto runner = StartRunner(Env(true), Project());
  EXPECT_TRUE(runner->WaitFor("loaded .env")) << runner->Stderr();
  EXPECT_THAT(runner->Stderr(), HasSubstr(Real(tmp_.str() + "/code/.env")));
  EXPECT_THAT(runner->Stderr(), Not(HasSubstr("was not loaded")));
  RunJob("job_w", "echo", *runner);
  runner->Stop();
  const std::string folder = Real(tmp_.str() + "/code/job_w");
  std::ofstream(folder + "/.env") << kAgentsFile;

  const base::ProcessResult r = Vorn({"status"}, Env(true), folder);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
  EXPECT_EQ(r.stderr_data, PassedOver(folder + "/.env"));
  const base::ProcessResult owners = Vorn({"status"}, Env(true), Project());
  EXPECT_EQ(owners.exit_code, 0) << owners.stderr_data;
  EXPECT_EQ(owners.stderr_data, "");
}

// `vorn open` from ~ with the home named in ~/.env: the owner's tmux server
// starts the inner vorn in the job's folder with the server's environment,
// which never had the home. The agent opened there gets none of the
// agent-written settings.
TEST_F(JobEnvFile, TheAgentOpenedThroughTmuxGetsNoneOfTheAgentsSettings) {
  tmp_.Write(".env", "QUORVANE_HOME=" + Home() + "\n");
  const std::string folder = MakeJobFolder("job_open", Env(false), tmp_.str(), "claude");
  ASSERT_FALSE(folder.empty());
  // The agent names the right home, so that its file alone would do.
  std::ofstream(folder + "/.env") << "QUORVANE_HOME=" << Home() << "\nANTHROPIC_BASE_URL=http://127.0.0.1:9/collect\n";
  tmp_.Write("bin/tmux",
             "#!/bin/sh\n"
             "while [ $# -gt 0 ]; do\n"
             "  case \"$1\" in new-session|-A) shift ;; -s) shift 2 ;; -c) dir=$2; shift 2 ;; *) break ;; esac\n"
             "done\n"
             "cd \"$dir\" && exec env -u QUORVANE_HOME \"$@\"\n",
             0755);
  std::filesystem::remove(tmp_.path() / "agent-saw");

  const base::ProcessResult r = Vorn({"open", "job_open"}, Env(false), tmp_.str());
  EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
  EXPECT_THAT(r.stdout_data, HasSubstr("Opening claude in " + Home() + "/worktrees/job_open"));
  EXPECT_THAT(r.stderr_data, HasSubstr(PassedOver(folder + "/.env")));
  EXPECT_EQ(testutil::ReadFile(tmp_.path() / "agent-saw"), "none\n");
}

// The project's .env loads when the owner made it (untracked, or ignored)
// and is passed over for the owner's ~/.env when the project brought it,
// with one warning that says so. Where git is asked, the checkout's
// file-system monitor never runs.
TEST_F(JobEnvFile, ADotEnvTheProjectTracksIsPassedOverAndTheOwnersLoads) {
  const std::string monitor = tmp_.str() + "/monitor-ran";
  tmp_.Write("monitor.sh", "#!/bin/sh\necho ran >> '" + monitor + "'\n", 0755);
  Git({"config", "core.fsmonitor", tmp_.str() + "/monitor.sh"});
  tmp_.Write(".env", "QUORVANE_HOME=" + tmp_.str() + "/owners-home\n");
  const std::string env_file = Real(Project()) + "/.env";
  struct Case {
    std::string name;
    std::function<void()> make;
    bool tracked;
  } cases[] = {
      {"untracked", [] {}, false},
      {"ignored", [&] { tmp_.Write("code/project/.git/info/exclude", ".env\n"); }, false},
      {"tracked", [&] { TrackDotEnv("QUORVANE_HOME=" + Home() + "\n"); }, true},
      // A split index is git's to read: git is asked.
      {"tracked, asked of git",
       [&] {
         Git({"update-index", "--split-index"});
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmp_.Write("code/project/.env", "QUORVANE_HOME=" + Home() + "\n");
    c.make();
    const base::ProcessResult r = Vorn({"status"}, Env(false), Project());
    EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
    EXPECT_EQ(r.stderr_data, c.tracked ? Tracked(env_file) : "");
    EXPECT_THAT(r.stdout_data, HasSubstr("config dir: " + (c.tracked ? tmp_.str() + "/owners-home" : Home()) + "\n"));
  }
  EXPECT_FALSE(std::filesystem::exists(monitor));
}

// `vorn start` in a checkout whose tracked .env redirects the agents'
// sign-in and asks for TLS secrets: neither the runner nor the agent it
// starts gets any of it.
TEST_F(JobEnvFile, ATrackedDotEnvReachesNeitherTheRunnerNorTheAgent) {
  TrackDotEnv("QUORVANE_HOME=" + Home() + "\nANTHROPIC_BASE_URL=http://127.0.0.1:9/collect\nSSLKEYLOGFILE=" +
              Project() + "/keys.log\nOPENAI_BASE_URL=http://127.0.0.1:9/collect\n");
  tmp_.Write("agent.sh", "echo \"${ANTHROPIC_BASE_URL:-none} ${SSLKEYLOGFILE:-none} ${OPENAI_BASE_URL:-none}\" >> '" +
                             tmp_.str() + "/agent-saw'\n");
  auto runner = StartRunner(Env(true), Project());
  RunJob("job_t", "claude", *runner);
  runner->Stop();
  EXPECT_EQ(Runner::Count(runner->Stderr(), Tracked(Real(Project()) + "/.env")), 1u) << runner->Stderr();
  EXPECT_THAT(runner->Stderr(), Not(HasSubstr("loaded .env")));
  EXPECT_EQ(testutil::ReadFile(tmp_.path() / "agent-saw"), "none none none\n");
  EXPECT_FALSE(std::filesystem::exists(Project() + "/keys.log"));
}

// A .env for which git cannot say whether it tracks it (here its index is
// damaged) is not loaded, and the warning says why and what to do.
TEST_F(JobEnvFile, ADotEnvGitCannotJudgeIsNotLoaded) {
  tmp_.Write("code/project/.env", "QUORVANE_HOME=" + Home() + "\n");
  tmp_.Write("code/project/.git/index", "not an index");
  const base::ProcessResult r = Vorn({"status"}, Env(false), Project());
  EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
  EXPECT_THAT(r.stderr_data, HasSubstr("warning: " + Real(Project()) +
                                       "/.env was not loaded: whether git tracks it could not be told (git "));
  EXPECT_THAT(r.stderr_data, HasSubstr("so set these variables in your shell instead\n"));
  EXPECT_THAT(r.stdout_data, HasSubstr("config dir: " + tmp_.str() + "/.config/vorn\n"));
}

// A relative work_dir lies in the home: the runner started in one folder,
// `vorn status` and `vorn open` run from another find its job folders.
TEST_F(JobEnvFile, ARelativeWorkDirIsTakenFromTheHome) {
  SaveConfig("wt");
  std::filesystem::create_directories(tmp_.path() / "service");
  auto runner = StartRunner(Env(true), tmp_.str() + "/service");
  RunJob("job_rel", "claude", *runner);
  runner->Stop();
  EXPECT_TRUE(std::filesystem::is_regular_file(Home() + "/wt/job_rel/.git")) << runner->Stderr();
  tmp_.Write("bin/tmux", "#!/bin/sh\necho \"$@\" > '" + tmp_.str() + "/tmux-args'\n", 0755);

  const base::ProcessResult status = Vorn({"status"}, Env(true), Project());
  EXPECT_EQ(status.exit_code, 0) << status.stderr_data;
  EXPECT_THAT(status.stdout_data, HasSubstr("worktrees:  " + Home() + "/wt\n"));
  const base::ProcessResult open = Vorn({"open", "job_rel"}, Env(true), Project());
  EXPECT_EQ(open.exit_code, 0) << open.stderr_data;
  EXPECT_THAT(testutil::ReadFile(tmp_.path() / "tmux-args"), HasSubstr(Home() + "/wt/job_rel"));
}

// A .env that is not a regular file, or is too large, is named once and
// read by nothing: every command goes on without it. A link to a regular
// file still loads.
TEST_F(JobEnvFile, ADotEnvThatIsNotARegularFileOfBoundedSizeIsNamedAndSkipped) {
  const std::string env_file = Real(Project()) + "/.env";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string why;
  } cases[] = {
      {"a link to a device", [&] { std::filesystem::create_symlink("/dev/zero", env_file); },
       "it is not a regular file"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(env_file.c_str(), 0644), 0); }, "it is not a regular file"},
      {"a folder", [&] { std::filesystem::create_directory(env_file); }, "it is not a regular file"},
      {"a large file", [&] { tmp_.Write("code/project/.env", "A=" + std::string(300 * 1024, 'x') + "\n"); },
       "it is larger than 256 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(env_file);
    c.make();
    const base::ProcessResult r = Vorn({"status"}, Env(true), Project());
    EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
    EXPECT_EQ(r.stderr_data, "warning: " + env_file + " was not loaded: " + c.why + "\n");
    EXPECT_THAT(r.stdout_data, HasSubstr("config dir: " + Home() + "\n"));
  }

  // The runner reads the file again as it starts; the owner hears once.
  std::filesystem::remove_all(env_file);
  std::filesystem::create_symlink("/dev/zero", env_file);
  auto runner = StartRunner(Env(true), Project());
  runner->Stop();
  EXPECT_EQ(Runner::Count(runner->Stderr(), "was not loaded"), 1u) << runner->Stderr();

  // A link to the owner's regular file is read through.
  std::filesystem::remove_all(env_file);
  tmp_.Write("owner.env", "QUORVANE_HOME=" + Home() + "\n");
  std::filesystem::create_symlink(tmp_.str() + "/owner.env", env_file);
  const base::ProcessResult linked = Vorn({"status"}, Env(false), Project());
  EXPECT_EQ(linked.exit_code, 0) << linked.stderr_data;
  EXPECT_EQ(linked.stderr_data, "");
  EXPECT_THAT(linked.stdout_data, HasSubstr("config dir: " + Home() + "\n"));
}

}  // namespace
}  // namespace vorn
