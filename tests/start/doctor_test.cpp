// `vorn doctor` through the built binary: a throw-away home, a fake gh first
// on PATH, a stand-in relay answering /healthz and, for the runner check,
// this home's instance lock or a process whose command line reads
// "vorn start".
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/chatcrypto/testpeer/http_standin.h"
#include "internal/protocol/snapshots.h"
#include "internal/runner/credentials/credentials.h"
#include "internal/runner/instancelock/instancelock.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class Doctor : public ::testing::Test {
 protected:
  Doctor() {
    tmp_.Write("bin/gh",
               "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'gh version 2.50.0 (2024-05-01)'; exit 0; }\nexit 1\n",
               0755);
    fs::create_directories(Home());
    // A project whose folder is gone: its fix holds "<path>".
    tmp_.Write("home/runner.json", R"({"repos":{"gone":")" + tmp_.str() + R"(/gone"},"default_cli":"echo"})");
  }

  std::string Home() const { return tmp_.str() + "/home"; }

  void Link(const std::string& relay_url) {
    ASSERT_TRUE(credentials::Save(Home() + "/credentials.json", {.server_url = "http://127.0.0.1:1",
                                                                 .relay_url = relay_url,
                                                                 .runner_credential = "cred",
                                                                 .runner_id = "run_1",
                                                                 .runner_name = "mac"}));
  }

  // Runs `sh -c script` with VORN set to the binary, in the test's home and
  // PATH.
  base::ProcessResult Shell(const std::string& script) const {
    base::ProcessSpec spec{.argv = {"sh", "-c", script}};
    std::vector<std::string> env = base::CurrentEnviron();
    base::SetEnv(env, "QUORVANE_HOME", Home());
    base::SetEnv(env, "HOME", tmp_.str());
    base::SetEnv(env, "VORN", testutil::kVornBinary);
    base::SetEnv(env, "PATH", tmp_.str() + "/bin:" + base::LookupEnv(env, "PATH").value_or("/usr/bin:/bin"));
    spec.env = env;
    spec.dir = tmp_.str();
    spec.timeout = testutil::kDrivenWait;
    auto r = base::RunProcess(base::Background(), spec);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : base::ProcessResult{};
  }

  // Whether processes can be given a process-ID namespace of their own,
  // where no other test's "vorn start" is seen.
  static bool OwnPidSpace() {
    auto r = base::RunProcess(base::Background(),
                              {.argv = {"unshare", "-pf", "--mount-proc", "true"}, .timeout = testutil::kDrivenWait});
    return r && r->Success();
  }

  testutil::TempDir tmp_;
};

TEST_F(Doctor, WithoutCredentialsTheConsoleCheckFailsAndTheCommandExitsOne) {
  // Piped, the output is the same: nothing depends on a terminal.
  for (const std::string script : {"\"$VORN\" doctor", "\"$VORN\" doctor | cat; exit 1"}) {
    const base::ProcessResult r = Shell(script);
    EXPECT_EQ(r.exit_code, 1) << script;
    EXPECT_EQ(r.stderr_data, "Checking this machine\u2026\n") << script;
    EXPECT_THAT(r.stdout_data, StartsWith("\nMachine\n  \u2717 Console link: this machine is not linked to the "
                                          "console\n      fix: vorn login --server <your console address>\n"));
    EXPECT_THAT(r.stdout_data, HasSubstr("  \u2717 gone: ~/gone does not exist\n"));
    EXPECT_THAT(r.stdout_data, HasSubstr(" problem(s), "));
  }
}

// Run as printed, the advice reaches the console: `vorn setup` without
// --server is a bad command line. A machine not linked yet has no page in
// the console, so only the wizard is named.
TEST_F(Doctor, TheAdviceToRunSetupNamesTheConsoleThisMachineIsLinkedTo) {
  const std::string none =
      "  \u2717 Coding agent: none is installed, so no session can run\n      fix: install Claude Code, Codex or "
      "Cursor ";
  const std::string unlinked = Shell("\"$VORN\" doctor").stdout_data;
  EXPECT_THAT(unlinked, HasSubstr(none + "with vorn setup --server <your console address>\n"));
  EXPECT_THAT(unlinked, Not(HasSubstr("page in the console")));
  Link("http://127.0.0.1:1");
  EXPECT_THAT(
      Shell("\"$VORN\" doctor").stdout_data,
      HasSubstr(none + "on this machine's page in the console, or run vorn setup --server http://127.0.0.1:1\n"));
}

