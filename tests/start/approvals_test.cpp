// Projects the console allows, through the built `vorn start` against the
// relay stand-in: a suggested GitHub repository is cloned through the fake gh
// into the clone folder and bound, and a folder added from the machine page is
// bound too. gh is signed in as alice (active) and bob; alice sees acme/site
// and acme/ghost, bob acme/app. Only acme/site exists, as a local bare
// repository behind the ssh stand-in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/frames.h"
#include "internal/protocol/setup.h"
#include "internal/protocol/snapshots.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/projects/projects.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"
#include "tests/relay_standin/relay_standin.h"
#include "tests/standin/console_standin.h"
#include "tests/start/running_vorn.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class ConsoleProjects : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Home());
    fs::create_directories(tmp_.path() / "bin");
    for (const char* program : {"gh", "ssh"}) {
      fs::create_symlink(std::string(testutil::kFakesDir) + "/" + program, tmp_.path() / "bin" / program);
    }
    tmp_.Write("gh/logins", "alice *\nbob\n");
    tmp_.Write("gh/repos-alice", "acme/site\nacme/ghost\n");
    tmp_.Write("gh/repos-bob", "acme/app\n");
    tmp_.Write("gitconfig", "[user]\n\tname = Owner\n\temail = owner@example.com\n[init]\n\tdefaultBranch = main\n");
    const std::string bare = tmp_.str() + "/remotes/acme/site.git";
    fs::create_directories(bare);
    Git(bare, {"init", "-q", "--bare"});
    const std::string seed = tmp_.str() + "/seed";
    fs::create_directories(seed);
    Git(seed, {"init", "-q"});
    tmp_.Write("seed/README.md", "The site.\n");
    Git(seed, {"add", "README.md"});
    Git(seed, {"commit", "-q", "-m", "First commit"});
    Git(seed, {"push", "-q", bare, "main"});
  }

  std::string Home() const { return tmp_.str() + "/home"; }
  std::string CloneRoot() const { return tmp_.str() + "/dev"; }

  std::vector<std::string> Environment() const {
    std::vector<std::string> env = base::EnvironWithout({"VORN_", "QUORVANE_"});
    base::SetEnv(env, "PATH", tmp_.str() + "/bin:" + base::LookupEnv(env, "PATH").value_or("/usr/bin:/bin"));
    base::SetEnv(env, "QUORVANE_HOME", Home());
    base::SetEnv(env, "HOME", tmp_.str());
    base::SetEnv(env, "GIT_CONFIG_GLOBAL", tmp_.str() + "/gitconfig");
    base::SetEnv(env, "GIT_CONFIG_NOSYSTEM", "1");
    base::SetEnv(env, "FAKE_GH_STATE", tmp_.str() + "/gh");
    base::SetEnv(env, "FAKE_SSH_ROOT", tmp_.str() + "/remotes");
    // The projects record goes out when it changed, looked at every second
    // rather than every 30 s.
    base::SetEnv(env, "VORN_TEST_TIMERS", "mirror=1s");
    return env;
  }
  // Runs git in dir and returns its trimmed output; "" when it failed.
  std::string Git(const std::string& dir, std::vector<std::string> args) const {
    args.insert(args.begin(), {"git", "-C", dir});
    base::ProcessSpec spec{.argv = args, .env = Environment()};
    auto r = base::RunProcess(base::Background(), spec);
    const bool ok = r && r->Success();
    EXPECT_TRUE(ok) << (r ? r->stderr_data : r.error().Message());
    return ok ? std::string(base::TrimSpace(r->stdout_data)) : "";
  }

  void Start(const std::string& approvals = "") {
    localconfig::Config config = localconfig::Default();
    config.project_approvals = approvals;
    ASSERT_TRUE(localconfig::Save(Home() + "/runner.json", config));
    ASSERT_TRUE(e2e::SaveCredentials(Home(), console_, relay_));
    base::ProcessSpec spec{.argv = {testutil::kVornBinary, "start"}, .env = Environment(), .dir = tmp_.str()};
    vorn_ = std::make_unique<e2e::RunningVorn>(spec, e2e::kDrivenWork);
    ASSERT_TRUE(relay_.WaitFor([&] { return relay_.Connections() > 0; }, e2e::kDrivenWork)) << Stderr();
  }
  std::string Stderr() const { return vorn_ ? vorn_->Stderr() : ""; }

  // Waits for a "runner.repos" snapshot that pred accepts.
  bool WaitRepos(const std::function<bool(const protocol::RunnerRepos&)>& pred) {
    return relay_.WaitFor(
        [&] {
          for (const auto& f : relaystandin::OfType(relay_.AllFrames(), protocol::kFrameRunnerRepos)) {
            auto r = base::FromJSON<protocol::RunnerRepos>(f.data);
            if (r && pred(*r)) return true;
          }
          return false;
        },
        e2e::kDrivenWork);
  }
  static bool Suggests(const protocol::RunnerRepos& r, const std::string& name, const std::string& remote) {
    if (!r.suggested) return false;
    for (const auto& s : *r.suggested) {
      if (s.name == name && s.remote == remote) return true;
    }
    return false;
  }
  static bool Lists(const protocol::RunnerRepos& r, const std::string& name) {
    return r.repos && std::ranges::find(*r.repos, name) != r.repos->end();
  }
  void Request(const std::string& name) {
    ASSERT_TRUE(relay_.SendFrame(protocol::kFrameRepoRequest, protocol::RepoRequest{.name = name}));
  }

  std::map<std::string, std::string> Allowed() const {
    auto config = localconfig::Load(Home() + "/runner.json");
    EXPECT_TRUE(config);
    return config ? config->repos : std::map<std::string, std::string>{};
  }
  // gh's clone calls as "GH_TOKEN repository folder".
  std::vector<std::string> Clones() const {
    std::vector<std::string> out;
    if (!fs::exists(tmp_.path() / "gh/calls")) return out;
    std::istringstream calls(testutil::ReadFile(tmp_.path() / "gh/calls"));
    for (std::string line; std::getline(calls, line);) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
      if (f.size() >= 6 && f[2] == "repo" && f[3] == "clone") out.push_back(f[1] + " " + f[4] + " " + f[5]);
    }
    return out;
  }

  // Makes the gate every clone of gh reads one line from before it starts,
  // and returns it held open, so that a line written stays until gh reads it.
  int HoldClones() const {
    const std::string gate = tmp_.str() + "/gh/clone-gate";
    if (::mkfifo(gate.c_str(), 0600) != 0) return -1;
    return ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
  }
  // Whether a clone call is head followed by a try's own folder for a clone
  // into the clone folder's name.
  bool IsTry(const std::string& call, const std::string& head, const std::string& name) const {
    if (!call.starts_with(head)) return false;
    const fs::path folder = call.substr(head.size());
    return folder.parent_path() == CloneRoot() &&
           projects::UnfinishedCloneOf(CloneRoot() + "/" + name, folder.filename().string());
  }

  testutil::TempDir tmp_;
  standin::Console console_;
  relaystandin::RelayStandin relay_;
  std::unique_ptr<e2e::RunningVorn> vorn_;
};

