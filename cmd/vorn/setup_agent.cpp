#include "cmd/vorn/setup_agent.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/vorn/browser.h"
#include "cmd/vorn/doctor.h"
#include "cmd/vorn/interrupt.h"
#include "cmd/vorn/start.h"
#include "cmd/vorn/workers.h"
#include "internal/base/defer.h"
#include "internal/base/process.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/runner/credentials/credentials.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/machinesetup/plan.h"
#include "internal/runner/machinesetup/plan_programs.h"
#include "internal/runner/paths/paths.h"
#include "internal/workers/cliworker/adapter.h"

namespace vorn::cmd {
namespace {

// The set-up agents, in the order they are listed and numbered.
constexpr std::string_view kAgents[] = {"claude", "codex", "cursor"};

constexpr auto kInstallLimit = std::chrono::minutes(10);
constexpr auto kLoginCheckLimit = std::chrono::seconds(20);

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  return base::FindExecutable(program, path != nullptr ? path : "").has_value();
}

// Runs the install command in a login shell (with pipefail, so a failed
// download is the install's failure), its output on the owner's terminal as
// it comes, so the cause of a failure is printed right above our sentence.
// The owner types nothing into an install.
base::Status RunInstall(const base::Context& ctx, const std::string& install) {
  const auto [limited, cancel] = base::WithTimeout(ctx, kInstallLimit);
  const base::Defer release([&] { cancel(); });
  const base::ProcessSpec spec{.argv = machinesetup::AgentInstallArgv(install), .inherit_output = true};
  VORN_ASSIGN_OR_RETURN(const base::ProcessResult r, base::RunProcess(limited, spec));
  if (!r.Success()) return base::Failf("{}", r.StatusText());
  return base::Ok();
}

// Runs the sign-in on the owner's terminal: its screen, its questions and
// its answers are the terminal's own, and it stays in our process group so
// that it may read it. A sign-in the owner left with Ctrl-C (its status
// 130, or SIGINT) is the owner's wish to leave the wizard too: a program
// that reads the terminal raw gets the key itself, and we get no signal.
base::Status RunLogin(const base::Context& ctx, const std::vector<std::string>& login) {
  const base::ProcessSpec spec{.argv = login, .own_process_group = false, .inherit_stdio = true};
  VORN_ASSIGN_OR_RETURN(const base::ProcessResult r, base::RunProcess(ctx, spec));
  if (r.Success()) return base::Ok();
  if (ctx.IsDone()) return base::Fail(ctx.Cause().error());
  if (r.exit_code == InterruptStatus(SIGINT) || r.term_signal == SIGINT) return base::Fail(InterruptError(SIGINT));
  return base::Failf("{}", r.StatusText());
}

// The question before an agent's sign-in, promising a browser only where
// one opens: a device sign-in never opens one (it is the way for machines
// without a browser), and the others hand their page to the system's
// opener.
std::string LoginQuestion(const machinesetup::AgentCommands& commands) {
  const bool device = std::ranges::find(commands.Login, "--device-auth") != commands.Login.end();
  if (device) {
    return fmt::format("Log in to {} now? It shows a link and a code to enter in any browser.", commands.Label);
  }
  if (SystemBrowserOpens()) return fmt::format("Log in to {} now? Your browser opens.", commands.Label);
  return fmt::format("Log in to {} now? It shows a link to open in any browser.", commands.Label);
}

// labels as a sentence lists them: "A", "A and B", "A, B and C".
std::string Listed(const std::vector<std::string>& labels) {
  if (labels.size() < 2) return labels.empty() ? "" : labels[0];
  return fmt::format("{} and {}", fmt::join(labels.begin(), labels.end() - 1, ", "), labels.back());
}

// What the step says when no agent was chosen. Where agents are installed
// already none needs installing: the choice is what is missing, and the
// next run makes it with --agent; else one is still to be installed.
std::string NoAgentChosen() {
  std::vector<std::string> labels, names;
  for (std::string_view agent : kAgents) {
    const machinesetup::AgentCommands commands = machinesetup::AgentCommandsFor(agent).first;
    if (!OnPath(commands.Binary)) continue;
    labels.push_back(commands.Label);
    names.emplace_back(agent);
  }
  if (names.empty()) return "Skipped. Install one later from the console's machine page.\n";
  const auto creds = credentials::Load(paths::CredentialsFile());
  const std::string again =
      fmt::format("`{} --agent {}`", credentials::ConsoleCommand("setup", creds ? creds->server_url : ""), names[0]);
  if (names.size() == 1) {
    return fmt::format("No agent was chosen, and none needs installing: {} is installed. To choose it, run {}.\n",
                       labels[0], again);
  }
  std::vector<std::string> others;
  for (size_t i = 1; i < names.size(); ++i) others.push_back("--agent " + names[i]);
  return fmt::format(
      "No agent was chosen, and none needs installing: {} are installed. To choose one, run {} (or {}).\n",
      Listed(labels), again, fmt::join(others, " or "));
}

}  // namespace

std::string AgentChoice(std::string_view answer) {
  const std::string a = base::AsciiLower(base::TrimSpace(answer));
  for (size_t i = 0; i < std::size(kAgents); ++i) {
    if (a == kAgents[i] || a == std::to_string(i + 1)) return std::string(kAgents[i]);
  }
  return "";
}