TEST_F(Doctor, JsonListsTheChecksInOrderWithEscapedBrackets) {
  const base::ProcessResult r = Shell("\"$VORN\" doctor --json");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.stdout_data, HasSubstr("vorn repo add gone \\u003cpath\\u003e"));
  EXPECT_THAT(r.stdout_data, StartsWith("{\n  \"checked_at\": "));
  auto report = base::FromJSON<protocol::Readiness>(r.stdout_data);
  ASSERT_TRUE(report) << r.stdout_data;
  std::vector<std::string> ids;
  for (const auto& c : report->checks.value_or(std::vector<protocol::Check>{})) ids.push_back(c.id);
  // No agent program here: the owner's list says nothing can run.
  EXPECT_EQ(ids, (std::vector<std::string>{"console", "git", "disk", "gh", "agent.claude", "agent.codex",
                                           "agent.cursor", "agents", "repo.gone"}));
  // Anything else on the command line is a bad command line, checked first.
  for (const std::string args : {"--json extra", "--json --bogus"}) {
    const base::ProcessResult bad = Shell("\"$VORN\" doctor " + args);
    EXPECT_EQ(bad.exit_code, 2) << args;
    EXPECT_EQ(bad.stdout_data, "") << args;
    EXPECT_THAT(bad.stderr_data, StartsWith("error: ")) << args;
    EXPECT_THAT(bad.stderr_data, HasSubstr("\nusage:\n  vorn doctor [--json]\n\nflags:\n  --json")) << args;
  }
}

// A project folder that is no repository gets the fix that makes it one,
// pasteable as it stands; the temporary folder and a settings folder never
// do: their fix is to allow another folder.
TEST_F(Doctor, TheFixForAFolderThatIsNoRepositoryIsPasteableAndNeverForASystemFolder) {
  for (const char* d : {"my notes", "temp", ".config/app"}) fs::create_directories(tmp_.path() / d);
  tmp_.Write("home/runner.json", R"({"repos":{"notes":")" + tmp_.str() + R"(/my notes","scratch":")" + tmp_.str() +
                                     R"(/temp","settings":")" + tmp_.str() + R"(/.config/app"},"default_cli":"echo"})");
  const base::ProcessResult r = Shell("TMPDIR=\"$PWD/temp\" \"$VORN\" doctor");
  EXPECT_THAT(r.stdout_data, HasSubstr("  \u2717 notes: ~/my notes is not a git repository with a commit\n"
                                       "      fix: cd ~/'my notes' && git init && git commit --allow-empty -m init\n"));
  EXPECT_THAT(r.stdout_data, HasSubstr("  \u2717 scratch: ~/temp is not a git repository with a commit\n"
                                       "      fix: vorn repo add scratch <path>\n"));
  EXPECT_THAT(r.stdout_data, HasSubstr("  \u2717 settings: ~/.config/app is not a git repository with a commit\n"
                                       "      fix: vorn repo add settings <path>\n"));
  EXPECT_EQ(r.stdout_data.find("git init", r.stdout_data.find("scratch")), std::string::npos) << r.stdout_data;
}

TEST_F(Doctor, AWebSocketRelayAnsweringAnErrorIsReachableAndTheRunnerIsThisHomesLockHolder) {
  testpeer::HttpStandin relay([](const testpeer::HttpRequest&) { return testpeer::HttpReply{.status = 500}; });
  Link("ws" + relay.URL().substr(4) + "/");
  const std::string ok = "  \u2713 Console link: linked as mac; relay reachable\n";
  const std::string waiting =
      "  ! Console link: linked as mac; relay reachable; `vorn start` is not running, so sessions wait\n"
      "      fix: vorn start\n";
  // A process named as a runner beside the doctor, such as the runner of
  // another home.
  tmp_.Write("with-runner.sh",
             "bash -c 'exec -a \"vorn start\" sleep 600' & runner=$!\n"
             "until pgrep -f 'vorn start' >/dev/null; do sleep 0.05; done\n"
             "\"$VORN\" doctor\nkill $runner\n");
  EXPECT_THAT(Shell("sh with-runner.sh").stdout_data, HasSubstr(waiting));
  {
    auto lock = instancelock::TryAcquire(Home());
    ASSERT_TRUE(lock) << lock.error().Message();
    EXPECT_THAT(Shell("\"$VORN\" doctor").stdout_data, HasSubstr(ok));
  }
  EXPECT_THAT(Shell("\"$VORN\" doctor").stdout_data, HasSubstr(waiting));

  // A lock file that cannot be tested: the process names decide.
  fs::remove(Home() + "/vorn.lock");
  fs::create_symlink("vorn.lock", Home() + "/vorn.lock");
  if (OwnPidSpace()) {
    // A process space of its own: no other test's runner is seen.
    EXPECT_THAT(Shell("unshare -pf --mount-proc \"$VORN\" doctor").stdout_data, HasSubstr(waiting));
    EXPECT_THAT(Shell("unshare -pf --mount-proc sh with-runner.sh").stdout_data, HasSubstr(ok));
  } else {
    EXPECT_THAT(Shell("sh with-runner.sh").stdout_data, HasSubstr(ok));
  }
  ASSERT_FALSE(relay.Requests().empty());
  EXPECT_EQ(relay.Requests()[0].target, "/healthz");
  EXPECT_EQ(relay.Requests()[0].Header("authorization"), "");
}