TEST_F(ConsoleProjects, ARemoteSuggestionIsClonedAllowedAndBoundOncePerName) {
  // The clone waits on the gate, so a second request can arrive meanwhile.
  const int gate_fd = HoldClones();
  ASSERT_GE(gate_fd, 0);
  Start();
  ASSERT_TRUE(WaitRepos([](const auto& r) { return Suggests(r, "site", "acme/site"); })) << Stderr();

  Request("site");
  ASSERT_TRUE(vorn_->WaitFor("cloning repo")) << Stderr();
  Request("site");
  Request("nope");
  ASSERT_TRUE(vorn_->WaitFor("not a current suggestion")) << Stderr();
  ASSERT_EQ(e2e::RunningVorn::Count(Stderr(), "asked to allow a suggested repo"), 3u) << Stderr();
  ASSERT_EQ(::write(gate_fd, "go\n", 3), 3);

  ASSERT_TRUE(vorn_->WaitFor("repo allowed")) << Stderr();
  ASSERT_TRUE(WaitRepos([](const auto& r) { return Lists(r, "site"); })) << Stderr();
  ::close(gate_fd);
  const std::string dest = CloneRoot() + "/site";
  // gh clones beside the folder; the clone moves into place once it is whole.
  ASSERT_EQ(Clones().size(), 1u);
  EXPECT_TRUE(IsTry(Clones()[0], "tok-alice acme/site ", "site")) << Clones()[0];
  EXPECT_EQ(base::SortedNames(CloneRoot()), std::vector<std::string>{"site"});
  EXPECT_EQ(e2e::RunningVorn::Count(Stderr(), "cloning repo"), 1u) << Stderr();
  EXPECT_EQ(Allowed(), (std::map<std::string, std::string>{{"site", dest}}));
  EXPECT_TRUE(fs::exists(dest + "/README.md"));
  EXPECT_EQ(Git(dest, {"config", "--get", "quorvane.account"}), "alice");
  EXPECT_EQ(Git(dest, {"config", "--get", "user.name"}), "alice");
  EXPECT_NE(Stderr().find("project bound to GitHub account"), std::string::npos) << Stderr();
}

