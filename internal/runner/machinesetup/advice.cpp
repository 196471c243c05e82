// Install advice: gh's, one form per system and package manager, and the
// agents'.
#include "internal/runner/machinesetup/advice.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/base/platform.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/ghauth/version.h"
#include "internal/runner/machinesetup/plan_programs.h"

namespace vorn::machinesetup {
namespace {

constexpr auto kAptLimit = std::chrono::seconds(10);

// gh's package under each manager, and the words that install and update
// it. apt's update is its install, which brings an installed package up to
// the version it would install. Managers whose releases keep a gh older
// than Vorn needs and that cannot be asked offline (dnf, zypper, apk) are
// left out: their owners get gh's releases page.
struct Manager {
  std::string_view name;
  std::string_view install;
  std::string_view update;
  bool rolling;  // always ships gh's newest release
};
constexpr Manager kLinuxManagers[] = {
    {"apt", "apt install gh", "apt install gh", false},
    {"pacman", "pacman -S github-cli", "pacman -Syu github-cli", true},
};
constexpr Manager kBrew = {"brew", "brew install gh", "brew upgrade gh", true};

// The manager of pkgs, when the gh it installs is one Vorn accepts.
const Manager* UsableManager(const Packages& pkgs) {
  const Manager* m = pkgs.Manager == kBrew.name ? &kBrew : nullptr;
  for (const Manager& candidate : kLinuxManagers) {
    if (pkgs.Manager == candidate.name) m = &candidate;
  }
  if (m == nullptr || m->rolling) return m;
  if (pkgs.PackagedGH.empty() || ghauth::Older(pkgs.PackagedGH, ghauth::kGHMinimum)) return nullptr;
  return m;
}

// command as the superuser runs it; Homebrew runs as the user.
std::string AsRoot(const Packages& pkgs, std::string_view command) {
  if (pkgs.Manager == kBrew.name) return std::string(command);
  if (pkgs.Root == "sudo") return fmt::format("sudo {}", command);
  if (pkgs.Root == "su") return fmt::format("su -c '{}'", command);
  return std::string(command);
}

std::string UpdateCommand(const Packages& pkgs) {
  const Manager* m = UsableManager(pkgs);
  return m != nullptr ? AsRoot(pkgs, m->update) : "";
}

// Where gh is downloaded: on Linux its releases page, since the download
// page sends Linux owners on to the distributions' packages as well.
std::string_view Page(const Packages& pkgs) { return pkgs.OS == "linux" ? kGHReleasesPage : kGHDownloadPage; }

// Asks apt, offline, which gh it would install; "" once ctx ends. The query
// only reads, so it is killed at once rather than asked to stop.
std::string AptGHVersion(const base::Context& ctx) {
  std::vector<std::string> env = base::CurrentEnviron();
  // The field names are translated in other locales.
  base::SetEnv(env, "LC_ALL", "C");
  auto run = base::RunProcess(ctx, {.argv = {"apt-cache", "policy", "gh"},
                                    .env = std::move(env),
                                    .timeout = kAptLimit,
                                    .kill_grace = base::Duration::zero(),
                                    .output_cap = 64 * 1024});
  if (!run || !run->Success()) return "";
  return AptCandidate(run->stdout_data);
}

}  // namespace

std::string AptCandidate(std::string_view policy) {
  while (!policy.empty()) {
    const size_t end = policy.find('\n');
    const std::string_view line = base::TrimSpace(policy.substr(0, end));
    if (line.starts_with("Candidate:")) return ghauth::ParseVersion(line.substr(10));
    policy = end == std::string_view::npos ? std::string_view() : policy.substr(end + 1);
  }
  return "";
}

Packages FindPackages(std::string_view os, const std::function<bool(const std::string&)>& has, bool root,
                      const std::function<std::string(std::string_view manager)>& packaged_gh) {
  Packages pkgs{.OS = std::string(os)};
  const auto found = [&](std::string_view program) { return has && has(std::string(program)); };
  if (os == "darwin") {
    if (found(kBrew.name)) pkgs.Manager = kBrew.name;
    return pkgs;
  }
  if (os != "linux") return pkgs;
  for (const Manager& m : kLinuxManagers) {
    if (!found(m.name)) continue;
    pkgs.Manager = m.name;
    if (!m.rolling && packaged_gh) pkgs.PackagedGH = packaged_gh(m.name);
    break;
  }
  if (!root) pkgs.Root = found("sudo") ? "sudo" : found("su") ? "su" : "";
  return pkgs;
}

Packages ThisMachinesPackages(const base::Context& ctx) {
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr ? env : "";
  const auto has = [&](const std::string& program) { return base::FindExecutable(program, path).has_value(); };
  return FindPackages(base::SystemName(), has, ::geteuid() == 0, [&](std::string_view manager) {
    return manager == "apt" && has("apt-cache") ? AptGHVersion(ctx) : "";
  });
}

std::string GHInstallCommand(const Packages& pkgs) {
  const Manager* m = UsableManager(pkgs);
  return m != nullptr ? AsRoot(pkgs, m->install) : "";
}

std::string GHInstallWay(const Packages& pkgs) {
  const std::string command = GHInstallCommand(pkgs);
  return command.empty() ? fmt::format("from {}", Page(pkgs)) : fmt::format("({})", command);
}

std::string GHInstallFix(const Packages& pkgs, bool console_page) {
  const std::string command = GHInstallCommand(pkgs);
  if (!command.empty()) return command + " && gh auth login";
  // The console's sign-in installs gh's newest release on Linux first.
  if (pkgs.OS == "linux" && console_page) {
    return fmt::format(
        "Sign in to GitHub on this machine's page in the console (it installs gh), or install gh from {} and run gh "
        "auth login",
        Page(pkgs));
  }
  return fmt::format("install gh from {}, then run gh auth login", Page(pkgs));
}

std::string GHMissingSentence(const Packages& pkgs) {
  return fmt::format("the GitHub CLI (gh) is not installed on this machine; install it {} and run gh auth login",
                     GHInstallWay(pkgs));
}

namespace {

// Whether the console's machine page can update gh here: it installs gh's
// own release on Linux and updates it with Homebrew on macOS, and only for a
// machine linked to it.
bool ConsoleUpdatesGH(const Packages& pkgs, bool console_page) {
  return console_page && (pkgs.OS == "linux" || pkgs.Manager == kBrew.name);
}

}  // namespace

std::string GHUpdateWay(const Packages& pkgs) {
  const std::string command = UpdateCommand(pkgs);
  return command.empty() ? fmt::format("from {}", Page(pkgs)) : fmt::format("({})", command);
}

std::string GHUpdateFix(const Packages& pkgs, bool console_page) {
  const std::string command = UpdateCommand(pkgs);
  const std::string newest = fmt::format("install the newest gh from {}", Page(pkgs));
  if (!ConsoleUpdatesGH(pkgs, console_page)) return command.empty() ? newest : command;
  return "Update gh on this machine's page in the console, or " + (command.empty() ? newest : "here: " + command);
}

std::string AgentInstallFix(const AgentCommands& commands, const std::function<bool(const std::string&)>& has) {
  const std::string tool = commands.NeedsNPM ? "npm" : "curl";
  if (has && has(tool)) return commands.Install;
  const std::string first = commands.NeedsNPM ? fmt::format("Node.js ({})", kNodeJSSite) : tool;
  return fmt::format("install {}, then: {}", first, commands.Install);
}

}  // namespace vorn::machinesetup