// Setup and the console install into ~/.local/bin, which the runner puts
// first on its PATH; the doctor looks there too, and says once how to give
// the shell the folder.
TEST_F(Doctor, ProgramsInTheUserFolderCountAsTheRunnerFindsThem) {
  tmp_.Write("bin/gh", "#!/bin/sh\n[ \"$1\" = --version ] && echo 'gh version 2.23.0 (2023-01-24)'\nexit 1\n", 0755);
  tmp_.Write(".local/bin/gh", "#!/bin/sh\n[ \"$1\" = --version ] && echo 'gh version 2.63.0 (2024-12-01)'\nexit 1\n",
             0755);
  fs::create_symlink(fs::path(testutil::kFakesDir) / "codex", tmp_.path() / ".local/bin/codex");
  const std::string note =
      "  ! ~/.local/bin: codex is only there, and this shell's PATH does not include it\n"
      "      fix: export PATH=\"$HOME/.local/bin:$PATH\" (and add that line to your shell's profile)\n";

  // Codex is signed out: its fix names the program where this shell finds
  // it, so it runs as printed.
  const std::string doctor = "FAKE_CODEX_LOGIN='Not logged in' FAKE_CODEX_LOGIN_EXIT=1 \"$VORN\" doctor";
  const std::string out = Shell(doctor).stdout_data;
  EXPECT_THAT(out, HasSubstr("Codex: codex-cli 0.50.0; not logged in, so its sessions fail\n"
                             "      fix: \"$HOME/.local/bin/codex\" login --device-auth\n"));
  EXPECT_THAT(out, Not(HasSubstr("older than")));
  const size_t at = out.find(note);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find("~/.local/bin", at + note.size()), std::string::npos) << out;

  // A shell that has the folder is told nothing about it, and the program's
  // name alone.
  const std::string with_folder = Shell("PATH=\"$HOME/.local/bin:$PATH\" " + doctor).stdout_data;
  EXPECT_THAT(with_folder, Not(HasSubstr("~/.local/bin")));
  EXPECT_THAT(with_folder, Not(HasSubstr("$HOME")));
  EXPECT_THAT(with_folder, HasSubstr("      fix: codex login --device-auth\n"));
}

// Claude Code is the machine's agent and signed in; Codex is installed but
// signed out; of two projects one is gone. Sessions can run, so neither
// problem fails the doctor; a signed-out default agent does.
TEST_F(Doctor, AProblemOfAnAgentNobodyChoseOrOfOneProjectAmongSeveralIsAWarning) {
  testpeer::HttpStandin relay([](const testpeer::HttpRequest&) { return testpeer::HttpReply{.status = 200}; });
  Link(relay.URL());
  for (const char* agent : {"claude", "codex"}) {
    fs::create_symlink(fs::path(testutil::kFakesDir) / agent, tmp_.path() / "bin" / agent);
  }
  tmp_.Write(".claude/auth-status.json", R"({"loggedIn":true,"authMethod":"claude.ai"})");
  const std::string projects = R"({"repos":{"gone":")" + tmp_.str() + R"(/gone","app":")" + tmp_.str() + R"(/app"},)";
  tmp_.Write("home/runner.json", projects + R"("default_cli":"claude"})");
  const std::string doctor =
      "git init -q app && git -C app -c user.name=t -c user.email=t@e commit -q --allow-empty -m init && "
      "FAKE_CODEX_LOGIN='Not logged in' FAKE_CODEX_LOGIN_EXIT=1 \"$VORN\" doctor";

  base::ProcessResult r = Shell(doctor);
  EXPECT_EQ(r.exit_code, 0) << r.stdout_data;
  EXPECT_THAT(r.stdout_data, HasSubstr("  \u2713 Claude Code: 2.1.5 (Claude Code); logged in (claude.ai)\n"));
  EXPECT_THAT(r.stdout_data, HasSubstr("  ! Codex: codex-cli 0.50.0; not logged in, so its sessions fail\n"
                                       "      fix: codex login --device-auth\n"));
  EXPECT_THAT(r.stdout_data, HasSubstr("  ! gone: ~/gone does not exist\n"));
  EXPECT_THAT(r.stdout_data, HasSubstr("\n0 problem(s), "));

  tmp_.Write("home/runner.json", projects + R"("default_cli":"codex"})");
  r = Shell("rm -rf app && " + doctor);
  EXPECT_EQ(r.exit_code, 1) << r.stdout_data;
  EXPECT_THAT(r.stdout_data, HasSubstr("  \u2717 Codex: codex-cli 0.50.0; not logged in, so its sessions fail\n"));
}

TEST_F(Doctor, AnUnreachableRelayWarns) {
  Link("ws://127.0.0.1:1/");
  const base::ProcessResult r = Shell("\"$VORN\" doctor");
  EXPECT_THAT(r.stdout_data, HasSubstr("  ! Console link: linked as mac, but the relay at ws://127.0.0.1:1/ is not "
                                       "reachable\n      fix: check the network, or that the console is running\n"));
  EXPECT_THAT(r.stderr_data, Not(HasSubstr("error:")));
}

}  // namespace
}  // namespace vorn