TEST_F(ConsoleProjects, AFailedCloneAllowsNothingAndLogsTheCause) {
  Start();
  ASSERT_TRUE(WaitRepos([](const auto& r) { return Suggests(r, "ghost", "acme/ghost"); })) << Stderr();
  Request("ghost");
  ASSERT_TRUE(vorn_->WaitFor("could not clone repo")) << Stderr();
  EXPECT_NE(Stderr().find("Could not resolve to a Repository with the name 'acme/ghost'"), std::string::npos)
      << Stderr();
  // The console shows why with the suggestion.
  EXPECT_TRUE(WaitRepos([](const auto& r) {
    if (!r.suggested) return false;
    for (const auto& s : *r.suggested) {
      if (s.name == "ghost" && s.error.starts_with("could not clone acme/ghost: gh repo clone: ") &&
          s.error.find("Could not resolve to a Repository with the name 'acme/ghost'") != std::string::npos) {
        return true;
      }
    }
    return false;
  })) << Stderr();
  ASSERT_EQ(Clones().size(), 1u);
  EXPECT_TRUE(IsTry(Clones()[0], "tok-alice acme/ghost ", "ghost")) << Clones()[0];
  EXPECT_TRUE(Allowed().empty());
  EXPECT_TRUE(base::SortedNames(CloneRoot()).empty());
  EXPECT_EQ(Stderr().find("repo allowed"), std::string::npos) << Stderr();
}

TEST_F(ConsoleProjects, ACloneCutShortAllowsNothingSaysWhyAndIsMadeAgainWhenAskedAgain) {
  tmp_.Write("gh/clone-cut", "");
  Start();
  ASSERT_TRUE(WaitRepos([](const auto& r) { return Suggests(r, "site", "acme/site"); })) << Stderr();
  Request("site");
  ASSERT_TRUE(vorn_->WaitFor("could not clone repo")) << Stderr();
  EXPECT_NE(Stderr().find("gh repo clone: stopped by signal: killed"), std::string::npos) << Stderr();
  const std::string dest = CloneRoot() + "/site";
  EXPECT_TRUE(Allowed().empty());
  EXPECT_FALSE(fs::exists(dest));

  // Asked again, gh runs again and the clone is allowed. The failed request
  // may still be ending as its failure is told, and a request for a name in
  // progress joins it: asked until gh runs again.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        Request("site");
        return vorn_->WaitFor("cloning repo", 2, std::chrono::seconds(20));
      },
      e2e::kDrivenWork))
      << Stderr();
  ASSERT_TRUE(vorn_->WaitFor("repo allowed")) << Stderr();
  EXPECT_EQ(Clones().size(), 2u);
  EXPECT_EQ(Allowed(), (std::map<std::string, std::string>{{"site", dest}}));
  EXPECT_TRUE(fs::exists(dest + "/README.md"));
  for (const auto& entry : fs::directory_iterator(CloneRoot())) {
    EXPECT_EQ(entry.path().filename(), "site") << "left behind: " << entry.path();
  }
}

