// The hidden "guard" command.
#include "cmd/vorn/guard.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/base/strings.h"
#include "internal/guard/guard.h"

namespace vorn::cmd {
namespace {

constexpr size_t kMaxHookInput = 1 << 20;

struct ToolInput {
  std::string command;
};
VORN_RECORD(ToolInput, ALWAYS(command));

// What Claude Code hands a PreToolUse hook; other keys are ignored.
struct HookInput {
  std::string cwd;
  std::string tool_name;
  ToolInput tool_input;
};
VORN_RECORD(HookInput, ALWAYS(cwd), ALWAYS(tool_name), ALWAYS(tool_input));

// Standard input up to the limit; nullopt when reading fails.
std::optional<std::string> ReadHookInput() {
  std::string input;
  char buf[64 * 1024];
  while (input.size() < kMaxHookInput) {
    const ssize_t n = read(STDIN_FILENO, buf, std::min(sizeof buf, kMaxHookInput - input.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    input.append(buf, static_cast<size_t>(n));
  }
  return input;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

std::string GuardVerdict(std::string_view input, std::string_view home, std::string_view tmp) {
  auto parsed = base::ParseJSON(input);
  if (!parsed || !parsed->IsObject()) return "";
  HookInput hook;
  if (!base::DecodeValue(*parsed, hook)) return "";
  if (hook.tool_name != "Bash" || base::Blank(hook.tool_input.command)) return "";
  const std::string reason = guard::Check(hook.tool_input.command, hook.cwd, home, tmp);
  if (reason.empty()) return "";
  return fmt::format(
      "Vorn blocked this command: {}. Vorn stops commands that can destroy files or services outside this "
      "session's folder. Do it another way inside the session's folder, or ask the user to run it themselves.\n",
      reason);
}

CommandResult CmdGuard(Args) {
  auto input = ReadHookInput();
  if (!input) return kExitOK;
  std::string tmp = Getenv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  const std::string verdict = GuardVerdict(*input, Getenv("HOME"), tmp);
  if (verdict.empty()) return kExitOK;
  std::fputs(verdict.c_str(), stderr);
  std::fflush(stderr);
  return kExitBlocked;
}

std::string GuardCommand() {
  auto exe = base::ExecutablePath();
  return exe ? guard::HookCommand(*exe) : "";
}

}  // namespace vorn::cmd