base::Result<std::string> PickAgent(Prompter& p) {
  if (!p.Interactive()) return std::string();
  for (size_t i = 0; i < std::size(kAgents); ++i) {
    Say(fmt::format("  {}) {}\n", i + 1, machinesetup::AgentCommandsFor(kAgents[i]).first.Label));
  }
  VORN_ASSIGN_OR_RETURN(const std::string answer, p.Ask("Which coding agent do you use? Number, or Enter to skip: "));
  return AgentChoice(answer);
}

base::Result<bool> InstallAgent(const base::Context& ctx, Prompter& p, const std::string& label,
                                const std::string& program, const std::string& install, bool needs_npm) {
  // Found missing before the owner is asked: a yes could not install it.
  const std::string tool = needs_npm ? "npm" : "curl";
  if (!OnPath(tool)) {
    const std::string first = needs_npm ? fmt::format("Node.js ({})", machinesetup::kNodeJSSite) : "curl";
    Say(fmt::format("{} is not on this machine, and neither is {}, which installs it. Install {} first, then run: {}\n",
                    label, tool, first, install));
    return false;
  }
  VORN_ASSIGN_OR_RETURN(const bool agreed,
                        p.Yes(fmt::format("{} is not on this machine. Install it now?", label), true));
  if (!agreed) {
    Say(fmt::format("Install it later from the console, or here:  {}\n", install));
    return false;
  }
  Say(fmt::format("Installing {}\u2026\n", label));
  if (auto st = RunInstall(ctx, install); !st) {
    if (ctx.IsDone()) return base::Fail(ctx.Cause().error());
    Say(fmt::format("{} did not install ({}). Try again from the console's machine page, or here:  {}\n", label,
                    st.error(), install));
    return false;
  }
  IncludeUserBin();
  if (!OnPath(program)) {
    Say(fmt::format("{} installed, but {} is not on PATH yet; open a new terminal, or install it from the console.\n",
                    label, program));
    return false;
  }
  Say(fmt::format("{} is installed.\n", label));
  return true;
}

bool SignedIn(const base::Context& ctx, const std::string& agent) {
  const localconfig::Config config = localconfig::Load(paths::ConfigFile()).value_or(localconfig::Default());
  for (const auto& adapter : InstalledAdapters(config, MachineWorkerEnv())) {
    if (adapter->Name() != agent) continue;
    auto* checker = dynamic_cast<cliworker::LoginChecker*>(adapter.get());
    if (checker == nullptr) return false;
    const auto [limited, cancel] = base::WithTimeout(ctx, kLoginCheckLimit);
    auto login = checker->Login(limited);
    cancel();
    return login && login->logged_in;
  }
  return false;
}

void SetDefaultAgent(const std::string& agent) {
  auto config = localconfig::Load(paths::ConfigFile());
  if (!config || config->default_cli == agent) return;
  // The step goes on either way.
  (void)localconfig::Update(paths::ConfigFile(), [&](const localconfig::Config& current) {
    localconfig::Config changed = current;
    changed.default_cli = agent;
    return base::Result<localconfig::Config>(std::move(changed));
  });
}

base::Status EnsureAgent(const base::Context& ctx, Prompter& p, std::string agent) {
  // The shell's own PATH, before ~/.local/bin joins it: the commands this
  // step prints are typed there.
  const char* env_path = std::getenv("PATH");
  const std::string shell_path = env_path != nullptr ? env_path : "";
  if (agent.empty()) {
    VORN_ASSIGN_OR_RETURN(agent, PickAgent(p));
  }
  if (agent.empty()) {
    // What machine set-up installed in ~/.local/bin counts as installed.
    IncludeUserBin();
    Say(NoAgentChosen());
    return base::Ok();
  }
  const auto [commands, known] = machinesetup::AgentCommandsFor(agent);
  if (!known) {
    Say(fmt::format("Unknown agent {} (claude, codex or cursor); skipped.\n", base::GoQuote(agent)));
    return base::Ok();
  }
  IncludeUserBin();
  if (!OnPath(commands.Binary)) {
    VORN_ASSIGN_OR_RETURN(const bool installed,
                          InstallAgent(ctx, p, commands.Label, commands.Binary, commands.Install, commands.NeedsNPM));
    if (!installed) return base::Ok();
  } else {
    Say(fmt::format("{} is installed.\n", commands.Label));
  }
  const std::vector<std::string> only_there = OnlyInUserBin(shell_path);
  if (std::ranges::find(only_there, commands.Binary) != only_there.end()) {
    Say(fmt::format("{} is in ~/.local/bin, which this shell's PATH does not include; add it:  {}\n", commands.Binary,
                    kUserBinPathFix));
  }
  SetDefaultAgent(agent);
  if (SignedIn(ctx, agent)) {
    Say(fmt::format("{} is signed in. Sessions on this machine start with it.\n", commands.Label));
    return base::Ok();
  }
  if (ctx.IsDone()) return base::Fail(ctx.Cause().error());
  const std::string login = WithUserBinPath(fmt::format("{}", fmt::join(commands.Login, " ")), only_there);
  bool now = false;
  if (p.Interactive()) {
    VORN_ASSIGN_OR_RETURN(now, p.Yes(LoginQuestion(commands), true));
  }
  if (!now) {
    Say(fmt::format("Log in later from the console, or here:  {}\n", login));
    return base::Ok();
  }
  if (auto st = RunLogin(ctx, commands.Login); !st) {
    if (InterruptSignalOf(st.error()) != 0) return st;
    Say(fmt::format("{} did not log in ({}). Try again from the console, or:  {}\n", commands.Label, st.error(),
                    login));
  }
  return base::Ok();
}

}  // namespace vorn::cmd
