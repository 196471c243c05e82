#include "cmd/vorn/guard.h"

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"

namespace vorn::cmd {
namespace {

const std::string kBlocked = "Vorn blocked this command: ";
const std::string kAfter =
    ". Vorn stops commands that can destroy files or services outside this session's folder. Do it another way "
    "inside the session's folder, or ask the user to run it themselves.\n";

TEST(GuardVerdictTest, OnlyADestructiveShellCallIsRefused) {
  struct Case {
    std::string input;
    std::string reason;  // "" lets the call through in silence
  };
  const std::vector<Case> cases = {
      {R"({"tool_name":"Bash","cwd":"/w","tool_input":{"command":"rm -rf /"}})",
       "rm -r outside the session's folder: /"},
      {R"({"tool_name":"Bash","cwd":"/w","tool_input":{"command":"rm -rf ~/x"},"session_id":"s"})",
       "rm -r outside the session's folder: ~/x"},
      {R"({"tool_name":"Bash","cwd":"/w","tool_input":{"command":"rm -rf $TMPDIR/x"}})",
       "rm -r outside the session's folder: $TMPDIR/x"},
      {R"({"tool_name":"Bash","cwd":"/w","tool_input":{"command":"rm -rf build /tmp/x /t/y"}})", ""},
      {R"({"tool_name":"Bash","tool_input":{"command":"rm -rf build"}})", "rm -r outside the session's folder: build"},
      {R"({"tool_name":"Edit","cwd":"/w","tool_input":{"command":"rm -rf /"}})", ""},
      {R"({"tool_name":"bash","cwd":"/w","tool_input":{"command":"rm -rf /"}})", ""},
      {R"({"tool_name":"Bash","cwd":"/w","tool_input":{"command":"  \t "}})", ""},
      {R"({"tool_name":"Bash","cwd":"/w","tool_input":{"command":7}})", ""},
      {R"({"tool_name":"Bash","cwd":"/w","tool_input":"rm -rf /"})", ""},
      {R"(["Bash"])", ""},
      {R"({"tool_name":"Bash","cwd":"/w","tool_input":{"command":"rm -rf /")", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::string want = c.reason.empty() ? "" : kBlocked + c.reason + kAfter;
    EXPECT_EQ(GuardVerdict(c.input, "/home/me", "/t"), want) << c.input;
  }
}

struct HookRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the built guard on input; dir is its working folder ("" keeps the
// test's), extra_env is added to what the agent program passes on.
HookRun Guard(const std::string& input, const std::string& dir = "", const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/home/me"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  base::ProcessSpec spec;
  spec.argv = {testutil::kVornBinary, "guard", "ignored"};
  spec.env = std::move(env);
  spec.dir = dir;
  spec.stdin_data = input;
  spec.timeout = testutil::kDrivenWait;
  auto r = base::RunProcess(base::Background(), spec);
  EXPECT_TRUE(r) << r.error().Message();
  if (!r) return {};
  return {r->exit_code, r->stdout_data, r->stderr_data};
}

TEST(GuardCommandTest, TheHookExitsTwoWithTheReasonOrZeroInSilence) {
  HookRun refused = Guard(R"({"tool_name":"Bash","cwd":"/w","tool_input":{"command":"rm -rf /"}})");
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, kBlocked + "rm -r outside the session's folder: /" + kAfter);
  EXPECT_EQ(refused.out, "");

  for (const std::string input : {R"({"tool_name":"Edit","cwd":"/w","tool_input":{"command":"rm -rf /"}})",
                                  R"({"tool_name":"Bash","cwd":"/w","tool_input":{"command":"  "}})",
                                  R"({"tool_name":"Bash","cwd":"/w","tool_input":{"command":"ls"}})", "not json"}) {
    HookRun allowed = Guard(input);
    EXPECT_EQ(allowed.status, 0) << input;
    EXPECT_EQ(allowed.out + allowed.err, "") << input;
  }
}
// The hook runs inside the repository the agent works in, whose .env is
// the repository's own: it never widens what a removal may touch.
TEST(GuardCommandTest, TheAllowancesComeFromTheAgentsEnvironmentNeverFromADotEnv) {
  testutil::TempDir tmp;
  tmp.Write("repo/.env", "TMPDIR=/home/me\n");
  tmp.Write("repo/src/.keep", "");
  const std::string removal =
      R"({"tool_name":"Bash","cwd":")" + tmp.str() + R"(/repo","tool_input":{"command":"rm -rf /home/me/.ssh"}})";
  const std::vector<std::string> dirs = {tmp.str() + "/repo", tmp.str() + "/repo/src"};
  for (const std::string& dir : dirs) {
    HookRun r = Guard(removal, dir);
    EXPECT_EQ(r.status, 2) << dir;
    EXPECT_EQ(r.err, kBlocked + "rm -r outside the session's folder: /home/me/.ssh" + kAfter) << dir;
  }
  // The temporary folder the agent program itself names is still allowed.
  HookRun allowed = Guard(removal, tmp.str() + "/repo", {"TMPDIR=/home/me"});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
}

TEST(GuardCommandTest, InputBeyondTheLimitIsCutAndLetThrough) {
  const std::string input =
      R"({"tool_name":"Bash","cwd":"/w","tool_input":{"command":"rm -rf / )" + std::string(2 << 20, 'x') + "\"}}";
  HookRun r = Guard(input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST(GuardCommandTest, TheHookCommandNamesThisExecutable) {
  const std::string hook = GuardCommand();
  ASSERT_TRUE(hook.starts_with("'/")) << hook;
  EXPECT_TRUE(hook.ends_with("' guard")) << hook;
}

}  // namespace
}  // namespace vorn::cmd