TEST_F(ConsoleProjects, ACloneAskedWhileAKilledRunnersCloneStillRunsHasAFolderOfItsOwn) {
  const int gate_fd = HoldClones();
  ASSERT_GE(gate_fd, 0);
  Start();
  ASSERT_TRUE(WaitRepos([](const auto& r) { return Suggests(r, "site", "acme/site"); })) << Stderr();
  Request("site");
  ASSERT_TRUE(relay_.WaitFor([&] { return Clones().size() == 1; }, e2e::kDrivenWork)) << Stderr();
  // The runner dies; its gh lives on, waiting on the gate.
  vorn_->Kill();

  Start();
  // The new runner suggests the repository again before it is asked.
  ASSERT_TRUE(relay_.WaitFor(
      [&] {
        if (relay_.Count(protocol::kFrameHello) < 2) return false;
        for (const auto& f :
             relaystandin::OfType(relay_.Frames(relay_.Connections() - 1), protocol::kFrameRunnerRepos)) {
          auto r = base::FromJSON<protocol::RunnerRepos>(f.data);
          if (r && Suggests(*r, "site", "acme/site")) return true;
        }
        return false;
      },
      e2e::kDrivenWork))
      << Stderr();
  Request("site");
  ASSERT_TRUE(relay_.WaitFor([&] { return Clones().size() == 2; }, e2e::kDrivenWork)) << Stderr();
  // Both clones go on at the same time.
  ASSERT_EQ(::write(gate_fd, "go\ngo\n", 6), 6);
  ASSERT_TRUE(vorn_->WaitFor("repo allowed")) << Stderr();
  ::close(gate_fd);
  const std::vector<std::string> clones = Clones();
  EXPECT_TRUE(IsTry(clones[0], "tok-alice acme/site ", "site")) << clones[0];
  EXPECT_TRUE(IsTry(clones[1], "tok-alice acme/site ", "site")) << clones[1];
  EXPECT_NE(clones[0], clones[1]);
  const std::string dest = CloneRoot() + "/site";
  EXPECT_EQ(Allowed(), (std::map<std::string, std::string>{{"site", dest}}));
  EXPECT_TRUE(fs::exists(dest + "/README.md"));
  EXPECT_EQ(Git(dest, {"rev-list", "--count", "HEAD"}), "1");
}

TEST_F(ConsoleProjects, InLocalModeTheMachineIsAskedBeforeAnyClone) {
  // This machine has no dialog program, so the owner cannot be asked here.
  Start("local");
  ASSERT_TRUE(WaitRepos([](const auto& r) { return Suggests(r, "site", "acme/site"); })) << Stderr();
  Request("site");
  ASSERT_TRUE(vorn_->WaitFor("which has no screen to ask on")) << Stderr();
  EXPECT_NE(Stderr().find("vorn repo add site ~/dev/site"), std::string::npos) << Stderr();
  // The console hears that it was refused, and why, with the suggestion.
  EXPECT_TRUE(WaitRepos([](const auto& r) {
    if (!r.suggested) return false;
    for (const auto& s : *r.suggested) {
      if (s.name == "site" &&
          s.error ==
              "this machine asks for your OK in a dialog before adding a project, and no dialog can be shown "
              "there; run `vorn approvals console` there and allow it again") {
        return true;
      }
    }
    return false;
  })) << Stderr();
  EXPECT_TRUE(Clones().empty());
  EXPECT_TRUE(Allowed().empty());
  EXPECT_FALSE(fs::exists(CloneRoot() + "/site"));
}

TEST_F(ConsoleProjects, AFolderAddedFromTheMachinePageIsBoundToTheAccountThatCanWrite) {
  // Of the two accounts only bob can see acme/app: the folder is bound to him.
  const std::string folder = tmp_.str() + "/shop/app";
  fs::create_directories(folder);
  Git(folder, {"init", "-q"});
  Git(folder, {"remote", "add", "origin", "git@github.com:acme/app.git"});
  Start();
  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameSetupRequest,
                               protocol::SetupRequest{.task_id = "add", .action = "project.add", .path = folder}));
  ASSERT_TRUE(vorn_->WaitFor("folder added as a project")) << Stderr();
  EXPECT_EQ(Allowed(), (std::map<std::string, std::string>{{"app", folder}}));
  EXPECT_EQ(Git(folder, {"config", "--get", "quorvane.account"}), "bob");
  EXPECT_EQ(Git(folder, {"config", "--get", "user.name"}), "bob");
  EXPECT_NE(Stderr().find("project bound to GitHub account"), std::string::npos) << Stderr();
  EXPECT_TRUE(Clones().empty());
}

}  // namespace
}  // namespace vorn
