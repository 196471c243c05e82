// `vorn doctor [--json]` and the readiness checks of this machine, which
// `vorn start` reports to the console and the terminal set-up prints.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vorn/dispatch.h"
#include "internal/base/context.h"
#include "internal/protocol/snapshots.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/readiness/checks.h"

namespace vorn::cmd {

// How the checks name an agent and what they suggest for it.
struct DoctorAgent {
  std::string_view name;  // "claude", "codex", "cursor"
  std::string label;
  std::string login;    // the sign-in command
  std::string install;  // the install command line
};
// The agents the checks know, in check order.
const std::vector<DoctorAgent>& DoctorAgents();

// One probe per known agent: installed ones with their program, sign-in check
// and usage switch; missing ones with their install command (after the tool
// it needs, when this machine lacks that); the ones runner.json disables and
// that are not installed are left out.
std::vector<readiness::AgentProbe> AgentProbes(const localconfig::Config& config);

// The readiness checks now, from runner.json (its defaults when it cannot be
// read) and the machine. Never fails.
protocol::Readiness ReadinessNow(const base::Context& ctx);
// The checks the owner reads (`vorn doctor`, the set-up wizard): ~/.local/bin
// put first on PATH as the runner has it, EvaluateForOwner, and
// UserBinCheck of the shell's own PATH after the machine's checks; a fix
// that starts with a program found only in ~/.local/bin names its path
// there (WithUserBinPath), so it runs in that shell as printed.
protocol::Readiness OwnerReadinessNow(const base::Context& ctx, std::string_view shell_path);
// A warning when a program the checks look for is found only in
// ~/.local/bin and shell_path lacks that folder, with the way to add it;
// nullopt otherwise.
std::optional<protocol::Check> UserBinCheck(std::string_view shell_path);
// The programs the checks look for (git, gh, the agents') that are found in
// ~/.local/bin and not on shell_path; none when shell_path holds that folder.
std::vector<std::string> OnlyInUserBin(std::string_view shell_path);
// command as a shell without ~/.local/bin on its PATH runs it: a first word
// that is one of programs becomes its path there, "$HOME/.local/bin/<word>"
// in double quotes; any other command unchanged.
std::string WithUserBinPath(std::string_view command, const std::vector<std::string>& programs);
// How a shell gets ~/.local/bin on its PATH, now and in later shells.
inline constexpr std::string_view kUserBinPathFix =
    "export PATH=\"$HOME/.local/bin:$PATH\" (and add that line to your shell's profile)";

// The console link: credentials, the relay's /healthz, and whether a runner
// is running.
protocol::Check ConsoleCheck(const base::Context& ctx);
// Whether this home's runner is running: its instance lock is held. Where
// the lock cannot be tested, whether a process other than this one has
// "vorn start" in its command line.
bool RunnerRunning();
// The relay's health address for a stored relay_url (ws and wss mapped to
// http and https, trailing "/" dropped); "" when no request can be built.
std::string HealthURL(std::string_view relay_url);

CommandResult CmdDoctor(const base::Context& ctx, Args args);

}  // namespace vorn::cmd
