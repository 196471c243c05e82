// vorn doctor: the readiness checks plus the console link, as text or JSON.
#include "cmd/vorn/doctor.h"
#include "cmd/vorn/home.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/vorn/start.h"
#include "cmd/vorn/workers.h"
#include "internal/base/flags.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/runner/credentials/credentials.h"
#include "internal/runner/instancelock/instancelock.h"
#include "internal/runner/machinesetup/advice.h"
#include "internal/runner/machinesetup/env.h"
#include "internal/runner/machinesetup/plan.h"
#include "internal/runner/paths/paths.h"
#include "internal/workers/signin.h"

namespace vorn::cmd {
namespace {

namespace p = protocol;

// Gathers facts about this machine, turns them into checks with a status and a suggested fix, and
// prints them. FactsNow loads the configuration, builds the agent probes and runs them;
// ReadinessNow evaluates those facts as they are, while OwnerReadinessNow first extends PATH and
// then fits the fixes to the shell's own PATH. Because the probes look along the extended PATH,
// the shell's PATH is handed in separately. CmdDoctor puts the console check in front of the
// others and takes its exit status from the worst of them all.
constexpr auto kHealthLimit = std::chrono::seconds(5);
constexpr auto kPgrepLimit = std::chrono::seconds(5);

std::string InstallOf(std::string_view agent) { return machinesetup::AgentCommandsFor(agent).first.Install; }

// Every outcome of the console check shares this id, group and label, so only status, detail and
// fix vary. The fix stays empty when there is nothing to do.
p::Check Console(std::string_view status, std::string detail, std::string fix = "") {
  return p::Check{.id = "console",
                  .group = "Machine",
                  .label = "Console link",
                  .status = std::string(status),
                  .detail = std::move(detail),
                  .fix = std::move(fix)};
}

}  // namespace

const std::vector<DoctorAgent>& DoctorAgents() {
  // Built on first use and never freed, so the returned reference stays valid until the process
  // ends, even during static destruction.
  static const auto* agents = [] {
    auto* rows = new std::vector<DoctorAgent>;
    for (const workers::AgentSignIn& a : workers::AgentSignIns()) {
      rows->push_back({a.name, std::string(a.label), std::string(a.login), InstallOf(a.name)});
    }
    return rows;
  }();
  return *agents;
}

std::vector<readiness::AgentProbe> AgentProbes(const localconfig::Config& config) {
  // Keyed by name so that the loop below can follow the order of DoctorAgents() instead of the
  // order in which adapters were found.
  std::map<std::string, std::shared_ptr<cliworker::Adapter>> installed;
  for (auto& adapter : InstalledAdapters(config, MachineWorkerEnv())) installed[adapter->Name()] = adapter;
  const char* path = std::getenv("PATH");
  // Holds its own copy of PATH, taken here; an unset PATH counts as empty.
  const auto on_path = [path = std::string(path != nullptr ? path : "")](const std::string& program) {
    return base::FindExecutable(program, path).has_value();
  };
  std::vector<readiness::AgentProbe> probes;
  for (const DoctorAgent& row : DoctorAgents()) {
    const std::string name(row.name);
    auto it = installed.find(name);
    if (it == installed.end()) {
      auto entry = config.workers.find(name);
      // The disabled setting is looked at only for an agent that is not installed. It keeps the
      // owner from being told to install something they turned off.
      if (entry != config.workers.end() && entry->second.disabled) continue;
      const std::string fix = machinesetup::AgentInstallFix(machinesetup::AgentCommandsFor(name).first, on_path);
      // For a missing agent LoginFix carries the install command, since signing in is not possible
      // yet.
      probes.push_back({.Name = name, .Label = row.label, .LoginFix = fix, .Missing = true});
      continue;
    }
    std::shared_ptr<cliworker::Adapter> adapter = it->second;
    readiness::AgentProbe probe{.Name = name, .Label = row.label, .Binary = adapter->Binary(), .LoginFix = row.login};
    // Not every adapter can check a sign-in; without this interface probe.Login stays unset.
    if (auto* checker = dynamic_cast<cliworker::LoginChecker*>(adapter.get())) {
      // The lambda captures the shared pointer next to the raw one because checker points into the
      // adapter, which must live as long as the probe may be called.
      probe.Login = [adapter, checker](const base::Context& ctx) { return checker->Login(ctx); };
    }
    // True only for an adapter that can read usage while the configuration has it off; an agent
    // without usage reading is not reported as switched off.
    probe.UsageOff = dynamic_cast<cliworker::UsageReader*>(adapter.get()) != nullptr && !config.UsageEnabled(name);
    probes.push_back(std::move(probe));
  }
  return probes;
}

namespace {

readiness::Facts FactsNow(const base::Context& ctx) {
  // A configuration that cannot be loaded is replaced by the defaults, so the checks still run.
  localconfig::Config config = localconfig::Load(paths::ConfigFile()).value_or(localconfig::Default());
  const std::vector<readiness::AgentProbe> agents = AgentProbes(config);
  const std::string worktrees = WorktreeRoot(config);
  readiness::Facts facts = readiness::Probe(ctx, config, agents, worktrees);
  // Advice that names a command names the console it runs against.
  if (auto creds = credentials::Load(paths::CredentialsFile())) facts.Console = creds->server_url;
  return facts;
}

// The programs the checks look for, each under the name it is run by.
std::vector<std::string> CheckedPrograms() {
  // The order here is also the order in which the PATH warning lists the programs.
  std::vector<std::string> programs = {"git", "gh"};
  for (const DoctorAgent& a : DoctorAgents()) programs.push_back(machinesetup::AgentCommandsFor(a.name).first.Binary);
  return programs;
}

}  // namespace

p::Readiness ReadinessNow(const base::Context& ctx) {
  const readiness::Facts facts = FactsNow(ctx);
  return p::Readiness{.checked_at = base::Now().UTC(), .checks = readiness::Evaluate(facts)};
}

p::Readiness OwnerReadinessNow(const base::Context& ctx, std::string_view shell_path) {
  // Has to come before FactsNow, whose agent probes read PATH from the environment; otherwise
  // programs in the user's own folder would be reported as missing.
  IncludeUserBin();
  const readiness::Facts facts = FactsNow(ctx);
  std::vector<p::Check> checks = readiness::EvaluateForOwner(facts);
  const std::vector<std::string> only_there = OnlyInUserBin(shell_path);
  for (p::Check& c : checks) {
    c.fix = WithUserBinPath(c.fix, only_there);
  }
  if (std::optional<p::Check> note = UserBinCheck(shell_path)) {
    // Finds the first check outside the Machine group, so the note lands right after the leading
    // Machine checks, or at the end when there are no others.
    const auto at = std::ranges::find_if(checks, [](const p::Check& c) { return c.group != "Machine"; });
    checks.insert(at, std::move(*note));
  }
  return p::Readiness{.checked_at = base::Now().UTC(), .checks = std::move(checks)};
}

std::vector<std::string> OnlyInUserBin(std::string_view shell_path) {
  auto home = paths::UserHome();
  // Without a home folder there is no user folder to compare with, so nothing is reported.
  if (!home) return {};
  const std::string bin = machinesetup::UserBinDir(*home);
  // Walks the entries between colons: "/usr/bin:/bin" gives "/usr/bin", then "/bin", and then rest
  // is empty and the loop ends. Empty entries are skipped. Both sides go through Clean, so they
  // are compared in the same form.
  for (std::string_view rest = shell_path; !rest.empty();) {
    const size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && paths::Clean(entry) == paths::Clean(bin)) return {};
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  std::vector<std::string> only_there;
  for (const std::string& program : CheckedPrograms()) {
    // The folder is passed as a search path with a single entry, so the first call looks nowhere
    // else.
    if (base::FindExecutable(program, bin) && !base::FindExecutable(program, shell_path)) only_there.push_back(program);
  }
  return only_there;
}

std::string WithUserBinPath(std::string_view command, const std::vector<std::string>& programs) {
  // With "gh" in programs, "gh auth login" has its blank at 2: the first word is "gh", the rest "
  // auth login", and the result is "$HOME/.local/bin/gh" in double quotes followed by that rest.
  // The quotes let the shell expand HOME and still keep a path with blanks as one word.
  const size_t blank = command.find(' ');
  const std::string_view first = command.substr(0, blank);
  if (std::ranges::find(programs, first) == programs.end()) return std::string(command);
  // A command of one word has no blank, and substr would throw for npos, so the rest is set to
  // empty.
  const std::string_view rest = blank == std::string_view::npos ? std::string_view() : command.substr(blank);
  return fmt::format("\"$HOME/.local/bin/{}\"{}", first, rest);
}

std::optional<p::Check> UserBinCheck(std::string_view shell_path) {
  const std::vector<std::string> only_there = OnlyInUserBin(shell_path);
  if (only_there.empty()) return std::nullopt;
  return p::Check{.id = "path",
                  .group = "Machine",
                  .label = "~/.local/bin",
                  .status = std::string(p::kCheckWarn),
                  .detail = fmt::format("{} {} only there, and this shell's PATH does not include it",
                                        fmt::join(only_there, ", "), only_there.size() == 1 ? "is" : "are"),
                  .fix = std::string(kUserBinPathFix)};
}

std::string HealthURL(std::string_view relay_url) {
  std::string url;
  if (relay_url.starts_with("ws://")) {
    url = "http://" + std::string(relay_url.substr(5));
  } else if (relay_url.starts_with("wss://")) {
    url = "https://" + std::string(relay_url.substr(6));
  } else if (relay_url.starts_with("http://") || relay_url.starts_with("https://")) {
    url = std::string(relay_url);
  } else {
    return "";
  }
  while (url.ends_with('/')) url.pop_back();
  return url + "/healthz";
}

// Whether a process whose command line reads "vorn start" runs beside this
// one, whatever its home: the answer where the lock cannot be tested.
bool RunnerProcessSeen() {
  auto run = base::RunProcess(base::Background(), {.argv = {"pgrep", "-f", "vorn start"}, .timeout = kPgrepLimit});
  // When pgrep cannot be run or does not succeed, which includes finding no match, the answer is
  // no.
  if (!run || !run->Success()) return false;
  // The match covers full command lines, so this process could be in the list; its own id must not
  // count as a runner.
  const std::string self = std::to_string(::getpid());
  for (const std::string& field : base::Fields(run->stdout_data)) {
    if (field != self) return true;
  }
  return false;
}

bool RunnerRunning() {
  auto held = instancelock::Held(paths::Home());
  // A lock tested and found free is a definite no. The process search is used only when the test
  // itself failed.
  return held ? *held : RunnerProcessSeen();
}

// Stops at the first problem: no credentials is a failure, an unreachable relay a warning, and
// only then is the runner looked for. A machine with both later problems therefore shows only the
// relay one.
p::Check ConsoleCheck(const base::Context& ctx) {
  auto creds = credentials::Load(paths::CredentialsFile());
  if (!creds) {
    return Console(p::kCheckFail, "this machine is not linked to the console",
                   credentials::ConsoleCommand("login", ""));
  }
  const std::string url = HealthURL(creds->relay_url);
  bool answered = false;
  if (!url.empty()) {
    const base::HttpClient client({.timeout = kHealthLimit, .max_body = 4096});
    // Only whether a response came back is kept; its status and body are not looked at here.
    answered = client.Do(ctx, base::HttpRequest{.method = "GET", .url = url}).has_value();
  }
  if (!answered) {
    return Console(p::kCheckWarn,
                   "linked as " + creds->runner_name + ", but the relay at " + creds->relay_url + " is not reachable",
                   "check the network, or that the console is running");
  }
  const std::string detail = "linked as " + creds->runner_name + "; relay reachable";
  if (RunnerRunning()) return Console(p::kCheckOK, detail);
  return Console(p::kCheckWarn, detail + "; `vorn start` is not running, so sessions wait", "vorn start");
}

CommandResult CmdDoctor(const base::Context& ctx, Args args) {
  bool as_json = false;
  base::FlagSet flags("doctor");
  flags.BoolVar(&as_json, "json", false, "print the checks as JSON");
  // A value means that ParseFlags has already answered the line, with help or a usage error, and
  // its status is passed on.
  if (auto ended = ParseFlags(flags, args)) return *ended;
  // Progress goes to standard error, so standard output holds nothing but the report and JSON
  // stays readable for a program.
  std::fputs("Checking this machine\u2026\n", stderr);
  std::fflush(stderr);
  // The shell's own PATH, before the runner's folder joins it.
  const char* shell_path = std::getenv("PATH");
  p::Readiness report = OwnerReadinessNow(ctx, shell_path != nullptr ? shell_path : "");
  std::vector<p::Check> checks = {ConsoleCheck(ctx)};
  for (p::Check& c : report.checks.value_or(std::vector<p::Check>{})) checks.push_back(std::move(c));
  // Worked out before the JSON branch moves checks away. Only a failed check gives status 1;
  // warnings alone still end with 0.
  const bool failed = readiness::Worst(checks) == p::kCheckFail;
  if (as_json) {
    // Puts the list with the console check back into the report, so JSON and text show the same
    // checks.
    report.checks = std::move(checks);
    VORN_ASSIGN_OR_RETURN(std::string json, base::ToJSONIndent(report, "  "));
    json += "\n";
    // The flush belongs to the test: output is buffered, so a write error may show only there.
    if (std::fwrite(json.data(), 1, json.size(), stdout) != json.size() || std::fflush(stdout) != 0) {
      return base::Failf("write the checks: {}", std::strerror(errno));
    }
  } else {
    const std::string text = readiness::Format(checks);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  return failed ? kExitFailure : kExitOK;
}

}  // namespace vorn::cmd
