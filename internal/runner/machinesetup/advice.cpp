// Install advice: gh's, one form per system and package manager, and the
// agents'.
#include "internal/runner/machinesetup/advice.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "internal/base/platform.h"
#include "internal/base/process.h"
#include "internal/runner/machinesetup/plan_programs.h"

namespace vorn::machinesetup {
namespace {

// gh's package under each manager, and the words that install and update
// it. apt has no update here: the distributions' gh lags far behind the
// version Vorn needs, so the newest comes from gh's own page.
struct Manager {
  std::string_view name;
  std::string_view install;
  std::string_view update;
};
constexpr Manager kLinuxManagers[] = {
    {"apt", "apt install gh", ""},
    {"dnf", "dnf install gh", "dnf upgrade gh"},
    {"pacman", "pacman -S github-cli", "pacman -Syu github-cli"},
    {"zypper", "zypper install gh", "zypper update gh"},
    {"apk", "apk add github-cli", "apk upgrade github-cli"},
};
constexpr Manager kBrew = {"brew", "brew install gh", "brew upgrade gh"};

const Manager* ManagerOf(const Packages& pkgs) {
  if (pkgs.Manager == kBrew.name) return &kBrew;
  for (const Manager& m : kLinuxManagers) {
    if (pkgs.Manager == m.name) return &m;
  }
  return nullptr;
}

// command as the superuser runs it; Homebrew runs as the user.
std::string AsRoot(const Packages& pkgs, std::string_view command) {
  if (command.empty() || pkgs.Manager == kBrew.name) return std::string(command);
  if (pkgs.Root == "sudo") return fmt::format("sudo {}", command);
  if (pkgs.Root == "su") return fmt::format("su -c '{}'", command);
  return std::string(command);
}

std::string UpdateCommand(const Packages& pkgs) {
  const Manager* m = ManagerOf(pkgs);
  return m != nullptr ? AsRoot(pkgs, m->update) : "";
}

}  // namespace

Packages FindPackages(std::string_view os, const std::function<bool(const std::string&)>& has, bool root) {
  Packages pkgs{.OS = std::string(os)};
  const auto found = [&](std::string_view program) { return has && has(std::string(program)); };
  if (os == "darwin") {
    if (found(kBrew.name)) pkgs.Manager = kBrew.name;
    return pkgs;
  }
  if (os != "linux") return pkgs;
  for (const Manager& m : kLinuxManagers) {
    if (found(m.name)) {
      pkgs.Manager = m.name;
      break;
    }
  }
  if (!root) pkgs.Root = found("sudo") ? "sudo" : found("su") ? "su" : "";
  return pkgs;
}

Packages ThisMachinesPackages() {
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr ? env : "";
  return FindPackages(
      base::SystemName(), [&](const std::string& program) { return base::FindExecutable(program, path).has_value(); },
      ::geteuid() == 0);
}

std::string GHInstallCommand(const Packages& pkgs) {
  const Manager* m = ManagerOf(pkgs);
  return m != nullptr ? AsRoot(pkgs, m->install) : "";
}

std::string GHInstallWay(const Packages& pkgs) {
  const std::string command = GHInstallCommand(pkgs);
  return command.empty() ? fmt::format("from {}", kGHDownloadPage) : fmt::format("({})", command);
}

std::string GHInstallFix(const Packages& pkgs) {
  const std::string command = GHInstallCommand(pkgs);
  if (command.empty()) return fmt::format("install gh from {}, then run gh auth login", kGHDownloadPage);
  return command + " && gh auth login";
}

std::string GHUpdateFix(const Packages& pkgs) {
  const std::string command = UpdateCommand(pkgs);
  const std::string here =
      command.empty() ? fmt::format("install the newest gh from {}", kGHDownloadPage) : "here: " + command;
  // The console installs gh's own release on Linux and updates it with
  // Homebrew on macOS; elsewhere it cannot.
  if (pkgs.OS == "linux" || pkgs.Manager == kBrew.name) {
    return "Update gh on this machine's page in the console, or " + here;
  }
  return here;
}

std::string AgentInstallFix(const AgentCommands& commands, const std::function<bool(const std::string&)>& has) {
  const std::string tool = commands.NeedsNPM ? "npm" : "curl";
  if (has && has(tool)) return commands.Install;
  const std::string first = commands.NeedsNPM ? fmt::format("Node.js ({})", kNodeJSSite) : tool;
  return fmt::format("install {}, then: {}", first, commands.Install);
}

}  // namespace vorn::machinesetup
