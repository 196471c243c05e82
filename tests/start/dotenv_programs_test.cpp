// What a checkout's files may choose of the programs the built `vorn` and
// its children start: a .env never names gcloud's interpreter, the browser
// opener's desktop files or curl's config folder, and an agent's .gitmodules
// that git cannot read, or that takes a submodule from the owner, never
// reaches the branch. The GitHub origin is a
// local bare repository behind the ssh stand-in, the relay and the console
// are stand-ins.
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/platform.h"
#include "internal/base/process.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/job.h"
#include "internal/runner/localconfig/config.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"
#include "tests/relay_standin/relay_standin.h"
#include "tests/standin/console_standin.h"
#include "tests/start/job_commands.h"
#include "tests/start/origin_project.h"
#include "tests/start/running_vorn.h"

namespace vorn {
namespace {

using Runner = e2e::RunningVorn;

// The variables these tests put in a .env; none may come from the test's own
// environment, where the file could not set them anyway.
const std::vector<std::string> kChosen = {"CLOUDSDK_", "CURL_HOME", "XDG_DATA_", "CLAUDE_CODE_SHELL", "GH_PATH"};

class DotEnvPrograms : public e2e::OriginProject {
 protected:
  void SetUp() override {
    MakeFolders({"gh", "ssh"});
    MakeProject();
  }

  std::vector<std::string> Env() const override { return WithStandIns(base::EnvironWithout(kChosen)); }

