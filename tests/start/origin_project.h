// A test fixture for the delivery road through the built `vorn start`: a
// home linked to the console and relay stand-ins, a folder of fake programs
// first on PATH, and a project allowed as "app" whose origin is a GitHub
// address served from a local bare repository behind the ssh stand-in.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/events.h"
#include "internal/runner/localconfig/config.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"
#include "tests/relay_standin/relay_standin.h"
#include "tests/standin/console_standin.h"
#include "tests/start/job_commands.h"
#include "tests/start/running_vorn.h"

namespace vorn::e2e {

class OriginProject : public ::testing::Test {
 protected:
  static constexpr std::string_view kOrigin = "git@github.com:o/app.git";

  std::string Home() const { return tmp_.str() + "/home"; }
  std::string Project() const { return tmp_.str() + "/project"; }
  std::string Bare() const { return tmp_.str() + "/ssh/o/app.git"; }
  std::string Bin() const { return tmp_.str() + "/bin"; }
  std::string Worktree(const std::string& job) const { return Home() + "/worktrees/" + job; }

  // The home, the gh stand-in's state folder and the fakes folder, with
  // each of programs linked from the suite's fakes.
  void MakeFolders(std::initializer_list<const char*> programs) {
    std::filesystem::create_directories(Home());
    std::filesystem::create_directories(tmp_.path() / "gh");
    std::filesystem::create_directories(Bin());
    for (const char* program : programs) {
      std::filesystem::create_symlink(std::string(testutil::kFakesDir) + "/" + program, Bin() + "/" + program);
    }
  }

  // Commits what the project folder holds (README.md unless the test wrote
  // files first) as main's first commit, serves it as origin, allows the
  // project and links the machine.
  void MakeProject() {
    if (!std::filesystem::exists(Project() + "/README.md")) tmp_.Write("project/README.md", "A project.\n");
    Git(Project(), {"init", "-q", "-b", "main"});
    Git(Project(), {"add", "-A"});
    Git(Project(), {"commit", "-q", "-m", "First commit"});
    Git(tmp_.str(), {"clone", "-q", "--bare", Project(), Bare()});
    Git(Project(), {"remote", "add", "origin", std::string(kOrigin)});
    Git(Project(), {"fetch", "-q", "origin"});
    SaveConfig([](localconfig::Config&) {});
    ASSERT_TRUE(SaveCredentials(Home(), console_, relay_));
  }

  void SaveConfig(const std::function<void(localconfig::Config&)>& edit) {
    localconfig::Config config = localconfig::Default();
    config.repos = {{"app", Project()}};
    // A busy machine must not hold the turns back: the load limits are not
    // what these tests are about.
    config.load = localconfig::LoadLimits{.off = true};
    edit(config);
    ASSERT_TRUE(localconfig::Save(Home() + "/runner.json", config));
  }

  // env with the home, the fakes first on PATH, the stand-ins' folders and a
  // git identity.
  std::vector<std::string> WithStandIns(std::vector<std::string> env) const {
    const std::string path = base::LookupEnv(env, "PATH").value_or("/usr/bin:/bin");
    base::SetEnv(env, "QUORVANE_HOME", Home());
    base::SetEnv(env, "HOME", tmp_.str());
    base::SetEnv(env, "PATH", Bin() + ":" + path);
    base::SetEnv(env, "FAKE_GH_STATE", tmp_.str() + "/gh");
    base::SetEnv(env, "FAKE_SSH_ROOT", tmp_.str() + "/ssh");
    for (const char* who : {"AUTHOR", "COMMITTER"}) {
      base::SetEnv(env, std::string("GIT_") + who + "_NAME", "t");
      base::SetEnv(env, std::string("GIT_") + who + "_EMAIL", "t@example.invalid");
    }
    return env;
  }

  // env with the claude stand-in replying as claude-stream.jsonl says after
  // running agent.sh in the worktree.
  std::vector<std::string> WithClaude(std::vector<std::string> env) const {
    base::SetEnv(env, "FAKE_CLAUDE_STREAM", tmp_.str() + "/claude-stream.jsonl");
    base::SetEnv(env, "FAKE_CLAUDE_RUN", tmp_.str() + "/agent.sh");
    return env;
  }
  // GitHub's answers come from the stand-in at once: no need to wait
  // seconds between reads of a request just marked ready.
  static void ReadGitHubAtOnce(std::vector<std::string>& env) {
    base::SetEnv(env, "VORN_TEST_TIMERS", "ready-check=100ms,merge-recheck=100ms");
  }

  // The environment of the runner and of the tests' own gits.
  virtual std::vector<std::string> Env() const { return WithStandIns(base::CurrentEnviron()); }

  void Git(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", dir});
    auto r = base::RunProcess(base::Background(), {.argv = args, .env = Env(), .merge_stderr = true});
    ASSERT_TRUE(r && r->Success()) << (r ? r->stdout_data : r.error().Message());
  }

  // What a branch of origin holds at path; "" when it holds nothing there.
  std::string BranchFile(const std::string& branch, const std::string& path) const {
    auto r = base::RunProcess(base::Background(), {.argv = {"git", "-C", Bare(), "show", branch + ":" + path}});
    return r && r->Success() ? r->stdout_data : "";
  }

  // Waits for the end of the job's next turn after its first `from` events:
  // the status it ended with.
  std::string TurnEnd(const std::string& job_id, size_t from) const {
    std::string status;
    EXPECT_TRUE(relay_.WaitFor(
        [&] {
          const std::vector<protocol::JobEvent> events = JobEventsOf(relay_, job_id);
          for (size_t i = from; i < events.size(); ++i) {
            if (events[i].type != protocol::EventType::kStatus) continue;
            auto p = base::FromJSON<protocol::StatusPayload>(events[i].payload.bytes);
            const std::string_view said = p ? p->status.text() : "";
            if (!said.empty() && said != protocol::kStatusRunning && said != protocol::kStatusQueued) {
              status = said;
              return true;
            }
          }
          return false;
        },
        kDrivenWork));
    return status;
  }

  // `vorn start` in dir, once the relay stand-in has its hello.
  std::unique_ptr<RunningVorn> StartRunner(const std::string& dir) {
    const size_t hellos = relay_.Count(protocol::kFrameHello);
    auto runner = std::make_unique<RunningVorn>(
        base::ProcessSpec{.argv = {testutil::kVornBinary, "start"}, .env = Env(), .dir = dir}, kDrivenWork);
    EXPECT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameHello) > hellos; }, kDrivenWork))
        << runner->Stderr();
    return runner;
  }
  std::unique_ptr<RunningVorn> StartRunner() { return StartRunner(tmp_.str()); }

  testutil::TempDir tmp_;
  standin::Console console_;
  relaystandin::RelayStandin relay_;
};

}  // namespace vorn::e2e