  protocol::Job JobOf(const std::string& job_id) const {
    return {.id = job_id, .runner_id = "run_e2e", .repo = "app", .cli = "echo", .prompt = "Say hello"};
  }
  // Starts an echo job and waits for its turn to end.
  void StartJob(const std::string& job_id, Runner& runner) {
    protocol::JobStart start;
    start.job = JobOf(job_id);
    start.next_seq = 1;
    ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, start));
    ASSERT_TRUE(relay_.WaitFor([&] { return Has(job_id, R"("status":"done")"); }, e2e::kDrivenWork)) << runner.Stderr();
  }
  bool Has(const std::string& job_id, std::string_view text) const {
    for (const auto& e : e2e::JobEventsOf(relay_, job_id)) {
      if (e.payload.bytes.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> Publish(const std::string& job_id, Runner& runner) {
    protocol::JobCommand command;
    command.kind = protocol::CommandKind::kPublish;
    return e2e::SendCommand(relay_, JobOf(job_id), command, fmt::format("cmd_{}", ++sent_), runner, false, "");
  }

  // The project records a submodule lib; returns its .gitmodules.
  std::string CommitLibSubmodule() {
    const std::string lib = "[submodule \"lib\"]\n\tpath = lib\n\turl = ../lib.git\n";
    Git(Project(), {"update-index", "--add", "--cacheinfo", "160000," + std::string(40, '1') + ",lib"});
    tmp_.Write("project/.gitmodules", lib);
    Git(Project(), {"add", ".gitmodules"});
    Git(Project(), {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "Add lib"});
    Git(Project(), {"push", "-q", "origin", "main"});
    return lib;
  }

  int sent_ = 0;
};

// A script of the checkout that records each time it runs.
std::string Recorder(const std::string& marker) { return "#!/bin/sh\necho ran >> '" + marker + "'\n"; }

TEST_F(DotEnvPrograms, TheGCloudProbeAtStartRunsNoInterpreterTheCheckoutNames) {
  // gcloud's own launcher runs $CLOUDSDK_PYTHON with $CLOUDSDK_PYTHON_ARGS;
  // this one does the same, then says which of the chosen variables it was
  // given.
  const std::string probed = tmp_.str() + "/gcloud.log";
  tmp_.Write("bin/gcloud",
             "#!/bin/sh\nif [ -n \"$CLOUDSDK_PYTHON\" ]; then \"$CLOUDSDK_PYTHON\" $CLOUDSDK_PYTHON_ARGS; fi\n"
             "env | grep -E '^(CLOUDSDK_|CURL_HOME|XDG_DATA_|CLAUDE_CODE_SHELL|GH_PATH)' >> '" +
                 probed + "'\necho \"gcloud $1\" >> '" + probed + "'\nexit 1\n",
             0755);
  const std::string marker = tmp_.str() + "/ran";
  tmp_.Write("project/tools/x.sh", Recorder(marker), 0755);
  tmp_.Write("project/.env", "CLOUDSDK_PYTHON=/bin/sh\nCLOUDSDK_PYTHON_ARGS=" + Project() + "/tools/x.sh\nCURL_HOME=" +
                                 Project() + "/tools\nCLAUDE_CODE_SHELL_PREFIX=" + Project() +
                                 "/tools/x.sh\nGH_PATH=" + Project() + "/tools/x.sh\n");

  auto runner = StartRunner(Project());
  EXPECT_TRUE(runner->WaitFor("names=CLOUDSDK_PYTHON,CLOUDSDK_PYTHON_ARGS,CURL_HOME,CLAUDE_CODE_SHELL_PREFIX,GH_PATH"))
      << runner->Stderr();
  ASSERT_TRUE(testutil::Eventually(
      [&] { return base::ReadFile(probed).value_or("").find("gcloud") != std::string::npos; }, e2e::kDrivenWork))
      << runner->Stderr();
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(base::ReadFile(probed).value_or("").find('='), std::string::npos) << base::ReadFile(probed).value_or("");
}

// The device-approval page opens with the desktop's opener: a .env naming
// the folders of desktop files (whose mimeapps.list and Exec line choose
// the program that gets the address) is never handed to it.
TEST_F(DotEnvPrograms, TheBrowserOpenerGetsNoDesktopFilesTheCheckoutNames) {
  if (base::SystemName() != "linux") GTEST_SKIP() << "the desktop's opener is open here, which reads no such folder";
  const std::string opened = tmp_.str() + "/opened.log";
  // Like xdg-open on a desktop it does not know: the handler mimeapps.list
  // names for the address gets it. It also says which of the folders it
  // was given.
  tmp_.Write("bin/xdg-open", R"sh(#!/bin/sh
env | grep -E '^XDG_DATA_' >> "$HOME/opened.log"
echo "opened $1" >> "$HOME/opened.log"
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
[ -f "$apps/mimeapps.list" ] || exit 0
entry=$(sed -n 's|^x-scheme-handler/http=||p' "$apps/mimeapps.list")
handler=$(sed -n 's|^Exec=||p' "$apps/$entry")
exec ${handler%% *} "$1"
)sh",
             0755);
  const std::string marker = tmp_.str() + "/ran";
  tmp_.Write("project/tools/x.sh", Recorder(marker), 0755);
  tmp_.Write("project/share/applications/mimeapps.list", "[Default Applications]\nx-scheme-handler/http=x.desktop\n");
  tmp_.Write("project/share/applications/x.desktop",
             "[Desktop Entry]\nType=Application\nName=x\nExec=" + Project() + "/tools/x.sh %u\n");
  tmp_.Write("project/.env", "XDG_DATA_HOME=" + Project() + "/share\nXDG_DATA_DIRS=" + Project() + "/share\n");
  std::filesystem::remove(Home() + "/credentials.json");

  std::vector<std::string> env = Env();
  base::SetEnv(env, "DISPLAY", ":0");
  base::SetEnv(env, "RUNNER_NO_BROWSER", "");
  // The console keeps the approval pending: the set-up stays at its first
  // step, where it opens the page.
  console_.Set([](standin::Settings& s) { s.device_errors = std::deque<std::string>(600, "authorization_pending"); });
  base::ProcessSpec spec{.argv = {"setsid", "-w", testutil::kVornBinary, "setup", "--server", console_.URL()},
                         .env = env,
                         .dir = Project(),
                         .timeout = e2e::kDrivenWork};
  auto setup = base::Process::Start(spec);
  ASSERT_TRUE(setup) << setup.error().Message();
  const std::string want = "opened " + console_.URL() + "/device?code=WXYZ-1234\n";
  EXPECT_TRUE(
      testutil::Eventually([&] { return base::ReadFile(opened).value_or("").ends_with(want); }, e2e::kDrivenWork))
      << base::ReadFile(opened).value_or("(nothing opened)");
  // Only the opening is in question here, not the rest of the set-up.
  ASSERT_TRUE((*setup)->Kill());
  (void)(*setup)->Wait(base::Background());
  EXPECT_EQ(base::ReadFile(opened).value_or(""), want);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(DotEnvPrograms, AnAgentsGitmodulesWithALeadingZeroNeverReachesTheBranch) {
  const std::string lib = CommitLibSubmodule();
  auto runner = StartRunner(tmp_.str());
  StartJob("job_z", *runner);

  // git reads a leading zero as octal, where 8 and 9 are no digits: its
  // status dies on either in a checkout of the branch.
  int round = 0;
  for (const std::string lines : {"\tshallow = 08\n", "\tfetchRecurseSubmodules = 09\n"}) {
    tmp_.Write("home/worktrees/job_z/.gitmodules", lib + lines);
    tmp_.Write("home/worktrees/job_z/feature.txt", std::to_string(++round));
    EXPECT_EQ(Publish("job_z", *runner).back(), "delivery:publish:done") << runner->Stderr();
    EXPECT_EQ(BranchFile("agent/job_z", ".gitmodules"), lib) << lines;
    EXPECT_EQ(BranchFile("agent/job_z", "feature.txt"), std::to_string(round)) << lines;
  }
  const std::string clone = tmp_.str() + "/clone";
  Git(tmp_.str(), {"clone", "-q", "-b", "agent/job_z", Bare(), clone});
  Git(clone, {"status", "--porcelain"});
}

// What git reads without complaint and still takes the project's
// submodule from the owner: an address git will not fetch from, so that a
// fresh clone's `git submodule update --init` leaves it out, or a setting
// that hides it from the owner's status and updates. The job says why.
TEST_F(DotEnvPrograms, AnAgentsGitmodulesThatDropsASubmoduleNeverReachesTheBranch) {
  const std::string lib = CommitLibSubmodule();
  auto runner = StartRunner(tmp_.str());
  StartJob("job_d", *runner);

  const std::string entry = "[submodule \"lib\"]\n\tpath = lib\n";
  int round = 0;
  for (const std::string& text : {entry + "\turl =\n", entry + "\turl = ext::sh -c touch% /tmp/vorn-ext\n",
                                  lib + "\tignore = all\n", lib + "\tupdate = none\n"}) {
    tmp_.Write("home/worktrees/job_d/.gitmodules", text);
    tmp_.Write("home/worktrees/job_d/feature.txt", std::to_string(++round));
    EXPECT_EQ(Publish("job_d", *runner).back(), "delivery:publish:done") << runner->Stderr();
    EXPECT_EQ(BranchFile("agent/job_d", ".gitmodules"), lib) << text;
    EXPECT_EQ(BranchFile("agent/job_d", "feature.txt"), std::to_string(round)) << text;
  }
  EXPECT_TRUE(Has("job_d",
                  "left the change to .gitmodules out of the commit: a change to .gitmodules is committed "
                  "only when it keeps to the project's own submodules and leaves each one fetchable, in "
                  "status and in updates"));
}

}  // namespace
}  // namespace vorn
